// The installed video compressors: "XviD encoder" (libxvidcore, 'XVID'),
// "FFmpeg MPEG-4 encoder" (libavcodec mpeg4, 'DX50') and "FFmpeg Motion
// JPEG encoder" (libavcodec mjpeg, 'MJPG'), each a transform filter from
// bottom-up RGB24 or packed top-down I420 at the size its input negotiates
// to one compressed frame per input frame, with the input's times and the
// sync point on key frames.
// No B-frames: the handheld players decode simple profile only.
//
// The input type sets the target: dwBitRate of its VIDEOINFOHEADER (0: the
// settings' fixed quantizer) and the frame rate of its AvgTimePerFrame.
// The compressor's own settings (media::compressor_settings) travel as
// opaque bytes through IAMVfwCompressDialogs GetState / SetState and take
// effect when streaming starts.  Config and About call the dialog function
// the user interface installs (set_compressor_dialog).
//
// Parallel encoding: the pictures are cut into consecutive chunks of
// chunk_frames() pictures (a new chunk also after a segment, an end of
// stream or a flush), and each chunk is encoded from its first picture by
// an encoder instance of its own, so it starts with a key frame and owes
// nothing to the chunks before it.  A few encoding threads (one per three
// usable cores, 1 to 4; one when the settings ask for one) take the chunks
// in order; one thread delivers the frames in input order.  The bytes depend only on the input
// and the settings, never on the number of threads or their timing.
//
// Streaming: the encoders run on threads of the filter's own (its
// C_chunk_scheduler, media/chunk_scheduler.h), so that the upstream
// filter's buffer is free again as soon as its picture is staged.
// Receive stages the picture (the rest black when a sample is short) into
// one of the scheduler's picture buffers (kQueuedPictures with one
// encoding thread, more with several, at most kPictureBudget bytes)
// (video_encoder::stage: a copy, or the encoder's own input conversion)
// and returns; NewSegment and EndOfStream queue behind the pictures before
// them.  The scheduler's delivering thread takes them in order: for a
// picture the filter gets an output sample (the input's times, media
// times, preroll and discontinuity; the sync point on key frames), copies
// the frame into it and delivers; then the segment or the end of stream.
// It alone calls downstream while streaming, except for flushes.
//   - Downstream answering anything but S_OK (or no output sample): the
//     result is kept and returned by the next Receive, and the queued
//     pictures are not delivered, until a flush or Stop; NewSegment and
//     EndOfStream still go through.
//   - A failed encode is a stream error, as in any transform: the input
//     refuses what follows, the graph gets EC_ERRORABORT with the failure,
//     end of stream goes downstream once, and the next Receive returns the
//     failure.
//   - BeginFlush drops the queued pictures and wakes a Receive waiting for a
//     buffer (S_FALSE); EndFlush waits until the threads are idle before it
//     passes the flush on, so nothing from before the flush follows it.
//   - Stop wakes a waiting Receive, and after the base's Stop (which
//     decommits the allocators) StopStreaming ends the threads; what is still
//     queued then is dropped (downstream has already stopped).
// The threads exist only between StartStreaming and StopStreaming: the
// codec probe and the dialogs never start it.
//
// Locks: the transform filter's locks; the scheduler's own lock is taken
// last and never held while calling out or encoding; the settings under
// settings_mutex_ (the user-interface thread sets them, the streaming
// thread reads them at StartStreaming).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/chunk_scheduler.h"
#include "media/video_encoder.h"
#include "platform/dshow/frame_rate.h"
#include "platform/dshow/streams.h"

namespace media {

enum class compressor_kind { xvid, ffmpeg_mpeg4, ffmpeg_mjpeg };

struct compressor_info {
  compressor_kind kind;
  const char16_t* friendly_name;
  CLSID clsid;
  DWORD fourcc;
};
// The three, in the order the device enumerator lists them.
const compressor_info* compressor_table(size_t* count);
const compressor_info& compressor_of(compressor_kind kind);
// The video subtype of a FOURCC: {fourcc-0000-0010-8000-00AA00389B71}.
GUID fourcc_subtype(DWORD fourcc);

// The dialogs of IAMVfwCompressDialogs: owner window, the compressor's
// friendly name, about (true) or configuration (false), and its settings to
// edit (configuration).  The user interface installs one; without one,
// Config and About show nothing and answer S_FALSE.
using compressor_dialog =
    std::function<HRESULT(HWND owner, const std::u16string& name, bool about, compressor_settings& settings)>;
// Installs the dialog function (empty removes it); returns the previous one.  Thread-safe.
compressor_dialog set_compressor_dialog(compressor_dialog dialog);

class video_compressor;

// The input pin: a failure of the encoding thread comes back from the next
// Receive as it came (not as VFW_E_RUNTIME_ERROR).
class video_compressor_input_pin final : public CTransformInputPin {
 public:
  video_compressor_input_pin(video_compressor* filter, HRESULT* phr);
  HRESULT Receive(IMediaSample* pSample) override;
  // The stream cannot go on: refuse what follows until stopped or flushed.
  void stream_failed() { m_bRunTimeError = true; }

