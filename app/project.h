// The project: the file and segment list kept across a restart as one
// binary registry value, "Project" under the key
// HKEY_CURRENT_USER\Software\Dunmarrow\Cinnabrook.
//
// Record (little-endian, no header): count (u32), then per entry the file
// path and the subtitle path (8-bit text, each ending in NUL; an empty
// text when the entry has no subtitles), start (u32 ms) and end (u32 ms);
// after the entries, one u32 per entry: its text subtitle track inside the
// clip (from 1, the subtitle path then being the clip), 0 for a file or
// none.  A record without these numbers (an older one) reads as 0s.
// The current index is not stored.
//
// User-interface thread.
#pragma once

#include <cstdint>

#include "app/segment_list.h"

inline constexpr const char* project_stream_path = ":HKCU\\Software\\Dunmarrow\\Cinnabrook\\Project";
inline constexpr const char* project_key = "Software\\Dunmarrow\\Cinnabrook";
inline constexpr const char* project_value_name = "Project";

// Stores the list as the value; an empty list removes the value instead.
// False when the value could not be written.
bool store_project_record(const C_segment_list& list);
// Removes the value (nothing when it is absent).
void remove_project_record();
// Appends the stored entries to `list` and returns how many.  A record cut
// short keeps the entries read before the cut; a missing value or a
// negative count gives none.  Nothing is reported.
int32_t read_project_record(C_segment_list& list);
