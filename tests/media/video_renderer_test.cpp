/*
 * Drives the video renderer through its filter interfaces and reads back what reached its
 * in-memory surface. Most tests connect an FFmpeg source to the renderer, pause and run the pair,
 * and wait for the completion event before looking at frame counts. Frames carry a readable number
 * in their pixels, so a test can tell which picture is shown and not just how many were. Filters
 * have to be stopped before their pins are disconnected, and the rig's destructor keeps to that
 * order.
 */
#include "media/video_renderer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/dshow/system_clock.h"
#include "media/ffmpeg_source.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_filters.h"

using namespace media;
using namespace std::chrono;

namespace {

// Reads the number drawn into the last picture shown. It gives -2 when the renderer's surface is
// not the in-memory kind, which cannot match an expected frame.
int shown_frame_number(video_renderer* renderer) {
  auto surface = std::dynamic_pointer_cast<memory_video_surface>(renderer->surface());
  if (!surface) return -2;
  const auto f = surface->last_frame();
  return read_frame_number(f.pixels.data(), f.width, f.height, f.width * f.bytes_per_pixel, f.bytes_per_pixel, false);
}

// The FFmpeg source's video pin straight into a video renderer.
struct rig {
  // Declared first so that it is destroyed last: both filters are given its address when they join
  // and must be gone before it.
  test_support::test_event_graph graph;
  com_ptr<ffmpeg_source> source;
  com_ptr<video_renderer> renderer;

  explicit rig(fixture_kind kind) {
    HRESULT hr = S_OK;
    source = new ffmpeg_source(nullptr, &hr);
    renderer = new video_renderer(nullptr, &hr);
    source->JoinFilterGraph(&graph, u"Source");
    renderer->JoinFilterGraph(&graph, u"Video Renderer");
    EXPECT_EQ(source->Load(widen(fixture_path(kind)).c_str(), nullptr), S_OK);
    EXPECT_EQ(source->GetPin(0)->Connect(renderer->GetPin(0), nullptr), S_OK);
  }
  // Stops the streaming threads first, then disconnects both ends of the link, since each pin
  // drops only its own side. The clock is let go once nothing streams.
  ~rig() {
    test_support::stop_all(chain());
    source->GetPin(0)->Disconnect();
    renderer->GetPin(0)->Disconnect();
    renderer->SetSyncSource(nullptr);
  }
  std::vector<CBaseFilter*> chain() { return {source.get(), renderer.get()}; }
  // Times are in units of 100 ns, so one 40 ms frame is 400000. Both ends are absolute positions
  // in the file.
  void positions(REFERENCE_TIME start, REFERENCE_TIME stop) {
    auto seeking = com_query<IMediaSeeking>(static_cast<IPin*>(source->GetPin(0)));
    EXPECT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
              S_OK);
  }
};

}  // namespace

TEST(VideoRenderer, WithoutAClockShowsEveryFrameAtOnceAndCompletes) {
  rig r(fixture_kind::avi_mpeg4_mp3);
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  // Not in real time: even from a stream start an hour away, which a clock
  // would wait for, every frame comes.
  com_ptr<C_system_clock> clock(new C_system_clock());
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  // The clock only supplies a start time here. It is never given to the renderer, which therefore
  // has nothing to wait by.
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain(), now + 3600 * UNITS)));
  ASSERT_TRUE(r.graph.wait_for(EC_COMPLETE, 1));
  EXPECT_EQ(r.renderer->frames_shown(), 50u);
  // The 50 frames are numbered from 0, so the last one is 49.
  EXPECT_EQ(shown_frame_number(r.renderer.get()), 49);
  EXPECT_EQ(r.graph.count(EC_COMPLETE), 1);
}

