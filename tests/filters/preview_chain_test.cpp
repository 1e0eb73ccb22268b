// One real graph: fixture clips decoded by the FFmpeg source, through the
// video resizer and the audio converter into recording renderers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filters/audio_convert.h"
#include "filters/video_resize.h"
#include "platform/dshow/registration.h"
#include "media/registration.h"
#include "tests/support/fixtures.h"
#include "tests/support/media_sink.h"

namespace {

// Gives a borrowed pointer callers must not release, or null when the filter has no pin of that
// name.
IPin* find(IBaseFilter* f, const char16_t* name) {
  IPin* pin = nullptr;
  if (f->FindPin(name, &pin) != S_OK) return nullptr;
  pin->Release();  // the filter keeps it; the test holds the filter
  return pin;
}

TEST(PreviewChain, ClipsComeOutAtTheScreenSizeAndTheOutputRate) {
  register_system_filters();
  for (fixture_kind kind : {fixture_kind::avi_mpeg4_mp3, fixture_kind::mkv_float_51}) {
    SCOPED_TRACE(fixture_name(kind));
    const fixture_facts facts = fixture_info(kind);
    com_ptr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
              S_OK);
    com_ptr<IBaseFilter> source;
    ASSERT_EQ(graph->AddSourceFilter(widen(fixture_path(kind)).c_str(), u"Source", source.put()), S_OK);
    com_ptr<C_video_resize> resize(new C_video_resize(160, 240, CROP_MODE_FULL));
    com_ptr<C_audio_convert> convert(new C_audio_convert(22050, false, 0));
    com_ptr<test_support::media_sink> video(new test_support::media_sink(MEDIATYPE_Video));
    com_ptr<test_support::media_sink> audio(new test_support::media_sink(MEDIATYPE_Audio));
    ASSERT_EQ(graph->AddFilter(resize.get(), u"Video Resize"), S_OK);
    ASSERT_EQ(graph->AddFilter(convert.get(), u"Audio Convert"), S_OK);
    ASSERT_EQ(graph->AddFilter(video.get(), u"video"), S_OK);
    ASSERT_EQ(graph->AddFilter(audio.get(), u"audio"), S_OK);

    // Each branch is joined from the source down, so a converter knows its input type before its
    // output is negotiated.
    ASSERT_EQ(graph->Connect(find(source, u"Video"), resize->GetPin(0)), S_OK);
    ASSERT_EQ(graph->Connect(resize->GetPin(1), video->pin()), S_OK);
    ASSERT_EQ(graph->Connect(find(source, u"Audio"), convert->GetPin(0)), S_OK);
    ASSERT_EQ(graph->Connect(convert->GetPin(1), audio->pin()), S_OK);

    DWORD ow = 0, oh = 0, sw = 0, sh = 0;
    resize->GetOutputSize(&ow, &oh);
    resize->GetSourceSize(&sw, &sh);
    EXPECT_EQ(sw, DWORD(facts.width));
    EXPECT_EQ(sh, DWORD(facts.height));
    // One matching side is enough, as the clip's shape need not be that of the box: 160 x 120
    // passes by its width.
    EXPECT_TRUE(ow == 160 || oh == 240) << ow << " x " << oh;

    // Without a clock nothing waits for presentation times, so the clips run as fast as they
    // decode.
    graph.as<IMediaFilter>()->SetSyncSource(nullptr);
    com_ptr<IMediaControl> control = graph.as<IMediaControl>();
    // Run may return S_FALSE while the change of state is still under way; failures are negative
    // and fall below S_OK.
    ASSERT_GE(control->Run(), S_OK);
    // Expectations, not assertions, so a timeout still reaches Stop.
    EXPECT_TRUE(video->wait_end_of_stream(20000));
    EXPECT_TRUE(audio->wait_end_of_stream(20000));
    control->Stop();

    const auto frames = video->samples();
    // Up to two frames may be missing: a clip of 50 needs 48.
    ASSERT_GE(int(frames.size()), facts.frames - 2);
    REFERENCE_TIME last_end = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Three bytes a pixel without row padding: 160 x 120 is 57600 bytes.
      ASSERT_EQ(frames[i].length, LONG(ow * oh * 3)) << i;
      ASSERT_EQ(frames[i].width, int(ow));
      ASSERT_EQ(frames[i].height, int(oh));
      ASSERT_EQ(frames[i].start, last_end) << i;  // gap-free from zero
      last_end = frames[i].stop;
    }
    const CMediaType& sound = audio->pin()->CurrentMediaType();
    // The length is checked first because the copy below reads a whole WAVEFORMATEX from the
    // block.
    ASSERT_GE(sound.FormatLength(), sizeof(WAVEFORMATEX));
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, sound.Format(), sizeof wfx);
    EXPECT_EQ(wfx.nSamplesPerSec, 22050u);
    EXPECT_EQ(wfx.nChannels, 2);
    EXPECT_EQ(wfx.wBitsPerSample, 16);
    const double seconds = double(facts.audio_samples) / facts.sample_rate;
    // Compares durations, so the rates may differ: 44100 frames at 22050 Hz last 2 seconds. The
    // tolerance is about 3300 output frames.
    EXPECT_NEAR(double(audio->audio_frames()) / 22050, seconds, 0.15);

    // Removal disconnects the pins while all the filters are still held; the casts give the list
    // one element type.
    for (IBaseFilter* f :
         {source.get(), static_cast<IBaseFilter*>(resize.get()), static_cast<IBaseFilter*>(convert.get()),
          static_cast<IBaseFilter*>(video.get()), static_cast<IBaseFilter*>(audio.get())})
      graph->RemoveFilter(f);
  }
}

}  // namespace
