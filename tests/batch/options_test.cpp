// The batch converter's command line: each option reaches its setting,
// unknown values are refused with the valid ones, per-file options bind
// to the FILE after them, and times and cuts are read as documented.
#include "batch/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// What one run of the parser leaves behind. The fields are open so that a test can preset options
// before it calls the parser itself, and then see which settings the arguments changed.
struct parsed {
  bool ok = false;
  std::string error;
  C_batch_options options;
};

// Parses into newly constructed options, so no values from an earlier test take part. Tests that
// need other starting values fill a parsed of their own and call parse_batch_options directly.
parsed parse(const std::vector<std::string>& args) {
  parsed p;
  p.ok = parse_batch_options(args, p.options, p.error);
  return p;
}

TEST(BatchOptions, EveryOptionReachesItsSetting) {
  struct option_case {
    std::vector<std::string> args;
    // The device index is passed beside the config because it is a field of C_batch_options and
    // not part of the C_config record.
    std::function<bool(const C_config&, int32_t)> check;
  };
  // Rates are typed as values but stored as list indexes: 8 is index 0 of the bitrate list, 32 is
  // 3, 128 is 11 and 1024 is 25, while 44100 is index 5 of the frequency list. Named choices are
  // matched without regard to letter case, as "Full" shows, and --crop also takes the number. An
  // option's value may follow as the next argument or after an equals sign. The destination gains
  // a closing slash.
  const std::vector<option_case> cases = {
      {{"--device", "2"}, [](const C_config&, int32_t d) { return d == 2; }},
      {{"--device=320x320"}, [](const C_config&, int32_t d) { return d == 1; }},
      {{"--portrait"}, [](const C_config& c, int32_t) { return c.landscape == 0; }},
      {{"--crop", "Full"}, [](const C_config& c, int32_t) { return c.crop_mode == 2; }},
      {{"--crop", "1"}, [](const C_config& c, int32_t) { return c.crop_mode == 1; }},
      {{"--video-bitrate", "1024"}, [](const C_config& c, int32_t) { return c.video_bitrate_index == 25; }},
      {{"--video-bitrate", "32"}, [](const C_config& c, int32_t) { return c.video_bitrate_index == 3; }},
      {{"--codec", "FFmpeg MPEG-4 encoder"},
       [](const C_config& c, int32_t) { return std::strcmp(c.video_codec_name, "FFmpeg MPEG-4 encoder") == 0; }},
      {{"--no-audio"}, [](const C_config& c, int32_t) { return c.audio_enabled == 0; }},
      {{"--frequency", "44100"}, [](const C_config& c, int32_t) { return c.audio_frequency_index == 5; }},
      {{"--audio-bitrate", "8"}, [](const C_config& c, int32_t) { return c.audio_bitrate_index == 0; }},
      {{"--audio-bitrate", "128"}, [](const C_config& c, int32_t) { return c.audio_bitrate_index == 11; }},
      {{"--no-mono"}, [](const C_config& c, int32_t) { return c.force_mono == 0; }},
      {{"--channel", "right"}, [](const C_config& c, int32_t) { return c.audio_channel == 2; }},
      {{"--reduce-frames"}, [](const C_config& c, int32_t) { return c.reduce_frames == 1; }},
      {{"--volume-boost", "2000"}, [](const C_config& c, int32_t) { return c.volume_boost == 2000; }},
      {{"--volume-boost=100"}, [](const C_config& c, int32_t) { return c.volume_boost == 100; }},
      {{"--no-pack-subtitles"}, [](const C_config& c, int32_t) { return c.pack_subtitles == 0; }},
      {{"--no-auto-subtitles"}, [](const C_config& c, int32_t) { return c.auto_load_subtitles == 0; }},
      {{"--subtitle-script", "hebrew"}, [](const C_config& c, int32_t) { return c.subtitle_script == 4; }},
      {{"--subtitle-script", "Central European"}, [](const C_config& c, int32_t) { return c.subtitle_script == 1; }},
      {{"--no-sticky-segments"}, [](const C_config& c, int32_t) { return c.sticky_segments == 0; }},
      {{"--no-load-last-project"}, [](const C_config& c, int32_t) { return c.load_last_project == 0; }},
      {{"-d", "/tmp/palm out"},
       [](const C_config& c, int32_t) { return std::string(c.destination_dir) == "/tmp/palm out/"; }},
      // The check box's rule: turning Palm databases on packs subtitles,
      // unless the command line says otherwise in either order.
      {{"--no-pack-subtitles", "--pdb"},
       [](const C_config& c, int32_t) { return c.make_pdb == 1 && c.pack_subtitles == 0; }},
      {{"--pdb"}, [](const C_config& c, int32_t) { return c.make_pdb == 1 && c.pack_subtitles == 1; }},
  };
  for (const option_case& test : cases) {
    SCOPED_TRACE(test.args[0]);
    parsed p;
    p.options.config.pack_subtitles = 0;  // so that --pdb shows its effect
    // These rows expect 0 at the end, so they have to start from 1; otherwise the expected value
    // would be there before parsing and the row would prove nothing. In the row that goes on with
    // --pdb, the explicit refusal has to survive an option that comes after it.
    if (test.args[0] == "--no-pack-subtitles") p.options.config.pack_subtitles = 1;
    p.ok = parse_batch_options(test.args, p.options, p.error);
    // A refused row ends the whole test here, because the settings of a parse that stopped halfway
    // say nothing about the option.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(test.check(p.options.config, p.options.device_index));
    // Shows that a value such as "2" or "/tmp/palm out" was consumed by its option and not left
    // over as a FILE. It also shows that the parser accepts a command line without any FILE.
    EXPECT_TRUE(p.options.files.empty());
  }
}

