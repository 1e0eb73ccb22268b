// The clips people have today, made with the ffmpeg tool at test time:
// phone clips turned by a display matrix, Matroska files with several audio
// tracks, interlaced television and films with black bars.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/display.h>
}

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "media/black_bars.h"
#include "media/embedded_subtitles.h"
#include "media/ffmpeg_reader.h"
#include "media/languages.h"
#include "media/picture_steps.h"
#include "tests/support/scratch.h"

using namespace media;

namespace {

// Googletest builds a new fixture object for each TEST_F, so the scratch folder and the clips in
// it belong to one test. A test that needs a clip makes it itself; nothing is left over from an
// earlier test to rely on.
class SourceClips : public ::testing::Test {
 protected:
  // Makes `name` in the scratch folder with the ffmpeg tool; the arguments
  // come between the tool's own options and the output's name.
  std::string make_clip(const std::string& name, const std::string& args) {
    const std::string path = scratch_.path() + "/" + name;
    // The command goes through the shell, which splits args into words, so a caller that puts a
    // path into args must quote it as the output path is quoted here. -nostdin keeps the tool from
    // reading the test's own input, and -y lets it overwrite without asking.
    const std::string command = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
    // here and the path is returned all the same. The caller's open of that path is what then
    // stops the test.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  scratch_folder scratch_{"cinna_sources"};
};

// One delivered picture as 8-bit brightness, top row first.
struct gray_picture {
  int width = 0, height = 0;
  // Rows follow each other without padding, width bytes apart, unlike the DIB rows they are taken
  // from.
  std::vector<uint8_t> luma;
  int at(int x, int y) const { return luma[static_cast<size_t>(y) * width + x]; }
};

// Turns video on and sound off, then converts pictures until `most` are taken or a read gives
// anything but a sample. Each picture is converted at its own size, so a caller can check the
// delivered width and height as well as the brightness. The reader must already be open.
std::vector<gray_picture> read_pictures(ffmpeg_reader& reader, int most = 1000) {
  std::vector<gray_picture> pictures;
  reader.enable_streams(true, false);
  video_picture picture;
  std::vector<uint8_t> dib;
  while (static_cast<int>(pictures.size()) < most && reader.read_video(picture) == read_status::sample) {
    gray_picture g;
    g.width = picture.width();
    g.height = picture.height();
    // DIB rows are padded to a multiple of 4 bytes: 322 pixels take 966 bytes, and (966 + 3) & ~3
    // gives 968.
    const int stride = (g.width * 3 + 3) & ~3;
    dib.resize(static_cast<size_t>(stride) * g.height);
    EXPECT_TRUE(reader.convert(picture, dib.data(), g.width, g.height, stride, dib.size()));
    g.luma.resize(static_cast<size_t>(g.width) * g.height);
    for (int y = 0; y < g.height; ++y) {
      const uint8_t* row = dib.data() + static_cast<size_t>(g.height - 1 - y) * stride;  // bottom-up
      // The plain mean of the three bytes does not depend on the order of the colour channels.
      // White stays 255 and black 0, which is all the position checks need.
      for (int x = 0; x < g.width; ++x)
        g.luma[static_cast<size_t>(y) * g.width + x] =
            static_cast<uint8_t>((row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3);
    }
    pictures.push_back(std::move(g));
  }
  return pictures;
}

// How much each line differs from the mean of its neighbours: the teeth of
// two fields from different moments woven into one picture.
double combing(const gray_picture& g) {
  // The first and last lines lack a neighbour on one side and are left out. Lines of 100, 140, 100
  // add |280 - 200| = 80 for a pixel, while a flat area or an even gradient adds nothing.
  double sum = 0;
  for (int y = 1; y + 1 < g.height; ++y)
    for (int x = 0; x < g.width; ++x) sum += std::abs(2 * g.at(x, y) - g.at(x, y - 1) - g.at(x, y + 1));
  // The sum covers height - 2 lines, so the divisor does too; a picture must have more than two
  // lines.
  return sum / (static_cast<double>(g.width) * (g.height - 2));
}

// The strongest frequency of a mono or stereo float block, by zero crossings.
double crossing_frequency(const std::vector<float>& samples, int rate) {
  // A sine changes sign twice a cycle: 440 Hz over 48000 samples at 48000 a second crosses about
  // 880 times, and 880 / 2 * 48000 / 48000 is 440. Neighbouring values are taken as successive
  // moments, so interleaved channels must be separated first, and the block must not be empty.
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return crossings / 2.0 * rate / static_cast<double>(samples.size());
}

}  // namespace

TEST(PictureOrientation, DisplayMatricesGiveTheTurnAndTheMirror) {
  struct row {
    double degrees;  // clockwise, as av_display_rotation_set takes it
    // The mirror acts after the turn, so against the unmirrored row of the same angle only hflip
    // changes: -90 degrees expects {true, false, true}, and mirrored {true, true, true}. The
    // angles 45 and -30 are no quarter turns and are expected to leave the picture as stored.
    bool hflip_matrix;
    picture_orientation expected;
  } rows[] = {
      {0, false, {false, false, false}},   {-90, false, {true, false, true}}, {90, false, {true, true, false}},
      {180, false, {false, true, true}},   {0, true, {false, true, false}},   {-90, true, {true, true, true}},
      {90, true, {true, false, false}},    {180, true, {false, false, true}}, {45, false, {false, false, false}},
      {-30, false, {false, false, false}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.degrees << (r.hflip_matrix ? " mirrored" : ""));
    int32_t matrix[9];
    av_display_rotation_set(matrix, r.degrees);
    if (r.hflip_matrix) av_display_matrix_flip(matrix, 1, 0);
    const picture_orientation o = orientation_from_matrix(matrix);
    EXPECT_EQ(o.transpose, r.expected.transpose);
    EXPECT_EQ(o.hflip, r.expected.hflip);
    EXPECT_EQ(o.vflip, r.expected.vflip);
  }
  // A stream without a display matrix counts as upright, so a null pointer is valid input.
  EXPECT_TRUE(orientation_from_matrix(nullptr).upright());
}

TEST_F(SourceClips, ARotatedPhoneClipIsDeliveredUpright) {
  // A white box in the stored picture's top-left corner.  The tool's
  // "rotate=90" tag becomes a matrix turning the picture a quarter
  // counter-clockwise (as the tool itself shows it), so the box ends in
  // the bottom-left corner.
  const std::string stored = make_clip("stored.mp4",
                                       "-f lavfi -i color=black:size=320x180:rate=25:duration=0.4 -vf "
                                       "drawbox=x=0:y=0:w=80:h=45:color=white:t=fill -c:v libx264 -pix_fmt yuv420p");
  // The streams are copied, not encoded again, so the coded picture stays 320x180 and the turn
  // exists only as data beside it. A reader that ignored the matrix would deliver the box at the
  // top left of a wide picture.
  const std::string path = make_clip("rotated.mp4", "-i '" + stored + "' -c copy -metadata:s:v:0 rotate=90");
  ffmpeg_reader reader;
  ASSERT_EQ(reader.open(path), open_status::ok);
  // The facts must give the turned size right after open, before a picture has been read, because
  // callers size their buffers from them.
  EXPECT_EQ(reader.video_facts().width, 180);
  EXPECT_EQ(reader.video_facts().height, 320);
  const std::vector<gray_picture> pictures = read_pictures(reader, 3);
  ASSERT_FALSE(pictures.empty());
  const gray_picture& g = pictures.front();
  ASSERT_EQ(g.width, 180);
  ASSERT_EQ(g.height, 320);
  // The 80x45 box becomes 45 wide and 80 high, covering x 0 to 44 and y 240 to 319. A bare
  // transpose would leave it at the top left and a wrong mirror would move it to the bottom right,
  // which the next two checks rule out. The wide limits leave room for coding loss.
  EXPECT_GT(g.at(20, 300), 200);  // bottom left
  EXPECT_LT(g.at(20, 20), 50);    // top left
  EXPECT_LT(g.at(160, 300), 50);  // bottom right
}

TEST_F(SourceClips, TheAudioTrackFollowsTheLanguageThenTheDefault) {
  // Both default flags are cleared, so only the requested language or number, or else the order of
  // the tracks, can decide. The two tones show which track was really decoded, not just which one
  // was reported.
  const std::string path = make_clip(
      "two_audio.mkv",
      "-f lavfi -i color=gray:size=64x48:rate=25:duration=1 -f lavfi -i sine=f=440:d=1 -f lavfi -i sine=f=1500:d=1 "
      "-map 0 -map 1 -map 2 -c:v mpeg4 -c:a pcm_f32le -metadata:s:a:0 language=eng -metadata:s:a:1 language=ger "
      "-disposition:a:0 0 -disposition:a:1 0");
  struct row {
    std::string language;
    // Counted from 1, with 0 leaving the choice to the language. The number goes before the
    // language: track 1 together with "deu" still expects the English track.
    int track;
    // Index into tracks().audio, counted from 0, so track 2 gives 1.
    int chosen;
    double frequency;
  } rows[] = {
      {"", 0, 0, 440},    {"de", 0, 1, 1500}, {"deu", 0, 1, 1500}, {"GER", 0, 1, 1500},
      {"eng", 0, 0, 440}, {"fr", 0, 0, 440},  {"", 2, 1, 1500},    {"deu", 1, 0, 440},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.language + " track " + std::to_string(r.track));
    ffmpeg_reader reader;
    source_choice choice;
    choice.audio_language = r.language;
    choice.audio_track = r.track;
    ASSERT_EQ(reader.open(path, choice), open_status::ok);
    ASSERT_EQ(reader.tracks().audio.size(), 2u);
    EXPECT_EQ(reader.tracks().audio[1].language, "ger");
    EXPECT_EQ(reader.tracks().chosen_audio, r.chosen);
    // Asks for 32-bit float whatever the decoder gives, so that the block's bytes can be read as
    // floats below.
    reader.set_audio_output(32, true);
    reader.enable_streams(false, true);
    std::vector<float> samples;
    audio_block block;
    while (samples.size() < 20000 && reader.read_audio(block) == read_status::sample) {
      const float* f = reinterpret_cast<const float*>(block.data.data());
      // Samples are interleaved by channel; taking the first of each frame keeps the zero
      // crossings those of a single wave.
      for (int64_t i = 0; i < block.frames; ++i) samples.push_back(f[i * reader.audio_facts().channels]);
    }
    ASSERT_GT(samples.size(), 10000u);
    // A tolerance of 30 Hz absorbs the cut at the ends of the block and is far below the 1060 Hz
    // between the two tones.
    EXPECT_NEAR(crossing_frequency(samples, reader.audio_facts().rate), r.frequency, 30);
  }
}

// The wanted language comes first, then the default flag: "it" matches none of the three and falls
// to index 2. A track number beyond the list gives -1 instead of falling back, as does a list
// without tracks.
TEST(ClipTracks, TheDefaultTrackWinsWithoutALanguage) {
  std::vector<clip_track> tracks(3);
  tracks[0].language = "fre";
  tracks[1].language = "eng";
  tracks[2].language = "deu";
  tracks[2].is_default = true;
  EXPECT_EQ(choose_track(tracks, "", 0), 2);
  EXPECT_EQ(choose_track(tracks, "fr", 0), 0);
  EXPECT_EQ(choose_track(tracks, "it", 0), 2);
  EXPECT_EQ(choose_track(tracks, "", 4), -1);
  EXPECT_EQ(choose_track({}, "en", 0), -1);
}

TEST(Languages, EveryFormOfACodeIsTheSameLanguage) {
  EXPECT_TRUE(same_language("de", "ger"));
  EXPECT_TRUE(same_language("deu", "ger"));
  EXPECT_TRUE(same_language(" Fr ", "fre"));
  EXPECT_TRUE(same_language("zh", "chi"));
  EXPECT_FALSE(same_language("en", "deu"));
  // An undetermined language matches nothing, not even itself; otherwise a track of unknown
  // language could pass for a requested one.
  EXPECT_FALSE(same_language("und", "und"));
  EXPECT_FALSE(same_language("", ""));
  EXPECT_TRUE(valid_language(""));
  EXPECT_TRUE(valid_language("ger"));
  EXPECT_FALSE(valid_language("xx"));
  EXPECT_FALSE(valid_language("german"));
  EXPECT_FALSE(valid_language("d3"));
}

TEST_F(SourceClips, InterlacedTelevisionIsDeinterlacedAndProgressiveIsLeftAlone) {
  // Fifty moving pictures a second woven into 25 interlaced frames, and the
  // same motion at 25 progressive frames.
  const std::string motion = "-f lavfi -i testsrc2=size=720x576:rate=50:duration=1 ";
  // tinterlace takes alternate lines from two successive pictures, so 50 pictures become 25 frames
  // whose fields lie a fiftieth of a second apart. The setfield filter and the interlaced coding
  // flags mark the frames so that a reader can recognise them.
  const std::string interlaced =
      make_clip("576i.mpg", motion +
                                "-vf tinterlace=mode=interleave_top,setfield=tff -c:v mpeg2video -flags "
                                "+ilme+ildct -top 1 -q:v 2");
  // Keeping every second picture gives the same 25 frames a second of the same motion without
  // weaving, so its combing is the natural detail of the scene.
  const std::string progressive =
      make_clip("576p.mpg", motion + "-vf framestep=2,setfield=prog -c:v mpeg2video -q:v 2");
  auto mean_combing = [](const std::string& path) {
    ffmpeg_reader reader;
    EXPECT_EQ(reader.open(path), open_status::ok);
    const std::vector<gray_picture> pictures = read_pictures(reader, 20);
    EXPECT_GE(pictures.size(), 10u);
    double sum = 0;
    for (const gray_picture& g : pictures) {
      EXPECT_EQ(g.width, 720);
      EXPECT_EQ(g.height, 576);
      sum += combing(g);
    }
    // Without pictures the mean would divide by zero; the size check above has already failed the
    // test by then.
    return pictures.empty() ? 0.0 : sum / static_cast<double>(pictures.size());
  };
  const double woven = mean_combing(interlaced);
  const double plain = mean_combing(progressive);
  // Woven fields leave teeth on everything that moves; deinterlaced, the
  // pictures are as smooth as the progressive ones.
  EXPECT_LT(woven, plain * 1.25) << "interlaced " << woven << ", progressive " << plain;
}

TEST_F(SourceClips, ATransportStreamStartsOnItsFirstKeyFrame) {
  // H.264 with B-frames in MPEG-TS, as a TV recording or a camcorder has
  // it: the key frame is stored before the clip's start time (its decoding
  // time is earlier than its showing time), from zero and from an hour on,
  // and a single key frame (a long group of pictures).
  const std::string motion =
      "-f lavfi -i testsrc2=size=320x180:rate=25:duration=2 -c:v libx264 -g 250 -pix_fmt yuv420p ";
  for (const char* offset : {"", "-output_ts_offset 3600 "}) {
    const std::string path = make_clip("tv.ts", motion + offset);
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(path), open_status::ok) << offset;
    reader.set_range(0, kNoStop);
    EXPECT_EQ(read_pictures(reader).size(), 50u) << offset;
    // From within, where no key frame follows: the second second.
    reader.set_range(10'000'000, kNoStop);
    EXPECT_EQ(read_pictures(reader).size(), 25u) << offset;
  }
}

