// The source filter for any file FFmpeg can open: one output pin for the
// best video stream (bottom-up RGB24 pictures) and one for the best audio
// stream (interleaved PCM or float), each delivering from a thread of its
// own, fed by the reader's demuxer (media/ffmpeg_reader.h).
//
// Seeking.  Each pin answers IMediaSeeking; the graph sets the time format
// and the positions once through each pin's chain, and the filter merges
// the calls into one seek: a call that repeats the positions of the last
// seek, coming from a pin that has not yet taken part in it, changes
// nothing.  A seek while stopped is kept for the next Pause; a seek while
// active flushes downstream, restarts both threads from the new start, and
// sends NewSegment before the first sample.  Sample times are relative to
// the start; the stream ends at the stop position.
//
// Threads and locks.  The state lock (m_csFilter) guards the filter's
// state, the pins and the positions; it is held while the pin threads are
// started and joined, and the pin threads never take it.  A failure a
// thread cannot get past sends EC_ERRORABORT and ends every pin's stream.
//
// Pictures ahead.  The video pin runs two threads: the decoding thread
// reads and decodes the next pictures and makes samples of them, and the
// pin thread delivers them downstream in order (NewSegment, the samples,
// EndOfStream or the failure).  To the resizer a picture goes by reference
// (media/plane_refs.h): a 4:2:0 picture as decoded is the decoder's own
// frame, any other is converted once into a pooled I420 frame, and the pin
// thread frees the frame when Receive has returned (the resizer takes a hold
// of its own for a picture it scales later).  To any other filter the
// pictures are colour-converted straight into the allocator's buffers.  At
// most kPicturesAhead pictures (by reference, of 4K and more, one) wait
// between the threads, in a fixed ring, so nothing is allocated per
// picture.  Only the pin thread calls downstream; the decoding thread
// proposes a new picture size only while the pin thread is idle with
// nothing queued.  The pin thread starts and joins the
// decoding thread; neither takes the state lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/streams.h"
#include "media/ffmpeg_reader.h"

struct AVBufferPool;

namespace media {

// The source's class identifier (ours; the graph finds it through the source-filter registration).
inline constexpr CLSID CLSID_FFmpegSource = guid_from_string("8D3C6F0E-51A4-4C1B-9E2A-6B7F0C1D2E31");

class ffmpeg_source;

// What the sources opened from now on are asked (audio track, black bars).
// The program sets it before it opens a clip; any thread.
void set_source_choice(const source_choice& choice);
source_choice current_source_choice();

// The tracks of the clip an FFmpeg source has open; false when `filter` is
// none.  Any thread, once the filter is loaded.
bool source_tracks(IBaseFilter* filter, clip_tracks& tracks);

// The facts of the picture of the clip an FFmpeg source has open; false
// when `filter` is none or the clip has no picture.  Any thread, once the
// filter is loaded.
bool source_video_facts(IBaseFilter* filter, clip_video_facts& facts);

// What the video decoder of the clip an FFmpeg source has open is set for,
// from the source's next start or seek on (ffmpeg_reader::set_decode_use);
// false when `filter` is none of ours.  Any thread.
bool set_source_decode_use(IBaseFilter* filter, decode_use use);
// The thread count that decoder is now open with; 0 when `filter` is none
// of ours or has no video.  Any thread.
int source_decoder_threads(IBaseFilter* filter);

// Stopped: the source's video connection takes the size its pictures will
// have, once the black-bar search (which this waits for) has cut the bars
// away, so that what follows is sized from the real picture; false when
// `filter` is none of ours, is not stopped or has no video connected, or the
// connection refused the size.  `keep_waiting`, when given, is called about
// every 100 ms of the wait; its false ends the wait, nothing is changed, and
// `cancelled` (when given) is set.  The program's thread.
bool settle_source_picture(IBaseFilter* filter, const std::function<bool()>& keep_waiting = {},
                           bool* cancelled = nullptr);

class ffmpeg_source_pin final : public CBaseOutputPin, public IMediaSeeking, public IExactFrameRate {
 public:
  enum class kind { video, audio };
  ffmpeg_source_pin(ffmpeg_source* source, kind k, int index, HRESULT* phr);
  ~ffmpeg_source_pin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) override;
  HRESULT Notify(IBaseFilter* pSender, Quality q) override { return S_OK; }