// Starts from settings that differ from the defaults, as a stored configuration would, and names a
// single option. The preset bitrate, destination and device must come through the parse untouched.
TEST(BatchOptions, OptionsChangeOnlyWhatTheyName) {
  parsed p;
  p.options.config.video_bitrate_index = 20;
  p.options.config.set_destination_dir("/stored/");
  p.options.device_index = 1;
  p.ok = parse_batch_options({"--crop", "medium", "a.avi"}, p.options, p.error);
  ASSERT_TRUE(p.ok);
  // The expected record is built from a fresh one by the same steps, then compared as raw memory.
  // That covers every field at once, including those added later, but it relies on zeroed padding
  // and on text setters that leave no remains behind the terminating NUL.
  C_config expected;
  expected.video_bitrate_index = 20;
  expected.set_destination_dir("/stored/");
  expected.crop_mode = 1;
  EXPECT_EQ(std::memcmp(&expected, &p.options.config, sizeof expected), 0);
  EXPECT_EQ(p.options.device_index, 1);
  // The record does hold a destination here, yet the flag stays false: it tells that the command
  // line named one, not that one exists.
  EXPECT_FALSE(p.options.destination_given);
  EXPECT_FALSE(p.options.save);
}

TEST(BatchOptions, BadValuesAreRefusedWithTheValidOnes) {
  struct refusal {
    std::vector<std::string> args;
    // A part of the expected message. The check searches for it, so the wording around it may
    // change without touching this table.
    std::string says;
  };
  // Audio and video share one bitrate list but not its range: 24 is in the list and too low for
  // video, 144 is in it and too high for audio. The time 1:05 equals 65 seconds, so that segment
  // has no length, and --end 0 is empty even without a --start because the segment then begins at
  // 0. The codec name of 200 characters exceeds the 127 that the record can hold. A --split behind
  // the last FILE has nothing left to bind to.
  const std::vector<refusal> cases = {
      {{"--crop", "half"}, "valid: no, medium, full"},
      {{"--device", "3"},
       "valid: 0 (Palm high-res  -  320x480), 1 (Palm high-res  -  320x320), 2 (Palm low-res  -  160x160)"},
      {{"--video-bitrate", "24"}, "valid: 32, 40, 48"},
      {{"--video-bitrate", "150"}, "1024"},
      {{"--audio-bitrate", "144"}, "valid: 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128"},
      {{"--frequency", "48000"}, "valid: 8000, 16000, 22050, 24000, 32000, 44100"},
      {{"--channel", "centre"}, "valid: mix, left, right"},
      {{"--volume-boost", "99"}, "valid: 100 ... 2000"},
      {{"--volume-boost", "2001"}, "valid: 100 ... 2000"},
      {{"--volume-boost", "12abc"}, "valid: 100 ... 2000"},
      {{"--subtitle-script", "klingon"}, "western"},
      {{"--split", "0", "a.avi"}, "1 ... 1000"},
      {{"--start", "1:75", "a.avi"}, "M:SS"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--crop"}, "--crop needs a value"},
      {{"--pdb=yes"}, "--pdb takes no value"},
      {{"a.avi", "--split", "2"}, "--split applies to the FILE after it"},
      {{"--start", "10", "--end", "5", "a.avi"}, "--start is after --end"},
      {{"--start", "1:05", "--end", "65", "a.avi"}, "the segment is empty"},
      {{"--end", "0", "a.avi"}, "the segment is empty"},
      {{"--codec", std::string(200, 'x')}, "--list-codecs"},
      {{"--audio-language", "german"}, "ISO 639"},
      {{"--subtitle-language", "xx"}, "ISO 639"},
      {{"--audio-track", "0"}, "a track number from 1"},
      {{"--subtitle-track", "first"}, "a track number from 1, or none"},
  };
  for (const refusal& test : cases) {
    SCOPED_TRACE(test.args[0]);
    // Each row parses into its own fresh result, so an error text from the row before cannot
    // satisfy the search below.
    const parsed p = parse(test.args);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find(test.says), std::string::npos) << p.error;
  }
}

