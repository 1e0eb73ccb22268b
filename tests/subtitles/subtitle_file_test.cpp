// Subtitle files: the three readers, the lookup, the segment writer and the
// packed trailer, with libavformat's subtitle demuxers as the independent
// reader of real-looking files.

#include "subtitles/subtitle_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/file.h"
#include "tests/support/scratch.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// The program's own scratch folder, removed when the program ends.
const std::string& scratch_dir() {
  // The folder is made on the first call and lives until the program exits normally, so the
  // returned reference stays valid in every test.
  static const scratch_folder folder("subtitles");
  return folder.path();
}

// The bytes go out in binary so that CR LF, a lone CR and zero bytes reach the reader unchanged.
// The temporary stream closes at the end of its statement, so the file is complete when the path
// is returned. A file that already has the name is overwritten.
std::string write_file(const std::string& name, const std::string& bytes) {
  std::string path = scratch_dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// 25 frames per second told by frame count and length alike.
const C_clip_timing clip_25fps{250, 10000, 25.0f};

// A plain copy of one list entry, with its times in milliseconds. The defaulted comparison lets a
// whole result be checked by one EXPECT_EQ on vectors.
struct entry {
  DWORD start, end;
  std::string text;
  bool operator==(const entry&) const = default;
};

// googletest picks this up to print differing entries readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const entry& e) {
  return os << "{" << e.start << ", " << e.end << ", \"" << e.text << "\"}";
}

// Flattens the list in its own iteration order, which the tests expect to be ascending start time
// whatever the order in the file.
std::vector<entry> entries(const C_subtitle_list& list) {
  std::vector<entry> out;
  for (const auto& [start, sub] : list) out.push_back({start, sub.end, sub.text.c_str()});
  return out;
}

// Returns what the list holds even when the load result is not the expected one. The check is an
// EXPECT because an ASSERT cannot be used in a function that returns a value.
std::vector<entry> load(const std::string& bytes, const C_clip_timing& timing = clip_25fps,
                        subtitle_load_result expect = subtitle_load_result::loaded) {
  // A new name for each call keeps a case from reading a file left by an earlier one.
  static int counter = 0;
  std::string path = write_file("case" + std::to_string(++counter) + ".txt", bytes);
  C_subtitle_list list;
  EXPECT_EQ(load_subtitles(path.c_str(), timing, list), expect) << bytes;
  return entries(list);
}

// ---------------------------------------------------------------- reading

struct read_case {
  const char* what;
  std::string bytes;
  std::vector<entry> expected;
};