  // IMediaSeeking (positions in this pin's time format).
  HRESULT GetCapabilities(DWORD* pCapabilities) override;
  HRESULT CheckCapabilities(DWORD* pCapabilities) override;
  HRESULT IsFormatSupported(const GUID* pFormat) override;
  HRESULT QueryPreferredFormat(GUID* pFormat) override;
  HRESULT GetTimeFormat(GUID* pFormat) override;
  HRESULT IsUsingTimeFormat(const GUID* pFormat) override;
  HRESULT SetTimeFormat(const GUID* pFormat) override;
  HRESULT GetDuration(LONGLONG* pDuration) override;
  HRESULT GetStopPosition(LONGLONG* pStop) override;
  HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
  HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                            const GUID* pSourceFormat) override;
  HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
  HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  HRESULT SetRate(double dRate) override;
  HRESULT GetRate(double* pdRate) override;
  HRESULT GetPreroll(LONGLONG* pllPreroll) override;

  // IExactFrameRate: the video stream's own rate (the audio pin knows none).
  HRESULT GetExactFrameRate(LONG* numerator, LONG* denominator) override;
  HRESULT SetExactFrameRate(LONG, LONG) override { return E_NOTIMPL; }

  kind pin_kind() const { return kind_; }

 private:
  friend class ffmpeg_source;
  bool uses_frames() const;
  void start_thread(REFERENCE_TIME start, REFERENCE_TIME stop);
  void join_thread();
  void video_loop();
  void decode_ahead_loop();
  void audio_loop();
  // Proposes a picture size to the connected pin; true when it took it.
  bool change_picture_size(int width, int height);
  // How the connection carries a picture.
  enum class video_form { rgb24, i420, plane_refs };
  // A 4:2:0 type always carries the aspect and the colour fields (VIDEOINFOHEADER2).
  bool make_video_type(int width, int height, bool with_aspect, video_form form, CMediaType& type) const;
  // Bytes of one delivered picture of the connection.
  LONG picture_bytes() const;
  bool make_audio_type(bool own_format, CMediaType& type) const;
  void end_after_failure(HRESULT hr);

  ffmpeg_source* source_;
  const kind kind_;
  const int index_;
  std::thread thread_;
  GUID time_format_ = TIME_FORMAT_MEDIA_TIME;  // under the state lock
  // The connection's picture or sound (under the state lock; read by the thread while it runs).
  int out_width_ = 0, out_height_ = 0, out_stride_ = 0;
  bool out_aspect_type_ = false;  // the connection is a VIDEOINFOHEADER2
  video_form out_form_ = video_form::rgb24;
  int out_bits_ = 16;
  bool out_float_ = false;
  std::atomic<REFERENCE_TIME> last_delivered_{0};
  REFERENCE_TIME segment_start_ = 0, segment_stop_ = 0;

  // What the decoding thread hands the pin thread, in order.
  struct ahead_item {
    enum class what { sample, end, interrupted, quiet, failure } kind = what::end;
    IMediaSample* sample = nullptr;  // a reference, for `sample`
    HRESULT hr = S_OK;               // for `failure`
    AVFrame* frame = nullptr;        // owned: the picture a plane_refs sample points into
  };
  static constexpr int kPicturesAhead = 2;
  // By reference a queued picture holds a decoder frame: pictures this
  // large (4K) wait one at a time.
  static constexpr size_t kLargePictureBytes = size_t(8) << 20;
  int pictures_ahead_ = kPicturesAhead;  // set when the pin thread starts
  // Pushes an item unless the pin thread has quit; false (and the item released) when it has.
  bool push_ahead(const ahead_item& item);
  // Makes `sample` (a plane_refs one) point at `picture`: its own frame when
  // it is packed as the connection wants, else one converted into the pool;
  // `frame` takes the reference.  False when the picture cannot be converted.
  bool refer_to_picture(const video_picture& picture, IMediaSample* sample, AVFrame*& frame);
  static void release(ahead_item& item);
  std::mutex ahead_mutex_;
  std::condition_variable ahead_changed_;
  std::array<ahead_item, kPicturesAhead + 1> ahead_ring_{};  // room for the pictures and the closing item
  int ahead_head_ = 0, ahead_count_ = 0;                     // under ahead_mutex_, as are the two flags
  bool ahead_quit_ = false;                                  // the pin thread delivers nothing more
  bool ahead_delivering_ = false;                            // the pin thread is working on an item
  // The decoding thread's frames for pictures that had to be converted.
  AVBufferPool* converted_pool_ = nullptr;
  size_t converted_size_ = 0;
};

class ffmpeg_source final : public CBaseFilter {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN owner, HRESULT* phr);
  ffmpeg_source(LPUNKNOWN owner, HRESULT* phr);
  ~ffmpeg_source() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFileSourceFilter.  The name arrives as 8-bit text widened unit by
  // unit; each unit is narrowed back to its byte, so any UTF-8 path opens.
  // Fails (and makes no pins) when the file cannot be opened, holds no
  // stream that decodes, or has pictures larger than 8192 a side.
  HRESULT Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt);
  HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt);

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  const clip_tracks& tracks() const { return reader_.tracks(); }
  bool has_video() const { return reader_.has_video(); }
  const clip_video_facts& video_facts() const { return reader_.video_facts(); }
  void set_decode_use(decode_use use) { reader_.set_decode_use(use); }
  int video_decoder_threads() const { return reader_.video_decoder_thread_count(); }

  HRESULT Stop() override;
  HRESULT Pause() override;
  // See settle_source_picture().
  bool settle_picture_size(const std::function<bool()>& keep_waiting, bool* cancelled);

 private:
  friend class ffmpeg_source_pin;
  HRESULT set_positions(ffmpeg_source_pin* pin, LONGLONG* current, DWORD current_flags, LONGLONG* stop,
                        DWORD stop_flags);
  void start_streaming();
  void stop_streaming();
  REFERENCE_TIME frames_to_time(LONGLONG frames) const;
  LONGLONG time_to_frames(REFERENCE_TIME time) const;
  bool can_count_frames() const { return reader_.has_video() && reader_.video_facts().frame_count > 0; }
  // A pin thread that cannot go on ends every stream.
  void abort_streams();

  CCritSec m_csFilter;
  ffmpeg_reader reader_;
  std::vector<std::unique_ptr<ffmpeg_source_pin>> pins_;
  std::u16string file_;
  bool loaded_ = false;
  bool streaming_ = false;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> stopping_{false};  // a stop or seek is ending the threads: their failures are no errors
  std::mutex seek_mutex_;              // one seek or state change at a time; taken before the state lock

  // Positions (100-ns units), under the state lock.
  REFERENCE_TIME start_ = 0, stop_ = 0;
  // The last seek and the pins that have asked for it (one bit per pin).
  REFERENCE_TIME merged_start_ = -1, merged_stop_ = -1;
  unsigned merged_pins_ = 0;
};

}  // namespace media
