/*
 * Tests a DirectShow source filter on its own, with recording sinks on its pins and an
 * event-counting test graph where the filter graph manager would be. Each test builds a rig, which
 * loads one file and connects a sink to each pin, then may seek, runs the chain, waits for end of
 * stream and compares what the sinks recorded with the facts known about the fixture. Pictures
 * carry a readable frame number, so seeks can be checked to the exact frame, and audio is checked
 * by counting samples. Times are in 100 ns units, so one frame at 25 per second lasts 400000.
 */
#include "media/ffmpeg_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win/errors.h"
#include "tests/support/fixtures.h"
#include "tests/support/media_sink.h"
#include "tests/support/test_filters.h"

using namespace media;
using test_support::media_sink;

namespace {

// A source with its video and audio pins connected straight to recording sinks.
struct rig {
  test_support::test_event_graph graph;
  com_ptr<ffmpeg_source> source;
  com_ptr<media_sink> video{new media_sink(MEDIATYPE_Video)};
  com_ptr<media_sink> audio{new media_sink(MEDIATYPE_Audio)};
  // Stays a failure until Load has returned, so a test can tell a rig that never loaded from one
  // that did.
  HRESULT load_result = E_FAIL;

  explicit rig(const std::string& path) {
    HRESULT hr = S_OK;
    source = new ffmpeg_source(nullptr, &hr);
    source->JoinFilterGraph(&graph, u"Source");
    video->JoinFilterGraph(&graph, u"Video");
    audio->JoinFilterGraph(&graph, u"Audio");
    load_result = source->Load(widen(path).c_str(), nullptr);
    // A failed load leaves both sinks unconnected. The rig can still be destroyed normally, which
    // the tests of damaged files rely on.
    if (FAILED(load_result)) return;
    for (int i = 0; i < source->GetPinCount(); ++i) {
      auto* pin = static_cast<ffmpeg_source_pin*>(source->GetPin(i));
      media_sink* sink = pin->pin_kind() == ffmpeg_source_pin::kind::video ? video.get() : audio.get();
      EXPECT_EQ(pin->Connect(sink->pin(), nullptr), S_OK);
    }
  }
  // Stops the filters first, because a DirectShow pin refuses to disconnect while its filter is
  // active. Disconnect clears just the pin it is called on, so both ends of a connection need
  // their own call.
  ~rig() {
    stop();
    for (int i = 0; source && i < source->GetPinCount(); ++i) source->GetPin(i)->Disconnect();
    video->pin()->Disconnect();
    audio->pin()->Disconnect();
  }
  std::vector<CBaseFilter*> chain() { return {source.get(), video.get(), audio.get()}; }
  // Pauses before running, the order in which a filter graph changes state. A fatal assertion here
  // leaves run() but not the calling test, which goes on to its next line.
  void run() {
    ASSERT_TRUE(SUCCEEDED(test_support::pause_all(chain())));
    ASSERT_TRUE(SUCCEEDED(test_support::run_all(chain())));
  }
  void stop() { test_support::stop_all(chain()); }
  // Waits just on connected sinks: with a video-only or audio-only fixture the other sink gets no
  // data and no end of stream.
  void wait_end() {
    if (video->pin()->IsConnected()) {
      EXPECT_TRUE(video->wait_end_of_stream());
    }
    if (audio->pin()->IsConnected()) {
      EXPECT_TRUE(audio->wait_end_of_stream());
    }
  }
  // Returns null when the file has no stream of that kind, so set_positions tests the result
  // before it asks for the seeking interface.
  ffmpeg_source_pin* pin(ffmpeg_source_pin::kind k) {
    for (int i = 0; i < source->GetPinCount(); ++i) {
      auto* p = static_cast<ffmpeg_source_pin*>(source->GetPin(i));
      if (p->pin_kind() == k) return p;
    }
    return nullptr;
  }
  com_ptr<IMediaSeeking> seeking(ffmpeg_source_pin::kind k) {
    return com_query<IMediaSeeking>(static_cast<IPin*>(pin(k)));
  }
  // The graph's way: the same positions through each pin's chain.
  void set_positions(REFERENCE_TIME start, REFERENCE_TIME stop) {
    for (auto k : {ffmpeg_source_pin::kind::video, ffmpeg_source_pin::kind::audio})
      if (pin(k)) {
        // SetPositions takes its times through in/out pointers, so each pin gets fresh copies and
        // both chains receive the same numbers.
        LONGLONG a = start, b = stop;
        EXPECT_EQ(seeking(k)->SetPositions(&a, AM_SEEKING_AbsolutePositioning, &b, AM_SEEKING_AbsolutePositioning),
                  S_OK);
      }
  }
};

// Converts a time to a sample index, rounded to the nearest by adding half a unit before the
// division. At 44100 Hz, 4800000 (0.48 s) gives sample 21168.
int64_t samples_at(REFERENCE_TIME t, int rate) { return (t * rate + UNITS / 2) / UNITS; }

// The files that must load and play to their full length. The truncated file and the one that
// changes resolution have tests of their own, as do those that must fail to load.
const fixture_kind kPlayable[] = {fixture_kind::avi_mpeg4_mp3, fixture_kind::mpeg_ps_mpeg2_mp2,
                                  fixture_kind::mp4_h264_aac,  fixture_kind::mov_pcm24,
                                  fixture_kind::mkv_float_51,  fixture_kind::video_only,
                                  fixture_kind::audio_only,    fixture_kind::non_square_pixels};

}  // namespace

