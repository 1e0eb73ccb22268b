// Small synthetic filters for tests of the media framework and of the
// program's filters:
//   test_push_source:  a CSource whose one pin delivers N samples of a fixed
//                      type, 40 ms apart, optionally failing at sample k;
//   test_sink:         a renderer (CRenderedInputPin) that records what it
//                      receives, can refuse types and can block in Receive;
//   test_transform:    a copying CTransformFilter whose Transform result is
//                      scripted per sample;
//   test_event_graph:  the smallest IFilterGraph + IMediaEventSink, which
//                      records the events filters send.
// Filters are created with new and handed to a com_ptr (the first reference).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/streams.h"
#include "tests/support/wait.h"

namespace test_support {

// A tiny RGB24 video type (8 x 4 pixels, 96-byte frames).
CMediaType rgb24_video_type(LONG width = 8, LONG height = 4);
// 16-bit PCM audio.
CMediaType pcm_audio_type(DWORD rate = 22050, WORD channels = 2);

inline constexpr REFERENCE_TIME frame_time = 400000;  // 40 ms

// Records events as a graph would receive them.
class test_event_graph : public IFilterGraph, public IMediaEventSink {
 public:
  struct event {
    LONG code;
    LONG_PTR param1, param2;
  };
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return 1; }  // lives on the test's stack
  ULONG Release() override { return 1; }

  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override { return filter->JoinFilterGraph(this, name); }
  HRESULT RemoveFilter(IBaseFilter* filter) override { return filter->JoinFilterGraph(nullptr, nullptr); }
  HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) override { return out->Connect(in, pmt); }
  HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT Disconnect(IPin* pin) override { return pin->Disconnect(); }
  HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }

  HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  std::vector<event> events();
  int count(LONG code);
  // Waits (up to timeout_ms) until count(code) >= n.
  bool wait_for(LONG code, int n, int timeout_ms = test_patience_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<event> events_;
};

class test_push_source;

// The pin answers IMediaSeeking in media time: duration count x 40 ms;
// SetPositions records the positions (seeks counted) and the next run
// delivers from the first frame at or after the start.
class test_push_pin : public CSourceStream, public IMediaSeeking {
 public:
  test_push_pin(HRESULT* phr, test_push_source* filter);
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
  HRESULT ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
  HRESULT SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override { return rate == 1.0 ? S_OK : E_NOTIMPL; }
  HRESULT GetRate(double* rate) override {
    *rate = 1.0;
    return S_OK;
  }
  HRESULT GetPreroll(LONGLONG* preroll) override {
    *preroll = 0;
    return S_OK;
  }

  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT GetMediaType(CMediaType* type) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;

 private:
  test_push_source* source_;
};

class test_push_source : public CSource {
 public:
  // count samples of type; fail_at >= 0 makes FillBuffer fail (E_FAIL) at that sample.
  test_push_source(int count, const CMediaType& type, int fail_at = -1);
  test_push_pin* pin() { return pin_; }

  // Settings, set before the graph runs.
  int count;
  int fail_at;
  CMediaType type;
  LONG buffers = 2;      // asked of the allocator
  LONG buffer_size = 0;  // 0: the type's sample size
  // Observations
  std::atomic<int> filled{0};
  std::atomic<int> thread_creates{0};
  std::atomic<int> thread_destroys{0};
  std::atomic<int> seeks{0};
  relaxed<LONGLONG> seek_start{0};
  relaxed<LONGLONG> seek_stop{0};  // 0: the end
  ALLOCATOR_PROPERTIES granted{};
  std::thread::id worker;

 private:
  test_push_pin* pin_;
};

class test_sink;

class test_sink_pin : public CRenderedInputPin {
 public:
  test_sink_pin(test_sink* filter, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT ReceiveCanBlock() override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;

 private:
  test_sink* sink_;
};

class test_sink : public CBaseFilter {
 public:
  struct received {
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT time_result = S_OK;
    LONG length = 0;
    BYTE first_byte = 0;
    bool sync_point = false, discontinuity = false, preroll = false;
    std::thread::id thread;
  };

  test_sink();
  ~test_sink() override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  test_sink_pin* pin() { return pin_; }

  // Settings
  std::function<bool(const CMediaType&)> accept;  // empty: accept every type
  std::vector<CMediaType> offered;                // the types the pin proposes
  bool can_block = false;                         // ReceiveCanBlock answers S_OK
  HRESULT receive_result = S_OK;                  // what Receive answers after recording
  ALLOCATOR_PROPERTIES requirements{};            // cBuffers 0: none
  // Observations
  std::vector<received> samples();
  int sample_count();
  int end_of_streams();
  int flushes();
  bool wait_samples(int n, int timeout_ms = test_patience_ms);
  bool wait_end_of_stream(int timeout_ms = test_patience_ms);
  // Makes Receive wait until release_receive() (to hold a stream mid-flight).
  void block_receive();
  void release_receive();
  REFERENCE_TIME segment_start = -1;

  CCritSec lock;

 private:
  friend class test_sink_pin;
  void record(IMediaSample* sample);
  test_sink_pin* pin_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<received> samples_;
  int end_of_streams_ = 0;
  int flushes_ = 0;
  bool blocked_ = false;
};

class test_transform : public CTransformFilter {
 public:
  test_transform();
  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;

  // Settings: the result of Transform for sample n (default S_OK); the input major type accepted.
  std::function<HRESULT(int n)> result;
  GUID accepted_major = MEDIATYPE_Video;
  // Observations
  std::atomic<int> transformed{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

// Connects a's first output pin to b's first input pin (ConnectDirect-like).
HRESULT connect(CBaseFilter* a, CBaseFilter* b, const AM_MEDIA_TYPE* type = nullptr);
// The pin of a filter with a direction.
IPin* first_pin(CBaseFilter* filter, PIN_DIRECTION direction);
// State changes of a chain given from upstream to downstream, applied as a graph does: downstream first.
HRESULT pause_all(const std::vector<CBaseFilter*>& chain);
HRESULT run_all(const std::vector<CBaseFilter*>& chain, REFERENCE_TIME start = 0);
HRESULT stop_all(const std::vector<CBaseFilter*>& chain);

}  // namespace test_support