TEST(subtitle_reader, formats_and_their_rules) {
  // The clip runs 250 frames in 10000 ms, so a frame lasts 40 ms: {100}{200} becomes 4000 to 8000
  // and { 60}{ 70} becomes 2400 to 2800. The time tag 0:01:30 is 90000 ms, and its line ends 10000
  // ms later. The case with a zero byte gives its length, 21, because a string built from the
  // literal alone would stop at the zero.
  const read_case cases[] = {
      {"frame-rate first line is skipped, bars become line feeds",
       "{1}{1}25.000\n{100}{200}Hello|World\n",
       {{4000, 8000, "Hello\nWorld"}}},
      {"equal frames and empty text are skipped, junk lines ignored, text trimmed",
       "{10}{20}  \t a b \t\n{30}{30}same\n{40}{50}   \nnot a line\n{ 60}{ 70}spaced\n",
       {{400, 800, "a b"}, {2400, 2800, "spaced"}}},
      {"same start twice: the later one wins", "{100}{200}first\n{100}{300}second\n", {{4000, 12000, "second"}}},
      {"time-tagged lines show for ten seconds",
       "0:01:30:Text\n1:00:00:Two|lines\n0:00:05:   \n",
       {{90000, 100000, "Text"}, {3600000, 3610000, "Two\nlines"}}},
      {"numbered blocks: three text lines, milliseconds added, out of order",
       "2\n00:01:00,250 --> 00:01:02,000\nlater\n\n1\n00:00:01,500 --> 00:00:03,250\n one \nline two\nthree\n\n",
       {{1500, 3250, "one\nline two\nthree"}, {60250, 62000, "later"}}},
      {"numbered blocks: equal times dropped, stray lines before a number ignored",
       "1\nnoise\n00:00:01,000 --> 00:00:01,000\ngone\n\nnoise\n2\n00:00:02,000 --> 00:00:04,000\nkept\n\n",
       {{2000, 4000, "kept"}}},
      {"numbered blocks: the end of the file closes the last block",
       "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:03,000 --> 00:00:04,000\nlast line",
       {{1000, 2000, "first"}, {3000, 4000, "last line"}}},
      {"a UTF-8 byte-order mark is skipped",
       "\xEF\xBB\xBF"
       "1\n00:00:01,000 --> 00:00:02,000\n\xC3\xA9t\xC3\xA9\n",
       {{1000, 2000, "\xC3\xA9t\xC3\xA9"}}},
      {"a byte-order mark before a frame-numbered file", "\xEF\xBB\xBF{25}{50}x\n", {{1000, 2000, "x"}}},
      {"a zero byte ends a line", std::string("{25}{50}a\0{75}{100}b\n", 21), {{1000, 2000, "a"}, {3000, 4000, "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.bytes), c.expected) << c.what;
}

TEST(subtitle_reader, line_ends_read_the_same) {
  const std::string lf = "1\n00:00:01,000 --> 00:00:02,000\nTop\nBottom\n\n2\n00:00:05,000 --> 00:00:06,000\nNext\n\n";
  // Puts another line end in place of each LF, so the variants differ in nothing else.
  auto with = [&](const char* end) {
    std::string out;
    for (char c : lf) c == '\n' ? out += end : out += c;
    return out;
  };
  const auto expected = load(lf);
  // Stops the test if the LF form itself is misread, since the other forms are compared with it.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(load(with("\r\n")), expected) << "CR LF";
  // A lone CR is a line end of its own; the byte after it is kept.
  EXPECT_EQ(load(with("\r")), expected) << "CR only";
}

TEST(subtitle_reader, long_lines) {
  // The limit is 1023 bytes a line. In the frame-numbered case the 8 bytes of "{25}{50}" count
  // too, so 1015 of the b's are kept; the other 485 come back as a line without frame numbers and
  // are ignored.
  const std::string a1023(1023, 'a'), b(1500, 'b');
  // Exactly the limit: the line keeps its own line end, so the block goes on.
  EXPECT_EQ(load("1\n00:00:01,000 --> 00:00:02,000\n" + a1023 + "\nmore\n\n"),
            (std::vector<entry>{{1000, 2000, a1023 + "\nmore"}}));
  // Beyond the limit the rest is read as the next line.
  EXPECT_EQ(load("{25}{50}" + b + "\n{75}{100}after\n"),
            (std::vector<entry>{{1000, 2000, b.substr(0, 1023 - 8)}, {3000, 4000, "after"}}));
  // Inside a numbered block the overflow is kept: the first 1023 bytes and the remaining 477
  // become two text lines of one entry.
  EXPECT_EQ(load("1\n00:00:01,000 --> 00:00:02,000\n" + b + "\n\n"),
            (std::vector<entry>{{1000, 2000, b.substr(0, 1023) + "\n" + b.substr(1023)}}));
}

TEST(subtitle_reader, failures_report_why) {
  // The list starts with an entry, so the check below shows that even a file that cannot be opened
  // clears the old contents.
  C_subtitle_list list{{1, {2, "stale"}}};
  std::string missing = scratch_dir() + "/missing.srt";
  EXPECT_EQ(load_subtitles(missing.c_str(), clip_25fps, list), subtitle_load_result::not_opened);
  EXPECT_TRUE(list.empty()) << "a load empties the list first";

  // These files open but give no entries. The second has a well-formed frame line, yet its first
  // line fits no format and the whole file is refused. The last three have a known form, but their
  // one entry is dropped for equal times or blank text, and a list left empty counts as invalid.
  const char* invalid[] = {"", "Hello there\n{1}{2}x\n", "{1}{1}23.976\n{5}{5}x\n",
                           "1\n00:00:01,000 --> 00:00:01,000\nx\n", "0:00:01:   \n"};
  for (const char* bytes : invalid)
    EXPECT_EQ(load(bytes, clip_25fps, subtitle_load_result::invalid), std::vector<entry>{}) << bytes;

  // The caller puts this on the status line.
  EXPECT_STREQ(invalid_subtitles_text("/clips/a b.txt").c_str(), "Invalid subtitles file: '/clips/a b.txt'");
}

TEST(subtitle_reader, automatic_loading_beside_the_clip) {
  // The point in the folder name matters for the clip without an extension below: cutting that
  // path at its last point would leave "v1" and look outside the folder.
  const std::string dir = scratch_dir() + "/v1.2";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  C_subtitle_list list;
  // Nothing beside the clip yet.
  EXPECT_TRUE(load_subtitles_beside((dir + "/film.avi").c_str(), clip_25fps, list).is_null());
  EXPECT_TRUE(list.empty());

  // An invalid ".sub" is passed over for the ".srt"; the ".txt" is not reached.
  std::ofstream(dir + "/film.sub") << "nothing here\n";
  // All three candidates exist by the time of the next load, so the returned path and the entry's
  // text both tell which one was taken.
  std::ofstream(dir + "/film.srt") << "1\n00:00:01,000 --> 00:00:02,000\nfrom srt\n";
  std::ofstream(dir + "/film.txt") << "0:00:01:from txt\n";
  EXPECT_EQ(std::string(load_subtitles_beside((dir + "/film.avi").c_str(), clip_25fps, list).c_str()),
            dir + "/film.srt");
  EXPECT_EQ(entries(list), (std::vector<entry>{{1000, 2000, "from srt"}}));

  // A clip without an extension in a folder with a point: the folder's
  // point does not count, the name gets the extensions as it is.
  std::ofstream(dir + "/film.sub") << "{25}{50}from sub\n";
  // The ".sub" is valid now and wins over the ".srt", which is still there.
  EXPECT_EQ(std::string(load_subtitles_beside((dir + "/film").c_str(), clip_25fps, list).c_str()), dir + "/film.sub");
  EXPECT_EQ(entries(list), (std::vector<entry>{{1000, 2000, "from sub"}}));
}

TEST(subtitle_timing, frames_and_times) {
  struct timing_case {
    C_clip_timing timing;
    int64_t frame, ms;         // frame_to_ms(frame) == ms
    int64_t ms_in, frame_out;  // ms_to_frame(ms_in) == frame_out
  };
  // With a frame count and a length, a time works out as frame * length / frames: 1 * 1000 / 3
  // gives 333, and back, 999 * 3 / 1000 gives 2. At 23.976 fps frame 24 falls at 1001 ms, but 1001
  // ms is just under frame 24 and gives 23, so a round trip can lose a frame. The rate stands in
  // for a missing frame count; a count with a zero length gives 0 both ways although a rate is
  // set.
  const timing_case cases[] = {
      {{250, 10000, 25.0f}, 100, 4000, 4000, 100},
      {{3, 1000, 0.0f}, 1, 333, 999, 2},          // truncated toward zero
      {{0, 10000, 25.0f}, 100, 4000, 4000, 100},  // no frame count: the frame rate
      {{0, 10000, 23.976f}, 24, 1001, 1001, 23},
      {{0, 10000, 0.0f}, 100, 0, 4000, 0},                                    // nothing known
      {{250, 0, 25.0f}, 100, 0, 4000, 0},                                     // a frame count without a length
      {{3000000, 120000000, 25.0f}, 3000000, 120000000, 120000000, 3000000},  // needs 64 bits
      // A converted file's exact rate comes first: 3000 frames at 29.97 fps
      // are 100100 ms (a float rate gives 2999).
      {C_clip_timing::at_rate(30000, 1001), 3000, 100100, 100100, 3000},
      {C_clip_timing::at_rate(25, 2), 25, 2000, 1999, 24},  // "Reduce frames" of 25 fps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.timing.frame_to_ms(c.frame), c.ms) << c.timing.frames << " " << c.timing.frame_rate;
    EXPECT_EQ(c.timing.ms_to_frame(c.ms_in), c.frame_out) << c.timing.frames << " " << c.timing.frame_rate;
  }
  // The reader uses the fallback for frame-numbered files.
  EXPECT_EQ(load("{100}{200}x\n", C_clip_timing{0, 0, 25.0f}), (std::vector<entry>{{4000, 8000, "x"}}));
}

// ---------------------------------------------------------------- lookup

TEST(subtitle_lookup, entry_showing_at_a_moment) {
  // An entry shows from its start up to, but not including, its end. In the overlapping list
  // "long" still runs at 4000, but the latest entry to have started is "short", over since 3000,
  // and the lookup does not go back to the earlier one.
  const C_subtitle_list apart{{1000, {3000, "first"}}, {5000, {6000, "second"}}};
  const C_subtitle_list overlapping{{1000, {5000, "long"}}, {2000, {3000, "short"}}};
  struct lookup_case {
    const C_subtitle_list* list;
    DWORD t;
    const char* shown;  // null: none
  };
  const lookup_case cases[] = {
      {&apart, 0, nullptr},          {&apart, 999, nullptr},        {&apart, 1000, "first"},
      {&apart, 2999, "first"},       {&apart, 3000, nullptr},       {&apart, 5500, "second"},
      {&apart, 5999, "second"},      {&apart, 7000, nullptr},       {&overlapping, 1500, "long"},
      {&overlapping, 2500, "short"}, {&overlapping, 4000, nullptr},
  };
  for (const auto& c : cases) {
    const auto* found = find_subtitle(*c.list, c.t);
    // EXPECT_STREQ takes two null pointers as equal, so a null in the table demands that nothing
    // is found.
    EXPECT_STREQ(found ? found->second.text.c_str() : nullptr, c.shown) << c.t;
  }
  EXPECT_EQ(find_subtitle(C_subtitle_list{}, 0), nullptr);
}

// ---------------------------------------------------------------- writing

std::string write_segment(const C_subtitle_list& list, DWORD start, DWORD end, bool reduce = false,
                          subtitle_write_result expect = subtitle_write_result::written) {
  // The check for a missing file below means something only if no earlier call has used the path.
  static int counter = 0;
  std::string path = scratch_dir() + "/segment" + std::to_string(++counter) + ".sub";
  C_string error;
  EXPECT_EQ(write_segment_subtitles(list, start, end, path.c_str(), C_clip_timing{3000, 120000, 25.0f}, reduce, error),
            expect);
  // Having nothing to write is not an error, so the text must stay empty for that result too.
  EXPECT_TRUE(error.empty());
  if (expect == subtitle_write_result::none) {
    EXPECT_FALSE(exists(path));
    return {};
  }
  return read_file_bytes(path);
}

TEST(subtitle_writer, segment_lines) {
  // Times become frames counted from the segment start, 40 ms each. For 60000 to 120000 the first
  // entry began earlier and is cut to frame 0, ending at (62000 - 60000) / 40 = 50. The third is
  // cut at the segment end, 60000 / 40 = 1500. The entry at 130000 starts after the segment and is
  // left out.
  const C_subtitle_list list{{55000, {62000, "showing|at start"}},
                             {70000, {71000, "two\nlines"}},
                             {119000, {125000, "at the end"}},
                             {130000, {131000, "after"}}};
  // Line feeds inside a text are written as bars, because each entry takes one line of the file; a
  // bar already in the text stays.
  EXPECT_EQ(write_segment(list, 60000, 120000),
            "{0}{50}showing|at start\r\n{250}{275}two|lines\r\n{1475}{1500}at the end\r\n");
  // Reducing halves the frames to 80 ms each and drops fractions: 11000 / 80 = 137.5 gives 137,
  // and 59000 / 80 = 737.5 gives 737.
  EXPECT_EQ(write_segment(list, 60000, 120000, true),
            "{0}{25}showing|at start\r\n{125}{137}two|lines\r\n{737}{750}at the end\r\n");
  // An entry that ends exactly at the segment start is still showing.
  EXPECT_EQ(write_segment(list, 62000, 65000), "{0}{0}showing|at start\r\n");
  // The first entry after the segment: an empty file.
  EXPECT_EQ(write_segment(list, 63000, 65000), "");
  // Everything before the segment: no file at all.
  write_segment(list, 132000, 140000, false, subtitle_write_result::none);
  write_segment(C_subtitle_list{}, 0, 1000, false, subtitle_write_result::none);
  // The list's last entry is still showing when the segment starts.
  EXPECT_EQ(write_segment(list, 130500, 140000), "{0}{12}after\r\n");
}

// The entry wanted is the first whose end is not before the segment start. One ending at 3000
// therefore still counts at 3000, unlike in find_subtitle, where the end is already outside. From
// 3001 the next entry is taken although it starts later, and after 6000 none is left.
TEST(subtitle_writer, first_entry_of_a_segment) {
  const C_subtitle_list list{{1000, {3000, "a"}}, {5000, {6000, "b"}}};
  struct first_case {
    DWORD start;
    int index;  // into the list; -1: none
  };
  const first_case cases[] = {{0, 0}, {1000, 0}, {2000, 0}, {3000, 0}, {3001, 1}, {5500, 1}, {6000, 1}, {6001, -1}};
  for (const auto& c : cases) {
    auto it = first_segment_subtitle(list, c.start);
    EXPECT_EQ(it == list.end() ? -1 : static_cast<int>(std::distance(list.begin(), it)), c.index) << c.start;
  }
}

TEST(subtitle_writer, file_not_created) {
  const C_subtitle_list list{{0, {1000, "x"}}};
  // The folder does not exist, so the failure comes from creating the file, before anything is
  // written.
  std::string path = scratch_dir() + "/no such folder/out.sub";
  C_string error;
  EXPECT_EQ(write_segment_subtitles(list, 0, 2000, path.c_str(), clip_25fps, false, error),
            subtitle_write_result::failed);
  EXPECT_EQ(std::string(error.c_str()), "Failed to write subtitles: '" + path + "'");
}

TEST(subtitle_writer, write_failure_is_reported) {
  const C_subtitle_list list{{0, {1000, "x"}}};
  std::string path = scratch_dir() + "/full.sub";
  // Writes to this one path fail as on a full disk, and other operations pass. The hook holds path
  // by reference, so it must be taken out before path goes out of scope.
  auto previous = set_file_fault_hook([&](file_operation op, const char* p) -> DWORD {
    return op == file_operation::write_file && path == p ? ERROR_DISK_FULL : ERROR_SUCCESS;
  });
  C_string error;
  EXPECT_EQ(write_segment_subtitles(list, 0, 2000, path.c_str(), clip_25fps, false, error),
            subtitle_write_result::failed);
  // The EXPECT above does not leave the test when it fails, so this line is reached and the hook
  // cannot affect later tests.
  set_file_fault_hook(previous);
  EXPECT_EQ(std::string(error.c_str()), "Failed to write subtitles: '" + path + "'");
}

// ---------------------------------------------------------------- packing

std::string trailer(const std::string& text) {
  // The trailer is a tag, the text length as four bytes with the lowest first, and then the text.
  // A length of 312, or 0x138, gives the bytes 38 01 00 00.
  std::string t = "SUBS";
  for (int i = 0; i < 4; ++i) t += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  return t + text;
}

TEST(subtitle_packer, trailer_at_the_end) {
  const std::string avi = "RIFF\x04\0\0\0AVI ";
  // This makes 10 + 300 + 2 = 312 bytes, too many for one length byte, so the byte order is tested
  // as well.
  const std::string sub = std::string("{0}{25}x\r\n") + std::string(300, 'y') + "\r\n";
  // An empty subtitle file is packed too and leaves the tag and a zero length. Both rounds can use
  // the same names because write_file starts each file afresh.
  for (const std::string& text : {sub, std::string()}) {
    std::string out = write_file("packed.avi", avi), sub_path = write_file("packed.sub", text);
    EXPECT_EQ(pack_segment_subtitles(sub_path.c_str(), out.c_str()), subtitle_pack_result::packed);
    EXPECT_EQ(read_file_bytes(out), avi + trailer(text));
    // Once its text is in the output, the separate subtitle file is deleted.
    EXPECT_FALSE(exists(sub_path));
  }
}

TEST(subtitle_packer, nothing_lost_when_it_cannot_pack) {
  // The same subtitle file serves the three failing attempts below, so it has to survive each of
  // them.
  std::string sub_path = write_file("kept.sub", "{0}{25}x\r\n");
  std::string missing_output = scratch_dir() + "/not there.avi";
  EXPECT_EQ(pack_segment_subtitles(sub_path.c_str(), missing_output.c_str()),
            subtitle_pack_result::output_not_appended);
  EXPECT_TRUE(exists(sub_path));
  EXPECT_FALSE(exists(missing_output)) << "the output is never created";

  // The AVI writer still holds the output: no sharing, so no trailer.
  std::string held = write_file("held.avi", "RIFF");
  // This handle shares reading but not writing, so another open for writing is refused while it is
  // held.
  HANDLE writer = CreateFileA(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(pack_segment_subtitles(sub_path.c_str(), held.c_str()), subtitle_pack_result::output_not_appended);
  // The handle must be closed before the next attempt, or that would fail on sharing and never
  // reach the write that the hook makes fail.
  CloseHandle(writer);
  EXPECT_EQ(read_file_bytes(held), "RIFF");
  EXPECT_TRUE(exists(sub_path));

  // A failing write leaves the output as it was.
  auto previous = set_file_fault_hook([&](file_operation op, const char* p) -> DWORD {
    return op == file_operation::write_file && held == p ? ERROR_DISK_FULL : ERROR_SUCCESS;
  });
  EXPECT_EQ(pack_segment_subtitles(sub_path.c_str(), held.c_str()), subtitle_pack_result::output_not_appended);
  set_file_fault_hook(previous);
  EXPECT_EQ(read_file_bytes(held), "RIFF");
  EXPECT_TRUE(exists(sub_path));

  // The output exists and is no longer held, so the missing subtitle file alone decides the
  // result.
  std::string no_sub = scratch_dir() + "/none.sub";
  EXPECT_EQ(pack_segment_subtitles(no_sub.c_str(), held.c_str()), subtitle_pack_result::no_subtitle_file);
  EXPECT_EQ(read_file_bytes(held), "RIFF");
}

// ---------------------------------------------------------------- libavformat as the independent reader

struct demuxed {
  int64_t start_ms, end_ms;
  std::string text;
  // Kept unconverted so that whole frames can be compared without rounding to milliseconds.
  int64_t pts, duration;  // in the stream's time base
};

// Every packet of the file's first stream, timed in ms, as libavformat reads it.
std::vector<demuxed> demux(const std::string& path, const char* format) {
  std::vector<demuxed> out;
  AVFormatContext* context = nullptr;
  // Naming the format keeps libavformat from guessing it from the name or the contents.
  const AVInputFormat* input = av_find_input_format(format);
  EXPECT_NE(input, nullptr) << format;
  // A failed avformat_open_input frees the context itself, so the early return has nothing to
  // close.
  if (avformat_open_input(&context, path.c_str(), input, nullptr) < 0) {
    ADD_FAILURE() << "libavformat cannot open " << path;
    return out;
  }
  EXPECT_GE(avformat_find_stream_info(context, nullptr), 0);
  AVRational tb = context->streams[0]->time_base;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    int64_t start = av_rescale_q(packet->pts, tb, AVRational{1, 1000});
    // The end is added up in stream ticks and converted once, so two roundings cannot pile up.
    int64_t end = av_rescale_q(packet->pts + packet->duration, tb, AVRational{1, 1000});
    // The size is given because packet data is not a C string. Line ends and zero bytes at the end
    // are then cut off, as the list's texts carry none.
    std::string text(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == 0)) text.pop_back();
    out.push_back({start, end, text, packet->pts, packet->duration});
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return out;
}

// Returns void because the ASSERTs need it. A failing one leaves just this helper, which does no
// harm since the callers do nothing after it.
void expect_same_as_libavformat(const std::string& path, const char* format, const C_clip_timing& timing,
                                bool bars_are_line_feeds) {
  C_subtitle_list list;
  ASSERT_EQ(load_subtitles(path.c_str(), timing, list), subtitle_load_result::loaded);
  std::vector<demuxed> theirs = demux(path, format);
  // Entries are matched by position, so the counts must agree before the loop indexes theirs, and
  // the file's entries must stand in order of start time.
  ASSERT_EQ(theirs.size(), list.size());
  size_t i = 0;
  for (const auto& [start, sub] : list) {
    std::string their_text = theirs[i].text;
    if (bars_are_line_feeds)
      for (char& c : their_text)
        if (c == '|') c = '\n';
    EXPECT_EQ(start, theirs[i].start_ms) << i;
    EXPECT_EQ(sub.end, theirs[i].end_ms) << i;
    EXPECT_EQ(std::string(sub.text.c_str()), their_text) << i;
    ++i;
  }
}

TEST(subtitle_reader, srt_as_libavformat_reads_it) {
  // The byte-order mark, the CR LF line ends and the last block without a blank line after it are
  // thereby checked against libavformat too.
  std::string path = write_file("film.srt",
                                "\xEF\xBB\xBF"
                                "1\r\n00:00:01,500 --> 00:00:03,250\r\nLine one\r\nLine two\r\nLine three\r\n\r\n"
                                "2\r\n00:00:04,000 --> 00:00:05,999\r\n- Who's there?\r\n- Me.\r\n\r\n"
                                "3\r\n00:01:00,000 --> 00:01:02,000\r\nSecond\r\n\r\n"
                                "4\r\n01:02:03,004 --> 01:02:05,000\r\nLate \xC3\xA9t\xC3\xA9\r\n");
  expect_same_as_libavformat(path, "srt", clip_25fps, false);
}

TEST(subtitle_reader, microdvd_as_libavformat_reads_it) {
  // The file's frame-rate line says 25; the clip agrees (250 frames in 10 s),
  // since libavformat times frames from that line and the reader from the clip.
  std::string path = write_file("film.sub",
                                "{1}{1}25.000\r\n{100}{200}Hello|World\r\n{250}{300}Second line\r\n"
                                "{310}{400}Third|and|fourth\r\n{1000}{1010}Last\r\n");
  // Frames 300 to 1010 lie beyond the clip's 250 and are still converted at 40 ms each, so
  // {1000}{1010} becomes 40000 to 40400.
  expect_same_as_libavformat(path, "microdvd", clip_25fps, true);
}

TEST(subtitle_writer, output_read_back_by_libavformat) {
  const C_subtitle_list list{
      {55000, {62000, "showing|at start"}}, {70000, {71000, "two\nlines"}}, {119000, {125000, "at the end"}}};
  std::string path = scratch_dir() + "/readback.sub";
  C_string error;
  ASSERT_EQ(write_segment_subtitles(list, 60000, 120000, path.c_str(), C_clip_timing{3000, 120000, 25.0f}, true, error),
            subtitle_write_result::written);
  std::vector<demuxed> theirs = demux(path, "microdvd");
  ASSERT_EQ(theirs.size(), 3u);
  // Start and end frames at 80 ms each, as the reduced segment_lines case has them: (70000 -
  // 60000) / 80 = 125.
  const int64_t expected[][2] = {{0, 25}, {125, 137}, {737, 750}};
  const char* texts[] = {"showing|at start", "two|lines", "at the end"};
  for (size_t i = 0; i < 3; ++i) {
    // The demuxer's time base is one tick per frame.
    EXPECT_EQ(theirs[i].pts, expected[i][0]) << i;
    EXPECT_EQ(theirs[i].pts + theirs[i].duration, expected[i][1]) << i;
    EXPECT_EQ(theirs[i].text, texts[i]) << i;
  }
}

}  // namespace
