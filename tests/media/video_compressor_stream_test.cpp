// The compressor's own encoding thread: pictures are copied and Receive
// returns, the thread encodes and delivers in order; flushes, Stop, end of
// stream and failures keep the results and the order a transform filter
// gives.  Driven by hand from the test thread (as the upstream filter's
// streaming thread would), with a scripted encoding core that can be held
// inside encode and made to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "media/video_compressor.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_filters.h"
#include "tests/support/wait.h"

using namespace media;
using namespace std::chrono_literals;
using test_support::test_sink;

namespace {

constexpr int kWidth = 32, kHeight = 16;
constexpr size_t kImage = kWidth * 3 * kHeight;

// What the scripted core saw and does; shared with the test.
struct script {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;  // encode waits while true
  int fail_at = -1;   // encode number that fails
  int opens = 0, closes = 0, encodes = 0;
  int waiting = 0;                     // encodes waiting while held
  std::vector<bool> short_tail_black;  // per encode: the picture's last row all zero

  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    cv.notify_all();
  }
  bool wait_waiting(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return waiting >= n; });
  }
  int count(int script::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
};

// One output byte per frame: the picture's first byte (the test numbers its
// pictures there), then the encode number; key on every fourth encode.
class scripted_encoder final : public video_encoder {
 public:
  explicit scripted_encoder(std::shared_ptr<script> s) : s_(std::move(s)) {}
  bool open(const encoder_config&) override {
    std::lock_guard lock(s_->mutex);
    ++s_->opens;
    return true;
  }
  bool encode(const uint8_t* dib, int stride, std::vector<uint8_t>& out, bool& key) override {
    std::unique_lock lock(s_->mutex);
    const int n = s_->encodes++;
    ++s_->waiting;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->held; });
    --s_->waiting;
    bool black = true;
    for (int i = 0; i < kWidth * 3; ++i) black = black && dib[(kHeight - 1) * stride + i] == 0;
    s_->short_tail_black.push_back(black);
    if (n == s_->fail_at) return false;
    out = {dib[0], static_cast<uint8_t>(n)};
    key = n % 4 == 0;
    return true;
  }
  void close() override {
    std::lock_guard lock(s_->mutex);
    ++s_->closes;
  }

 private:
  std::shared_ptr<script> s_;
};

// upstream (connected, never run) -> compressor -> sink; the test delivers
// into the compressor's input pin with buffers of the upstream allocator.
struct rig {
  test_support::test_event_graph graph;
  std::shared_ptr<script> s = std::make_shared<script>();
  com_ptr<test_support::test_push_source> upstream{
      new test_support::test_push_source(0, test_support::rgb24_video_type(kWidth, kHeight))};
  com_ptr<IBaseFilter> compressor;
  com_ptr<test_sink> sink{new test_sink};
  IMemInputPin* input = nullptr;
  IPin* input_pin = nullptr;

  rig() {
    HRESULT hr = S_OK;
    auto shared = s;
    compressor = new video_compressor(
        compressor_kind::xvid, [shared] { return std::make_unique<scripted_encoder>(shared); }, &hr);
    upstream->buffers = 8;
    upstream->JoinFilterGraph(&graph, u"Upstream");
    compressor->JoinFilterGraph(&graph, u"Video Encoder");
    sink->JoinFilterGraph(&graph, u"Writer");
    EXPECT_EQ(test_support::connect(upstream.get(), base()), S_OK);
    EXPECT_EQ(test_support::connect(base(), sink.get()), S_OK);
    input_pin = base()->GetPin(0);
    input = static_cast<CBaseInputPin*>(base()->GetPin(0));
  }
  ~rig() {
    s->release();
    test_support::stop_all({base(), sink.get()});
    static_cast<CBaseInputPin*>(base()->GetPin(0))->allocator()->Decommit();
    upstream->pin()->Disconnect();
    for (CBaseFilter* f : {base(), static_cast<CBaseFilter*>(sink.get())})
      for (int i = 0; i < f->GetPinCount(); ++i) f->GetPin(i)->Disconnect();
  }
  CBaseFilter* base() { return static_cast<video_compressor*>(compressor.get()); }
  void start() {
    // Stop decommits it, as the upstream pin's Inactive would.
    ASSERT_EQ(static_cast<CBaseInputPin*>(base()->GetPin(0))->allocator()->Commit(), S_OK);
    ASSERT_EQ(test_support::pause_all({base(), sink.get()}), S_OK);
    ASSERT_EQ(test_support::run_all({base(), sink.get()}), S_OK);
  }
  void stop() { EXPECT_EQ(test_support::stop_all({base(), sink.get()}), S_OK); }

