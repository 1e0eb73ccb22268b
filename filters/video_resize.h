#pragma once

// C_video_resize: each decoded frame becomes a frame of the size shown on
// the handheld (see filters/picture_scale.h for the fit and the scaling),
// on the segment's own time line (a frame keeps the time the
// source gave it, relative to the segment start), and the frame duration
// and bit rate written into the output format for the compressor.
//
// Constant frame rate.  Once an exact frame rate is set (the conversion),
// the output is made from the time stamps: output slot k of that rate
// shows the picture whose start lies nearest to the slot's start (so a
// steady source with uneven stamps gives steady steps).  A picture is sent with the
// slots it covers (start and stop on slot bounds, so the writer repeats it
// with empty frames for as many slots); a picture that covers no new slot,
// because the pictures come faster than the rate, is dropped; the first
// picture also covers the slots before it from the segment start.  So the
// video lasts as long as the segment whatever the source's rate or its
// changes.
//
// Formats.  RGB24 in gives RGB24 out (filters/picture_scale.h).  A 4:2:0
// picture in (I420, YV12, NV12; rows top-down, chroma planes of
// (W + 1) / 2 x (H + 1) / 2) is scaled plane by plane
// (filters/plane_scale.h) and leaves as I420, offered first, or as RGB24
// made from the small picture; a BT.709 matrix (told by the colour fields
// of a VIDEOINFOHEADER2) leaves as BT.601, limited range kept.  "Reduce
// frames" halves the rate given here.  Without a rate (the preview) frames
// pass with their own times, gap-free.
//
// Threads and locks.
//   - Negotiation and the size and crop changes come from the graph thread;
//     SetOutputSize and SetCropMode hold the state lock for the whole
//     change (recompute, event, renegotiation).
//   - Transform runs on the upstream streaming thread under the receive
//     lock.
//   - lock_ guards the geometry, the scaler and the timeline; it is taken by
//     Transform, by every recomputation and by the size queries, always
//     last (after the state or receive lock), and nothing is called out of
//     the filter while it is held.  So a size change never meets a frame
//     half-scaled.
//   - SetReduceFrames, SetFrameRate, SetBitrate and GetPosition are relaxed
//     stores and loads without a lock (the progress timer reads the position
//     while frames are processed).

#include "filters/picture_scale.h"
#include "filters/scale_ahead.h"
#include "filters/plane_scale.h"
#include "platform/dshow/frame_rate.h"
#include "platform/dshow/relaxed.h"
#include "platform/dshow/transform.h"

inline constexpr GUID CLSID_video_resize = guid_from_string("A98A32A3-4BE6-49FF-BAE9-63535B604DA8");
inline constexpr const char* VIDEO_RESIZE_OBJECT_NAME = "Video resize";

class C_video_resize;

// The picture layouts the resizer takes.
// plane_refs: an I420 picture whose sample holds where its planes are
// (media/plane_refs.h), kept past Receive through the owner's hold.
enum class C_video_layout { rgb24, i420, yv12, nv12, plane_refs };

// What the resizer takes from its input's format.
struct C_input_format {
  DWORD width = 0;
  DWORD height = 0;  // without its sign
  bool top_down = false;
  DWORD aspect_x = 0;
  DWORD aspect_y = 0;
  C_video_layout layout = C_video_layout::rgb24;
  bool bt709 = false;           // a 4:2:0 picture's matrix
  bool chroma_centred = false;  // its chroma siting across
  bool operator==(const C_input_format&) const = default;
};

// The transform input pin, except that a new format proposed on a connected
// pin (a decoder changing resolution) goes to OnInputTypeChange.
class C_video_resize_in_pin : public CTransformInputPin {
 public:
  C_video_resize_in_pin(C_video_resize* filter, HRESULT* phr);
  HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;

 private:
  C_video_resize* resize_;
};

class C_video_resize : public CTransformFilter {
 public:
  // target: the screen area to fill, already turned for the layout;
  // crop_mode: CROP_MODE_NO, _MEDIUM or _FULL.  The creator takes the first
  // reference.
  C_video_resize(DWORD target_width, DWORD target_height, int crop_mode);
  ~C_video_resize() override;

