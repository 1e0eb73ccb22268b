/*
 * Turns subtitle text into a list keyed by start time, answers lookups in it, and writes one
 * segment's share back as frame-numbered lines that can be appended to the finished video. Loading
 * decodes UTF-16 in memory if needed, lets the first line choose one of three readers, and passes
 * them all the same stream. The readers share read_line for splitting and store for filling the
 * list. Frame numbers become milliseconds through C_clip_timing on the way in and picture numbers
 * on the way out. Packing comes last, because it reads the finished subtitle file and then deletes
 * it.
 */
#include "subtitles/subtitle_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/stream.h"
#include "foundation/string.h"
#include "foundation/xstr.h"
#include "platform/win/file.h"

namespace {

// A line is cut after this many bytes; the rest continues as the next line.
constexpr size_t max_line_bytes = 1023;

// Four letters with no terminating zero, so the tag is copied by its length of 4 and not as a C
// string.
constexpr char packed_tag[4] = {'S', 'U', 'B', 'S'};
// Time-tagged lines give a start but no end, so they get this length. A later line still takes
// over sooner, since find_subtitle picks the latest start.
constexpr DWORD time_tagged_duration_ms = 10000;

// A zero byte counts as an end too, so a line handed to sscanf or strlen through c_str() has no
// hidden remainder.
bool is_line_end(BYTE b) { return b == '\n' || b == '\r' || b == 0; }

// Consumes the terminator that starts with `b` (already read): a CR eats the
// LF of a CR LF pair, but nothing else, so that CR-only files lose no byte.
void finish_line_end(C_stream& stream, BYTE b) {
  if (b != '\r' || stream.at_end()) return;
  DWORD after_cr = stream.tell();
  if (stream.read_u8() != '\n') stream.seek(after_cr);
}

// Reads one line into `line` (without its terminator).  False only when the
// stream was already at its end.
bool read_line(C_stream& stream, std::string& line) {
  line.clear();
  if (stream.at_end()) return false;
  while (!stream.at_end()) {
    BYTE b = stream.read_u8();
    if (is_line_end(b)) {
      finish_line_end(stream, b);
      return true;
    }
    line.push_back(static_cast<char>(b));
    // With the limit of 1023, a line of 1023 bytes and its CR LF is one line, while one of 1024
    // bytes comes out as 1023 and then 1. Without the look ahead, the first case would yield an
    // extra empty line, which read_numbered_blocks takes as the end of a block.
    if (line.size() == max_line_bytes) {
      // A line of exactly the limit still owns its terminator; only a longer
      // one continues as the next line.
      if (!stream.at_end()) {
        DWORD at_limit = stream.tell();
        BYTE next = stream.read_u8();
        if (is_line_end(next))
          finish_line_end(stream, next);
        else
          stream.seek(at_limit);
      }
      return true;
    }
  }
  // The last line of a file without a terminator is still a line; the next call then returns
  // false.
  return true;
}

bool is_trimmed_byte(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Strips ASCII blanks from both ends; text made of nothing else gives an empty string, which the
// readers test for.
std::string trimmed(const char* text) {
  size_t begin = 0, end = std::strlen(text);
  while (begin < end && is_trimmed_byte(text[begin])) ++begin;
  while (end > begin && is_trimmed_byte(text[end - 1])) --end;
  return std::string(text + begin, end - begin);
}

void bars_to_line_feeds(std::string& text) {
  for (char& c : text)
    if (c == '|') c = '\n';
}

enum class subtitle_format { none, frame_numbered, time_tagged, numbered_blocks };

// The order of the tests matters: a plain number also matches the start of "0:0:5:text", so
// numbered blocks must be tried after the time tag. sscanf does not count %n in its result, so
// text_at shows whether the third colon was there. "0:0:5 text" yields three numbers but leaves
// text_at at -1, and falls through to numbered blocks.
subtitle_format detect_format(const char* first_line) {
  unsigned a = 0, b = 0, c = 0;
  int text_at = -1;
  if (std::sscanf(first_line, "{%u}{%u}", &a, &b) == 2) return subtitle_format::frame_numbered;
  if (std::sscanf(first_line, "%u:%u:%u:%n", &a, &b, &c, &text_at) == 3 && text_at >= 0)
    return subtitle_format::time_tagged;
  if (std::sscanf(first_line, "%u", &a) == 1) return subtitle_format::numbered_blocks;
  return subtitle_format::none;
}

void store(C_subtitle_list& list, DWORD start, DWORD end, const std::string& text) {
  list[start] = C_subtitle{end, C_string(text.data(), text.size())};
}

// Lines that do not match are skipped without ending the file. At exactly 25 frames per second,
// "{50}{100}Hi|there" is stored from 2000 to 4000 ms as two lines. The %n after the second brace
// marks where the text begins and stays -1 if that brace is missing.
void read_frame_numbered(C_stream& stream, const C_clip_timing& timing, C_subtitle_list& list) {
  std::string line;
  while (read_line(stream, line)) {
    unsigned start_frame = 0, end_frame = 0;
    int text_at = -1;
    if (std::sscanf(line.c_str(), "{%u}{%u}%n", &start_frame, &end_frame, &text_at) != 2 || text_at < 0) continue;
    std::string text = trimmed(line.c_str() + text_at);
    // {1}{1}23.976 style frame-rate lines have equal frame numbers and drop out here.
    if (text.empty() || start_frame == end_frame) continue;
    bars_to_line_feeds(text);
    store(list, static_cast<DWORD>(timing.frame_to_ms(start_frame)), static_cast<DWORD>(timing.frame_to_ms(end_frame)),
          text);
  }
}

void read_time_tagged(C_stream& stream, C_subtitle_list& list) {
  std::string line;
  while (read_line(stream, line)) {
    unsigned h = 0, m = 0, s = 0;
    int text_at = -1;
    if (std::sscanf(line.c_str(), "%u:%u:%u:%n", &h, &m, &s, &text_at) != 3 || text_at < 0) continue;
    std::string text = trimmed(line.c_str() + text_at);
    if (text.empty()) continue;
    bars_to_line_feeds(text);
    // For example, 1:02:03 gives ((1 * 60 + 2) * 60 + 3) * 1000 = 3723000 ms.
    DWORD start = ((h * 60 + m) * 60 + s) * 1000;
    store(list, start, start + time_tagged_duration_ms, text);
  }
}

// A three-state machine: a number line, a times line, then text up to a blank line. The number
// itself is dropped, as the list orders entries by start time. Lines that don't fit are passed
// over without changing the state, so stray lines before the number or the times do no harm.
void read_numbered_blocks(C_stream& stream, C_subtitle_list& list) {
  enum { want_number, want_times, in_text } state = want_number;
  DWORD start = 0, end = 0;
  std::string text, line;
  // Blocks with equal start and end are dropped, but the state returns to want_number either way,
  // so the next block is still found.
  auto close_block = [&] {
    if (start != end) store(list, start, end, text);
    state = want_number;
  };
  while (read_line(stream, line)) {
    switch (state) {
      case want_number: {
        unsigned number = 0;
        if (std::sscanf(line.c_str(), "%u", &number) == 1) state = want_times;
        break;
      }
      case want_times: {
        unsigned h1, m1, s1, ms1, h2, m2, s2, ms2;
        // All eight numbers are needed before start and end change. "00:01:02,500" becomes 62500
        // ms; %u reads decimal, so leading zeros as in "08" are fine.
        if (std::sscanf(line.c_str(), "%u:%u:%u,%u --> %u:%u:%u,%u", &h1, &m1, &s1, &ms1, &h2, &m2, &s2, &ms2) == 8) {
          start = ((h1 * 60 + m1) * 60 + s1) * 1000 + ms1;
          end = ((h2 * 60 + m2) * 60 + s2) * 1000 + ms2;
          // text is shared by all blocks, so the previous block's lines must go before new ones
          // are joined.
          text.clear();
          state = in_text;
        }
        break;
      }
      case in_text: {
        std::string part = trimmed(line.c_str());
        if (part.empty()) {
          close_block();
        } else {
          if (!text.empty()) text.push_back('\n');
          text += part;
        }
        break;
      }
    }
  }
  // Editors often leave no empty line after the last block; the end of the
  // file closes it just as an empty line would.
  if (state == in_text) close_block();
}

// Where the text starts: after a UTF-8 byte-order mark, which editors of
// today put at the front of the files they save.
DWORD text_start(C_stream& stream) {
  // Expects the stream at its start and leaves it moved, so the caller has to seek afterwards. A
  // file shorter than three bytes simply has no mark.
  static constexpr BYTE bom[3] = {0xEF, 0xBB, 0xBF};
  BYTE head[3] = {};
  if (stream.read(head, 3) == 3 && std::memcmp(head, bom, 3) == 0) return 3;
  return 0;
}

// A text held in memory, read as a file is.
class C_text_stream : public C_stream {
 public:
  explicit C_text_stream(std::string text) : text_(std::move(text)) {}
  int kind() override { return kind_read; }
  uint32_t read(void* destination, uint32_t n) override {
    // size() - at_ cannot wrap below zero, because seek clamps the position and both reads stop at
    // the end.
    const uint32_t count = std::min<uint32_t>(n, size() - at_);
    std::memcpy(destination, text_.data() + at_, count);
    at_ += count;
    return count;
  }
  uint8_t read_u8() override { return at_ < size() ? static_cast<uint8_t>(text_[at_++]) : 0; }
  bool at_end() override { return at_ >= size(); }
  uint32_t size() override { return static_cast<uint32_t>(text_.size()); }
  uint32_t tell() override { return at_; }
  void seek(uint32_t position) override { at_ = std::min(position, size()); }

 private:
  std::string text_;
  uint32_t at_ = 0;
};

// The UTF-8 text of a file in UTF-16 (after its byte-order mark, in the
// order it gives); an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(const std::vector<BYTE>& bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Reads bytes i and i + 1, so callers check that both exist; a single odd byte at the end of the
  // file is left out.
  auto unit = [&](size_t i) -> uint32_t {
    return big_endian ? (uint32_t{bytes[i]} << 8) | bytes[i + 1] : (uint32_t{bytes[i + 1]} << 8) | bytes[i];
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      // Each half of a pair carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra step of i below skips the second half, which would otherwise be read as
      // an unpaired surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// A file that starts with a UTF-16 byte-order mark, as UTF-8 text (its
// lines then read as a UTF-8 file's); false for any other file.
bool read_utf16_file(C_stream& stream, std::string& text) {
  stream.seek(0);
  BYTE head[2] = {};
  if (stream.read(head, 2) != 2) return false;
  const bool little = head[0] == 0xFF && head[1] == 0xFE, big = head[0] == 0xFE && head[1] == 0xFF;
  if (!little && !big) return false;
  // Two bytes have been read by now, so the subtraction cannot wrap. The resize after the read
  // drops the tail if fewer bytes arrive than the size promised.
  std::vector<BYTE> bytes(stream.size() - 2);
  bytes.resize(stream.read(bytes.data(), static_cast<uint32_t>(bytes.size())));
  text = utf16_to_utf8(bytes, big);
  return true;
}

}  // namespace

// A numerator or denominator of zero or less leaves the default timing, with which both
// conversions return 0.
C_clip_timing C_clip_timing::at_rate(int64_t num, int64_t den) {
  C_clip_timing timing;
  if (num > 0 && den > 0) {
    timing.rate_num = num;
    timing.rate_den = den;
    timing.frame_rate = static_cast<float>(static_cast<double>(num) / static_cast<double>(den));
  }
  return timing;
}

// Tries the exact rate first, then the frame count with the length, then the float rate.
// Multiplying before dividing keeps the precision: at 30000/1001, frame 30 gives 30 * 1000 * 1001
// / 30000 = 1001 ms.
int64_t C_clip_timing::frame_to_ms(int64_t frame) const {
  if (rate_num > 0 && rate_den > 0) return frame * 1000 * rate_den / rate_num;
  if (frames != 0) return frame * length_ms / frames;
  if (frame_rate > 0) return static_cast<int64_t>(static_cast<double>(frame) * 1000.0 / frame_rate);
  return 0;
}

// Not an exact inverse of frame_to_ms, since both truncate. At 30000/1001, frame 1 becomes 33 ms,
// and 33 ms becomes frame 0. A clip with a frame count but no length gives 0 here even when its
// frame rate is known, as it does in frame_to_ms.
int64_t C_clip_timing::ms_to_frame(int64_t ms) const {
  if (rate_num > 0 && rate_den > 0) return ms * rate_num / (1000 * rate_den);
  if (length_ms != 0 && frames != 0) return ms * frames / length_ms;
  if (frames == 0 && frame_rate > 0) return static_cast<int64_t>(static_cast<double>(ms) * frame_rate / 1000.0);
  return 0;
}

subtitle_load_result load_subtitles(const C_string& path, const C_clip_timing& timing, C_subtitle_list& list) {
  list.clear();
  // A FIFO or a device would hold the open for ever.
  if (is_non_regular_file(path.c_str())) return subtitle_load_result::not_opened;
  C_file file;
  if (!file.open(path.c_str(), C_file::mode_read)) return subtitle_load_result::not_opened;
  std::string utf16_text;
  std::unique_ptr<C_text_stream> decoded;
  // decoded owns the converted text for the rest of the function, and stream below refers either
  // to it or to the file, so the readers need not know the encoding.
  if (read_utf16_file(*file.stream(), utf16_text)) decoded = std::make_unique<C_text_stream>(std::move(utf16_text));
  C_stream& stream = decoded ? *decoded : *file.stream();
  stream.seek(0);

  DWORD start = text_start(stream);
  stream.seek(start);
  std::string first_line;
  read_line(stream, first_line);
  // The first line was read just to detect the format. It is also data, so the chosen reader
  // starts again from it, past any byte-order mark.
  stream.seek(start);

  switch (detect_format(first_line.c_str())) {
    case subtitle_format::frame_numbered:
      read_frame_numbered(stream, timing, list);
      break;
    case subtitle_format::time_tagged:
      read_time_tagged(stream, list);
      break;
    case subtitle_format::numbered_blocks:
      read_numbered_blocks(stream, list);
      break;
    case subtitle_format::none:
      break;
  }
  return list.empty() ? subtitle_load_result::invalid : subtitle_load_result::loaded;
}

// For "/clips/Film.avi" the base is "/clips/Film", the folder "/clips" and the stem "Film". The
// exact names are listed without checking that they exist; load_subtitles reports the absent ones
// as not opened.
std::vector<std::string> subtitle_candidates(const std::string& clip) {
  std::string base = clip;
  // Only a point in the file name starts an extension; one in a folder name
  // ("/clips/v1.2/film") must not cut the path.
  const size_t point = base.find_last_of('.'), slash = base.find_last_of('/');
  if (point != std::string::npos && (slash == std::string::npos || point > slash)) base.erase(point);
  // A slash at position 0 means the root folder, which must stay "/" and not become empty; a bare
  // name is looked up in the current folder.
  const std::string folder = slash == std::string::npos ? std::string(".") : base.substr(0, slash == 0 ? 1 : slash);
  const std::string stem = slash == std::string::npos ? base : base.substr(slash + 1);
  std::vector<std::string> names;
  std::error_code error;
  // Passing the error code makes a folder that cannot be opened yield no names instead of an
  // exception, leaving the three exact paths.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  auto same_ignoring_case = [](const std::string& a, const std::string& b) {
    // The casts matter because tolower is undefined for negative values, which bytes of UTF-8
    // names can be where char is signed.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  std::vector<std::string> candidates;
  for (const char* extension : {".sub", ".srt", ".txt"}) {
    const std::string wanted = stem + extension;
    candidates.push_back(base + extension);
    for (const std::string& name : names)
      if (name != wanted && same_ignoring_case(name, wanted))
        candidates.push_back((slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + name);
  }
  return candidates;
}

C_string load_subtitles_beside(const C_string& clip_path, const C_clip_timing& timing, C_subtitle_list& list) {
  for (const std::string& candidate : subtitle_candidates(std::string(clip_path.view())))
    if (load_subtitles(candidate.c_str(), timing, list) == subtitle_load_result::loaded) return candidate.c_str();
  return C_string();
}

C_string invalid_subtitles_text(const C_string& path) {
  return C_xstr("Invalid subtitles file: '%'").feed(path).result();
}

// upper_bound finds the first entry starting after t, so the one before it is the latest start.
// Only that entry is tested: with entries 1000 to 9000 and 2000 to 3000, t = 4000 gives null.
const C_subtitle_list::value_type* find_subtitle(const C_subtitle_list& list, DWORD t) {
  auto after = list.upper_bound(t);
  if (after == list.begin()) return nullptr;
  const auto& entry = *std::prev(after);
  if (t >= entry.second.end) return nullptr;
  return &entry;
}

C_subtitle_list::const_iterator first_segment_subtitle(const C_subtitle_list& list, DWORD segment_start) {
  auto first = list.lower_bound(segment_start);
  if (first != list.begin()) {
    auto before = std::prev(first);
    if (before->second.end >= segment_start) return before;
  }
  return first;
}

// Having no entry to begin with is the one case that creates no file. If the first entry starts at
// or after segment_end, the file is created and the loop writes nothing.
subtitle_write_result write_segment_subtitles(const C_subtitle_list& list, DWORD segment_start, DWORD segment_end,
                                              const C_string& sub_path, const C_clip_timing& timing, bool reduce_frames,
                                              C_string& error_text, bool create_new, int64_t first_picture) {
  auto entry = first_segment_subtitle(list, segment_start);
  if (entry == list.end()) return subtitle_write_result::none;

  C_file file;
  auto fail = [&] {
    error_text = C_xstr("Failed to write subtitles: '%'").feed(sub_path).result();
    return subtitle_write_result::failed;
  };
  if (!file.open(sub_path.c_str(), create_new ? C_file::mode_write_new : C_file::mode_write)) return fail();
  C_stream& out = *file.stream();

  constexpr int64_t units_per_ms = 10'000;
  const int64_t origin = first_picture >= 0 ? first_picture : int64_t{segment_start} * units_per_ms;
  // The picture showing at `ms` on the clip's time line.
  auto frame_at = [&](int64_t ms) -> int64_t {
    // Works in 100-ns units so that a first picture between two milliseconds keeps its place. With
    // the origin at 5000 ms and 25 frames per second, 6000 ms is 10,000,000 units later and gives
    // frame 25. The 128-bit product keeps large rate numerators from overflowing.
    const int64_t since = ms * units_per_ms - origin;
    if (since <= 0) return 0;
    if (timing.rate_num > 0 && timing.rate_den > 0)
      return static_cast<int64_t>(static_cast<__int128>(since) * timing.rate_num /
                                  (static_cast<__int128>(timing.rate_den) * 1000 * units_per_ms));
    return timing.ms_to_frame(since / units_per_ms);
  };
  for (; entry != list.end() && entry->first < segment_end; ++entry) {
    const int64_t end = std::min<int64_t>(entry->second.end, segment_end);
    int64_t start_frame = frame_at(entry->first);
    int64_t end_frame = frame_at(end);
    if (reduce_frames) {
      // Halving truncates, so source frames 4 and 5 both map to output frame 2.
      start_frame /= 2;
      end_frame /= 2;
    }
    C_string line = C_xstr("{%}{%}%")
                        .feed(static_cast<int32_t>(start_frame))
                        .feed(static_cast<int32_t>(end_frame))
                        .feed(entry->second.text)
                        .result();
    std::string bytes(line.view());
    // Line feeds inside the text become bars before CR LF is added; in the other order the
    // terminator's own LF would be replaced too.
    for (char& c : bytes)
      if (c == '\n') c = '|';
    bytes += "\r\n";
    if (!out.write(bytes.data(), static_cast<DWORD>(bytes.size()))) return fail();
  }
  // Data may still be buffered, so a failure that shows up at the flush is reported like a failed
  // write.
  if (!out.flush()) return fail();
  return subtitle_write_result::written;
}

subtitle_pack_result pack_segment_subtitles(const C_string& sub_path, const C_string& output_path) {
  // The whole trailer is built before the output is touched, so an unreadable subtitle file
  // changes nothing. The inner block ends the life of sub before the file is deleted below.
  std::vector<BYTE> trailer;
  {
    C_file sub;
    if (!sub.open(sub_path.c_str(), C_file::mode_read)) return subtitle_pack_result::no_subtitle_file;
    C_stream& in = *sub.stream();
    const DWORD length = in.size();
    trailer.resize(8 + length);
    std::memcpy(trailer.data(), packed_tag, 4);
    // Lowest byte first: a length of 258 is stored as 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<BYTE>(length >> (8 * i));
    if (in.read(trailer.data() + 8, length) != length) return subtitle_pack_result::no_subtitle_file;
  }

  // No sharing: while the AVI writer still holds the output (a segment ended
  // before its streams did), the open fails and the output stays a plain AVI.
  HANDLE output =
      CreateFileA(output_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The ".sub" file stays when the trailer cannot go in, so the segment's
  // subtitles are not lost.
  if (output == INVALID_HANDLE_VALUE) return subtitle_pack_result::output_not_appended;
  // Moves the write position to the end, so the trailer follows the existing data, and remembers
  // that end for cutting back a partial write.
  const DWORD old_end = SetFilePointer(output, 0, nullptr, FILE_END);
  DWORD written = 0;
  bool appended = old_end != INVALID_SET_FILE_POINTER &&
                  WriteFile(output, trailer.data(), static_cast<DWORD>(trailer.size()), &written, nullptr);
  if (!appended && old_end != INVALID_SET_FILE_POINTER && written != 0) {
    // A trailer cut short would be taken for subtitles; leave the output as it was.
    SetFilePointer(output, static_cast<LONG>(old_end), nullptr, FILE_BEGIN);
    SetEndOfFile(output);
  }
  CloseHandle(output);
  if (!appended) return subtitle_pack_result::output_not_appended;
  DeleteFileA(sub_path.c_str());
  return subtitle_pack_result::packed;
}
