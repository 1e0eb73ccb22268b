// Sound and picture stay together from the clip to the file: clips with a
// white flash and a 50 ms tone every 2 s, made by the ffmpeg tool, are
// converted whole and in segments, and the outputs decoded with libavformat.
// The offset (tone minus flash) must be the clip's own within 20 ms and keep
// within 12 ms over the file, and each stream last as long as the segment.
#include "tests/app/conversion_fixture.h"
#include "tests/support/av_sync.h"

namespace {

using namespace conversion_test;

struct sync_case {
  const char* name;
  const char* extension;
  flash_beep_clip clip;
};

const sync_case sync_cases[] = {
    {"constant-rate H.264/AAC MP4",
     ".mp4",
     {17, 30, 48000, 0, "", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"}}},
    {"MPEG-2/MP2 program stream", ".mpg", {17, 25, 48000, 0, "", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}}},
    {"H.264/AC-3 transport stream starting at 1 h",
     ".ts",
     {17,
      25,
      48000,
      0,
      "",
      {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-output_ts_offset", "3600"}}},
    {"variable rate MP4: 30 fps, then 15 fps",
     ".mp4",
     {17,
      30,
      44100,
      0,
      "select='lt(t\\,9)+not(mod(n\\,2))'",
      {"-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"}}},
    {"sound starting 4 s late",
     ".mp4",
     {17, 25, 48000, 4, "", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"}}},
};

class AvSync : public Conversion {
 protected:
  std::string make_clip(const sync_case& c, const std::string& name) {
    const std::string path = clips_.path() + "/" + name + c.extension;
    if (!make_flash_beep_clip(c.clip, path)) ADD_FAILURE() << "the ffmpeg tool could not make " << path;
    return path;
  }
  // The offsets of a file, checked against the clip's own.
  void expect_in_sync(const std::string& path, const av_offsets& clip, size_t at_least) {
    SCOPED_TRACE(path);
    const av_onsets onsets = find_onsets(path);
    ASSERT_TRUE(onsets.opened);
    const av_offsets file = pair_onsets(onsets);
    std::string seen;
    for (const double o : file.offsets) seen += std::to_string(o * 1000).substr(0, 6) + " ";
    SCOPED_TRACE("offsets (ms): " + seen + "; the clip's mean " + std::to_string(clip.mean * 1000));
    ASSERT_GE(file.offsets.size(), at_least)
        << onsets.flashes.size() << " flashes, " << onsets.beeps.size() << " tones";
    EXPECT_NEAR(file.mean, clip.mean, 0.020) << "offset of the file against the clip's";
    EXPECT_NEAR(file.lowest, clip.mean, 0.020);
    EXPECT_NEAR(file.highest, clip.mean, 0.020);
    EXPECT_LE(file.spread(), 0.012);
  }
  // Converts the open list into `name` and checks that every pair of the
  // file lies within 10 ms of the clip's mean offset; the file is removed.
  void convert_keeping_offset(const std::string& name, const av_offsets& clip) {
    run_conversion();
    ASSERT_EQ(status(), "Conversion finished!");
    const std::string out = out_ + name;
    const av_offsets file = pair_onsets(find_onsets(out));
    ASSERT_GE(file.offsets.size(), 2u);
    EXPECT_NEAR(file.lowest, clip.mean, 0.010);
    EXPECT_NEAR(file.highest, clip.mean, 0.010);
    fs::remove(out);
  }
  scratch_folder clips_{"cinna_av_sync"};
};

TEST_F(AvSync, WholeClipsKeepTheirOffsetAndLength) {
  for (const sync_case& c : sync_cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = make_clip(c, "whole");
    const av_offsets own = pair_onsets(find_onsets(clip));
    // The clip's tones start later than its pictures when its sound does.
    ASSERT_GE(own.offsets.size(), c.clip.audio_delay > 0 ? 6u : 8u);
    open({clip});
    ASSERT_EQ(app().engine.state, state_ready);
    run_conversion();
    ASSERT_EQ(status(), "Conversion finished!");
    const std::string out = out_ + "whole.avi";
    expect_in_sync(out, own, own.offsets.size());
    const avi_probe probe = probe_avi(out);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.decode_errors, 0);
    EXPECT_NEAR(probe.video_seconds, c.clip.seconds, 2.0 / probe.frame_rate) << "the video lasts as long as the clip's";
    fs::remove(out);
  }
}

TEST_F(AvSync, SegmentsStartTogetherAtTheSegmentStart) {
  for (const sync_case& c : sync_cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = make_clip(c, "cut");
    const av_offsets own = pair_onsets(find_onsets(clip));
    open({clip});
    ASSERT_EQ(app().engine.state, state_ready);
    app().segments.entries()[0].start = 3500;
    app().segments.entries()[0].end = 15300;
    app().split_current();
    ASSERT_EQ(app().segments.count(), 2);
    const std::vector<C_segment> segments = app().segments.entries();
    run_conversion();
    ASSERT_EQ(status(), "Conversion finished!");
    const char* names[] = {"cut(1_2).avi", "cut(2_2).avi"};
    for (int i = 0; i < 2; ++i) {
      const std::string out = out_ + names[i];
      const double span = (segments[i].end - segments[i].start) / 1000.0;
      // The first segment holds the flashes at 5 and 7 s (and the tones, unless they start late).
      expect_in_sync(out, own, c.clip.audio_delay > 0 && i == 0 ? 1u : 2u);
      const av_onsets onsets = find_onsets(out);
      ASSERT_FALSE(onsets.flashes.empty());
      // Flash k of the clip lies at 1 + 2k s: on the segment's time line at that minus its start.
      const double first = std::ceil((segments[i].start / 1000.0 - 1) / 2) * 2 + 1 - segments[i].start / 1000.0;
      const avi_probe probe = probe_avi(out);
      EXPECT_NEAR(onsets.flashes.front(), first, 1.0 / probe.frame_rate + 0.001)
          << "the picture starts at the segment start";
      EXPECT_NEAR(probe.video_seconds, span, 2.0 / probe.frame_rate) << names[i];
      fs::remove(out);
    }
  }
}

// Time stamps of the shapes files have: sound whose first packets carry
// negative times (Matroska keeps them), and AAC in MP4 without an edit
// list, whose first frame stands apart from the rest (a real gap).
TEST_F(AvSync, SoundStampsOfEveryShapeKeepTheOffset) {
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = h264;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const sync_case cases[] = {
      {"sound from -0.3 s in Matroska", ".mkv", {6, 30, 48000, -0.3, "", with({"-avoid_negative_ts", "disabled"})}},
      {"AAC in MP4 without an edit list", ".mp4", {6, 30, 48000, 0, "", with({"-use_editlist", "0"})}},
  };
  for (const sync_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = make_clip(c, "stamps");
    const av_offsets own = pair_onsets(find_onsets(clip));
    ASSERT_GE(own.offsets.size(), 2u);
    open({clip});
    ASSERT_EQ(app().engine.state, state_ready);
    ASSERT_NO_FATAL_FAILURE(convert_keeping_offset("stamps.avi", own));
  }
}

// Every sound setting the program offers keeps the clip's offset: each
// frequency with its lowest, its default and its highest bit rate (the
// conversion raises anything below 32 kbit/s to 32 above 22050 Hz).
TEST_F(AvSync, EverySoundSettingKeepsTheOffset) {
  const sync_case c{
      "H.264/AAC MP4",
      ".mp4",
      {6, 30, 48000, 0, "", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"}}};
  const std::string clip = make_clip(c, "sound");
  const av_offsets own = pair_onsets(find_onsets(clip));
  ASSERT_GE(own.offsets.size(), 2u);
  open({clip});
  ASSERT_EQ(app().engine.state, state_ready);
  struct setting {
    int32_t frequency;  // index into the frequency list
    int32_t bitrate;    // index into the bit rate list
  };
  std::vector<setting> settings;
  for (int32_t f = 0; f < frequency_count; ++f) {
    const int32_t lowest = frequency_list[f] > 22050 ? 3 : 0;
    for (const int32_t b : {lowest, int32_t{3}, int32_t{audio_bitrate_last}})
      if (settings.empty() || settings.back().frequency != f || settings.back().bitrate != b)
        settings.push_back({f, b});
  }
  for (const setting& s : settings) {
    SCOPED_TRACE(std::to_string(frequency_list[s.frequency]) + " Hz, " + std::to_string(bitrate_list[s.bitrate]) +
                 " kbit/s");
    app().config.audio_frequency_index = s.frequency;
    app().config.audio_bitrate_index = s.bitrate;
    ASSERT_NO_FATAL_FAILURE(convert_keeping_offset("sound.avi", own));
  }
}

// 5.1 sound made stereo keeps its dialogue: the centre reaches both sides
// at -3 dB of a row normalised against clipping, the LFE stays out, and all
// six channels at once do not clip.
TEST_F(AvSync, SurroundSoundBecomesStereoByTheDefaultMatrix) {
  const std::string tone = "0.251189*sin(2*PI*440*t)";  // -12 dBFS
  const std::string loud = "0.501187*sin(2*PI*440*t)";  // -6 dBFS
  struct mix_case {
    const char* name;
    std::string channels;  // FL|FR|FC|LFE|BL|BR
    double lowest_db, highest_db;
  } cases[] = {
      {"centre only", "0|0|" + tone + "|0|0|0", -24, -14},
      {"LFE only", "0|0|0|" + tone + "|0|0", -200, -60},
      {"all six in phase", loud + "|" + loud + "|" + loud + "|" + loud + "|" + loud + "|" + loud, -12, -0.5},
  };
  app().config.force_mono = 0;
  app().config.volume_boost = 100;
  for (const mix_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = clips_.path() + "/surround.mp4";
    ASSERT_TRUE(run_ffmpeg_tool({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=2", "-f", "lavfi", "-i",
                                 "aevalsrc='" + c.channels + "':s=48000:d=2:c=5.1", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-b:a", "448k", clip}));
    open({clip});
    ASSERT_EQ(app().engine.state, state_ready);
    run_conversion();
    ASSERT_EQ(status(), "Conversion finished!");
    const std::string out = out_ + "surround.avi";
    const std::vector<double> peaks = channel_peaks(out);
    ASSERT_EQ(peaks.size(), 2u);
    for (const double peak : peaks) {
      const double db = peak > 0 ? 20 * std::log10(peak) : -200;
      EXPECT_GE(db, c.lowest_db);
      EXPECT_LE(db, c.highest_db);
    }
    fs::remove(out);
  }
}

}  // namespace
