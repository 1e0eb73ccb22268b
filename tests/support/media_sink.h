// A renderer for media tests: it takes decoded video (RGB24/RGB32) or audio
// (PCM, float) and records what arrives: times, sizes, the frame number a
// fixture picture carries (tests/support/fixtures.h), audio frame counts,
// segments, flushes and ends of stream.  It can hold Receive, as a paused
// renderer would, and accept a new type on its connected pin.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/dshow/streams.h"
#include "tests/support/wait.h"

namespace test_support {

class media_sink;

class media_sink_pin final : public CRenderedInputPin {
 public:
  media_sink_pin(media_sink* sink, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  media_sink* sink_;
};

class media_sink final : public CBaseFilter {
 public:
  struct sample_record {
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT time_result = S_OK;
    LONG length = 0;
    int frame_number = -1;  // video: the fixture's frame number; -1 unreadable
    int width = 0, height = 0;
    int64_t audio_frames = 0;
    bool discontinuity = false, sync_point = false;
  };

  explicit media_sink(const GUID& major);
  ~media_sink() override;
  // Answers IMediaSeeking and IMediaPosition upstream, as renderers do (the graph counts it as one).
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 1; }
  HRESULT Stop() override;
  HRESULT Pause() override;
  CBasePin* GetPin(int n) override;
  media_sink_pin* pin() { return pin_; }

  // Settings
  std::function<bool(const CMediaType&)> accept;  // empty: the major type given
  bool accept_new_types = true;                   // ReceiveConnection while connected
  bool keep_payloads = false;                     // keep a copy of every sample's bytes

  // Observations (thread-safe)
  std::vector<sample_record> samples();
  int sample_count();
  int64_t audio_frames();
  int end_of_streams();
  int flushes();
  int type_changes();
  std::vector<std::vector<uint8_t>> payloads();
  std::vector<REFERENCE_TIME> segments();
  bool wait_samples(int n, int timeout_ms = test_patience_ms);
  bool wait_end_of_stream(int timeout_ms = test_patience_ms);
  void clear();
  void block_receive();
  void release_receive();

  CCritSec lock;

 private:
  friend class media_sink_pin;
  void record(IMediaSample* sample);
  const GUID major_;
  media_sink_pin* pin_;
  IUnknown* position_ = nullptr;  // the aggregated pass-through's own IUnknown
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<sample_record> samples_;
  std::vector<std::vector<uint8_t>> payloads_;
  std::vector<REFERENCE_TIME> segments_;
  int end_of_streams_ = 0, flushes_ = 0, type_changes_ = 0;
  bool blocked_ = false, flushing_ = false, stopped_ = true;
};

}  // namespace test_support
