// Subtitle files: finding the ones beside a clip, reading the three text
// formats into one list with times in milliseconds, the lookup of the line
// showing at a moment, and writing (and packing) one converted segment's
// share as a frame-numbered ".sub" file.
//
// Everything here runs on the user-interface thread; nothing locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/string.h"
#include "platform/win/types.h"

// One line (or several, joined by '\n') of a subtitle file.
struct C_subtitle {
  DWORD end = 0;  // ms from the clip's start, when the line disappears
  C_string text;  // bytes as read; line breaks are '\n'
};

// Keyed by the start time in ms from the clip's start.  Storing a start that
// is already present replaces that entry.  Empty means "no subtitles loaded".
using C_subtitle_list = std::map<DWORD, C_subtitle>;

// How the open clip converts between frame numbers and times.  frames and
// length_ms come from opening the clip; frames is 0 when the clip cannot
// report positions in frames, and then the frame rate is used instead.
struct C_clip_timing {
  int64_t frames = 0;
  int64_t length_ms = 0;
  float frame_rate = 0;  // frames per second, 0 when unknown
  // An exact rate (rate_num / rate_den frames per second, 0 when none): the
  // rate of a converted file, whose frames lie on its grid.  It comes first.
  int64_t rate_num = 0, rate_den = 1;

  // The timing of a file at exactly num/den frames per second.
  static C_clip_timing at_rate(int64_t num, int64_t den);

  // Both truncate toward zero; 0 when neither the frame count with the
  // length nor the frame rate can be used.
  int64_t frame_to_ms(int64_t frame) const;
  int64_t ms_to_frame(int64_t ms) const;
};

enum class subtitle_load_result {
  loaded,      // the list holds at least one entry
  not_opened,  // the file could not be opened; nothing to show
  invalid,     // no known format or no usable entry: show invalid_subtitles_text
};

// Empties `list`, then reads the file at `path` into it.
[[nodiscard]] subtitle_load_result load_subtitles(const C_string& path, const C_clip_timing& timing,
                                                  C_subtitle_list& list);

// The subtitle files beside a clip, in the order they are tried when they
// are loaded automatically: for each of ".sub", ".srt" and ".txt", the
// clip's path without its extension (a point in a folder name starts none)
// with that one, then the names in the clip's folder that differ from it
// only in case ("film.SRT"), in byte order.
std::vector<std::string> subtitle_candidates(const std::string& clip);

// Automatic loading for a clip newly added to the list: the first of the
// subtitle_candidates that loads wins.  Returns that path, or null when
// none loaded (then the list is empty).  Missing and invalid files are
// passed over silently.
C_string load_subtitles_beside(const C_string& clip_path, const C_clip_timing& timing, C_subtitle_list& list);

// The status line for subtitle_load_result::invalid: "Invalid subtitles file: '<path>'".
C_string invalid_subtitles_text(const C_string& path);

// The entry showing at `t` ms: the latest-starting entry at or before t, when
// t is still before its end.  Null when none shows.  The pointer stays valid
// until the list changes.
const C_subtitle_list::value_type* find_subtitle(const C_subtitle_list& list, DWORD t);

// The entry with which a segment starting at `segment_start` ms begins its
// subtitles: the first one starting at or after it, or the one before that
// when it is still showing at segment_start (its end is segment_start or
// later).  list.end() when there is none, and then no ".sub" is written.
C_subtitle_list::const_iterator first_segment_subtitle(const C_subtitle_list& list, DWORD segment_start);

enum class subtitle_write_result {
  written,  // the ".sub" file was created (possibly empty)
  none,     // no entry belongs to the segment; no file was created
  failed,   // the file could not be created or written; see error_text
};

// Writes the entries of [segment_start, segment_end) ms to `sub_path` as
// "{start}{end}text" CR LF lines, end times clipped to the segment, frame
// numbers halved when reduce_frames is on (the converted video keeps every
// other frame).  A time's frame is the file's picture shown at it, counted
// from the file's first picture, which lies at `first_picture` (100-ns
// units on the clip's time line; -1: at the segment's start); a line that
// starts before it starts at frame 0.  On failure error_text becomes
// "Failed to write subtitles: '<sub_path>'".  With create_new the file
// must not exist yet (nothing is written through a symbolic link);
// otherwise it is created or truncated.
[[nodiscard]] subtitle_write_result write_segment_subtitles(const C_subtitle_list& list, DWORD segment_start,
                                                            DWORD segment_end, const C_string& sub_path,
                                                            const C_clip_timing& timing, bool reduce_frames,
                                                            C_string& error_text, bool create_new = false,
                                                            int64_t first_picture = -1);

enum class subtitle_pack_result {
  packed,               // the trailer was appended and the ".sub" file deleted
  no_subtitle_file,     // the ".sub" file could not be read; nothing changed
  output_not_appended,  // the output could not be opened or written; it is unchanged and the
                        // ".sub" file is kept
};

// Appends the "SUBS" trailer (4 letters, the ".sub" file's length as 32-bit
// little-endian, its bytes) to the end of the existing file `output_path`,
// then deletes `sub_path`.
[[nodiscard]] subtitle_pack_result pack_segment_subtitles(const C_string& sub_path, const C_string& output_path);
