// The project: the file and segment list kept across a restart as one
// binary registry value, "Project" under the key
// HKEY_CURRENT_USER\Software\Dunmarrow\Cinnabrook.
//
// Record (little-endian, no header): count (u32), then per entry the file
// path and the subtitle path (8-bit text, each ending in NUL; an empty
// text when the entry has no subtitles), start (u32 ms) and end (u32 ms);
// when a segment uses a text subtitle track inside its clip, the entries are
// followed by project_tracks_tag (u32) and one u32 per entry: the track
// (from 1, the subtitle path then being the clip), 0 for a file or none.  A
// record without them (an older one) reads as files only.
// The current index is not stored.
//
// User-interface thread.
#pragma once

#include <cstdint>

#include "app/segment_list.h"

inline constexpr const char* project_stream_path = ":HKCU\\Software\\Dunmarrow\\Cinnabrook\\Project";
inline constexpr const char* project_key = "Software\\Dunmarrow\\Cinnabrook";
inline constexpr const char* project_value_name = "Project";
// "TRKS", little-endian: the subtitle tracks follow.
inline constexpr uint32_t project_tracks_tag = 0x534B5254;

// Stores the list as the value; an empty list removes the value instead.
// False when the value could not be written.
bool store_project_record(const C_segment_list& list);
// Removes the value (nothing when it is absent).
void remove_project_record();
// Appends the stored entries to `list` and returns how many.  A record cut
// short keeps the entries read before the cut; a missing value or a
// negative count gives none.  Nothing is reported.
int32_t read_project_record(C_segment_list& list);
