/*
 * Checks ffmpeg_reader on short fixture clips whose pictures carry their own frame number, so a
 * lost, repeated or misplaced picture shows as a wrong number. Most tests open a clip, some set a
 * range, and then hand the reader to read_all, which empties both streams and returns times,
 * numbers and sample counts to hold against fixture_info. Tests about threads, interruption or who
 * waits for whom call read_video and read_audio themselves. Times are whole units of
 * kUnitsPerSecond, where a 25 fps picture lasts 400000. The read-ahead limits are also checked
 * without a clip, by passing made-up spans to queued_span_full.
 */
#include "media/ffmpeg_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

using namespace media;

namespace {

// The four vectors grow by one entry per picture, so an index means the same picture in all of
// them. The audio fields are written by the sound thread of read_all and are settled only once
// that thread is joined.
struct read_all_result {
  std::vector<int64_t> starts, stops;
  std::vector<int> numbers;  // frame numbers read from the pictures
  std::vector<std::pair<int, int>> sizes;
  int64_t audio_frames = 0;
  // -1 stands for "no block came", since 0 is a valid start: a range begins there.
  int64_t audio_first_start = -1, audio_last_stop = 0;
  // Stays true when fewer than two blocks came, so it says little without a check of audio_frames
  // beside it.
  bool audio_contiguous = true;
};

// Drains the reader from where it stands. Sound is read on a thread of its own, so both streams
// are taken at once, as a player would. Both loops stop at the first status other than sample,
// which makes an interruption look like the end to the caller.
read_all_result read_all(ffmpeg_reader& reader, bool video = true, bool audio = true) {
  read_all_result r;
  reader.enable_streams(video, audio);
  std::thread audio_thread([&] {
    // The thread is started even when there is no sound to read and returns here, so the join
    // below needs no condition.
    if (!audio || !reader.has_audio()) return;
    audio_block block;
    // Negative until the first block has come, which has no predecessor to be compared with.
    int64_t expected = -1;
    while (reader.read_audio(block) == read_status::sample) {
      if (r.audio_first_start < 0) r.audio_first_start = block.start;
      // Blocks must join to the unit; a single mismatch clears the flag for the rest of the run.
      if (expected >= 0 && block.start != expected) r.audio_contiguous = false;
      expected = block.stop;
      r.audio_frames += block.frames;
      r.audio_last_stop = block.stop;
    }
  });
  if (video && reader.has_video()) {
    video_picture picture;
    std::vector<uint8_t> dib;
    while (reader.read_video(picture) == read_status::sample) {
      r.starts.push_back(picture.start);
      r.stops.push_back(picture.stop);
      // Rows of 3-byte pixels are padded to a multiple of four: 160 pixels give (480 + 3) & ~3 =
      // 480 bytes, 161 would give 486 & ~3 = 484.
      const int w = picture.width(), h = picture.height(), stride = (w * 3 + 3) & ~3;
      r.sizes.emplace_back(w, h);
      // Sized anew for each picture, because the resolution may change in the middle of a clip.
      dib.resize(static_cast<size_t>(stride) * h);
      EXPECT_TRUE(reader.convert(picture, dib.data(), w, h, stride, dib.size()));
      // The number is read from the converted picture, so an error in the conversion shows up here
      // as well as one in the decoding.
      r.numbers.push_back(read_frame_number(dib.data(), w, h, stride, 3, true));
    }
  }
  // The sound thread writes into r, so it must have finished before r is handed back.
  audio_thread.join();
  return r;
}

// The clips that must play to their end; garbage, empty and truncated ones have a test of their
// own.
const fixture_kind kPlayable[] = {
    fixture_kind::avi_mpeg4_mp3, fixture_kind::mpeg_ps_mpeg2_mp2, fixture_kind::mp4_h264_aac,
    fixture_kind::mov_pcm24,     fixture_kind::mkv_float_51,      fixture_kind::video_only,
    fixture_kind::audio_only,    fixture_kind::non_square_pixels, fixture_kind::resolution_change};

// The sample index nearest to a time, rounding halves up as the reader does.
int64_t av_rescale_for_test(int64_t t, int rate) { return (t * rate + kUnitsPerSecond / 2) / kUnitsPerSecond; }

// Multiplies before dividing, so rounding costs less than one unit and does not add up over the
// frames. At 25 fps frame 10 starts at 10 * 10000000 * 1 / 25 = 4000000.
int64_t frame_time(const fixture_facts& f, int n) { return n * kUnitsPerSecond * f.fps_den / f.fps_num; }

}  // namespace

