/*
 * Pins the exact texts and numbers that the clip information helpers return. Most tests run a
 * table of plain values through one helper, so no window or media file is needed. The estimate is
 * checked in two steps, with the count from estimate_kb passed on to estimate_text.
 */
#include "app/clip_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ClipInfo, LengthRoundsToTheNearestSecond) {
  struct row {
    int32_t ms;
    const char* text;
  };
  // 3599400 ms is 3599.4 s and stays at 0:59:59; 3599500 rounds up to 3600 s and carries into the
  // hour.
  for (const row& r : {row{59999, "Length: 0:01:00"}, row{3599400, "Length: 0:59:59"}, row{3599500, "Length: 1:00:00"},
                       row{0, "Length: 0:00:00"}, row{309000, "Length: 0:05:09"}})
    EXPECT_STREQ(clip_length_text(r.ms).c_str(), r.text) << r.ms;
}

TEST(ClipInfo, SizeText) {
  struct row {
    uint32_t bytes;
    const char* text;
  };
  // 1048575 is one byte short of a megabyte and still rounds to 1024 KB. Half a kilobyte rounds
  // up: 512 gives 1, 511 gives 0.
  for (const row& r : {row{1048575, "1024 KB"}, row{1049088, "1.0 MB"}, row{1572864, "1.5 MB"}, row{0, "0 KB"},
                       row{511, "0 KB"}, row{512, "1 KB"}})
    EXPECT_STREQ(size_text(r.bytes).c_str(), r.text) << r.bytes;
}

TEST(ClipInfo, ChannelDescriptions) {
  EXPECT_STREQ(channel_text(1), "mono");
  EXPECT_STREQ(channel_text(2), "stereo");
  EXPECT_STREQ(channel_text(6), "6 channels");
  EXPECT_STREQ(channel_text(8), "stereo");
}

TEST(ClipInfo, Estimate) {
  // 60 s at 144 + 32 kbit/s is 60 * 176 / 8 = 1320. Without the 32 it is 1080.
  EXPECT_EQ(estimate_kb(60000, 144, 32, true), 1320u);
  EXPECT_STREQ(estimate_text(estimate_kb(60000, 144, 32, true), true).c_str(), "1.2 MB");
  EXPECT_STREQ(estimate_text(estimate_kb(60000, 144, 32, false), true).c_str(), "1.0 MB");
  EXPECT_STREQ(estimate_text(1320, false).c_str(), "?");
  // Ten hours at 1024 kbit/s would overflow 32-bit products.
  EXPECT_EQ(estimate_kb(36000000, 1024, 0, false), 4608000u);
}

TEST(ClipInfo, TheAudioLineNamesTheChosenTrackWhenThereAreSeveral) {
  // `chosen` counts from zero and the text from one, so index 1 of three reads "2 of 3". An empty
  // or "und" language is left out of the text.
  auto tracks = [](std::vector<std::string> languages, int chosen, int bitmaps) {
    media::clip_tracks t;
    for (const std::string& l : languages) {
      media::clip_track track;
      track.language = l;
      t.audio.push_back(track);
    }
    t.chosen_audio = chosen;
    t.bitmap_subtitles = bitmaps;
    return t;
  };
  struct row {
    media::clip_tracks tracks;
    const char* text;
  } rows[] = {
      {tracks({"eng"}, 0, 0), "Audio: stereo"},
      {tracks({"fre", "eng", "deu"}, 1, 0), "Audio: stereo (eng, 2 of 3)"},
      {tracks({"", "und"}, 1, 0), "Audio: stereo (2 of 2)"},
      {tracks({}, -1, 0), "Audio: stereo"},
      {tracks({"eng"}, 0, 1), "Audio: stereo; picture subtitles not used"},
      {tracks({"eng", "ger"}, 0, 3), "Audio: stereo (eng, 1 of 2); 3 picture subtitle tracks not used"},
  };
  for (const row& r : rows) EXPECT_STREQ(audio_info_text("stereo", r.tracks).c_str(), r.text);
  EXPECT_STREQ(picture_subtitles_note(tracks({}, -1, 0)).c_str(), "");
  EXPECT_STREQ(picture_subtitles_note(tracks({}, -1, 2)).c_str(), "; 2 picture subtitle tracks not used");
}
