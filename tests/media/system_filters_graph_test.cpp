// The system filters inside the filter graph manager, as the program uses
// them: AddSourceFilter, rendering onto the system renderers, seeking
// through the graph, frame stepping, the audio renderer's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/dshow/streams.h"
#include "media/audio_renderer.h"
#include "media/registration.h"
#include "media/video_renderer.h"
#include "platform/win/video_surface.h"
#include "tests/support/fixtures.h"
#include "tests/support/media_sink.h"
#include "tests/support/wait.h"

using test_support::media_sink;

namespace {

// Waits for an event code; false when it never comes.
bool wait_event(IMediaEventEx* events, LONG wanted) {
  // Each try takes one event, waiting up to 20 ms for it. Events of other kinds are consumed and
  // dropped on the way, so a later call cannot find them again.
  return wait_until([&] {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, 20) != S_OK) return false;
    // Event parameters can own memory, so they are released for every event taken from the queue,
    // wanted or not.
    events->FreeEventParams(code, p1, p2);
    EXPECT_NE(code, EC_ERRORABORT) << "stream error " << std::hex << p1;
    return code == wanted;
  });
}

// Owns a filter graph manager with one source filter added for the given file. The tests add their
// sinks or renderers to it and connect them to the source's pins.
struct graph {
  com_ptr<IGraphBuilder> builder;
  com_ptr<IBaseFilter> source;
  HRESULT add_result = E_FAIL;

  explicit graph(const std::string& path) {
    setenv("CINNA_TEST", "1", 1);  // the audio renderer never reaches a sound card
    // Has to come before the first CoCreateInstance, which finds classes by their registration.
    register_system_filters();
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, builder.put_void()),
              S_OK);
    // The result is kept for the test to check, because a constructor cannot use GoogleTest's
    // fatal assertions.
    add_result = builder->AddSourceFilter(widen(path).c_str(), u"Source", source.put());
  }
  // Stops the graph while its interfaces are still held; the members are released after this body
  // has run.
  ~graph() {
    if (auto control = builder.as<IMediaControl>()) control->Stop();
  }
  // Counts through a new enumerator on each call and returns null past the last pin, which lets a
  // caller loop until there are no more.
  com_ptr<IPin> source_pin(int n) {
    com_ptr<IEnumPins> pins;
    source->EnumPins(pins.put());
    com_ptr<IPin> pin;
    for (int i = 0; pins->Next(1, pin.put(), nullptr) == S_OK; ++i)
      if (i == n) return pin;
    return nullptr;
  }
  // Asks the graph for the interface once and keeps it, so repeated waits share one pointer that
  // the graph object owns.
  IMediaEventEx* events() {
    if (!events_) events_ = builder.as<IMediaEventEx>();
    return events_.get();
  }
  com_ptr<IMediaEventEx> events_;
};

// Adds the system's video and audio renderers and renders both source pins
// onto them: the video renderer, or null after a reported failure.
media::video_renderer* render_on_system_renderers(graph& g, com_ptr<IBaseFilter>& video, com_ptr<IBaseFilter>& audio) {
  if (CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, video.put_void()) != S_OK ||
      CoCreateInstance(CLSID_AudioRender, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, audio.put_void()) != S_OK) {
    ADD_FAILURE() << "the system renderers are not registered";
    return nullptr;
  }
  EXPECT_EQ(g.builder->AddFilter(video.get(), u"Video Renderer"), S_OK);
  EXPECT_EQ(g.builder->AddFilter(audio.get(), u"Audio Renderer"), S_OK);
  auto builder2 = g.builder.as<IFilterGraph2>();
  for (int i = 0; i < 2; ++i) {
    // RenderEx is limited to renderers already in the graph, so a stream cannot end up on a newly
    // created one. Partial success also has a success code, hence the comparison with S_OK itself.
    const HRESULT hr = builder2->RenderEx(g.source_pin(i).get(), AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr);
    if (hr != S_OK) {
      ADD_FAILURE() << "RenderEx of source pin " << i << " returned " << hr;
      return nullptr;
    }
  }
  // The cast goes down through CBaseFilter and holds only if the class registered for the video
  // renderer is media::video_renderer. No reference is added, so the pointer is good for as long
  // as the caller keeps video.
  return static_cast<media::video_renderer*>(static_cast<CBaseFilter*>(static_cast<IBaseFilter*>(video.get())));
}

}  // namespace