TEST(VideoRenderer, PresentsAtStreamTimeAgainstTheClock) {
  rig r(fixture_kind::avi_mpeg4_mp3);
  r.positions(0, 10 * 400000);  // 0.4 s
  com_ptr<C_system_clock> clock(new C_system_clock());
  // Must be set before the filters run; this is what makes the renderer hold each frame until it
  // is due.
  r.renderer->SetSyncSource(clock.get());
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain(), now + 100 * MILLISECONDS)));
  ASSERT_TRUE(r.graph.wait_for(EC_COMPLETE, 1));
  // Ten frames of 40 ms after a start 100 ms ahead: complete at 0.5 s, not before.
  REFERENCE_TIME done = 0;
  clock->GetTime(&done);
  // The last of the ten frames is due at 100 + 9 * 40 = 460 ms. The bound of 450 ms lies just
  // below that, so it fails if frames are shown early, whatever the load on the machine.
  EXPECT_GE(done - now, 450 * MILLISECONDS);
  EXPECT_EQ(r.renderer->frames_shown(), 10u);
}

TEST(VideoRenderer, PausedShowsTheCuedFrameAndStepsOneAtATime) {
  rig r(fixture_kind::avi_mpeg4_mp3);
  // Starts at 0.2 s, which is frame 5, so a renderer that cues the start of the file instead is
  // caught.
  r.positions(5 * 400000, 50 * 400000);
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  FILTER_STATE state;
  // Waits up to five seconds for the pause to complete; before that no picture need have arrived.
  EXPECT_EQ(r.renderer->GetState(5000, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  EXPECT_EQ(shown_frame_number(r.renderer.get()), 5);
  EXPECT_EQ(r.renderer->frames_shown(), 1u);

  auto step = com_query<IVideoFrameStep>(static_cast<IBaseFilter*>(r.renderer.get()));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->CanStep(FALSE, nullptr), S_OK);
  for (int expected = 6; expected <= 8; ++expected) {
    ASSERT_EQ(step->Step(1, nullptr), S_OK);
    // Read right after Step returns, with no wait between, so the new picture must already be on
    // the surface by then.
    EXPECT_EQ(shown_frame_number(r.renderer.get()), expected);
    // The position follows the picture shown.
    auto seeking = com_query<IMediaSeeking>(static_cast<IBaseFilter*>(r.renderer.get()));
    LONGLONG position = 0;
    ASSERT_EQ(seeking->GetCurrentPosition(&position), S_OK);
    EXPECT_EQ(position, expected * 400000);
  }
  EXPECT_EQ(r.graph.count(EC_STEP_COMPLETE), 3);
  // The cued frame and the three steps.
  EXPECT_EQ(r.renderer->frames_shown(), 4u);
}

TEST(VideoRenderer, TakesANewTypeWhileConnected) {
  rig r(fixture_kind::resolution_change);
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain())));
  ASSERT_TRUE(r.graph.wait_for(EC_COMPLETE, 1));
  auto surface = std::dynamic_pointer_cast<memory_video_surface>(r.renderer->surface());
  EXPECT_EQ(surface->last_frame().width, 192);
  EXPECT_EQ(surface->last_frame().height, 144);
  EXPECT_EQ(shown_frame_number(r.renderer.get()), 49);
  // Exactly one event: the size agreed at connection is not reported as a change, only the switch
  // within the stream.
  ASSERT_EQ(r.graph.count(EC_VIDEO_SIZE_CHANGED), 1);
  for (const auto& e : r.graph.events())
    if (e.code == EC_VIDEO_SIZE_CHANGED) {
      // Width is in the low word and height in the high word: 144 * 65536 + 192.
      EXPECT_EQ(e.param1, static_cast<LONG_PTR>(MAKELONG(192, 144)));
    }
}

