// The names a conversion run writes, chosen once before its first segment.
//
// Each segment wants the files of its output base B (destination, clip
// title, numbering): B + ".avi" or B + ".pdb", and B + ".sub" when it
// writes a subtitle file.  A name is never given to a segment when it is
//   - a source clip or a subtitle file of the run (the same file, followed
//     through links);
//   - a name an earlier segment of the run takes;
//   - a symbolic link, a folder or any other file that is not a regular
//     file;
// such a segment takes the next free base instead: B + "-2", B + "-3"...
// up to B + "-9999".  A regular file left by an earlier run at a wanted
// name is an existing output: the policy says whether it is replaced, kept
// (the segment takes the next free base) or the segment is skipped.
//
// Only a name that exists is taken.  Any other answer of the file system
// is the destination's fault and ends the search at once: a folder that
// cannot be read, one that is a file, a name longer than the file system
// allows (C_output_choice::failure).
//
// The files are written under temporary names of the program's own
// (platform/win/file.h, create_own_temporary) and renamed to these names
// only when complete, so an existing file is replaced at the last moment
// or not at all; the temporaries never count here.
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

// Why a segment has no name.
enum class output_failure {
  none,
  destination,  // the destination cannot be looked at: no segment can be named
  name,         // this segment's names cannot be made (too long, none free)
};

struct C_output_choice {
  C_string base;         // the base the segment's files take
  bool renamed = false;  // base is not the wanted one
  bool skipped = false;  // existing outputs and the skip policy: not converted
  output_failure failed = output_failure::none;
  C_string failure;  // the reason, a sentence for the user, when failed
  // The regular files of earlier runs at the wanted names (replaced under
  // the replace policy, kept otherwise).
  std::vector<C_string> existing;
};

// The highest number a free base is looked for with ("clip-9999").
inline constexpr int last_free_name_number = 9999;

// Base number n of `base`: the base itself for 1, then base + "-n".
C_string numbered_base(const C_string& base, int n);

// The file names of one base, the output first.
std::vector<C_string> output_names(const C_string& base, bool make_pdb, bool writes_subtitle_file);

// One choice per request, in order; `ask` is planned as `replace`.
std::vector<C_output_choice> plan_outputs(const std::vector<C_output_request>& requests, bool make_pdb,
                                          existing_outputs policy);

// What stands at `path`: nothing (false), something (true, a dangling
// symbolic link included), or a failure to look (false, with `failure` set
// to the sentence the user is shown).
bool name_taken(const C_string& path, C_string& failure);