TEST_F(SourceClips, BlackBarsAreCutAwayWhenAskedFor) {
  // The 360 lines get 60 black ones above and 60 below, 480 in all, so a right cut gives back
  // exactly 640x360.
  const std::string letterboxed =
      make_clip("letterbox.mp4",
                "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 -vf pad=640:480:0:60:black -c:v libx264 "
                "-pix_fmt yuv420p");
  const std::string full = make_clip("full.mp4",
                                     "-f lavfi -i testsrc2=size=640x480:rate=25:duration=2 -c:v libx264 "
                                     "-pix_fmt yuv420p");
  struct row {
    const std::string* path;
    bool remove;
    int width, height;
  } rows[] = {
      {&letterboxed, true, 640, 360},
      {&letterboxed, false, 640, 480},
      {&full, true, 640, 480},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(*r.path + (r.remove ? " removing bars" : ""));
    ffmpeg_reader reader;
    source_choice choice;
    choice.remove_black_bars = r.remove;
    ASSERT_EQ(reader.open(*r.path, choice), open_status::ok);
    const std::vector<gray_picture> pictures = read_pictures(reader, 5);
    ASSERT_FALSE(pictures.empty());
    for (const gray_picture& g : pictures) {
      EXPECT_EQ(g.width, r.width);
      EXPECT_EQ(g.height, r.height);
    }
  }
}