// No range is set here, so this also pins down what a freshly opened reader delivers: the whole
// clip.
TEST(FfmpegReader, EveryFixturePlaysWholeWithContinuousTimes) {
  for (fixture_kind kind : kPlayable) {
    SCOPED_TRACE(fixture_name(kind));
    const fixture_facts facts = fixture_info(kind);
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(fixture_path(kind)), open_status::ok);
    EXPECT_EQ(reader.has_video(), facts.has_video);
    EXPECT_EQ(reader.has_audio(), facts.has_audio);
    // A program stream's length is an estimate from its last time stamps,
    // which the second sequence of the resolution change throws off.
    const bool estimated = kind == fixture_kind::resolution_change;
    // The fixtures last two seconds, 20000000 units; a tenth of a second either way is accepted.
    if (!estimated) {
      EXPECT_NEAR(static_cast<double>(reader.duration()), 2.0 * kUnitsPerSecond, 0.1 * kUnitsPerSecond);
    }
    const read_all_result r = read_all(reader);
    if (facts.has_video) {
      EXPECT_EQ(reader.video_facts().width, facts.width);
      EXPECT_EQ(reader.video_facts().height, facts.height);
      EXPECT_EQ(reader.video_facts().avg_time_per_frame, 400000);
      // A count of 0 passes as "not known"; any other value must be exact.
      if (reader.video_facts().frame_count != 0 && !estimated) {
        EXPECT_EQ(reader.video_facts().frame_count, facts.frames);
      }
      // Has to stop the test on a mismatch, since the loop below indexes the vectors up to
      // facts.frames.
      ASSERT_EQ(static_cast<int>(r.starts.size()), facts.frames);
      for (int i = 0; i < facts.frames; ++i) {
        EXPECT_EQ(r.numbers[i], i) << "frame " << i;
        EXPECT_LT(r.starts[i], r.stops[i]);
        if (i + 1 < facts.frames) {
          // Exact, without tolerance: a picture ends where the next one starts, so there is
          // neither a gap nor an overlap.
          EXPECT_EQ(r.stops[i], r.starts[i + 1]);
        }
        // Measured from the first picture, because a clip need not start at zero. The tolerance of
        // 10000 units is one millisecond, for containers that store coarser time stamps.
        EXPECT_NEAR(static_cast<double>(r.starts[i] - r.starts[0]), static_cast<double>(frame_time(facts, i)), 10000);
      }
      // The last picture has no successor to give its end, so its length is checked on its own
      // against one frame time.
      EXPECT_NEAR(static_cast<double>(r.stops.back() - r.starts.back()), 400000, 10000);
    }
    if (facts.has_audio) {
      EXPECT_TRUE(r.audio_contiguous);
      // Lossy codecs add their delay and pad the last frame; PCM is exact.
      EXPECT_GE(r.audio_frames, facts.audio_samples);
      // 3000 samples leave room for nearly three AAC frames of 1024 samples.
      EXPECT_LE(r.audio_frames, facts.audio_samples + 3000);
      EXPECT_EQ(reader.audio_facts().rate, facts.sample_rate);
      EXPECT_EQ(reader.audio_facts().channels, facts.channels);
    }
  }
}

TEST(FfmpegReader, AudioFormatsAreTheDecodersOwn) {
  // What the reader should report before any output format is asked for. The AAC row is 32-bit
  // float because the decoder works in float, whatever the source of the sound was.
  struct row {
    fixture_kind kind;
    int bits;
    bool is_float;
    // One bit per speaker: 0x3 has two bits set for stereo, 0x3f six for 5.1.
    uint32_t mask;
  } rows[] = {
      {fixture_kind::mov_pcm24, 24, false, 0x3},
      {fixture_kind::mkv_float_51, 32, true, 0x3f},
      {fixture_kind::audio_only, 16, false, 0x3},
      {fixture_kind::mp4_h264_aac, 32, true, 0x3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(fixture_name(r.kind));
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(fixture_path(r.kind)), open_status::ok);
    EXPECT_EQ(reader.audio_facts().bits, r.bits);
    EXPECT_EQ(reader.audio_facts().is_float, r.is_float);
    EXPECT_EQ(reader.audio_facts().channel_mask, r.mask);
    // Both the own format and 16-bit PCM come out whole-sample sized.
    for (int bits : {r.bits, 16}) {
      // Float is asked for only together with the clip's own depth. The AAC clip is thus read as
      // 32-bit float and then as 16-bit integer, while a 16-bit clip is read twice in the same
      // format.
      reader.set_audio_output(bits, bits == r.bits && r.is_float);
      // Goes back to the beginning, as the previous pass has already taken a block.
      reader.set_range(0, kNoStop);
      reader.enable_streams(false, true);
      audio_block block;
      ASSERT_EQ(reader.read_audio(block), read_status::sample);
      // A frame holds one sample per channel, so 1000 frames of six 32-bit channels make 1000 * 6
      // * 32 / 8 = 24000 bytes.
      EXPECT_EQ(block.data.size(), static_cast<size_t>(block.frames * reader.audio_facts().channels * bits / 8));
      // The first block after a range change does not continue the sound before it and has to say
      // so.
      EXPECT_TRUE(block.discontinuity);
    }
  }
}

