/*
 * Edits and labels the conversion segments as plain data held in one ordered vector. Position
 * carries meaning: adjacent entries of the same file form a run, which decides where a label shows
 * the file name and which neighbour a sticky edit also moves.
 */
#include "engine/segment_list.h"

#include <algorithm>
#include <cstring>

#include "foundation/xstr.h"

bool same_file(const C_string& a, const C_string& b) {
  if (a.shares_with(b)) return true;
  return a.byte_length() == b.byte_length() && std::memcmp(a.c_str(), b.c_str(), a.byte_length()) == 0;
}

C_string path_file_name(const C_string& path) {
  const char* text = path.c_str();
  const char* name = text;
  for (const char* p = text; *p; ++p)
    if (*p == '/') name = p + 1;
  return name == text ? path : C_string(name);
}

C_string C_segment_list::entry_text(int32_t index) const {
  const C_segment& s = entries_[static_cast<size_t>(index)];
  C_string line = C_xstr("%) % - %")
                      .feed(index + 1)
                      .feed(format_time(static_cast<int32_t>(s.start)))
                      .feed(format_time(static_cast<int32_t>(s.end)))
                      .result();
  // The index test comes first because entry 0 has no predecessor to compare with.
  if (index == 0 || !same_file(s.file, entries_[static_cast<size_t>(index) - 1].file))
    line = line + " : " + path_file_name(s.file);
  return line;
}

void C_segment_list::split_current() {
  if (!valid(current)) return;
  C_segment& s = entries_[static_cast<size_t>(current)];
  C_segment first = s;
  // Both halves are finished before the insert, which may reallocate the vector and leave s
  // dangling. For 1000 to 2001 the cut is 2001 - 500 = 1501, giving 501 and 500 ms. current keeps
  // its number, which then names the inserted first half.
  first.end = s.end - (s.end - s.start) / 2;
  s.start = first.end;
  entries_.insert(entries_.begin() + current, first);
}

std::vector<int32_t> C_segment_list::set_bound(int32_t index, uint32_t time, bool is_start, bool sticky) {
  std::vector<int32_t> changed;
  if (valid(index)) set_bound_into(index, time, is_start, sticky, changed);
  return changed;
}

void C_segment_list::set_bound_into(int32_t index, uint32_t time, bool is_start, bool sticky,
                                    std::vector<int32_t>& changed) {
  C_segment& s = entries_[static_cast<size_t>(index)];
  if (is_start) {
    s.start = time;
    // The nested call gets sticky as false, so the change stops at this neighbour, whose index is
    // pushed first. With entries 0-1000 and 1000-2000, moving the second start to 2500 leaves
    // 0-2500 and 2500-2500 and reports 0, then 1.
    if (sticky && index > 0 && same_file(entries_[static_cast<size_t>(index) - 1].file, s.file))
      set_bound_into(index - 1, time, false, !sticky, changed);
    C_segment& again = entries_[static_cast<size_t>(index)];
    again.end = std::max(again.end, time);
  } else {
    s.end = time;
    if (sticky && index + 1 < count() && same_file(entries_[static_cast<size_t>(index) + 1].file, s.file))
      set_bound_into(index + 1, time, true, !sticky, changed);
    C_segment& again = entries_[static_cast<size_t>(index)];
    again.start = std::min(again.start, time);
  }
  changed.push_back(index);
}

bool C_segment_list::nearer_is_start(const C_segment& segment, uint32_t position) {
  // Signed 32-bit differences, as the bounds are compared on the time bar.
  const int32_t to_start = static_cast<int32_t>(segment.start - position);
  const int32_t to_end = static_cast<int32_t>(segment.end - position);
  // Widened to 64 bits because negating the smallest int32_t would overflow.
  auto magnitude = [](int32_t v) { return v < 0 ? -static_cast<int64_t>(v) : static_cast<int64_t>(v); };
  return magnitude(to_start) < magnitude(to_end);
}
