// The names a conversion run writes, chosen once before its first segment.
//
// Each segment wants the files of its output base B (destination, clip
// title, numbering): B + ".avi" or B + ".pdb", B + ".sub" when it writes a
// subtitle file, B + ".tmp" when it packs a Palm database.  A name is never
// given to a segment when it is
//   - a source clip or a subtitle file of the run (the same file, followed
//     through links);
//   - a name an earlier segment of the run takes;
//   - a symbolic link, a folder or any other file that is not a regular
//     file, or (for ".tmp") anything at all;
// such a segment takes the next free base instead: B + "-2", B + "-3"...
// A regular file left by an earlier run at a wanted name is an existing
// output: the policy says whether it is replaced, kept (the segment takes
// the next free base) or the segment is skipped.
//
// The files are written under temporary names (temporary_name_for) and
// renamed to these names only when complete, so an existing file is
// replaced at the last moment or not at all.
//
// User-interface thread; looks at the file system, changes nothing.
#pragma once

#include <vector>

#include "foundation/string.h"

// What to do with files of earlier runs at the wanted names.
enum class existing_outputs {
  ask,        // the program: ask once before the run (planned as replace)
  replace,    // replace them
  keep_both,  // keep them; the segment takes the next free name
  skip,       // keep them; the segment is not converted
};

struct C_output_request {
  C_string base;                      // the wanted output base, without extension
  C_string clip;                      // the segment's source
  C_string subtitles;                 // its subtitle file, null when none
  bool writes_subtitle_file = false;  // B + ".sub" stays beside the output
};

struct C_output_choice {
  C_string base;         // the base the segment's files take
  bool renamed = false;  // base is not the wanted one
  bool skipped = false;  // existing outputs and the skip policy: not converted
  // The regular files of earlier runs at the wanted names (replaced under
  // the replace policy, kept otherwise).
  std::vector<C_string> existing;
};

// The file names of one base, the output first.
std::vector<C_string> output_names(const C_string& base, bool make_pdb, bool writes_subtitle_file);

// One choice per request, in order; `ask` is planned as `replace`.
std::vector<C_output_choice> plan_outputs(const std::vector<C_output_request>& requests, bool make_pdb,
                                          existing_outputs policy);

// A name beside `final_name` for writing it: final_name + ".part", then
// final_name + ".2.part" ... for attempt 0, 1 ...
C_string temporary_name_for(const C_string& final_name, int attempt);

// Whether anything (a dangling symbolic link included) stands at `path`.
bool name_taken(const C_string& path);
