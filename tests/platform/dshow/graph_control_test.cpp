// The filter graph manager driving a graph: state changes, the reference
// clock, events and the completion count, seeking through transform
// filters, frame stepping, and many state changes in a row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dshow/error_text.h"
#include "platform/dshow/filter_graph.h"
#include "platform/dshow/registration.h"
#include "platform/dshow/streams.h"
#include "platform/dshow/system_clock.h"
#include "platform/win/messages.h"
#include "tests/support/graph_filters.h"
#include "tests/support/test_filters.h"
#include "tests/support/wait.h"

using namespace test_support;

namespace {

constexpr UINT graph_message = WM_USER + 13;
HWND const fake_window = reinterpret_cast<HWND>(0x1234);

// Counts the graph's notification messages (from any thread).
struct post_receiver {
  std::atomic<int> posts{0};
  std::atomic<int> wrong{0};
  post_message_handler previous;
  post_receiver() {
    previous = set_post_message_handler([this](HWND w, UINT m, WPARAM wp, LPARAM lp) {
      if (w == fake_window && m == graph_message && wp == 0 && lp == 7)
        ++posts;
      else
        ++wrong;
      return TRUE;
    });
  }
  ~post_receiver() { set_post_message_handler(previous); }
};

// A graph of sources, optional transforms and renderers, with the interfaces the engine keeps.
struct graph_fixture {
  com_ptr<IFilterGraph2> graph;
  com_ptr<IMediaControl> control;
  com_ptr<IMediaEventEx> events;
  com_ptr<IMediaSeeking> seeking;
  com_ptr<IMediaFilter> media_filter;

  graph_fixture() {
    register_framework_classes();
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2, graph.put_void()),
              S_OK);
    control = graph.as<IMediaControl>();
    events = graph.as<IMediaEventEx>();
    seeking = graph.as<IMediaSeeking>();
    media_filter = graph.as<IMediaFilter>();
  }
  ~graph_fixture() {
    if (control) control->Stop();
  }
  template <class F>
  F* add(F* filter, const char16_t* name) {
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(filter, name)));
    return filter;
  }
  void connect(CBaseFilter* a, CBaseFilter* b) {
    ASSERT_EQ(graph->Connect(first_pin(a, PINDIR_OUTPUT), first_pin(b, PINDIR_INPUT)), S_OK);
  }
  // Source -> n transforms -> renderer.
  seek_renderer* chain(seek_source* source, int transforms, seek_renderer::options o = {}) {
    add(source, nullptr);
    CBaseFilter* last = source;
    for (int i = 0; i < transforms; ++i) {
      auto* t = add(new test_transform, u"Transform");
      connect(last, t);
      last = t;
    }
    auto* renderer = add(new seek_renderer(o), u"Renderer");
    connect(last, renderer);
    return renderer;
  }
  FILTER_STATE state(LONG timeout_ms, HRESULT* hr = nullptr) {
    OAFilterState s = -1;
    HRESULT r = control->GetState(timeout_ms, &s);
    if (hr) *hr = r;
    return static_cast<FILTER_STATE>(s);
  }
  // Takes every queued event; returns how many had the code.
  int drain(LONG code, std::vector<LONG_PTR>* params = nullptr) {
    int n = 0;
    LONG c;
    LONG_PTR p1, p2;
    while (events->GetEvent(&c, &p1, &p2, 0) == S_OK) {
      if (c == code) {
        ++n;
        if (params) params->push_back(p1);
      }
      events->FreeEventParams(c, p1, p2);
    }
    return n;
  }
  REFERENCE_TIME position() {
    LONGLONG p = -1;
    EXPECT_EQ(seeking->GetCurrentPosition(&p), S_OK);
    return p;
  }
  HRESULT seek(REFERENCE_TIME t) {
    LONGLONG c = t;
    return seeking->SetPositions(&c, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
};

// Waits until the graph's clock has moved `span` on from now.
bool wait_clock(graph_fixture& g, REFERENCE_TIME span) {
  com_ptr<IReferenceClock> clock;
  if (g.media_filter->GetSyncSource(clock.put()) != S_OK || !clock) return false;
  REFERENCE_TIME from = 0;
  clock->GetTime(&from);
  return wait_until([&] {
    REFERENCE_TIME now = 0;
    clock->GetTime(&now);
    return now >= from + span;
  });
}

}  // namespace

