/*
 * Drives the splitter with a feed on its input and a recording sink on each of two outputs, and
 * checks which samples reach which sink. Output1 carries the preview, held to one sample a second,
 * while Output2 feeds the encoder unthrottled. The fixture connects the input, then Output1, then
 * Output2, because each step makes the next possible. Timing tests swap the tick source for a
 * clock they advance by hand, which makes the preview counts exact; the last test delivers through
 * queue threads without that clock.
 */
#include "filters/tee.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win/time.h"
#include "tests/filters/harness.h"
#include "tests/support/wait.h"

namespace {

// Replaces the millisecond clock for one test.
class C_fake_clock {
 public:
  // The lambda reads now through this, so now is declared before previous_ to exist when the
  // source is installed, and the object must stay put.
  C_fake_clock() : previous_(set_tick_source([this] { return now.load(); })) {}
  ~C_fake_clock() { set_tick_source(previous_); }
  std::atomic<DWORD> now{100000};

 private:
  tick_source previous_;
};

std::u16string pin_name(IPin* pin) {
  PIN_INFO info{};
  pin->QueryPinInfo(&info);
  QueryPinInfoReleaseFilter(info);
  return info.achName;
}

struct C_splitter {
  // Declared first and so destroyed after the tee that joined it.
  harness::C_event_graph graph;
  com_ptr<harness::C_feed> feed;
  com_ptr<C_tee> tee;
  com_ptr<harness::C_catch> preview, encoder;