TEST(FfmpegSource, EveryFixtureRendersWholeWithItsTypes) {
  for (fixture_kind kind : kPlayable) {
    SCOPED_TRACE(fixture_name(kind));
    const fixture_facts facts = fixture_info(kind);
    rig r(fixture_path(kind));
    ASSERT_EQ(r.load_result, S_OK);
    EXPECT_EQ(r.source->GetPinCount(), (facts.has_video ? 1 : 0) + (facts.has_audio ? 1 : 0));
    r.run();
    r.wait_end();
    if (facts.has_video) {
      const auto samples = r.video->samples();
      // This has to be a fatal check, since the loop below indexes samples up to facts.frames.
      ASSERT_EQ(static_cast<int>(samples.size()), facts.frames);
      for (int i = 0; i < facts.frames; ++i) {
        EXPECT_EQ(samples[i].frame_number, i);
        EXPECT_EQ(samples[i].time_result, S_OK);  // a start and a stop on every sample, the last one too
        EXPECT_LT(samples[i].start, samples[i].stop);
        // The last frame has no successor to compare with. For the others, each stop must equal
        // the next start, so the timeline has neither gaps nor overlaps.
        if (i + 1 < facts.frames) {
          EXPECT_EQ(samples[i].stop, samples[i + 1].start);
        }
      }
      EXPECT_LT(samples[0].start, 400000);
      const CMediaType& type = r.video->pin()->CurrentMediaType();
      EXPECT_EQ(type.subtype, MEDIASUBTYPE_RGB24);
      // Pixels that are not square need VIDEOINFOHEADER2, because the plain VIDEOINFOHEADER has no
      // fields for a picture aspect ratio.
      const bool shaped = facts.sar_num != facts.sar_den;
      EXPECT_EQ(type.formattype, shaped ? FORMAT_VideoInfo2 : FORMAT_VideoInfo);
      if (shaped) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
        EXPECT_EQ(info->dwPictAspectRatioX, 16u);  // 176 x 144 of pixels 16:11 wide is 16:9
        EXPECT_EQ(info->dwPictAspectRatioY, 9u);
        // A positive height marks an RGB bitmap as bottom-up, with the lowest row first in memory.
        EXPECT_GT(info->bmiHeader.biHeight, 0);
      }
    }
    if (facts.has_audio) {
      EXPECT_GE(r.audio->audio_frames(), facts.audio_samples);
      // Lossy codecs decode in whole blocks, 1152 samples for MP3 and 1024 for AAC, so the total
      // may run somewhat past the nominal length but must not fall short of it.
      EXPECT_LE(r.audio->audio_frames(), facts.audio_samples + 3000);
      const CMediaType& type = r.audio->pin()->CurrentMediaType();
      // Proves the format block is large enough before it is read as a WAVEFORMATEX.
      ASSERT_GE(type.cbFormat, sizeof(WAVEFORMATEX));
      const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type.pbFormat);
      EXPECT_EQ(wfx->nChannels, facts.channels);
      EXPECT_EQ(static_cast<int>(wfx->nSamplesPerSec), facts.sample_rate);
      // More than two channels call for the extensible format, which can say which speaker each
      // channel belongs to.
      if (facts.channels > 2) {
        EXPECT_EQ(wfx->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
      }
    }
    EXPECT_EQ(r.graph.count(EC_ERRORABORT), 0);
  }
}

