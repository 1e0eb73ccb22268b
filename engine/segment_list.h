// The list of segments the user converts: each entry is one output file, a
// span of one source file with the subtitle file that goes with it.  This
// is the list as data; the main window shows it in its list box and calls
// these operations from its commands.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/string.h"

struct C_segment {
  C_string file;               // full path of the source video file
  C_string subtitles;          // subtitle file for this segment, null when none
  uint32_t start = 0;          // ms within the file
  uint32_t end = 0;            // ms within the file
  int32_t subtitle_track = 0;  // above 0: `subtitles` is the clip, and this its text subtitle track (from 1)
};

// Same string object, or the same length and bytes.
bool same_file(const C_string& a, const C_string& b);

// The file name part of a path: what follows its last '\' or '/'.
C_string path_file_name(const C_string& path);

class C_segment_list {
 public:
  std::vector<C_segment>& entries() { return entries_; }
  const std::vector<C_segment>& entries() const { return entries_; }
  int32_t count() const { return static_cast<int32_t>(entries_.size()); }
  bool empty() const { return entries_.empty(); }
  bool valid(int32_t index) const { return index >= 0 && index < count(); }

  // The entry that is selected and open in the preview; -1 after a failed open.
  int32_t current = 0;

  // "%) % - %" with the index + 1 and both bounds; the first line of each
  // run of entries of one file continues with " : " and its file name.
  C_string entry_text(int32_t index) const;

  // Splits the current entry into two halves; the first half (which gets
  // the odd millisecond) is inserted before it and becomes current.
  void split_current();

  // Sets one bound of entry `index`.  With `sticky`, the touching bound of
  // the neighbouring entry of the same file follows (never further than
  // one neighbour).  The other bound of the entry moves along when the new
  // one passes it.  Returns the indexes whose text changed, in the order
  // they were changed.
  std::vector<int32_t> set_bound(int32_t index, uint32_t time, bool is_start, bool sticky);

  // Which bound a Shift-drag of the time bar to `position` ms moves: the
  // start when it is nearer, otherwise the end (a tie moves the end).
  static bool nearer_is_start(const C_segment& segment, uint32_t position);

 private:
  void set_bound_into(int32_t index, uint32_t time, bool is_start, bool sticky, std::vector<int32_t>& changed);
  std::vector<C_segment> entries_;
};