 private:
  video_compressor* compressor_;
};

// Makes the encoding core of a streaming run (tests give their own).
using video_encoder_factory = std::function<std::unique_ptr<video_encoder>()>;

// The output pin answers IAMVideoCompression.
class video_compressor_output_pin final : public CTransformOutputPin, public IAMVideoCompression {
 public:
  video_compressor_output_pin(video_compressor* filter, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT put_KeyFrameRate(LONG KeyFrameRate) override;
  HRESULT get_KeyFrameRate(LONG* pKeyFrameRate) override;
  HRESULT put_PFramesPerKeyFrame(LONG PFramesPerKeyFrame) override;
  HRESULT get_PFramesPerKeyFrame(LONG* pPFramesPerKeyFrame) override;
  HRESULT put_Quality(double Quality) override;
  HRESULT get_Quality(double* pQuality) override;
  HRESULT put_WindowSize(DWORDLONG WindowSize) override;
  HRESULT get_WindowSize(DWORDLONG* pWindowSize) override;
  // Capabilities: CompressionCaps_CanQuality | CanCrunch | CanKeyFrame.
  HRESULT GetInfo(LPWSTR pszVersion, int* pcbVersion, LPWSTR pszDescription, int* pcbDescription,
                  LONG* pDefaultKeyFrameRate, LONG* pDefaultPFramesPerKey, double* pDefaultQuality,
                  LONG* pCapabilities) override;
  HRESULT OverrideKeyFrame(LONG FrameNumber) override;
  HRESULT OverrideFrameSize(LONG FrameNumber, LONG Size) override;

 private:
  video_compressor* compressor_;
};

class video_compressor final : public CTransformFilter, public IAMVfwCompressDialogs, public IExactFrameRate {
 public:
  video_compressor(compressor_kind kind, HRESULT* phr);
  // With another encoding core behind the same filter (for tests), and
  // `workers` encoding threads (0: as many as the machine's cores warrant).
  video_compressor(compressor_kind kind, video_encoder_factory make_encoder, HRESULT* phr, int workers = 1);
  ~video_compressor() override;
  // A new compressor filter, one reference in *filter (the device factory).
  static HRESULT create(compressor_kind kind, IBaseFilter** filter);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  CBasePin* GetPin(int n) override;

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Stop() override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IAMVfwCompressDialogs
  HRESULT ShowDialog(int iDialog, HWND hwnd) override;
  HRESULT GetState(LPVOID pState, int* pcbState) override;
  HRESULT SetState(LPVOID pState, int cbState) override;
  HRESULT SendDriverMessage(int uMsg, LONG dw1, LONG dw2) override;

  // IExactFrameRate: the rate to encode at, taken when streaming starts
  // while it agrees with the input's frame duration (else that duration
  // alone sets the rate).  Graph thread.
  HRESULT GetExactFrameRate(LONG* numerator, LONG* denominator) override;
  HRESULT SetExactFrameRate(LONG numerator, LONG denominator) override;

  // The encoder's time base for an input: the exact rate when it agrees
  // with the 100-ns frame duration, else that duration's own rate; reduced
  // so that neither term passes 65535 (FFmpeg's MPEG-4 encoder refuses a
  // larger denominator).  0/1 without a duration.
  static C_frame_rate encoding_rate(C_frame_rate exact, REFERENCE_TIME frame_time);

  compressor_settings settings() const;
  void set_settings(const compressor_settings& settings);
  const compressor_info& info() const { return info_; }

  // Pictures the filter holds for one encoding thread.
  static constexpr int kQueuedPictures = 3;
  // At most this many bytes of staged pictures with several threads.
  static constexpr size_t kPictureBudget = size_t(32) << 20;
  // The shortest chunk, in pictures.
  static constexpr uint32_t kChunkFrames = 250;
  // Pictures per chunk for a key frame interval: the fewest whole
  // intervals that make at least kChunkFrames pictures, so that a chunk's
  // first picture (a key frame) falls where the interval puts one.
  static uint32_t chunk_frames(uint32_t key_interval);
  // Encoding threads of a run on this machine: one per three usable cores, 1 to 4.
  static int automatic_workers();

 private:
  friend class video_compressor_input_pin;
  struct input_picture {
    int width = 0, height = 0, stride = 0;
    bool i420 = false;  // packed I420 (stride = width) rather than a bottom-up RGB24 DIB
    REFERENCE_TIME frame_time = 0;
    DWORD bitrate = 0;
  };
  static bool parse_input(const CMediaType& type, input_picture& picture);

  // The kept result, for the input pin.
  HRESULT kept_result();
  // The scheduler's hook for a picture whose turn has come (its delivering thread).
  void deliver_picture(const C_chunk_item& item, const C_encoded_picture& encoded);
  // A failed encode (or input): EC_ERRORABORT, end of stream, the rest dropped.
  void fail_stream(HRESULT hr);

  const compressor_info& info_;
  video_encoder_factory make_encoder_;
  const int workers_wanted_;
  mutable std::mutex settings_mutex_;
  compressor_settings settings_;
  C_frame_rate exact_rate_;  // under settings_mutex_
  // Set by StartStreaming before the scheduler starts, then only read.
  input_picture picture_;
  // A short sample made whole, by Receive.
  std::vector<uint8_t> short_picture_;
  C_chunk_scheduler scheduler_;
};

}  // namespace media