// How much sound was decoded before a range change (a preview, a frame
// step, the threads' timing) must not change the sound of the range.
TEST(FfmpegReader, TheSameRangeGivesTheSameSoundWhateverWasReadBefore) {
  // Joins the bytes of up to `count` blocks, fewer if the sound ends first. Comparing bytes
  // catches differences that equal times and lengths would hide.
  auto first_blocks = [](ffmpeg_reader& reader, int count) {
    std::vector<uint8_t> bytes;
    audio_block block;
    for (int i = 0; i < count && reader.read_audio(block) == read_status::sample; ++i)
      bytes.insert(bytes.end(), block.data.begin(), block.data.end());
    return bytes;
  };
  // All three have lossy sound, whose decoders carry state from one packet into the next; that
  // state is what could leak across a range change.
  for (fixture_kind kind : {fixture_kind::mp4_h264_aac, fixture_kind::avi_mpeg4_mp3, fixture_kind::mpeg_ps_mpeg2_mp2}) {
    SCOPED_TRACE(fixture_name(kind));
    ffmpeg_reader fresh;
    ASSERT_EQ(fresh.open(fixture_path(kind)), open_status::ok);
    fresh.enable_streams(false, true);
    fresh.set_range(0, kNoStop);
    const std::vector<uint8_t> expected = first_blocks(fresh, 8);
    ASSERT_FALSE(expected.empty());
    // Every count gets a new reader, so one round's leftovers cannot affect the next.
    for (int read_before : {1, 3, 6}) {
      SCOPED_TRACE(read_before);
      ffmpeg_reader reader;
      ASSERT_EQ(reader.open(fixture_path(kind)), open_status::ok);
      reader.enable_streams(false, true);
      reader.set_range(0, kNoStop);
      EXPECT_FALSE(first_blocks(reader, read_before).empty());
      // The same range again, now with a used decoder: the eight blocks that follow must equal
      // those of the fresh reader.
      reader.set_range(0, kNoStop);
      EXPECT_TRUE(first_blocks(reader, 8) == expected);
    }
  }
}

TEST(FfmpegReader, RangeStartsAtTheFrameAndCutsAudioToTheSample) {
  const fixture_kind kinds[] = {fixture_kind::avi_mpeg4_mp3, fixture_kind::mpeg_ps_mpeg2_mp2,
                                fixture_kind::mp4_h264_aac, fixture_kind::mov_pcm24, fixture_kind::mkv_float_51};
  // One reader goes through these in order, so it has to jump back (from 10 to 0, from 37 to 23)
  // as well as forward after reaching a range's end. The last span holds a single picture.
  struct span {
    int first, end;  // frames [first, end)
  } spans[] = {{10, 30}, {0, 5}, {37, 50}, {23, 24}};
  for (fixture_kind kind : kinds) {
    const fixture_facts facts = fixture_info(kind);
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(fixture_path(kind)), open_status::ok);
    for (const span& s : spans) {
      SCOPED_TRACE(std::string(fixture_name(kind)) + " from " + std::to_string(s.first) + " to " +
                   std::to_string(s.end));
      // Ranges are given in the clip's own time, which may not begin at zero, so the first
      // picture's time is added to both ends.
      const int64_t offset = reader.video_facts().first_frame_time;
      const int64_t start = offset + frame_time(facts, s.first), stop = offset + frame_time(facts, s.end);
      reader.set_range(start, stop);
      const read_all_result r = read_all(reader);
      ASSERT_EQ(static_cast<int>(r.numbers.size()), s.end - s.first);
      EXPECT_EQ(r.numbers.front(), s.first);
      EXPECT_EQ(r.numbers.back(), s.end - 1);
      // Delivered times count from the start of the range, not from the start of the clip.
      EXPECT_EQ(r.starts.front(), 0);
      // Each end is rounded to a sample by itself and the difference taken, so two adjoining
      // ranges share their cut and neither lose nor repeat a sample. With no offset at 44100 Hz,
      // frames 10 to 30 run from sample 17640 to 52920, which is 35280 samples.
      const int64_t expected_samples =
          av_rescale_for_test(stop, facts.sample_rate) - av_rescale_for_test(start, facts.sample_rate);
      EXPECT_EQ(r.audio_frames, expected_samples);
      EXPECT_EQ(r.audio_first_start, 0);
      // 1000 units are a tenth of a millisecond, a little over four samples at 44100 Hz.
      EXPECT_NEAR(static_cast<double>(r.audio_last_stop), static_cast<double>(stop - start), 1000);
    }
  }
}