// Skipping, keeping both and replacing are values of one setting, with replacing as the default.
// Contradicting options are therefore not an error; a later one simply overwrites the earlier.
TEST(BatchOptions, ExistingFilesQuietAndJson) {
  EXPECT_EQ(parse({"a.avi"}).options.existing_files, C_batch_options::existing::replace);
  EXPECT_EQ(parse({"-n", "a.avi"}).options.existing_files, C_batch_options::existing::skip);
  EXPECT_EQ(parse({"--no-clobber", "a.avi"}).options.existing_files, C_batch_options::existing::skip);
  EXPECT_EQ(parse({"--keep-both", "a.avi"}).options.existing_files, C_batch_options::existing::keep_both);
  // The last one given holds.
  EXPECT_EQ(parse({"--keep-both", "-n", "a.avi"}).options.existing_files, C_batch_options::existing::skip);
  const parsed p = parse({"-q", "--json", "a.avi"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.quiet);
  EXPECT_TRUE(p.options.json);
  EXPECT_FALSE(parse({"a.avi"}).options.quiet);
}

TEST(BatchOptions, TrackChoicesAndBlackBars) {
  // The language codes become lower case but keep their length: GER is stored as ger, and en stays
  // en instead of turning into a three-letter code.
  const parsed p = parse({"--remove-black-bars", "--audio-language", "GER", "--subtitle-language", "en",
                          "--audio-track", "2", "--subtitle-track", "none", "a.mkv"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.preferences.remove_black_bars);
  EXPECT_EQ(p.options.preferences.audio_language, "ger");
  EXPECT_EQ(p.options.preferences.subtitle_language, "en");
  // Tracks are stored as typed, counted from 1.
  EXPECT_EQ(p.options.audio_track, 2);
  // The word none is stored as -1, which no typed track number can produce because numbers below 1
  // are refused.
  EXPECT_EQ(p.options.subtitle_track, -1);
  // Of two opposite switches the later one holds. An empty language is a valid value that means no
  // preference, unlike an unknown code such as xx, which is refused.
  const parsed q = parse(
      {"--remove-black-bars", "--no-remove-black-bars", "--audio-language", "", "--subtitle-track", "3", "a.mkv"});
  ASSERT_TRUE(q.ok) << q.error;
  EXPECT_FALSE(q.options.preferences.remove_black_bars);
  EXPECT_EQ(q.options.preferences.audio_language, "");
  EXPECT_EQ(q.options.subtitle_track, 3);
}

TEST(BatchOptions, HelpShowsTheStoredClipPreferences) {
  C_clip_preferences preferences;
  preferences.remove_black_bars = true;
  preferences.subtitle_language = "ger";
  // Only the subtitle language and the black bars are preset, so the audio language has to appear
  // in the help as not set.
  const std::string help = batch_help_text(C_config{}, 0, preferences);
  // The bracket closing an entry shows the value in force now, written as on for a switch that is
  // set.
  EXPECT_NE(help.find("--remove-black-bars       cut away black bars burnt into the picture (stored with --save) [on]"),
            std::string::npos)
      << help;
  // The text searched for runs across the line end into the --subtitle-language entry. This ties
  // [none] to the entry just before it, the audio language; a search for [none] alone could be met
  // by another entry.
  EXPECT_NE(help.find("(stored with --save) [none]\n  --subtitle-language"), std::string::npos) << help;
  EXPECT_NE(help.find("de, deu, ger ... (stored with --save) [ger]"), std::string::npos) << help;
}

TEST(BatchOptions, PerFileOptionsBindToTheNextFile) {
  // Per-file options collect until a FILE arrives, which takes them all, and the collection then
  // starts empty again. Here first.avi gets the two times, b.mkv gets the split and the subtitles,
  // and c.mp4 gets nothing. After the bare -- an argument is a path even if it begins with dashes.
  const parsed p = parse({"--start", "1:30", "--end", "2:00.5", "first.avi", "--split", "3", "--subtitles",
                          "/subs/b.srt", "/clips/b.mkv", "c.mp4", "--", "--odd-name.avi"});
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.options.files.size(), 4u);
  const C_batch_file& a = p.options.files[0];
  EXPECT_EQ(a.path.front(), '/');  // made absolute
  // The working directory in front of the name differs from run to run, so only the last 10
  // characters, the length of "/first.avi", are compared.
  EXPECT_EQ(a.path.substr(a.path.size() - 10), "/first.avi");
  // 1:30 is 90 seconds, and 2:00.5 is 120.5 seconds, both kept in milliseconds.
  EXPECT_EQ(a.start_ms, 90000u);
  EXPECT_EQ(a.end_ms, 120500u);
  EXPECT_EQ(a.pieces, 1);
  const C_batch_file& b = p.options.files[1];
  EXPECT_EQ(b.path, "/clips/b.mkv");
  EXPECT_EQ(b.pieces, 3);
  EXPECT_EQ(b.subtitles, "/subs/b.srt");
  EXPECT_FALSE(b.start_ms);
  const C_batch_file& c = p.options.files[2];
  // The split and the subtitles were used up by b.mkv, so this file is back at one piece and no
  // subtitle file.
  EXPECT_EQ(c.pieces, 1);
  EXPECT_FALSE(c.subtitles);
  EXPECT_TRUE(p.options.files[3].path.ends_with("/--odd-name.avi")) << p.options.files[3].path;
}

TEST(BatchOptions, Times) {
  struct time_case {
    const char* text;
    bool ok;
    // Meaningful for accepted texts only; for refused ones the table holds 0 as a filler.
    uint32_t ms;
  };
  // 1:02:03.250 is 3600 + 120 + 3.25 seconds, hence 3723250 ms. A lone number may exceed 59, as 90
  // does, but a part behind a colon may not. A fraction is allowed on the last part alone and has
  // at most three digits. The text 5000000 is well formed, but its 5,000,000,000 ms exceed the
  // 4,294,967,295 that a uint32_t holds.
  for (const time_case& t : std::vector<time_case>{{"0", true, 0},
                                                   {"90", true, 90000},
                                                   {"12.5", true, 12500},
                                                   {"0.007", true, 7},
                                                   {"1:30", true, 90000},
                                                   {"1:02:03.250", true, 3723250},
                                                   {"", false, 0},
                                                   {"1:", false, 0},
                                                   {":30", false, 0},
                                                   {"1:60", false, 0},
                                                   {"1.5:00", false, 0},
                                                   {"1.2345", false, 0},
                                                   {"-3", false, 0},
                                                   {"1:2:3:4", false, 0},
                                                   {"5000000", false, 0}}) {
    SCOPED_TRACE(t.text);
    uint32_t ms = 0;
    EXPECT_EQ(parse_batch_time(t.text, ms), t.ok);
    // After a refusal the output is deliberately not checked, so the parser is not bound to any
    // value there.
    if (t.ok) {
      EXPECT_EQ(ms, t.ms);
    }
  }
}

// piece_bound takes the segment's start and end, the number of pieces and the index of the cut.
// For 1001 ms in two pieces the middle cut is 1001 - 500 = 501, which makes the pieces 501 and 500
// ms long. In the long clip, 0xF0000000 times 500 does not fit 32 bits, so the calculation must
// not be done in that width; the right cut is exactly half, 0x78000000.
TEST(BatchOptions, EqualPiecesGiveTheOddMillisecondsFirst) {
  // Two pieces are the program's halves: the first half gets the odd one.
  EXPECT_EQ(piece_bound(0, 1001, 2, 1), 1001u - 1001u / 2);
  std::vector<uint32_t> bounds;
  // 1000 ms in three pieces come out as 334, 333 and 333. Index 0 gives the start and index 3 the
  // end, and neighbouring pieces share a bound, so nothing is lost or converted twice between
  // them.
  for (int k = 0; k <= 3; ++k) bounds.push_back(piece_bound(100, 1100, 3, k));
  EXPECT_EQ(bounds, (std::vector<uint32_t>{100, 434, 767, 1100}));
  // In an empty segment the cuts all fall on its start.
  EXPECT_EQ(piece_bound(5, 5, 4, 2), 5u);
  // Long clips do not overflow.
  EXPECT_EQ(piece_bound(0, 0xF0000000u, 1000, 500), 0x78000000u);
}

TEST(BatchOptions, HelpShowsTheStoredSettingsAsDefaults) {
  C_config stored;
  stored.video_bitrate_index = 15;  // 224
  stored.crop_mode = 2;
  stored.set_destination_dir("/home/me/palm/");
  // The defaults shown come from the record and device passed in, so the user sees what applies
  // when an option is left out. Stored indexes are turned back into what one would type: 15
  // becomes 224 and crop mode 2 becomes full.
  const std::string help = batch_help_text(stored, 2);
  EXPECT_NE(help.find("--video-bitrate KBPS"), std::string::npos);
  EXPECT_NE(help.find("[224]"), std::string::npos);
  EXPECT_NE(help.find("[full]"), std::string::npos);
  EXPECT_NE(help.find("[/home/me/palm/]"), std::string::npos);
  EXPECT_NE(help.find("[2 (Palm low-res  -  160x160)]"), std::string::npos);
  for (const char* option :
       {"--destination", "--device",         "--landscape",   "--crop",    "--codec",         "--audio",
        "--frequency",   "--audio-bitrate",  "--mono",        "--channel", "--reduce-frames", "--volume-boost",
        "--pdb",         "--pack-subtitles", "--subtitles",   "--start",   "--end",           "--split",
        "--save",        "--list-devices",   "--list-codecs", "--help",    "--version"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  // The star marks the device passed in. Only device 0 mentions an orientation, because the other
  // two screens are square and turning them changes nothing.
  EXPECT_EQ(batch_device_list(1),
            "  0  Palm high-res  -  320x480  (landscape or portrait)\n"
            "* 1  Palm high-res  -  320x320\n"
            "  2  Palm low-res  -  160x160\n");
}

}  // namespace