  CBasePin* GetPin(int n) override;
  HRESULT Pause() override;

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
  // With pictures in flight: see SetParallelPictures.
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // The control operations of the graph builders and the main window.
  virtual void GetSourceSize(DWORD* width, DWORD* height);
  virtual void GetOutputSize(DWORD* width, DWORD* height);
  // Start of the last output frame, in milliseconds.
  virtual LONG GetPosition();
  virtual void SetReduceFrames(bool reduce);
  // The clip's rate; 0 (or below 1) turns the constant-rate output off.
  // The float is taken as the fraction behind it.
  virtual void SetFrameRate(float frames_per_second);
  // The same, exact; an unknown rate (0/1) turns it off.
  void SetExactFrameRate(C_frame_rate rate);
  C_frame_rate exact_frame_rate() const { return frame_rate_; }
  virtual void SetBitrate(LONG kbit_per_second);
  // A new target size or crop mode: recomputes the fit, sends
  // EC_VIDEO_SIZE_CHANGED and renegotiates the output.  The same value
  // again does nothing.
  virtual void SetOutputSize(DWORD width, DWORD height);
  virtual void SetCropMode(int crop_mode);
  // A new input format on the connected input pin.
  virtual HRESULT OnInputTypeChange(const AM_MEDIA_TYPE* pmt);

  // The current fit (for the tests and the clip information).
  [[nodiscard]] C_scale_geometry geometry();

  // 4:2:0 pictures scaled at once, each whole on a thread of the resizer's
  // own (filters/scale_ahead.h), while Receive goes on to the next: a
  // conversion's throughput.  1 (the default) scales each picture inside
  // Receive, its rows shared with the scaler's helpers: the preview's
  // latency.  Set before the output connects (its buffers follow it);
  // takes effect at the next start.
  void SetParallelPictures(unsigned pictures);
  // The conversion's count for the cores this process may use.
  [[nodiscard]] static unsigned conversion_parallel_pictures();

 private:
  // With lock_ held: the fit for the current source and target; drops the
  // scaler's tables.
  void recompute();
  // Transform, except that with `deferred` a 4:2:0 picture is not scaled
  // but described there (the planes held, the output referenced) for the
  // pictures in flight; `deferred->out` stays null otherwise.
  HRESULT transform(IMediaSample* pIn, IMediaSample* pOut, C_scale_job* deferred);
  // With lock_ held: the job for a 4:2:0 input picture (`sample`, whose
  // buffer is `in`) into `out` (I420, or RGB24 made from the small I420
  // picture); with `hold` the planes are held until the job is released.
  C_scale_job plane_job(const C_scale_geometry& g, IMediaSample* sample, const BYTE* in, IMediaSample* out, bool hold);
  // Delivers the pictures in flight in order: waiting for them until no
  // more than `left` are in flight, then those already finished; the first
  // failure of a delivery, the rest dropped.
  HRESULT deliver_ahead(std::size_t left);
  // Event and output renegotiation after a target or crop change (state lock held).
  void announce_new_size();

  CCritSec lock_;
  // Guarded by lock_.
  DWORD target_width_;
  DWORD target_height_;
  int crop_mode_;
  C_input_format input_;
  C_scale_geometry geometry_;
  C_picture_scaler scaler_;
  C_plane_scaler planes_;
  std::vector<BYTE> small_;  // the I420 picture an RGB24 output is made from
  bool output_planar_ = false;
  unsigned parallel_pictures_ = 1;
  REFERENCE_TIME last_end_ = -1;
  int64_t next_slot_ = 0;  // the first output slot no picture has covered yet

  // Plain stores from the user-interface thread.
  relaxed<LONG> bitrate_{0};
  relaxed<C_frame_rate> frame_rate_{C_frame_rate{}};
  relaxed<bool> reduce_frames_{false};
  relaxed<bool> reduce_toggle_{false};
  relaxed<LONG> position_{0};

  // The pictures in flight; streaming with them from StartStreaming to
  // StopStreaming (both under the receive lock).
  C_scale_ahead ahead_;
  relaxed<bool> ahead_on_{false};
};