TEST(FfmpegReader, AStartPastTheLastPictureGivesTheLastPicture) {
  for (fixture_kind kind : {fixture_kind::avi_mpeg4_mp3, fixture_kind::mp4_h264_aac}) {
    SCOPED_TRACE(fixture_name(kind));
    const fixture_facts facts = fixture_info(kind);
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(fixture_path(kind)), open_status::ok);
    const int64_t offset = reader.video_facts().first_frame_time;
    // Inside the last picture, at its end, and past it (where only sound is).
    for (const int64_t past : {frame_time(facts, facts.frames) - 10000, frame_time(facts, facts.frames),
                               frame_time(facts, facts.frames) + 3000000}) {
      // For 50 frames at 25 fps the three starts are 19990000, 20000000 and 23000000 units after
      // the first picture.
      reader.set_range(offset + past, kNoStop);
      const read_all_result r = read_all(reader, true, false);
      // Exactly one picture, the last, rather than an empty range; its start is reported as 0 even
      // though it was shown before the range began.
      ASSERT_EQ(r.numbers, std::vector<int>{facts.frames - 1}) << past;
      EXPECT_EQ(r.starts.front(), 0);
    }
  }
}

TEST(FfmpegReader, WhyAFileDoesNotOpenIsNamed) {
  struct row {
    std::string path;
    open_problem problem;
  };
  const std::vector<row> rows = {
      {fixture_path(fixture_kind::avi_mpeg4_mp3), open_problem::none},
      {fixture_path(fixture_kind::garbage), open_problem::not_a_video},
      {fixture_path(fixture_kind::empty), open_problem::not_a_video},
      {fixture_path(fixture_kind::audio_only), open_problem::no_video_stream},
      {fixture_scratch_dir() + "/no such file.avi", open_problem::missing},
  };
  for (const row& r : rows) {
    // Starts out filled, so the check below proves that the call empties it when no codec is to
    // blame.
    std::string codec = "x";
    EXPECT_EQ(find_open_problem(r.path, codec), r.problem) << r.path;
    EXPECT_EQ(codec, "");
  }
  // A file this user may not read (root reads everything).
  if (geteuid() != 0) {
    // Works on a copy in a folder of its own, because the permissions are taken away and the
    // shared fixture must stay readable for other tests.
    scratch_folder dir{"cinna_locked"};
    const std::string locked = dir.path() + "/locked.avi";
    std::filesystem::copy_file(fixture_path(fixture_kind::avi_mpeg4_mp3), locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    std::string codec;
    EXPECT_EQ(find_open_problem(locked, codec), open_problem::no_permission);
  }
}

// A listening socket on the loopback that counts the connections made to it,
// each closed at once.
class loopback_listener {
 public:
  loopback_listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address leaves the port at zero, so the kernel picks a free one and getsockname tells
    // which. If a step fails, port_ stays 0 and no thread starts; a test must check port() before
    // relying on the count.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 10 ms limit lets the loop look at stop_ again; waiting without one would block the
        // join when nobody connects.
        if (poll(&p, 1, 10) > 0) accept_one();
      }
    });
  }
  // Joins before closing, so the thread cannot poll a descriptor that is already closed. The
  // thread may be gone already, after connections() or a failed constructor.
  ~loopback_listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // The connections so far, those still waiting to be taken too.
  int connections() {
    // Ends the thread first and then empties the backlog on the caller's thread, so only one
    // thread accepts at a time and the count is settled on return. The thread is not started
    // again, so call this after the work being watched.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) accept_one();
    return connections_;
  }

 private:
  void accept_one() {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ++connections_;
    close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(FfmpegReader, DamagedFilesFailCleanlyOrEndWhereTheDataEnds) {
  for (fixture_kind kind : {fixture_kind::garbage, fixture_kind::empty}) {
    ffmpeg_reader reader;
    EXPECT_NE(reader.open(fixture_path(kind)), open_status::ok) << fixture_name(kind);
  }
  ffmpeg_reader missing;
  EXPECT_EQ(missing.open(fixture_scratch_dir() + "/no such file.avi"), open_status::cannot_open);
  // A name FFmpeg would take for a network address stays a file name.
  ffmpeg_reader address;
  EXPECT_EQ(address.open("http://127.0.0.1:9/clip.avi"), open_status::cannot_open);
  // A local playlist whose part lies on the network: the file opens, the
  // network is never reached.
  loopback_listener server;
  // Without a working listener the count of 0 below would prove nothing.
  ASSERT_GT(server.port(), 0);
  const std::string playlist = fixture_scratch_dir() + "/remote.m3u8";
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                          << "#EXTINF:2.0,\nhttp://127.0.0.1:" << server.port() << "/clip.ts\n#EXT-X-ENDLIST\n";
  ffmpeg_reader remote;
  // The playlist's only part is out of reach, so there is nothing to play and the open reports it.
  EXPECT_EQ(remote.open(playlist), open_status::cannot_open);
  EXPECT_EQ(server.connections(), 0) << "the playlist reached the network";

  ffmpeg_reader reader;
  ASSERT_EQ(reader.open(fixture_path(fixture_kind::truncated)), open_status::ok);
  const read_all_result r = read_all(reader);
  EXPECT_GT(r.numbers.size(), 5u);
  EXPECT_LT(r.numbers.size(), 50u);
  // The numbers run from 0 without a hole, so what is missing is missing at the end only.
  for (size_t i = 0; i < r.numbers.size(); ++i) EXPECT_EQ(r.numbers[i], static_cast<int>(i));
}

TEST(FfmpegReader, ResolutionChangeAndPixelShapeAreReported) {
  ffmpeg_reader change;
  ASSERT_EQ(change.open(fixture_path(fixture_kind::resolution_change)), open_status::ok);
  const read_all_result r = read_all(change);
  // Guards the fixed indexes below. The size changes at picture 25, and each picture must report
  // its own size instead of the one known at opening.
  ASSERT_EQ(r.sizes.size(), 50u);
  EXPECT_EQ(r.sizes[24], std::make_pair(160, 120));
  EXPECT_EQ(r.sizes[25], std::make_pair(192, 144));
  EXPECT_EQ(r.numbers[49], 49);

  ffmpeg_reader shaped;
  ASSERT_EQ(shaped.open(fixture_path(fixture_kind::non_square_pixels)), open_status::ok);
  EXPECT_EQ(shaped.video_facts().sar_num, 16);
  EXPECT_EQ(shaped.video_facts().sar_den, 11);
  ffmpeg_reader square;
  ASSERT_EQ(square.open(fixture_path(fixture_kind::avi_mpeg4_mp3)), open_status::ok);
  // Compares the two numbers with each other, so any equal pair counts as square, not just 1:1.
  EXPECT_EQ(square.video_facts().sar_num, square.video_facts().sar_den);
}

TEST(FfmpegReader, AHeldStreamNeverStarvesTheOther) {
  // Audio is wanted but nobody reads it (a paused renderer): video still plays to its end.
  ffmpeg_reader reader;
  ASSERT_EQ(reader.open(fixture_path(fixture_kind::avi_mpeg4_mp3)), open_status::ok);
  // One thread does all the reading here. If read_video waited for the sound to be taken, the loop
  // below would not return.
  reader.enable_streams(true, true);
  video_picture picture;
  int frames = 0;
  while (reader.read_video(picture) == read_status::sample) ++frames;
  EXPECT_EQ(frames, 50);
  // And the held audio is all there afterwards.
  audio_block block;
  int64_t samples = 0;
  while (reader.read_audio(block) == read_status::sample) samples += block.frames;
  // 88200 samples are two seconds at 44100 Hz; the codec's padding may add to them, hence no upper
  // limit.
  EXPECT_GE(samples, 88200);
}

TEST(FfmpegReader, InterruptWakesWaitingReadersAndResumeContinues) {
  ffmpeg_reader reader;
  ASSERT_EQ(reader.open(fixture_path(fixture_kind::avi_mpeg4_mp3)), open_status::ok);
  reader.enable_streams(true, true);
  std::atomic<int> frames{0};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> interrupt_sent{false};
  std::thread video([&] {
    video_picture picture;
    for (;;) {
      const read_status s = reader.read_video(picture);
      // Only this way out sets the flag; reaching the end of the clip leaves it false and fails
      // the test.
      if (s == read_status::interrupted) {
        interrupted = true;
        return;
      }
      if (s == read_status::end) return;
      // The tenth picture waits for the interrupt, so the next read comes after it.
      if (++frames == 10)
        while (!interrupt_sent) std::this_thread::yield();
    }
  });
  while (frames < 10) std::this_thread::yield();
  // The interrupt comes before the flag. The other way round, the video thread could be let go and
  // read to the end before the interrupt arrived.
  reader.interrupt();
  interrupt_sent = true;
  video.join();
  EXPECT_TRUE(interrupted);
  // Interrupted means everything stops: a new range starts over cleanly.
  reader.resume();
  // Frame 40 of 50 starts at 16000000 units, which leaves the ten pictures 40 to 49.
  reader.set_range(frame_time(fixture_info(fixture_kind::avi_mpeg4_mp3), 40), kNoStop);
  const read_all_result r = read_all(reader);
  ASSERT_EQ(r.numbers.size(), 10u);
  EXPECT_EQ(r.numbers.front(), 40);
}

TEST(FfmpegReader, BrokenPacketsInTheMiddleAreSkipped) {
  struct damaged {
    const char* name;
    fixture_kind kind;
    std::function<void(std::vector<char>&)> damage;
    size_t least_pictures;
    int64_t least_end;  // of the pictures and of the sound
  };
  const damaged cases[] = {
      {"a run of bytes in the middle overwritten", fixture_kind::video_only,
       [](std::vector<char>& bytes) {
         // Overwrites the bytes from 40 to 50 percent of the file with a pattern computed from the
         // position, so the damage is the same on every run.
         for (size_t i = bytes.size() * 4 / 10; i < bytes.size() * 5 / 10; ++i) bytes[i] = static_cast<char>(i * 7919);
       },
       20, 0},
      // libavformat reads such a packet as the end of the file, then goes on
      // with the next one.
      {"an MP4 whose sixth video chunk lies past the end of the file", fixture_kind::mp4_h264_aac,
       [](std::vector<char>& bytes) {
         const std::string_view text(bytes.data(), bytes.size());
         const size_t table = text.find("stco");
         ASSERT_NE(table, std::string_view::npos);
         // After the four letters of the box name come 4 bytes of version and flags and 4 of entry
         // count, which makes 12 to the first offset. Five entries of 4 bytes further on is the
         // sixth.
         const size_t entry = table + 12 + 4 * 5;
         ASSERT_LT(entry + 4, bytes.size());
         // Offsets are stored with the high byte first, so this one becomes at least 0x7f000000,
         // over two billion and far beyond the fixture's size.
         bytes[entry] = 0x7f;
       },
       45, kUnitsPerSecond * 19 / 10},
  };
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> bytes = read_file_bytes<std::vector<char>>(fixture_path(c.kind));
    c.damage(bytes);
    // An ASSERT inside the lambda only leaves the lambda, so the test has to ask whether it
    // failed.
    if (HasFatalFailure()) return;
    const std::string path = fixture_scratch_dir() + "/broken middle" + fixture_info(c.kind).extension;
    // The stream is a temporary and closes at the end of the statement, so the bytes are written
    // out before the reader opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(path), open_status::ok);
    const read_all_result r = read_all(reader);
    // The frames before and after the damage come through, in order.
    EXPECT_GE(r.numbers.size(), c.least_pictures);
    EXPECT_EQ(r.numbers.front(), 0);
    // Strictly rising, so no picture is shown twice or out of order around the damage.
    for (size_t i = 1; i < r.starts.size(); ++i) EXPECT_GT(r.starts[i], r.starts[i - 1]);
    ASSERT_FALSE(r.stops.empty());
    EXPECT_GE(r.stops.back(), c.least_end);
    if (reader.has_audio()) {
      EXPECT_GE(r.audio_last_stop, c.least_end);
    }
  }
}