TEST(FfmpegSource, AudioOffersItsOwnFormatThenSixteenBits) {
  struct row {
    fixture_kind kind;
    GUID subtype;
    WORD bits;
  } rows[] = {{fixture_kind::mov_pcm24, MEDIASUBTYPE_PCM, 24},
              {fixture_kind::mkv_float_51, MEDIASUBTYPE_IEEE_FLOAT, 32},
              {fixture_kind::mp4_h264_aac, MEDIASUBTYPE_IEEE_FLOAT, 32}};
  for (const row& w : rows) {
    SCOPED_TRACE(fixture_name(w.kind));
    rig r(fixture_path(w.kind));
    ffmpeg_source_pin* pin = r.pin(ffmpeg_source_pin::kind::audio);
    ASSERT_NE(pin, nullptr);
    CMediaType first, second, third;
    ASSERT_EQ(pin->GetMediaType(0, &first), S_OK);
    ASSERT_EQ(pin->GetMediaType(1, &second), S_OK);
    // VFW_S_NO_MORE_ITEMS is a success code, so the end of the list has to be compared by value; a
    // FAILED test would miss it.
    EXPECT_EQ(pin->GetMediaType(2, &third), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(first.subtype, w.subtype);
    EXPECT_EQ(reinterpret_cast<const WAVEFORMATEX*>(first.pbFormat)->wBitsPerSample, w.bits);
    EXPECT_EQ(second.subtype, MEDIASUBTYPE_PCM);
    EXPECT_EQ(reinterpret_cast<const WAVEFORMATEX*>(second.pbFormat)->wBitsPerSample, 16);
    // A sink that takes only 16 bits gets 16-bit samples.
    pin->Disconnect();
    // The rig connected these pins in its constructor, so both ends must be freed before a new
    // Connect can negotiate under the stricter rule set below.
    r.audio->pin()->Disconnect();
    r.audio->accept = [](const CMediaType& t) {
      // The major type is tested first, so the format block is read as a WAVEFORMATEX only for
      // audio types.
      return t.majortype == MEDIATYPE_Audio && reinterpret_cast<const WAVEFORMATEX*>(t.pbFormat)->wBitsPerSample == 16;
    };
    ASSERT_EQ(pin->Connect(r.audio->pin(), nullptr), S_OK);
    r.run();
    r.wait_end();
    // Converting to 16 bits changes the size of a sample and not the number of them, so the usual
    // minimum still holds.
    EXPECT_GE(r.audio->audio_frames(), fixture_info(w.kind).audio_samples);
  }
}

// Seeks to frames 12 to 31, once in media time and once in frame units, and expects the same
// result. The stop is exclusive: frames 12 to 30 arrive, which makes 19.
TEST(FfmpegSource, MergedSeekStartsAtTheFrameAndCutsAudioToTheSample) {
  const fixture_kind kinds[] = {fixture_kind::avi_mpeg4_mp3, fixture_kind::mp4_h264_aac, fixture_kind::mkv_float_51,
                                fixture_kind::mpeg_ps_mpeg2_mp2};
  for (fixture_kind kind : kinds) {
    SCOPED_TRACE(fixture_name(kind));
    const fixture_facts facts = fixture_info(kind);
    for (bool in_frames : {false, true}) {
      rig r(fixture_path(kind));
      ASSERT_EQ(r.load_result, S_OK);
      auto video_seeking = r.seeking(ffmpeg_source_pin::kind::video);
      REFERENCE_TIME start, stop;
      if (in_frames) {
        ASSERT_EQ(video_seeking->IsFormatSupported(&TIME_FORMAT_FRAME), S_OK);
        // Both pins must be in frame units, because set_positions hands the same numbers, 12 and
        // 31, to each of them.
        for (auto k : {ffmpeg_source_pin::kind::video, ffmpeg_source_pin::kind::audio})
          ASSERT_EQ(r.seeking(k)->SetTimeFormat(&TIME_FORMAT_FRAME), S_OK);
        LONGLONG frames = 0;
        ASSERT_EQ(video_seeking->GetDuration(&frames), S_OK);
        EXPECT_EQ(frames, facts.frames);
        r.set_positions(12, 31);
        // The expected segment start and audio length are in media time, so the frame numbers are
        // converted for the checks below.
        ASSERT_EQ(video_seeking->ConvertTimeFormat(&start, &TIME_FORMAT_MEDIA_TIME, 12, &TIME_FORMAT_FRAME), S_OK);
        ASSERT_EQ(video_seeking->ConvertTimeFormat(&stop, &TIME_FORMAT_MEDIA_TIME, 31, &TIME_FORMAT_FRAME), S_OK);
      } else {
        LONGLONG frame12 = 0, frame31 = 0;
        ASSERT_EQ(video_seeking->ConvertTimeFormat(&frame12, &TIME_FORMAT_MEDIA_TIME, 12, &TIME_FORMAT_FRAME), S_OK);
        ASSERT_EQ(video_seeking->ConvertTimeFormat(&frame31, &TIME_FORMAT_MEDIA_TIME, 31, &TIME_FORMAT_FRAME), S_OK);
        start = frame12;
        stop = frame31;
        r.set_positions(start, stop);
      }
      r.run();
      r.wait_end();
      const auto samples = r.video->samples();
      ASSERT_EQ(samples.size(), 19u);
      EXPECT_EQ(samples.front().frame_number, 12);
      // Sample times count from the start of the segment, so frame 12 is stamped 0.
      EXPECT_EQ(samples.front().start, 0);
      EXPECT_EQ(samples.back().frame_number, 30);
      EXPECT_EQ(r.video->segments(), std::vector<REFERENCE_TIME>{start});
      // Each end is rounded to a sample before subtracting. At 25 frames per second and 44100 Hz
      // the range runs from sample 21168 to 54684, which is 33516 samples.
      EXPECT_EQ(r.audio->audio_frames(), samples_at(stop, facts.sample_rate) - samples_at(start, facts.sample_rate));
    }
  }
}

TEST(FfmpegSource, SeekWhilePausedFlushesAndCuesTheNewFrame) {
  rig r(fixture_path(fixture_kind::avi_mpeg4_mp3));
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  // Hold the streams as paused renderers would, with a frame cued.
  r.video->block_receive();
  r.audio->block_receive();
  // Makes sure that data is already flowing when the seek comes, so there is something to flush.
  ASSERT_TRUE(r.video->wait_samples(1));
  r.set_positions(40 * 400000, 45 * 400000);
  EXPECT_GE(r.video->flushes(), 1);
  EXPECT_GE(r.audio->flushes(), 1);
  // Drops what was recorded before the seek. It comes before the release, so frames delivered
  // afterwards stay in the count of five.
  r.video->clear();
  r.video->release_receive();
  r.audio->release_receive();
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain())));
  r.wait_end();
  const auto samples = r.video->samples();
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(samples.front().frame_number, 40);
  EXPECT_EQ(samples.front().start, 0);
  // The first sample after a seek must be marked as a break, since it does not follow on from the
  // one before.
  EXPECT_TRUE(samples.front().discontinuity);
}