TEST(SystemFiltersInAGraph, EveryFixtureOpensRendersAndEnds) {
  const fixture_kind kinds[] = {fixture_kind::avi_mpeg4_mp3,     fixture_kind::mpeg_ps_mpeg2_mp2,
                                fixture_kind::mp4_h264_aac,      fixture_kind::mov_pcm24,
                                fixture_kind::mkv_float_51,      fixture_kind::video_only,
                                fixture_kind::audio_only,        fixture_kind::non_square_pixels,
                                fixture_kind::resolution_change, fixture_kind::truncated};
  for (fixture_kind kind : kinds) {
    SCOPED_TRACE(fixture_name(kind));
    const fixture_facts facts = fixture_info(kind);
    graph g(fixture_path(kind));
    ASSERT_EQ(g.add_result, S_OK);
    com_ptr<media_sink> video(new media_sink(MEDIATYPE_Video)), audio(new media_sink(MEDIATYPE_Audio));
    ASSERT_EQ(g.builder->AddFilter(video.get(), u"Video sink"), S_OK);
    ASSERT_EQ(g.builder->AddFilter(audio.get(), u"Audio sink"), S_OK);
    // Connects each source pin to the matching sink and ends when source_pin returns null. A file
    // with one stream leaves the other sink in the graph unconnected.
    for (int i = 0; com_ptr<IPin> pin = g.source_pin(i); ++i) {
      AM_MEDIA_TYPE* type = nullptr;
      com_ptr<IEnumMediaTypes> types;
      ASSERT_EQ(pin->EnumMediaTypes(types.put()), S_OK);
      // The first type a pin offers tells whether it carries video or audio. The structure is
      // allocated for the caller, so the major type is copied into is_video before it is freed.
      ASSERT_EQ(types->Next(1, &type, nullptr), S_OK);
      const bool is_video = type->majortype == MEDIATYPE_Video;
      DeleteMediaType(type);
      ASSERT_EQ(g.builder->Connect(pin.get(), (is_video ? video : audio)->pin()), S_OK);
    }
    // As fast as the filters go: no clock.
    ASSERT_EQ(g.builder.as<IMediaFilter>()->SetSyncSource(nullptr), S_OK);
    // Run may return S_FALSE while the change of state is still under way, so any success code
    // passes.
    ASSERT_TRUE(SUCCEEDED(g.builder.as<IMediaControl>()->Run()));
    ASSERT_TRUE(wait_event(g.events(), EC_COMPLETE));
    // A cut file must deliver some frames but not all of them. The exact counts and the duration
    // below do not apply to it.
    if (kind == fixture_kind::truncated) {
      EXPECT_GT(video->sample_count(), 5);
      EXPECT_LT(video->sample_count(), facts.frames);
      continue;
    }
    if (facts.has_video) {
      EXPECT_EQ(video->sample_count(), facts.frames);
    }
    if (facts.has_audio) {
      EXPECT_GE(audio->audio_frames(), facts.audio_samples);
    }
    LONGLONG duration = 0;
    auto seeking = g.builder.as<IMediaSeeking>();
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    if (kind != fixture_kind::resolution_change) {
      // About two seconds, give or take a tenth: 50 frames of 400000 make 20000000 units.
      EXPECT_NEAR(static_cast<double>(duration), 2e7, 1e6);
    }
  }
}