// A clip opens with the preview's decoder threads; the conversion's count
// (and the preview's again) is taken at the next range, and the pictures
// are the same on either.
TEST(FfmpegReader, TheDecodersThreadsFollowItsUseFromTheNextRange) {
  auto picture_hashes = [](ffmpeg_reader& reader) {
    std::vector<uint64_t> hashes;
    video_picture picture;
    std::vector<uint8_t> planes;
    while (reader.read_video(picture) == read_status::sample) {
      const int w = picture.width(), h = picture.height();
      // One full-size brightness plane and two colour planes of half the width and height, rounded
      // up: 160 x 120 needs 19200 + 2 * 80 * 60 = 28800 bytes.
      planes.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2));
      EXPECT_TRUE(reader.convert_i420(picture, planes.data(), w, h, planes.size()));
      uint64_t hash = 14695981039346656037ull;  // FNV-1a
      for (uint8_t b : planes) hash = (hash ^ b) * 1099511628211ull;
      // Mixes in the start time, so the right picture at the wrong time also counts as a
      // difference.
      hashes.push_back(hash ^ static_cast<uint64_t>(picture.start));
    }
    return hashes;
  };
  for (fixture_kind kind :
       {fixture_kind::mp4_h264_aac, fixture_kind::mpeg_ps_mpeg2_mp2, fixture_kind::portrait_1080x1920}) {
    SCOPED_TRACE(fixture_name(kind));
    const fixture_facts facts = fixture_info(kind);
    // The shorter side counts, so a portrait clip of 1080x1920 is rated by 1080 lines.
    const int lines = std::min(facts.width, facts.height);
    const int preview = video_decoder_threads(decode_use::preview, lines);
    const int conversion = video_decoder_threads(decode_use::conversion, lines);
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(fixture_path(kind)), open_status::ok);
    EXPECT_EQ(reader.video_decoder_thread_count(), preview);
    reader.enable_streams(true, false);
    // Leaves out two pictures at either end, so the range starts inside the clip and stops before
    // its end; 50 frames give 46 pictures.
    const int64_t start = reader.video_facts().first_frame_time + frame_time(facts, 2);
    const int64_t stop = reader.video_facts().first_frame_time + frame_time(facts, facts.frames - 2);
    reader.set_range(start, stop);
    const std::vector<uint64_t> expected = picture_hashes(reader);
    ASSERT_EQ(static_cast<int>(expected.size()), facts.frames - 4);

    reader.set_decode_use(decode_use::conversion);
    EXPECT_EQ(reader.video_decoder_thread_count(), preview);
    reader.set_range(start, stop);
    EXPECT_EQ(reader.video_decoder_thread_count(), conversion);
    EXPECT_EQ(picture_hashes(reader), expected);

    reader.set_decode_use(decode_use::preview);
    reader.set_range(start, stop);
    EXPECT_EQ(reader.video_decoder_thread_count(), preview);
    EXPECT_EQ(picture_hashes(reader), expected);
  }
  // Opened for the conversion (the batch converter), the clip decodes on
  // the conversion's threads from the open on.
  const fixture_facts facts = fixture_info(fixture_kind::mp4_h264_aac);
  source_choice for_conversion;
  for_conversion.use = decode_use::conversion;
  ffmpeg_reader converted;
  ASSERT_EQ(converted.open(fixture_path(fixture_kind::mp4_h264_aac), for_conversion), open_status::ok);
  EXPECT_EQ(converted.video_decoder_thread_count(),
            video_decoder_threads(decode_use::conversion, std::min(facts.width, facts.height)));
  // A clip without pictures has no video decoder to count.
  ffmpeg_reader sound;
  ASSERT_EQ(sound.open(fixture_path(fixture_kind::audio_only)), open_status::ok);
  EXPECT_EQ(sound.video_decoder_thread_count(), 0);
}