// Pictures are decoded ahead of delivery: seeks and stops must still find
// every thread, drop what was queued, and restart at the new frame.
TEST(FfmpegSource, SeeksAndStopsWhilePicturesAreAheadRestartCleanly) {
  rig r(fixture_path(fixture_kind::avi_mpeg4_mp3));
  r.run();
  ASSERT_TRUE(r.video->wait_samples(2));
  // The last range wins: frames 20 to 25, reached by a backward seek from 30.
  for (int frame : {10, 30, 20}) r.set_positions(frame * 400000, (frame + 5) * 400000);
  r.wait_end();
  const auto samples = r.video->samples();
  // Walks back to the last discontinuity, where the final seek begins; earlier samples may come
  // from the ranges given up. The loop leaves from one past that sample, so 0 can mean that none
  // was found. With 12 samples and the break at index 7, from is 8 and 12 - 7 gives 5.
  size_t from = samples.size();
  while (from > 0 && !samples[from - 1].discontinuity) --from;
  ASSERT_GT(from, 0u);
  ASSERT_EQ(samples.size() - (from - 1), 5u);
  for (size_t i = from - 1; i < samples.size(); ++i)
    EXPECT_EQ(samples[i].frame_number, 20 + static_cast<int>(i - (from - 1)));
  EXPECT_EQ(samples[from - 1].start, 0);
  EXPECT_EQ(r.video->segments().back(), 20 * 400000);
  EXPECT_EQ(r.graph.count(EC_ERRORABORT), 0);

  // Held downstream with the next pictures waiting for buffers: a stop ends every thread.
  r.stop();
  r.video->clear();
  r.set_positions(0, 50 * 400000);
  r.video->block_receive();
  r.run();
  ASSERT_TRUE(r.video->wait_samples(1));
  // The sink is still holding a sample at this point, so the stop has to get past a blocked
  // delivery.
  r.stop();
  r.video->release_receive();
  r.video->clear();
  r.run();
  r.wait_end();
  // Running again after a stop starts over at the beginning of the range, so all 50 frames arrive,
  // however far the interrupted run got.
  EXPECT_EQ(r.video->sample_count(), 50);
  EXPECT_EQ(r.video->samples().front().frame_number, 0);
}