  // Delivers picture `number` (its first byte) at number x 40 ms.
  HRESULT deliver(int number, LONG length = static_cast<LONG>(kImage), bool discontinuity = false,
                  bool preroll = false) {
    IMediaSample* sample = nullptr;
    HRESULT hr = static_cast<CBaseInputPin*>(base()->GetPin(0))->allocator()->GetBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    std::memset(data, 0x55, kImage);
    data[0] = static_cast<BYTE>(number);
    sample->SetActualDataLength(length);
    REFERENCE_TIME start = number * test_support::frame_time, stop = start + test_support::frame_time;
    sample->SetTime(&start, &stop);
    LONGLONG media_start = number, media_stop = number + 1;
    sample->SetMediaTime(&media_start, &media_stop);
    sample->SetSyncPoint(TRUE);
    sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
    sample->SetPreroll(preroll ? TRUE : FALSE);
    hr = input->Receive(sample);
    sample->Release();
    return hr;
  }
  // Holds the encoder inside picture 0's encode and delivers 1 and 2: one
  // encoding and two queued, so every buffer of the filter's is taken.
  void fill_while_held() {
    s->hold();
    EXPECT_EQ(deliver(0), S_OK);
    ASSERT_TRUE(s->wait_waiting(1));
    EXPECT_EQ(deliver(1), S_OK);
    EXPECT_EQ(deliver(2), S_OK);
  }
  std::future<HRESULT> deliver_later(int number) {
    return std::async(std::launch::async, [this, number] { return deliver(number); });
  }
  std::vector<int> numbers() {
    std::vector<int> n;
    for (const auto& r : sink->samples()) n.push_back(r.first_byte);
    return n;
  }
};

bool still_waiting(std::future<HRESULT>& f) { return f.wait_for(150ms) == std::future_status::timeout; }

}  // namespace

TEST(VideoCompressorStream, PicturesGoOutInOrderFromTheEncodingThreadWithTheirProperties) {
  rig r;
  r.start();
  ASSERT_EQ(r.input_pin->NewSegment(0, 10 * test_support::frame_time, 1.0), S_OK);
  // Held inside the first encode: three pictures are taken at once (one
  // encoding, two queued), the fourth waits for a buffer.
  r.s->hold();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(r.deliver(0, static_cast<LONG>(kImage), true), S_OK);
  ASSERT_TRUE(r.s->wait_waiting(1));
  EXPECT_EQ(r.deliver(1), S_OK);
  EXPECT_EQ(r.deliver(2, static_cast<LONG>(kImage) - kWidth * 3), S_OK);  // short: the last row black
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  auto fourth = r.deliver_later(3);
  EXPECT_TRUE(still_waiting(fourth));
  EXPECT_EQ(r.sink->sample_count(), 0);
  r.s->release();
  EXPECT_EQ(fourth.get(), S_OK);
  for (int i = 4; i < 10; ++i) EXPECT_EQ(r.deliver(i, static_cast<LONG>(kImage), false, i == 5), S_OK);
  ASSERT_EQ(r.input_pin->EndOfStream(), S_OK);
  ASSERT_TRUE(r.sink->wait_end_of_stream());

  EXPECT_EQ(r.numbers(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const auto got = r.sink->samples();
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].start, static_cast<REFERENCE_TIME>(i) * test_support::frame_time);
    EXPECT_EQ(got[i].stop, static_cast<REFERENCE_TIME>(i + 1) * test_support::frame_time);
    EXPECT_EQ(got[i].length, 2);
    EXPECT_EQ(got[i].sync_point, i % 4 == 0);  // the encoder's key frames, not the input's flags
    EXPECT_EQ(got[i].discontinuity, i == 0);
    EXPECT_EQ(got[i].preroll, i == 5);
    EXPECT_NE(got[i].thread, std::this_thread::get_id());
  }
  std::vector<bool> short_one(10, false);
  short_one[2] = true;
  EXPECT_EQ(r.s->short_tail_black, short_one);
  EXPECT_EQ(r.sink->end_of_streams(), 1);
  r.stop();
  EXPECT_EQ(r.sink->segment_start, 0);
  EXPECT_EQ(r.s->count(&script::closes), 1);
}