TEST(FfmpegReader, DecodersLeftBehindAreFreedWithTheirThreads) {
  auto threads = [] {
    int n = 0;
    // Linux keeps one entry in this folder for each thread of the process, so counting entries
    // counts threads.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // Reads five pictures and drops the reader in the middle of the clip, leaving behind a decoder
  // that still has work in hand.
  auto play_a_little = [] {
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(fixture_path(fixture_kind::mp4_h264_aac)), open_status::ok);
    reader.enable_streams(true, false);
    video_picture picture;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(reader.read_video(picture), read_status::sample);
  };
  // The first decoder handed over starts the thread that frees them.
  play_a_little();
  finish_retired_decoders();
  // Counted after a first round, because the freeing thread it started stays on and would
  // otherwise look like a leak.
  const int before = threads();
  for (int round = 0; round < 3; ++round) play_a_little();
  finish_retired_decoders();
  EXPECT_EQ(threads(), before);
  // Nothing left to free: it returns at once.
  finish_retired_decoders();
}

// A packet dated far from its neighbours (a bit flipped in a time stamp, a
// broken muxer) would move a stream hours ahead, and the conversion after
// it would fill the hours; both streams moving to a later time line
// together (two clips joined) are followed.
TEST(FfmpegReader, PacketsDatedFarAheadAreLeftOut) {
  constexpr int64_t far = kUnitsPerSecond * 1'000'000;
  struct retimed {
    const char* name;
    std::function<void(bool video, int number, packet_times& t)> retime;
    bool followed;  // the streams go on at the later time
  };
  const retimed cases[] = {
      {"one picture dated a million seconds on",
       [](bool video, int n, packet_times& t) {
         // Moves only the showing time; the decoding time keeps its place among its neighbours.
         if (video && n == 20) t.pts += far;
       },
       false},
      {"the sound from its 30th packet on dated a million seconds on",
       [](bool video, int n, packet_times& t) {
         if (!video && n >= 30) t.pts += far, t.dts += far;
       },
       false},
      {"a picture dated at the end of 64 bits",
       [](bool video, int n, packet_times& t) {
         if (video && n == 10) t.pts = INT64_MAX / 4;
       },
       false},
      {"both streams a thousand seconds on from 0.4 s",
       [](bool, int, packet_times& t) {
         // Tests the decoding time but moves both, so pictures and sound change to the later time
         // line at the same point, 4000000 units in.
         if (t.dts >= kUnitsPerSecond * 4 / 10) t.pts += kUnitsPerSecond * 1000, t.dts += kUnitsPerSecond * 1000;
       },
       true},
  };
  const fixture_facts facts = fixture_info(fixture_kind::mkv_float_51);
  const int64_t length = frame_time(facts, facts.frames);
  int row = 0;
  for (const retimed& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixture_scratch_dir() + "/retimed " + std::to_string(row++) + ".mkv";
    ASSERT_TRUE(remux_retimed(fixture_path(fixture_kind::mkv_float_51), path, "matroska", c.retime));
    ffmpeg_reader reader;
    ASSERT_EQ(reader.open(path), open_status::ok);
    const read_all_result r = read_all(reader);
    ASSERT_FALSE(r.stops.empty());
    if (c.followed) {
      // The sound goes on where it was (a jump of its own is no gap).
      EXPECT_GT(r.stops.back(), kUnitsPerSecond * 1000);
      EXPECT_GT(r.audio_last_stop, kUnitsPerSecond);
      continue;
    }
    // Everything else comes through, and nothing lies beyond the clip.
    EXPECT_GE(r.numbers.size(), static_cast<size_t>(facts.frames - 2));
    EXPECT_LE(r.stops.back(), length + kUnitsPerSecond / 2);
    EXPECT_LE(r.audio_last_stop, length + kUnitsPerSecond / 2);
    // Asks for only half a second, because one case misdates all the sound from its 30th packet
    // on.
    EXPECT_GT(r.audio_last_stop, kUnitsPerSecond / 2);
  }
}