TEST(BlackBars, ASideIsBlackWhenItsMeanIsAtMostTheThreshold) {
  // 40 x 30: three black rows on top, two at the bottom, one column at the left
  // (a line of dark grey inside the bar stays black; a bright line does not).
  const int w = 40, h = 30;
  std::vector<uint8_t> plane(static_cast<size_t>(w) * h, 0);
  // Leaves rows 0 to 2, rows 28 and 29 and column 0 black. A content row then has a mean of 39 *
  // 120 / 40 = 117 and the last column about 100, so neither can pass for a bar.
  for (int y = 3; y < h - 2; ++y)
    for (int x = 1; x < w; ++x) plane[static_cast<size_t>(y) * w + x] = 120;
  for (int x = 0; x < w; ++x) plane[x] = 6;
  picture_margins m;
  ASSERT_TRUE(measure_black_bars(plane.data(), w, h, w, kBlackBarThreshold, m));
  EXPECT_EQ(m.top, 3);
  EXPECT_EQ(m.bottom, 2);
  EXPECT_EQ(m.left, 1);
  EXPECT_EQ(m.right, 0);
  // A wholly black picture has no edge to measure from. The function must report failure, or the
  // margins would cut everything away.
  std::vector<uint8_t> black(static_cast<size_t>(w) * h, 0);
  EXPECT_FALSE(measure_black_bars(black.data(), w, h, w, kBlackBarThreshold, m));
}