  C_splitter()
      : feed(new harness::C_feed(harness::video_type(8, 4), 96)),
        tee(create_tee()),
        preview(new harness::C_catch),
        encoder(new harness::C_catch) {
    tee->JoinFilterGraph(&graph, u"Preview splitter");
  }
  ~C_splitter() {
    (void)stop();
    // Pins refuse to disconnect while their filter runs, hence the stop before this; the graph is
    // left last.
    harness::disconnect_all(tee.get());
    tee->JoinFilterGraph(nullptr, nullptr);
  }
  HRESULT connect_input() { return feed->pin()->Connect(tee->GetPin(0), &feed->type); }
  HRESULT connect_output(int n, harness::C_catch* sink) { return tee->GetPin(n)->Connect(sink->pin(), nullptr); }
  // The order is fixed: GetPin(2) is null until Output1 is connected. The first failure is
  // returned and ends the sequence.
  HRESULT connect_all() {
    HRESULT hr = connect_input();
    if (SUCCEEDED(hr)) hr = connect_output(1, preview.get());
    if (SUCCEEDED(hr)) hr = connect_output(2, encoder.get());
    return hr;
  }
  HRESULT run() { return harness::run_all({feed.get(), tee.get(), preview.get(), encoder.get()}); }
  HRESULT pause() { return harness::pause_all({feed.get(), tee.get(), preview.get(), encoder.get()}); }
  HRESULT stop() { return harness::stop_all({feed.get(), tee.get(), preview.get(), encoder.get()}); }
  // A frame is 8 x 4 pixels of 3 bytes, 96 in all, and lasts 400000 units of 100 ns, which is 40
  // ms.
  HRESULT push(REFERENCE_TIME start = 0) {
    BYTE frame[96] = {};
    harness::C_feed::C_push p;
    p.data = frame;
    p.length = 96;
    p.start = start;
    p.stop = start + 400000;
    return feed->push(p);
  }
};

TEST(Tee, PinsAppearAsOutputsConnect) {
  C_splitter s;
  EXPECT_EQ(s.tee->GetPinCount(), 2);
  ASSERT_NE(s.tee->GetPin(0), nullptr);
  EXPECT_EQ(pin_name(s.tee->GetPin(0)), u"Input");
  EXPECT_EQ(pin_name(s.tee->GetPin(1)), u"Output1");
  EXPECT_EQ(s.tee->GetPin(2), nullptr);
  EXPECT_EQ(s.tee->GetPin(-1), nullptr);

  // No output connects before the input.
  EXPECT_TRUE(FAILED(s.connect_output(1, s.preview.get())));
  ASSERT_EQ(s.connect_input(), S_OK);
  ASSERT_EQ(s.connect_output(1, s.preview.get()), S_OK);
  // Connecting the last free output adds another, but two outputs are the limit: the count stays
  // at 3 below when Output2 connects.
  EXPECT_EQ(s.tee->GetPinCount(), 3);
  EXPECT_EQ(pin_name(s.tee->GetPin(2)), u"Output2");
  ASSERT_EQ(s.connect_output(2, s.encoder.get()), S_OK);
  EXPECT_EQ(s.tee->GetPinCount(), 3);

  // Both outputs share the input's allocator, read-only.
  EXPECT_EQ(s.preview->pin()->allocator(), s.encoder->pin()->allocator());
  EXPECT_TRUE(s.preview->pin()->IsReadOnly());
  EXPECT_TRUE(s.encoder->pin()->IsReadOnly());

  // Disconnecting both: the spare free pin goes, one free pin stays.
  IPin* out1 = s.tee->GetPin(1);
  IPin* out2 = s.tee->GetPin(2);
  // Disconnect frees only its own end, so the sink's pin is disconnected separately.
  ASSERT_EQ(out1->Disconnect(), S_OK);
  ASSERT_EQ(s.preview->pin()->Disconnect(), S_OK);
  EXPECT_EQ(s.tee->GetPinCount(), 3);
  ASSERT_EQ(out2->Disconnect(), S_OK);
  ASSERT_EQ(s.encoder->pin()->Disconnect(), S_OK);
  EXPECT_EQ(s.tee->GetPinCount(), 2);
  EXPECT_EQ(pin_name(s.tee->GetPin(1)), u"Output1");
}

TEST(Tee, PreviewGetsOneSampleASecond) {
  C_fake_clock clock;
  C_splitter s;
  ASSERT_EQ(s.connect_all(), S_OK);
  ASSERT_EQ(s.run(), S_OK);
  // 125 samples 40 ms apart: the encoder gets all, the preview one a second,
  // and nothing in the first second after the splitter was made.
  std::vector<DWORD> preview_times;
  for (int i = 0; i < 125; ++i) {
    const std::size_t before = s.preview->count();
    ASSERT_EQ(s.push(i * 400000), S_OK);
    // The count can be compared right after push because these sinks are served on the pushing
    // thread.
    if (s.preview->count() != before) preview_times.push_back(clock.now - 100000);
    clock.now += 40;
  }
  EXPECT_EQ(s.encoder->count(), 125u);
  // Pushes fall at 0, 40 and so on up to 4960 ms, so the preview is due at 1000, 2000, 3000 and
  // 4000; no push falls at 5000.
  ASSERT_EQ(preview_times.size(), 4u);
  EXPECT_EQ(preview_times[0], 1000u);
  for (std::size_t i = 1; i < preview_times.size(); ++i) EXPECT_GE(preview_times[i] - preview_times[i - 1], 1000u);

  // After a refresh the next sample reaches the preview at once.
  s.tee->refresh_preview();
  ASSERT_EQ(s.push(), S_OK);
  EXPECT_EQ(s.preview->count(), 5u);
  // The clock stands still, so the sample just shown restarts the second and this one is held
  // back.
  ASSERT_EQ(s.push(), S_OK);
  EXPECT_EQ(s.preview->count(), 5u);
}

TEST(Tee, RefreshBeforeTheFirstSecond) {
  C_fake_clock clock;
  C_splitter s;
  ASSERT_EQ(s.connect_all(), S_OK);
  ASSERT_EQ(s.run(), S_OK);
  // The clock never moves in this test, so only the refresh can let the second sample through.
  ASSERT_EQ(s.push(), S_OK);
  EXPECT_EQ(s.preview->count(), 0u);
  s.tee->refresh_preview();
  ASSERT_EQ(s.push(), S_OK);
  EXPECT_EQ(s.preview->count(), 1u);
  EXPECT_EQ(s.encoder->count(), 2u);
}

TEST(Tee, PreviewAloneIsStillThrottled) {
  C_fake_clock clock;
  C_splitter s;
  ASSERT_EQ(s.connect_input(), S_OK);
  ASSERT_EQ(s.connect_output(1, s.preview.get()), S_OK);
  ASSERT_EQ(s.run(), S_OK);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(s.push(), S_OK);
    clock.now += 40;
  }
  // The last push is at 1960 ms, so only the one at 1000 is due.
  EXPECT_EQ(s.preview->count(), 1u);
}