// The read-ahead's bounds by time (the 32 MB bound aside): the queue
// (pictures or sound) against the other stream's reader.
TEST(FfmpegReader, ReadAheadStopsAtItsSpanUnlessTheOtherStreamIsStoredLater) {
  constexpr int64_t s = kUnitsPerSecond, none = INT64_MIN;
  // A stream with packets queued has an oldest and a newest time. A waiting reader has nothing
  // queued, so it carries `none` for both and only the newest time read from its stream.
  auto pictures = [](int64_t first, int64_t last) { return queued_span{true, false, first, last, last}; };
  auto sound = [](int64_t first, int64_t last) { return queued_span{false, false, first, last, last}; };
  auto waiting = [](bool video, int64_t newest) { return queued_span{video, true, none, none, newest}; };
  struct row {
    const char* name;
    queued_span queue, other;
    bool full;
  };
  // The rows close in on the limits: pictures are not full at 1 s but are at 2 s, sound not at 7 s
  // but at 8 s. A long queue still counts as not full if the other stream has only got to a time
  // before the queue's oldest packet: with pictures from 15 to 18 s and sound read up to 8 s,
  // reading must go on. Stopping there would leave the sound's reader waiting for good.
  const row rows[] = {
      {"pictures within their span", pictures(10 * s, 11 * s), waiting(false, 11 * s), false},
      {"pictures over their span, the sound's reader ahead of them", pictures(10 * s, 12 * s),
       waiting(false, 12 * s - s / 10), true},
      {"pictures over their span, sound queued too", pictures(10 * s, 12 * s), sound(12 * s, 12 * s + s / 10), true},
      {"pictures over their span, the sound stored 10 s later, none read yet", pictures(0, 3 * s), waiting(false, none),
       false},
      {"pictures over their span, the sound stored 10 s later", pictures(15 * s, 18 * s), waiting(false, 8 * s), false},
      {"sound held for 7 s while the pictures flow", sound(0, 7 * s), waiting(true, 7 * s), false},
      {"sound held for 8 s while the pictures flow", sound(0, 8 * s), waiting(true, 8 * s), true},
      {"sound over its span, the pictures stored later", sound(10 * s, 19 * s), waiting(true, 9 * s), false},
      {"a span of a minute is a damaged stamp", pictures(0, 61 * s), waiting(false, 61 * s), false},
      {"one packet", pictures(5 * s, 5 * s), waiting(false, 5 * s), false},
      {"no time on the oldest packet", pictures(none, 5 * s), waiting(false, 5 * s), false},
  };
  for (const row& r : rows) EXPECT_EQ(queued_span_full(r.queue, r.other), r.full) << r.name;
}