TEST(EmbeddedSubtitles, AssEventsLoseTheirFieldsAndStyling) {
  struct row {
    // Eight fields stand before the text in a stored event and nine after "Dialogue:", so later
    // commas belong to the text, as in "a,b c". A line without those fields is taken whole, and an
    // unclosed brace stays. \N breaks the line, \h becomes a space, and blank lines and outer
    // spaces go.
    const char* event;
    const char* text;
  } rows[] = {
      {"0,0,Default,,0,0,0,,Hello {\\i1}world{\\i0}", "Hello world"},
      {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,one\\Ntwo", "one\ntwo"},
      {"3,0,Top,Name,10,10,10,Effect,a,b\\hc", "a,b c"},
      {"plain line", "plain line"},
      {"0,0,Default,,0,0,0,,{\\pos(10,10)}  spaced  \\N\\N last ", "spaced\nlast"},
      {"0,0,Default,,0,0,0,,{unclosed", "{unclosed"},
  };
  for (const row& r : rows) EXPECT_EQ(plain_ass_text(r.event), r.text) << r.event;
}

TEST_F(SourceClips, TheSubtitlePassReadsOnlyItsTrack) {
  const std::string a = scratch_.path() + "/a.srt", b = scratch_.path() + "/b.srt";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // tool reads it.
  std::ofstream(a)
      << "1\n00:00:00,500 --> 00:00:01,000\n<b>first</b> track\n\n2\n00:00:01,500 --> 00:00:02,000\ntwo\nlines\n";
  std::ofstream(b) << "1\n00:00:00,200 --> 00:00:00,400\nsecond track\n";
  const std::string path = make_clip("subs.mkv", "-f lavfi -i color=gray:size=64x48:rate=25:duration=3 -i '" + a +
                                                     "' -i '" + b + "' -map 0 -map 1 -map 2 -c:v mpeg4 -c:s srt");
  clip_tracks tracks;
  ASSERT_TRUE(list_clip_tracks(path, tracks));
  ASSERT_EQ(tracks.subtitles.size(), 2u);
  for (int t = 0; t < 2; ++t) {
    embedded_subtitle_reader pass;
    // The pass takes the stream's index in the file, not the position in the subtitle list: the
    // video is mapped first, so list entry 0 is not stream 0.
    pass.start(path, tracks.subtitles[static_cast<size_t>(t)].stream_index);
    // The pass works in the background, so its cues are taken only after the wait.
    pass.wait();
    std::vector<subtitle_cue> cues;
    EXPECT_TRUE(pass.take(cues));
    if (t == 0) {
      // The other track's cue lies at 200 ms, ahead of both of these, so a pass that mixed the
      // tracks would show in the count and in the first start time.
      ASSERT_EQ(cues.size(), 2u);
      EXPECT_EQ(cues[0].start_ms, 500);
      EXPECT_EQ(cues[0].end_ms, 1000);
      EXPECT_EQ(cues[0].text, "first track");
      EXPECT_EQ(cues[1].text, "two\nlines");
    } else {
      ASSERT_EQ(cues.size(), 1u);
      EXPECT_EQ(cues[0].start_ms, 200);
      EXPECT_EQ(cues[0].text, "second track");
    }
  }
}