TEST(GraphControl, StateChangesGoRenderersFirstAndPauseReportsCueing) {
  graph_fixture g;
  auto* source = new seek_source(50);
  auto* renderer = g.chain(source, 1);

  source->close_gate();
  EXPECT_EQ(g.control->Pause(), S_FALSE);  // the renderer has no frame yet
  HRESULT hr;
  EXPECT_EQ(g.state(0, &hr), State_Paused);
  EXPECT_EQ(hr, VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(renderer->upstream_state_at_pause(), State_Stopped);
  source->open_gate();
  EXPECT_EQ(g.state(test_patience_ms, &hr), State_Paused);
  EXPECT_EQ(hr, S_OK);
  ASSERT_EQ(renderer->frames_shown().size(), 1u);
  EXPECT_TRUE(renderer->frames_shown()[0].paused);
  EXPECT_EQ(renderer->frames_shown()[0].frame, 0);

  EXPECT_TRUE(SUCCEEDED(g.control->Run()));
  EXPECT_EQ(g.state(100), State_Running);
  EXPECT_EQ(g.control->Stop(), S_OK);
  EXPECT_EQ(renderer->upstream_state_at_stop(), State_Running);  // the renderer stopped before its source
  EXPECT_EQ(g.state(0), State_Stopped);
}

TEST(GraphControl, AFailingFilterStopsTheGraphAndItsCodeIsReturned) {
  graph_fixture g;
  auto* source = new seek_source(50);
  auto* renderer = g.chain(source, 0);
  auto* failing = g.add(new failing_filter(E_MP3_LIBRARY_NOT_LOADED), u"MP3 codec");
  EXPECT_EQ(g.control->Pause(), E_MP3_LIBRARY_NOT_LOADED);
  EXPECT_EQ(g.state(0), State_Stopped);
  FILTER_STATE s;
  renderer->GetState(0, &s);
  EXPECT_EQ(s, State_Stopped);
  EXPECT_GE(failing->stops, 1);
  EXPECT_EQ(g.control->Run(), E_MP3_LIBRARY_NOT_LOADED);
  EXPECT_EQ(g.state(0), State_Stopped);
}

TEST(GraphControl, ReferenceClockChoice) {
  graph_fixture g;
  auto* source = new seek_source(20);
  seek_renderer::options with_clock;
  with_clock.own_clock = true;
  auto* renderer = g.chain(source, 0, with_clock);
  EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
  com_ptr<IReferenceClock> clock;
  EXPECT_EQ(g.media_filter->GetSyncSource(clock.put()), S_OK);
  EXPECT_EQ(clock.get(), renderer->own_clock());
  EXPECT_TRUE(SUCCEEDED(g.control->Run()));
  EXPECT_EQ(g.media_filter->SetSyncSource(nullptr), VFW_E_NOT_STOPPED);
  g.control->Stop();

  // Removing the filter whose clock is used clears the graph's clock.
  EXPECT_EQ(g.graph->RemoveFilter(renderer), S_OK);
  EXPECT_EQ(g.media_filter->GetSyncSource(clock.put()), S_OK);
  EXPECT_FALSE(clock);

  // Without a filter clock the system clock is used; SetSyncSource(null) keeps the graph without one.
  auto* plain = g.add(new seek_renderer, u"Plain");
  g.connect(source, plain);
  EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
  EXPECT_EQ(g.media_filter->GetSyncSource(clock.put()), S_OK);
  ASSERT_TRUE(clock);
  g.control->Stop();
  EXPECT_EQ(g.media_filter->SetSyncSource(nullptr), S_OK);
  // Without a clock the 20 frames (800 ms of media) arrive as fast as they
  // can: even from a stream start an hour away, which any clock would wait for.
  com_ptr<C_system_clock> system_clock(new C_system_clock());
  REFERENCE_TIME now = 0;
  system_clock->GetTime(&now);
  EXPECT_TRUE(SUCCEEDED(g.media_filter->Run(now + 3600 * UNITS)));
  EXPECT_EQ(g.media_filter->GetSyncSource(clock.put()), S_OK);
  EXPECT_FALSE(clock);
  EXPECT_TRUE(plain->wait_frames(20));
}

TEST(GraphControl, StopKeepsThePositionAndTheNextPauseResumesThere) {
  graph_fixture g;
  auto* source = new seek_source(200);
  auto* renderer = g.chain(source, 1);
  EXPECT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(wait_until([&] { return renderer->last_frame() >= 6; }));  // shown at 240 ms
  EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
  const REFERENCE_TIME paused_at = g.position();
  EXPECT_GE(paused_at, 200 * MILLISECONDS);
  EXPECT_LT(paused_at, 200 * frame_time);
  ASSERT_TRUE(wait_clock(g, 50 * MILLISECONDS));
  EXPECT_EQ(g.position(), paused_at);  // paused: where it paused, while the clock goes on

  EXPECT_EQ(g.control->Stop(), S_OK);
  EXPECT_EQ(g.position(), paused_at);
  const int seeks_before = source->seeks;
  EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
  EXPECT_EQ(g.state(test_patience_ms), State_Paused);
  EXPECT_EQ(source->seeks, seeks_before + 1);
  EXPECT_EQ(source->start(), paused_at);
  EXPECT_EQ(renderer->last_frame(), static_cast<int>((paused_at + frame_time - 1) / frame_time));
  EXPECT_EQ(renderer->frames_shown().back().start, renderer->last_frame() * frame_time - paused_at);
}

TEST(GraphControl, OneCompletionAfterEveryRendererWithNotifications) {
  post_receiver receiver;
  graph_fixture g;
  auto* short_source = new seek_source(5);
  auto* long_source = new seek_source(15);
  auto* first = g.chain(short_source, 0);
  auto* second = g.chain(long_source, 1);
  ASSERT_EQ(g.events->SetNotifyWindow(reinterpret_cast<OAHWND>(fake_window), graph_message, 7), S_OK);
  ASSERT_EQ(g.media_filter->SetSyncSource(nullptr), S_OK);

  long_source->close_gate();
  EXPECT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(wait_until([&] { return first->end_of_streams() == 1; }));
  EXPECT_EQ(g.drain(EC_COMPLETE), 0);  // the second renderer has not finished
  long_source->open_gate();
  ASSERT_TRUE(wait_until([&] { return second->end_of_streams() == 1; }));
  ASSERT_TRUE(wait_until([&] { return receiver.posts > 0; }));
  std::vector<LONG_PTR> results;
  EXPECT_EQ(g.drain(EC_COMPLETE, &results), 1);
  EXPECT_EQ(results, std::vector<LONG_PTR>{S_OK});
  EXPECT_EQ(receiver.wrong, 0);
  // After completion the position is the stop position.
  EXPECT_EQ(g.position(), 15 * frame_time);

  // The count restarts: stopping and running again at the end completes once more.
  g.control->Stop();
  EXPECT_TRUE(SUCCEEDED(g.control->Run()));
  LONG code = 0;
  EXPECT_EQ(g.events->WaitForCompletion(test_patience_ms, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // Once both renderers have told the graph, every completion there is has come.
  ASSERT_TRUE(wait_until([&] { return first->end_of_streams() == 2 && second->end_of_streams() == 2; }));
  EXPECT_EQ(g.drain(EC_COMPLETE), 1);

  // No window, no messages.
  ASSERT_EQ(g.events->SetNotifyWindow(0, 0, 0), S_OK);
  const int posts = receiver.posts;
  g.control->Stop();
  g.control->Run();
  EXPECT_EQ(g.events->WaitForCompletion(test_patience_ms, &code), S_OK);
  EXPECT_EQ(receiver.posts, posts);
}

TEST(GraphControl, StopDropsACompletionTheApplicationHasNotTaken) {
  graph_fixture g;
  auto* source = new seek_source(3);
  g.chain(source, 0);
  g.media_filter->SetSyncSource(nullptr);
  g.control->Run();
  LONG code = 0;
  ASSERT_EQ(g.events->WaitForCompletion(test_patience_ms, &code), S_OK);
  g.control->Stop();
  EXPECT_EQ(g.drain(EC_COMPLETE), 0);
}

TEST(GraphControl, ErrorAbortReachesTheApplicationUnchanged) {
  graph_fixture g;
  auto* source = g.add(new test_push_source(10, rgb24_video_type(), 3), u"Source");
  auto* renderer = g.add(new seek_renderer, u"Renderer");
  g.connect(source, renderer);
  g.media_filter->SetSyncSource(nullptr);
  EXPECT_TRUE(SUCCEEDED(g.control->Run()));
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  bool found = false;
  while (!found && g.events->GetEvent(&code, &p1, &p2, test_patience_ms) == S_OK) found = code == EC_ERRORABORT;
  ASSERT_TRUE(found);
  EXPECT_EQ(p1, E_FAIL);
}

TEST(GraphControl, SeekingThroughTwoTransformFilters) {
  graph_fixture g;
  auto* source = new seek_source(100);
  auto* renderer = g.chain(source, 2);
  // A second chain whose pass-through has nothing upstream answers E_NOTIMPL and is skipped.
  auto* orphan_source = new seek_source(100);
  auto* orphan = g.chain(orphan_source, 1);
  IPin* orphan_out = first_pin(orphan_source, PINDIR_OUTPUT);
  com_ptr<IPin> orphan_in;
  orphan_out->ConnectedTo(orphan_in.put());
  g.graph->Disconnect(orphan_out);
  g.graph->Disconnect(orphan_in);
  (void)orphan;

  LONGLONG duration = 0;
  EXPECT_EQ(g.seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 100 * frame_time);
  EXPECT_EQ(g.seeking->IsFormatSupported(&TIME_FORMAT_FRAME), S_OK);
  EXPECT_EQ(g.seeking->SetTimeFormat(&TIME_FORMAT_FRAME), S_OK);
  EXPECT_EQ(g.seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 100);
  EXPECT_EQ(g.seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(g.seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 100 * frame_time);

  // Paused: the sources flush and the renderer cues the frame at the new position.
  EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
  EXPECT_EQ(g.state(test_patience_ms), State_Paused);
  EXPECT_EQ(renderer->last_frame(), 0);
  EXPECT_EQ(g.seek(UNITS), S_OK);
  EXPECT_EQ(g.state(test_patience_ms), State_Paused);
  EXPECT_EQ(source->active_seeks, 1);
  EXPECT_GE(renderer->flushes(), 1);
  EXPECT_EQ(renderer->segments().back(), UNITS);
  EXPECT_EQ(renderer->last_frame(), 25);
  EXPECT_EQ(renderer->frames_shown().back().start, 0);
  EXPECT_EQ(g.position(), UNITS);

  // Running: pause, seek, run with a new stream start.
  EXPECT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(renderer->wait_frames(static_cast<int>(renderer->frames_shown().size()) + 3));
  EXPECT_EQ(g.seek(2 * UNITS), S_OK);
  EXPECT_EQ(g.state(0), State_Running);
  // The new segment comes from the source's thread, which restarted with the seek.
  EXPECT_TRUE(wait_until([&] { return renderer->segments().back() == 2 * UNITS; }));
  ASSERT_TRUE(wait_until([&] { return renderer->last_frame() >= 53; }));
  const auto shown = renderer->frames_shown();
  const auto first_after = std::find_if(shown.begin(), shown.end(), [](const auto& s) { return s.frame == 50; });
  ASSERT_NE(first_after, shown.end());
  EXPECT_EQ(first_after->start, 0);
  const REFERENCE_TIME p = g.position();
  EXPECT_GE(p, 2 * UNITS + 3 * frame_time - 2 * frame_time);
  EXPECT_LE(p, 100 * frame_time);  // never past the stop
}

TEST(GraphControl, PositionNeverPassesTheStopPosition) {
  graph_fixture g;
  auto* source = new seek_source(100);
  auto* renderer = g.chain(source, 1);
  LONGLONG current = 0, stop = 5 * frame_time;
  ASSERT_EQ(g.seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
            S_OK);
  EXPECT_EQ(source->stop(), 5 * frame_time);
  EXPECT_TRUE(SUCCEEDED(g.control->Run()));
  LONG code = 0;
  ASSERT_EQ(g.events->WaitForCompletion(test_patience_ms, &code), S_OK);
  EXPECT_EQ(renderer->frames_shown().size(), 5u);
  ASSERT_TRUE(wait_clock(g, 100 * MILLISECONDS));  // the clock runs on after the end
  EXPECT_EQ(g.position(), 5 * frame_time);
  LONGLONG graph_stop = 0;
  EXPECT_EQ(g.seeking->GetStopPosition(&graph_stop), S_OK);
  EXPECT_EQ(graph_stop, 5 * frame_time);
}

TEST(GraphControl, FrameStepShowsTheNextFrameBeforeReturning) {
  graph_fixture g;
  auto* source = new seek_source(4);
  seek_renderer::options stepping;
  stepping.can_step = true;
  auto* renderer = g.chain(source, 1, stepping);
  com_ptr<IVideoFrameStep> step = g.graph.as<IVideoFrameStep>();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->CanStep(0, nullptr), S_OK);

  // From Stopped: pause (frame 0 cued), then frame 1.
  EXPECT_EQ(step->Step(1, nullptr), S_OK);
  EXPECT_EQ(g.state(0), State_Paused);
  EXPECT_EQ(renderer->last_frame(), 1);
  REFERENCE_TIME p = g.position();
  EXPECT_GE(p, frame_time);
  EXPECT_EQ(step->Step(1, nullptr), S_OK);
  EXPECT_EQ(renderer->last_frame(), 2);
  EXPECT_GT(g.position(), p);

  // Past the end the step returns at the end of the stream, not after the
  // time-out (which gives VFW_E_TIMEOUT).
  EXPECT_EQ(step->Step(1, nullptr), S_OK);
  EXPECT_EQ(step->Step(1, nullptr), S_OK);
  EXPECT_EQ(step->Step(1, nullptr), S_OK);
  EXPECT_EQ(renderer->last_frame(), 3);

  // A graph without a stepping renderer.
  graph_fixture plain;
  plain.chain(new seek_source(4), 0);
  com_ptr<IVideoFrameStep> no_step = plain.graph.as<IVideoFrameStep>();
  EXPECT_EQ(no_step->CanStep(0, nullptr), VFW_E_FRAME_STEP_UNSUPPORTED);
  com_ptr<IVideoWindow> window = plain.graph.as<IVideoWindow>();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->put_Visible(OATRUE), E_NOINTERFACE);
}

TEST(GraphControl, RunPauseStopAThousandTimes) {
  const int alive_before = seek_renderer::alive;
  {
    graph_fixture g;
    auto* source = new seek_source(100000);
    auto* renderer = g.chain(source, 1);
    for (int i = 0; i < 1000; ++i) {
      HRESULT hr = g.control->Run();
      ASSERT_TRUE(SUCCEEDED(hr)) << i;
      if (i % 3 == 0) {
        hr = g.control->Pause();
        ASSERT_TRUE(SUCCEEDED(hr)) << i;
        if (i % 2 == 0) g.state(1000);
      }
      if (i % 7 == 0) g.position();
      ASSERT_EQ(g.control->Stop(), S_OK) << i;
    }
    EXPECT_EQ(g.state(0), State_Stopped);
    (void)renderer;
  }
  EXPECT_EQ(seek_renderer::alive, alive_before);
}