TEST(SystemFiltersInAGraph, SeekingThroughTheGraphIsOneSeekFrameAndSampleAccurate) {
  graph g(fixture_path(fixture_kind::avi_mpeg4_mp3));
  ASSERT_EQ(g.add_result, S_OK);
  com_ptr<media_sink> video(new media_sink(MEDIATYPE_Video)), audio(new media_sink(MEDIATYPE_Audio));
  g.builder->AddFilter(video.get(), u"Video sink");
  g.builder->AddFilter(audio.get(), u"Audio sink");
  ASSERT_EQ(g.builder->Connect(g.source_pin(0).get(), video->pin()), S_OK);
  ASSERT_EQ(g.builder->Connect(g.source_pin(1).get(), audio->pin()), S_OK);
  auto seeking = g.builder.as<IMediaSeeking>();
  // Frame units serve just to read the length. The graph is put back to media time before the
  // seek, whose positions are given in 100 ns units.
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_FRAME), S_OK);
  LONGLONG frames = 0;
  ASSERT_EQ(seeking->GetDuration(&frames), S_OK);
  EXPECT_EQ(frames, 50);
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  // Frames 8 to 21 with the stop exclusive, so 13 pictures arrive, 8 to 20.
  LONGLONG start = 8 * 400000, stop = 21 * 400000;
  ASSERT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  // Without a clock the graph runs as fast as its filters can deliver, so the test need not wait
  // out the range in real time.
  ASSERT_EQ(g.builder.as<IMediaFilter>()->SetSyncSource(nullptr), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.builder.as<IMediaControl>()->Run()));
  ASSERT_TRUE(wait_event(g.events(), EC_COMPLETE));
  const auto samples = video->samples();
  ASSERT_EQ(samples.size(), 13u);
  EXPECT_EQ(samples.front().frame_number, 8);
  EXPECT_EQ(samples.front().start, 0);
  EXPECT_EQ(samples.back().frame_number, 20);
  EXPECT_EQ(video->segments().size(), 1u);  // both chains' calls made one seek
  // Each end is rounded to the nearest sample, then subtracted: 3200000 gives 14112 and 8400000
  // gives 37044, so 22932 samples are expected.
  EXPECT_EQ(audio->audio_frames(), (stop * 44100 + 5000000) / 10000000 - (start * 44100 + 5000000) / 10000000);
}

