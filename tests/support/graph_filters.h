// Synthetic filters for the filter graph manager's tests:
//   seek_source:       a CSource whose pin delivers numbered 40 ms frames and
//                      seeks as a real source does (a seek while active
//                      flushes downstream, restarts and sends NewSegment;
//                      times relative to the start; stop position honoured);
//                      media time and frames; a gate can hold FillBuffer;
//   seek_renderer:     a renderer that cues (holds the first sample while
//                      paused, GetState intermediate until then), shows
//                      samples at their time on the clock, answers seeking
//                      through a renderer pass-through and, optionally,
//                      frame stepping and a reference clock of its own;
//   subtype_converter: a transform that turns one video subtype into another;
//   failing_filter:    a filter without pins whose Pause fails with a given code.
// Filters are created with new and handed to a com_ptr (the first reference).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/streams.h"
#include "platform/dshow/system_clock.h"
#include "tests/support/test_filters.h"
#include "tests/support/wait.h"

namespace test_support {

class seek_source;

class seek_source_pin : public CSourceStream, public IMediaSeeking {
 public:
  seek_source_pin(HRESULT* phr, seek_source* filter);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetCapabilities(DWORD* caps) override;
  HRESULT CheckCapabilities(DWORD* caps) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                            const GUID* source_format) override;
  HRESULT SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override { return rate == 1.0 ? S_OK : E_INVALIDARG; }
  HRESULT GetRate(double* rate) override {
    *rate = 1.0;
    return S_OK;
  }
  HRESULT GetPreroll(LONGLONG* preroll) override {
    *preroll = 0;
    return S_OK;
  }

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT GetMediaType(CMediaType* type) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT OnThreadStartPlay() override;

 private:
  seek_source* source_;
};

class seek_source : public CSource {
 public:
  seek_source(int frames, const CMediaType& type = rgb24_video_type());
  seek_source_pin* pin() { return pin_; }

  // Holds FillBuffer until open_gate (to keep a renderer from cueing).
  void close_gate();
  void open_gate();

  const int frames;
  const CMediaType type;
  // Observations
  std::atomic<int> seeks{0};         // SetPositions calls that moved the start
  std::atomic<int> active_seeks{0};  // of those, the ones that flushed (the filter was active)
  REFERENCE_TIME start();            // the segment start (media time)
  REFERENCE_TIME stop();

 private:
  friend class seek_source_pin;
  seek_source_pin* pin_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  REFERENCE_TIME start_ = 0;
  REFERENCE_TIME stop_;
  int next_frame_ = 0;
  bool frames_format_ = false;
};

class seek_renderer;

class seek_renderer_pin : public CRenderedInputPin {
 public:
  seek_renderer_pin(seek_renderer* filter, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  seek_renderer* renderer_;
};

class seek_renderer : public CBaseFilter, public IVideoFrameStep {
 public:
  struct shown {
    REFERENCE_TIME start, stop;
    int frame;    // the frame number the source wrote
    bool paused;  // shown as the cued frame of a pause
  };
  struct options {
    bool can_step = false;   // answers IVideoFrameStep
    bool own_clock = false;  // answers IReferenceClock with a clock of its own
    bool accept_any_major = false;
  };
  seek_renderer();
  explicit seek_renderer(options o);
  ~seek_renderer() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  seek_renderer_pin* pin() { return &pin_; }

  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT GetState(DWORD timeout_ms, FILTER_STATE* state) override;

  HRESULT Step(DWORD frames, IUnknown* step_object) override;
  HRESULT CanStep(LONG multiple, IUnknown* step_object) override;
  HRESULT CancelStep() override;

  // Observations (thread-safe)
  std::vector<shown> frames_shown();
  int last_frame();  // -1 before any
  std::vector<REFERENCE_TIME> segments();
  int flushes();
  int end_of_streams();  // each counted once its completion has reached the graph
  bool wait_frames(int n, int timeout_ms = test_patience_ms);
  IReferenceClock* own_clock() { return own_clock_; }
  // The state of the filter upstream of the pin when this renderer's
  // Pause and Stop were last called (the graph changes renderers first).
  FILTER_STATE upstream_state_at_pause();
  FILTER_STATE upstream_state_at_stop();

  static std::atomic<int> alive;  // instances not yet destroyed (leak checks)

 private:
  friend class seek_renderer_pin;
  HRESULT receive(IMediaSample* sample);

  const options options_;
  CCritSec lock_;
  seek_renderer_pin pin_;
  IUnknown* position_ = nullptr;                   // pass-through's own IUnknown, owned
  CRendererPosPassThru* position_impl_ = nullptr;  // the same object
  C_system_clock* own_clock_ = nullptr;            // one reference, when options_.own_clock

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  FILTER_STATE state_ = State_Stopped;
  REFERENCE_TIME run_start_ = 0;
  com_ptr<IReferenceClock> clock_;
  bool cued_ = false;
  bool flushing_ = false;
  DWORD step_left_ = 0;
  bool step_hold_ = false;
  std::vector<shown> shown_;
  std::vector<REFERENCE_TIME> segments_;
  int flushes_ = 0;
  int end_of_streams_ = 0;
  FILTER_STATE upstream_at_pause_ = State_Stopped;
  FILTER_STATE upstream_at_stop_ = State_Stopped;
};

// Takes video of subtype `from` and delivers the same bytes as `to`.
class subtype_converter : public test_transform {
 public:
  subtype_converter(const GUID& from, const GUID& to);
  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT GetMediaType(int position, CMediaType* type) override;
  static std::atomic<int> created;

 private:
  const GUID from_, to_;
};

// A filter without pins whose Pause fails with `failure`; records its calls.
class failing_filter : public CBaseFilter {
 public:
  explicit failing_filter(HRESULT failure);
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  HRESULT Pause() override;
  HRESULT Stop() override;
  std::atomic<int> stops{0};

 private:
  CCritSec lock_;
  const HRESULT failure_;
};

}  // namespace test_support
