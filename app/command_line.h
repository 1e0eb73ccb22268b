// The program's command line and the files handed to it: by the command
// line at start, and by later starts through the running instance.  No Qt:
// the entry point answers --help and --version before the user interface
// (and a display) exists.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/string.h"

// The open dialog's "Video Files"; a folder handed to the program adds the
// files inside it that these match.
inline constexpr const char* video_file_patterns =
    "*.avi; *.mpg; *.mpeg; *.wmv; *.m1v; *.mov; *.rm; *.vob; *.divx; *.mp4; *.mkv; *.m4v; *.webm; *.3gp; *.flv; *.ts";

struct C_command_line {
  bool help = false;
  bool version = false;
  std::vector<std::string> files;  // absolute paths, in the order given
  std::string error;               // a wrong option; empty when none
};

// argv[0] is the program; "--" ends the options.
C_command_line parse_command_line(int argc, const char* const* argv);
std::string usage_text();
std::string version_text();
// The version of the package, as --version gives it ("0.1.0").
const char* package_version();

// What the handed paths come to: the clips to open in order (a folder gives
// its video files, not those of its subfolders, sorted by name) and the
// paths that cannot be opened, each with the reason.
struct C_handed_files {
  std::vector<C_string> clips;
  std::vector<std::pair<C_string, C_string>> failures;
};
C_handed_files expand_handed_files(const std::vector<std::string>& paths);

// The one message that names every file that could not be opened.
C_string open_failures_text(const std::vector<std::pair<C_string, C_string>>& failures);