TEST(VideoCompressorStream, AFlushDropsWhatIsQueuedAndNothingFromBeforeItFollows) {
  rig r;
  r.start();
  r.fill_while_held();
  auto waiting = r.deliver_later(3);
  EXPECT_TRUE(still_waiting(waiting));

  ASSERT_EQ(r.input_pin->BeginFlush(), S_OK);
  EXPECT_EQ(waiting.get(), S_FALSE);  // the waiting Receive gives up
  EXPECT_EQ(r.deliver(4), S_FALSE);   // and so does any while flushing
  // EndFlush waits for the picture being encoded, which then goes nowhere.
  auto end_flush = std::async(std::launch::async, [&] { return r.input_pin->EndFlush(); });
  EXPECT_TRUE(still_waiting(end_flush));
  r.s->release();
  EXPECT_EQ(end_flush.get(), S_OK);
  EXPECT_EQ(r.sink->sample_count(), 0);
  EXPECT_EQ(r.sink->flushes(), 1);
  EXPECT_EQ(r.s->count(&script::encodes), 1);  // the queued two were dropped unencoded

  ASSERT_EQ(r.input_pin->NewSegment(20 * test_support::frame_time, 40 * test_support::frame_time, 1.0), S_OK);
  EXPECT_EQ(r.deliver(20), S_OK);
  EXPECT_EQ(r.deliver(21), S_OK);
  ASSERT_EQ(r.input_pin->EndOfStream(), S_OK);
  ASSERT_TRUE(r.sink->wait_end_of_stream());
  EXPECT_EQ(r.numbers(), (std::vector<int>{20, 21}));
  EXPECT_EQ(r.sink->end_of_streams(), 1);
  r.stop();
  EXPECT_EQ(r.sink->segment_start, 20 * test_support::frame_time);
}

TEST(VideoCompressorStream, StopEndsTheThreadAndARestartStreamsAgain) {
  rig r;
  r.start();
  r.fill_while_held();
  auto waiting = r.deliver_later(3);
  EXPECT_TRUE(still_waiting(waiting));
  // The real cores always return; this one is let go while Stop waits for it.
  auto let_go = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    r.s->release();
  });
  r.stop();
  let_go.get();
  EXPECT_EQ(waiting.get(), VFW_E_WRONG_STATE);
  EXPECT_EQ(r.s->count(&script::closes), 1);
  EXPECT_EQ(r.sink->sample_count(), 0);  // the sink stopped first: the picture being encoded went nowhere
  EXPECT_TRUE(FAILED(r.deliver(4)));

  r.start();
  EXPECT_EQ(r.s->count(&script::opens), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.deliver(10 + i), S_OK);
  // A pause while running does not touch the threads: the next picture still goes.
  ASSERT_EQ(r.base()->Pause(), S_OK);
  EXPECT_EQ(r.deliver(15), S_OK);
  ASSERT_EQ(r.input_pin->EndOfStream(), S_OK);
  ASSERT_TRUE(r.sink->wait_end_of_stream());
  EXPECT_EQ(r.numbers(), (std::vector<int>{10, 11, 12, 13, 14, 15}));  // none lost, none twice
  r.stop();
  EXPECT_EQ(r.s->count(&script::closes), 2);  // each run's instance once
}