// A player reads both streams in step: each picture, then the sound up to
// its time.  Sound stored 10 s after its pictures is only reached by reading
// 10 s of pictures ahead, and the read-ahead must go on to it.
TEST(FfmpegReader, SoundStoredLaterThanItsPicturesIsReadInStep) {
  const fixture_facts facts = fixture_info(fixture_kind::sound_stored_late);
  ffmpeg_reader reader;
  ASSERT_EQ(reader.open(fixture_path(fixture_kind::sound_stored_late)), open_status::ok);
  reader.enable_streams(true, true);
  // The only value looked at while the player runs; the two plain counters are read after the
  // join.
  std::atomic<bool> finished{false};
  int pictures = 0;
  int64_t samples = 0;
  std::thread player([&] {
    video_picture picture;
    audio_block block;
    bool sound = true;
    int64_t heard = 0;  // where the sound read so far ends
    while (reader.read_video(picture) == read_status::sample) {
      ++pictures;
      // Less than or equal, so the first picture at 0 already asks for sound. Once the sound has
      // ended, `sound` is false and only pictures are read.
      while (sound && heard <= picture.start) {
        sound = reader.read_audio(block) == read_status::sample;
        if (sound) samples += block.frames, heard = block.stop;
      }
    }
    while (sound && reader.read_audio(block) == read_status::sample) samples += block.frames;
    finished = true;
  });
  const bool done = wait_until([&] { return finished.load(); });
  // If the two reads block each other, the interrupt makes them return, so the join ends and the
  // test fails with a message instead of hanging.
  if (!done) reader.interrupt();
  player.join();
  ASSERT_TRUE(done) << "the two reads waited on each other";
  EXPECT_EQ(pictures, facts.frames);
  // The tolerance is a 25th of a second of sound, one picture's length: 1920 samples at 48000 Hz.
  EXPECT_NEAR(samples, facts.audio_samples, facts.sample_rate / 25);
}