TEST(Tee, RefusalOnThePreviewStopsTheSample) {
  C_fake_clock clock;
  C_splitter s;
  ASSERT_EQ(s.connect_all(), S_OK);
  ASSERT_EQ(s.run(), S_OK);
  s.preview->receive_result = S_FALSE;
  s.tee->refresh_preview();
  // S_FALSE is a success code that asks for no more data. Output1 is served first, so its refusal
  // comes back from push before the encoder is offered the sample.
  EXPECT_EQ(s.push(), S_FALSE);
  EXPECT_EQ(s.preview->count(), 1u);
  EXPECT_EQ(s.encoder->count(), 0u);
}

TEST(Tee, EndOfStreamWithoutInput) {
  C_splitter s;
  ASSERT_EQ(s.connect_all(), S_OK);
  IPin* in = s.tee->GetPin(0);
  ASSERT_EQ(s.feed->pin()->Disconnect(), S_OK);
  ASSERT_EQ(in->Disconnect(), S_OK);
  // With no input to send it, the tee itself signals end of stream on both outputs when paused.
  ASSERT_EQ(s.tee->Pause(), S_OK);
  EXPECT_EQ(s.preview->end_of_streams(), 1);
  EXPECT_EQ(s.encoder->end_of_streams(), 1);
  ASSERT_EQ(s.tee->Stop(), S_OK);
}

TEST(Tee, OneOutputAnswersSeekingAndQuality) {
  C_splitter s;
  ASSERT_EQ(s.connect_all(), S_OK);
  com_ptr<IMediaSeeking> seeking;
  EXPECT_EQ(s.tee->GetPin(2)->QueryInterface(IID_PPV_ARGS(seeking.put())), S_OK);
  com_ptr<IMediaSeeking> other;
  EXPECT_EQ(s.tee->GetPin(1)->QueryInterface(IID_PPV_ARGS(other.put())), E_NOINTERFACE);
  com_ptr<IMediaPosition> position;
  EXPECT_EQ(s.tee->GetPin(2)->QueryInterface(IID_PPV_ARGS(position.put())), S_OK);
  seeking.reset();
  position.reset();

  // Only the first output passes quality messages upstream.
  Quality q{Famine, 800, 0, 0};
  EXPECT_EQ(s.tee->GetPin(2)->Notify(s.encoder.get(), q), S_OK);
  EXPECT_NE(s.tee->GetPin(1)->Notify(s.preview.get(), q), S_OK);  // the feed takes none
}

TEST(Tee, QueuedDeliveryWhileThePreviewIsRefreshed) {
  // Downstream pins that may block get a queue thread each; the main
  // window refreshes the preview from its own thread meanwhile (run under
  // ThreadSanitizer).
  C_splitter s;
  s.preview->can_block = true;
  s.encoder->can_block = true;
  ASSERT_EQ(s.connect_all(), S_OK);
  ASSERT_EQ(s.run(), S_OK);
  // One refresh before the first sample, so at least one reaches the
  // preview however the two threads are scheduled.
  s.tee->refresh_preview();
  std::atomic<bool> done{false};
  std::thread ui([&] {
    while (!done.load()) {
      s.tee->refresh_preview();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_EQ(s.push(i * 400000), S_OK);
  done = true;
  ui.join();
  ASSERT_EQ(s.feed->pin()->DeliverEndOfStream(), S_OK);
  // Queued samples may arrive after push returns. End of stream is queued behind them, so once
  // both sinks have seen it the counts are final.
  wait_until([&] { return s.encoder->end_of_streams() != 0 && s.preview->end_of_streams() != 0; });
  EXPECT_EQ(s.encoder->count(), 200u);
  EXPECT_GE(s.preview->count(), 1u);
  EXPECT_EQ(s.encoder->end_of_streams(), 1);
  EXPECT_EQ(s.preview->end_of_streams(), 1);
  EXPECT_EQ(s.stop(), S_OK);
}

}  // namespace