TEST(SystemFiltersInAGraph, PreviewOnTheSystemRenderersPlaysStepsAndCompletes) {
  graph g(fixture_path(fixture_kind::avi_mpeg4_mp3));
  ASSERT_EQ(g.add_result, S_OK);
  com_ptr<IBaseFilter> video, audio;
  media::video_renderer* renderer = render_on_system_renderers(g, video, audio);
  ASSERT_TRUE(renderer);

  // Paused: the first frame is cued and shown; a step shows the next one.
  auto control = g.builder.as<IMediaControl>();
  control->Pause();
  OAFilterState state = 0;
  // Waits up to five seconds for the pause to finish. S_OK means that the first picture has been
  // cued, while a graph still in transition returns another code.
  EXPECT_EQ(control->GetState(5000, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  auto step = g.builder.as<IVideoFrameStep>();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->CanStep(FALSE, nullptr), S_OK);
  // Read before the step, so that the picture cued by the pause does not count as the stepped one.
  const uint64_t before = renderer->frames_shown();
  EXPECT_EQ(step->Step(1, nullptr), S_OK);
  EXPECT_GE(renderer->frames_shown(), before + 1);

  // The audio renderer is the graph's clock; the preview plays to its end in real time.
  com_ptr<IReferenceClock> clock;
  ASSERT_EQ(g.builder.as<IMediaFilter>()->GetSyncSource(clock.put()), S_OK);
  // Both sides are IReferenceClock pointers, so they can be compared directly. The test never sets
  // a clock, so this is the one the graph chose by itself.
  EXPECT_EQ(clock.get(), com_query<IReferenceClock>(audio.get()).get());
  auto seeking = g.builder.as<IMediaSeeking>();
  LONGLONG start = 0, stop = 5 * 1000000;  // half a second
  ASSERT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  ASSERT_TRUE(wait_event(g.events(), EC_COMPLETE));
  // Half a second of media must take nearly that long. A graph running without a clock would
  // finish much sooner, and 0.4 leaves room for timing error.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 0.4);
  // Half a second at 25 frames per second is about 12 pictures. The counter also includes those
  // shown by the pause and the step.
  EXPECT_GE(renderer->frames_shown(), 10u);
}

TEST(SystemFiltersInAGraph, PlayAfterManyFrameStepsMovesOnAtOnceFromTheSteppedPicture) {
  graph g(fixture_path(fixture_kind::avi_mpeg4_mp3));
  ASSERT_EQ(g.add_result, S_OK);
  com_ptr<IBaseFilter> video, audio;
  media::video_renderer* renderer = render_on_system_renderers(g, video, audio);
  ASSERT_TRUE(renderer);
  // Reads the frame number out of the picture last shown, so the checks see what reached the
  // surface and not just what was delivered. It gives -2 when the surface is not the in-memory
  // kind, a value that matches no frame. Rows are packed, so the stride is width times bytes per
  // pixel.
  auto shown_frame = [&] {
    auto surface = std::dynamic_pointer_cast<memory_video_surface>(renderer->surface());
    if (!surface) return -2;
    const auto f = surface->last_frame();
    return read_frame_number(f.pixels.data(), f.width, f.height, f.width * f.bytes_per_pixel, f.bytes_per_pixel, false);
  };
  auto control = g.builder.as<IMediaControl>();
  auto seeking = g.builder.as<IMediaSeeking>();
  auto step = g.builder.as<IVideoFrameStep>();
  ASSERT_TRUE(step);
  control->Pause();
  OAFilterState state = 0;
  ASSERT_EQ(control->GetState(5000, &state), S_OK);
  EXPECT_EQ(shown_frame(), 0);

  // Every step shows the next picture, and the position is that picture's time.
  // Each step runs the graph for a moment, and the audio renderer may write
  // sound in it; that sound stays behind while the pictures move on.
  constexpr int steps = 30;
  for (int i = 1; i <= steps; ++i) {
    ASSERT_EQ(step->Step(1, nullptr), S_OK) << i;
    EXPECT_EQ(shown_frame(), i);
    LONGLONG position = 0;
    ASSERT_EQ(seeking->GetCurrentPosition(&position), S_OK);
    // The position must match exactly, with no drift added up over the steps: after step 30 it is
    // 12000000, or 1.2 seconds.
    EXPECT_EQ(position, i * 400000LL) << i;
  }

  // Play moves on at once, in real time, from the stepped picture on.
  LONGLONG before = 0, after = 0;
  seeking->GetCurrentPosition(&before);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  // Waits until the position has moved more than 200 ms, at 10000 units to the millisecond. The
  // lambda leaves the last position read in after, which the speed check below uses.
  EXPECT_TRUE(wait_until([&] { return seeking->GetCurrentPosition(&after) == S_OK && after - before > 200 * 10000; }))
      << "the position stood still after Play";
  // Read after the position: it cannot have moved further than the time that has passed.
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  const double moved_ms = static_cast<double>(after - before) / 10000;
  // Playing faster than real time would mean pictures rushing to catch up. The 10 ms allow for
  // small differences between the two clocks.
  EXPECT_LE(moved_ms, elapsed_ms + 10);
  // 200 ms covers five pictures of 40 ms, so the one on screen must be past the last stepped
  // frame.
  EXPECT_GT(shown_frame(), steps);
  // The rest of the file must also play out and complete, with no abort event on the way.
  ASSERT_TRUE(wait_event(g.events(), EC_COMPLETE));
}