TEST(VideoRenderer, AcceptsRgbOnlyAndSurvivesSamplesOfTheWrongLength) {
  HRESULT hr = S_OK;
  com_ptr<video_renderer> renderer(new video_renderer(nullptr, &hr));
  auto* pin = static_cast<video_renderer_pin*>(renderer->GetPin(0));
  CMediaType rgb24 = test_support::rgb24_video_type(8, 4);
  EXPECT_EQ(pin->CheckMediaType(&rgb24), S_OK);
  CMediaType rgb32 = rgb24;
  rgb32.SetSubtype(&MEDIASUBTYPE_RGB32);
  // The depth in the format block has to agree with the subtype. The copy owns its block, so rgb24
  // keeps its 24 bits.
  reinterpret_cast<VIDEOINFOHEADER*>(rgb32.pbFormat)->bmiHeader.biBitCount = 32;
  EXPECT_EQ(pin->CheckMediaType(&rgb32), S_OK);
  CMediaType yuy2 = rgb24;
  yuy2.SetSubtype(&MEDIASUBTYPE_YUY2);
  EXPECT_NE(pin->CheckMediaType(&yuy2), S_OK);
  CMediaType audio = test_support::pcm_audio_type();
  EXPECT_NE(pin->CheckMediaType(&audio), S_OK);

  // An 8 by 4 picture at three bytes a pixel takes 96 bytes, so these samples are too short, exact
  // and too long. All five must be counted in every case.
  for (LONG size : {10L, 96L, 500L}) {
    SCOPED_TRACE(size);
    test_support::test_event_graph graph;
    com_ptr<test_support::test_push_source> source(new test_support::test_push_source(5, rgb24));
    com_ptr<video_renderer> r(new video_renderer(nullptr, &hr));
    source->JoinFilterGraph(&graph, u"Source");
    r->JoinFilterGraph(&graph, u"Video Renderer");
    source->buffer_size = size;
    ASSERT_EQ(test_support::connect(source.get(), r.get()), S_OK);
    ASSERT_TRUE(SUCCEEDED(test_support::pause_all({source.get(), r.get()})));
    ASSERT_TRUE(SUCCEEDED(test_support::run_all({source.get(), r.get()})));
    EXPECT_TRUE(graph.wait_for(EC_COMPLETE, 1));
    EXPECT_EQ(r->frames_shown(), 5u);
    test_support::stop_all({source.get(), r.get()});
    source->pin()->Disconnect();
    r->GetPin(0)->Disconnect();
  }
}

TEST(VideoRenderer, VideoWindowMovesItsSurfaceIntoTheOwner) {
  HRESULT hr = S_OK;
  com_ptr<video_renderer> renderer(new video_renderer(nullptr, &hr));
  auto window = com_query<IVideoWindow>(static_cast<IBaseFilter*>(renderer.get()));
  ASSERT_TRUE(window);
  HWND asked = nullptr;
  auto made = std::make_shared<memory_video_surface>();
  // The factory is global and the lambda refers to locals of this test, so the previous one has to
  // be put back before the test returns.
  auto previous = set_video_surface_factory([&](HWND owner) {
    asked = owner;
    return made;
  });
  // Never used as a window, only compared, so any value other than null will do.
  HWND owner = reinterpret_cast<HWND>(0x1234);
  // Placed before there is an owner. The surface made by the next call must take the position
  // over: left 4, and bottom 5 + 120 = 125.
  EXPECT_EQ(window->SetWindowPosition(4, 5, 160, 120), S_OK);
  EXPECT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(owner)), S_OK);
  EXPECT_EQ(asked, owner);
  EXPECT_EQ(renderer->surface(), made);
  EXPECT_EQ(made->position().left, 4);
  EXPECT_EQ(made->position().bottom, 125);
  EXPECT_EQ(window->put_WindowStyle(0x46000000), S_OK);
  LONG style = 0;
  EXPECT_EQ(window->get_WindowStyle(&style), S_OK);
  EXPECT_EQ(style, 0x46000000);
  EXPECT_EQ(window->put_MessageDrain(reinterpret_cast<OAHWND>(owner)), S_OK);
  EXPECT_EQ(made->drain(), owner);
  EXPECT_EQ(window->put_Visible(OATRUE), S_OK);
  EXPECT_TRUE(made->visible());
  LONG left, top, width, height;
  EXPECT_EQ(window->GetWindowPosition(&left, &top, &width, &height), S_OK);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 120);
  EXPECT_EQ(window->NotifyOwnerMessage(reinterpret_cast<OAHWND>(owner), 0x0112, 0, 0), S_OK);
  set_video_surface_factory(previous);
}