TEST(FfmpegSource, AHeldPinNeverStarvesTheOther) {
  rig r(fixture_path(fixture_kind::avi_mpeg4_mp3));
  r.audio->block_receive();  // the writer holding audio, or a paused renderer
  r.run();
  // Video must reach its end while audio is still held. If a full audio queue could halt the
  // reading of the file, this wait would fail.
  EXPECT_TRUE(r.video->wait_end_of_stream());
  EXPECT_EQ(r.video->sample_count(), 50);
  r.audio->release_receive();
  EXPECT_TRUE(r.audio->wait_end_of_stream());
}

// The picture grows from 160 x 120 to 192 x 144 at frame 25. A sink that accepts the new type sees
// one type change; one that refuses keeps getting pictures scaled to the connected size.
TEST(FfmpegSource, ResolutionChangeProposesTheNewTypeOrScales) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    rig r(fixture_path(fixture_kind::resolution_change));
    r.video->accept_new_types = accept;
    r.run();
    r.wait_end();
    const auto samples = r.video->samples();
    ASSERT_EQ(samples.size(), 50u);
    EXPECT_EQ(r.video->type_changes(), accept ? 1 : 0);
    EXPECT_EQ(samples[24].width, 160);
    EXPECT_EQ(samples[25].width, accept ? 192 : 160);
    EXPECT_EQ(samples[25].height, accept ? 144 : 120);
    // Scaled pictures no longer carry readable frame numbers.
    if (accept) {
      EXPECT_EQ(samples[25].frame_number, 25);
      EXPECT_EQ(samples[49].frame_number, 49);
    }
  }
}

TEST(FfmpegSource, DamagedFilesFailCleanly) {
  struct row {
    fixture_kind kind;
    HRESULT expected;
  } rows[] = {{fixture_kind::garbage, VFW_E_UNKNOWN_FILE_TYPE},
              {fixture_kind::empty, VFW_E_FILE_TOO_SHORT},
              {fixture_kind::oversized, VFW_E_INVALID_FILE_FORMAT}};
  for (const row& w : rows) {
    rig r(fixture_path(w.kind));
    EXPECT_EQ(r.load_result, w.expected) << fixture_name(w.kind);
    // A failed load must not leave pins behind for a graph to connect.
    EXPECT_EQ(r.source->GetPinCount(), 0);
  }
  rig missing(fixture_scratch_dir() + "/missing.avi");
  EXPECT_EQ(missing.load_result, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // A file cut short still loads. It delivers what frames it has and then ends the stream in the
  // normal way, without an abort event.
  rig truncated(fixture_path(fixture_kind::truncated));
  ASSERT_EQ(truncated.load_result, S_OK);
  truncated.run();
  truncated.wait_end();
  const auto samples = truncated.video->samples();
  EXPECT_GT(samples.size(), 5u);
  EXPECT_LT(samples.size(), 50u);
  EXPECT_EQ(truncated.graph.count(EC_ERRORABORT), 0);
}

TEST(FfmpegSource, AnyUtf8PathOpens) {
  namespace fs = std::filesystem;
  const std::string path = fixture_scratch_dir() + "/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.avi";  // "été 日本.avi"
  // Overwriting lets the test run again in a scratch directory that still holds an earlier copy.
  fs::copy_file(fixture_path(fixture_kind::video_only), path, fs::copy_options::overwrite_existing);
  rig r(path);
  EXPECT_EQ(r.load_result, S_OK);
  LPOLESTR name = nullptr;
  ASSERT_EQ(r.source->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name), widen(path));
  // GetCurFile allocates the name for its caller, who frees it with CoTaskMemFree.
  CoTaskMemFree(name);
}