TEST(VideoCompressorStream, FailuresComeBackAsATransformFilterGivesThem) {
  struct row {
    const char* name;
    int fail_at;            // the encode that fails, or -1
    HRESULT sink_result;    // what downstream answers
    HRESULT later_receive;  // what a Receive after the failure returns
    int aborts;             // EC_ERRORABORT from the compressor
  };
  const row rows[] = {
      {"encode fails", 2, S_OK, E_FAIL, 1},
      {"downstream fails", -1, E_FAIL, E_FAIL, 0},
      {"downstream takes no more", -1, S_FALSE, S_FALSE, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    rig r;
    {
      std::lock_guard lock(r.s->mutex);
      r.s->fail_at = c.fail_at;
    }
    r.sink->receive_result = c.sink_result;
    r.start();
    // Three pictures taken before the thread gets to the failure.
    r.fill_while_held();
    r.s->release();
    // Once the thread has met the failure, Receive answers with it.
    HRESULT later = S_OK;
    wait_until([&] { return (later = r.deliver(50)) != S_OK; }, [] { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(later, c.later_receive);
    const HRESULT end = r.input_pin->EndOfStream();
    ASSERT_TRUE(r.sink->wait_end_of_stream());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.sink->end_of_streams(), 1);  // once, whichever way the stream ended
    EXPECT_EQ(r.graph.count(EC_ERRORABORT), c.aborts);
    if (c.aborts) {
      EXPECT_EQ(end, VFW_E_RUNTIME_ERROR);
      for (const auto& e : r.graph.events())
        if (e.code == EC_ERRORABORT) {
          EXPECT_EQ(e.param1, E_FAIL);
        }
      EXPECT_EQ(r.numbers(), (std::vector<int>{0, 1}));  // nothing after the failed picture
    } else {
      EXPECT_EQ(end, S_OK);
      EXPECT_EQ(r.numbers(), (std::vector<int>{0}));  // the first answer is kept; the rest are not delivered
    }
    // A flush clears it, as a stop does.
    ASSERT_EQ(r.input_pin->BeginFlush(), S_OK);
    ASSERT_EQ(r.input_pin->EndFlush(), S_OK);
    r.sink->receive_result = S_OK;
    {
      std::lock_guard lock(r.s->mutex);
      r.s->fail_at = -1;
    }
    const int before = r.sink->sample_count();
    EXPECT_EQ(r.deliver(7), S_OK);
    EXPECT_TRUE(r.sink->wait_samples(before + 1));

    // Stopped after another failure, the pin answers as any stopped pin does.
    ASSERT_EQ(r.input_pin->BeginFlush(), S_OK);
    ASSERT_EQ(r.input_pin->EndFlush(), S_OK);  // the thread is idle from here
    r.sink->receive_result = E_FAIL;
    EXPECT_EQ(r.deliver(8), S_OK);
    HRESULT kept = S_OK;
    wait_until([&] { return (kept = r.deliver(51)) != S_OK; }, [] { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(kept, E_FAIL);
    IMediaSample* held = nullptr;
    ASSERT_EQ(static_cast<CBaseInputPin*>(r.base()->GetPin(0))->allocator()->GetBuffer(&held, nullptr, nullptr, 0),
              S_OK);
    r.stop();
    EXPECT_EQ(r.input->Receive(held), VFW_E_WRONG_STATE);
    held->Release();
  }
}

namespace {

// Each instance: key on its own first picture; the output is the picture's
// number and the instance's own count.
class chunk_encoder final : public video_encoder {
 public:
  explicit chunk_encoder(std::shared_ptr<script> s) : s_(std::move(s)) {}
  bool open(const encoder_config&) override {
    std::lock_guard lock(s_->mutex);
    ++s_->opens;
    return true;
  }
  bool encode(const uint8_t* dib, int, std::vector<uint8_t>& out, bool& key) override {
    out = {dib[0], static_cast<uint8_t>(own_)};
    key = own_++ == 0;
    std::lock_guard lock(s_->mutex);
    ++s_->encodes;
    return true;
  }
  void close() override {
    std::lock_guard lock(s_->mutex);
    ++s_->closes;
  }

 private:
  std::shared_ptr<script> s_;
  int own_ = 0;
};

}  // namespace

TEST(VideoCompressorStream, ChunksOnSeveralThreadsComeOutInOrderEachFromItsOwnInstance) {
  // Chunks are whole key intervals of at least 250 pictures, so that every
  // chunk's first picture falls where the interval puts a key frame.
  const struct {
    uint32_t key_interval;
    std::vector<int> keys;  // of 600 pictures with a new segment at 520
  } cases[] = {
      {250, {0, 250, 500, 520}}, {500, {0, 500, 520}}, {100, {0, 300, 520}}, {1, {0, 250, 500, 520}}, {1000, {0, 520}},
  };
  for (const auto& row : cases)
    for (int workers : {1, 3}) {
      SCOPED_TRACE(std::to_string(row.key_interval) + " on " + std::to_string(workers));
      test_support::test_event_graph graph;
      auto s = std::make_shared<script>();
      com_ptr<test_support::test_push_source> upstream{
          new test_support::test_push_source(0, test_support::rgb24_video_type(kWidth, kHeight))};
      HRESULT hr = S_OK;
      com_ptr<IBaseFilter> compressor{new video_compressor(
          compressor_kind::xvid, [s] { return std::make_unique<chunk_encoder>(s); }, &hr, workers)};
      com_ptr<test_sink> sink{new test_sink};
      auto* base = static_cast<video_compressor*>(compressor.get());
      compressor_settings settings;
      settings.key_interval = row.key_interval;
      base->set_settings(settings);
      upstream->buffers = 8;
      upstream->JoinFilterGraph(&graph, u"Upstream");
      compressor->JoinFilterGraph(&graph, u"Video Encoder");
      sink->JoinFilterGraph(&graph, u"Writer");
      ASSERT_EQ(test_support::connect(upstream.get(), base), S_OK);
      ASSERT_EQ(test_support::connect(base, sink.get()), S_OK);
      auto* input = static_cast<CBaseInputPin*>(base->GetPin(0));
      ASSERT_EQ(input->allocator()->Commit(), S_OK);
      ASSERT_EQ(test_support::pause_all({base, sink.get()}), S_OK);
      ASSERT_EQ(test_support::run_all({base, sink.get()}), S_OK);

      // 600 pictures; a new segment after picture 520 starts a chunk too.
      auto deliver = [&](int number) {
        IMediaSample* sample = nullptr;
        ASSERT_EQ(input->allocator()->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        std::memset(data, 0, kImage);
        data[0] = static_cast<BYTE>(number);
        sample->SetActualDataLength(static_cast<LONG>(kImage));
        REFERENCE_TIME start = number * test_support::frame_time, stop = start + test_support::frame_time;
        sample->SetTime(&start, &stop);
        EXPECT_EQ(input->Receive(sample), S_OK);
        sample->Release();
      };
      for (int i = 0; i < 520; ++i) deliver(i);
      ASSERT_EQ(input->NewSegment(0, 600 * test_support::frame_time, 1.0), S_OK);
      for (int i = 520; i < 600; ++i) deliver(i);
      ASSERT_EQ(input->EndOfStream(), S_OK);
      ASSERT_TRUE(sink->wait_end_of_stream());

      const auto got = sink->samples();
      ASSERT_EQ(got.size(), 600u);
      for (int i = 0; i < 600; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].start, i * test_support::frame_time);
        EXPECT_EQ(got[i].first_byte, i & 0xff);
        EXPECT_EQ(got[i].sync_point, std::find(row.keys.begin(), row.keys.end(), i) != row.keys.end());
      }
      const int chunks = static_cast<int>(row.keys.size());
      EXPECT_EQ(s->count(&script::opens), chunks);  // the first chunk's instance is the one opened at the start
      EXPECT_EQ(test_support::stop_all({base, sink.get()}), S_OK);
      EXPECT_EQ(s->count(&script::closes), chunks);
      input->allocator()->Decommit();
      upstream->pin()->Disconnect();
      for (CBaseFilter* f : {static_cast<CBaseFilter*>(base), static_cast<CBaseFilter*>(sink.get())})
        for (int i = 0; i < f->GetPinCount(); ++i) f->GetPin(i)->Disconnect();
    }
}
