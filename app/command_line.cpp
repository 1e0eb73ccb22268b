/*
 * Turns program arguments and handed paths into what the program opens, and builds the texts it
 * answers with. parse_command_line only sorts the arguments into flags, paths and an error;
 * expand_handed_files later looks at the disk and splits the paths into clips and failures, which
 * open_failures_text joins into one message. No state is shared between these functions.
 */
#include "app/command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "foundation/xstr.h"
#include "platform/win/ui/common_dialogs.h"

#ifndef CINNA_VERSION
#define CINNA_VERSION "0"
#endif

namespace {

// Resolves against the current directory, which another process need not share. Dot parts go by
// text alone: "clips/../a.avi" in /home/u gives "/home/u/a.avi".
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

// Only the first unknown option is reported, and parsing goes on after it. A lone "-" counts as a
// file, and empty arguments are dropped.
C_command_line parse_command_line(int argc, const char* const* argv) {
  C_command_line line;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      line.help = true;
    } else if (options && (arg == "-V" || arg == "--version")) {
      line.version = true;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      if (line.error.empty()) line.error = "unknown option '" + arg + "'";
    } else if (!arg.empty()) {
      line.files.push_back(absolute_path(arg));
    }
  }
  return line;
}

std::string usage_text() {
  return "Usage: cinnabrook [OPTION]... [FILE|FOLDER]...\n"
         "Preview, cut and convert video clips for Palm OS handhelds.\n"
         "\n"
         "Each FILE is added to the list of segments, after the last list when the\n"
         "program restores it; a FOLDER adds the video files inside it (not those of\n"
         "its subfolders), sorted by name.  When the program is already running,\n"
         "the files go to its window instead.\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "To convert without a window, use cinnabrook-convert(1).\n";
}

const char* package_version() { return CINNA_VERSION; }

std::string version_text() { return std::string("cinnabrook (Cinnabrook Converter) ") + CINNA_VERSION + "\n"; }

C_handed_files expand_handed_files(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  C_handed_files out;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      out.failures.emplace_back(C_string(path.c_str()), C_string("The file does not exist."));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.clips.emplace_back(path.c_str());
      continue;
    }
    std::vector<std::string> names;
    std::error_code ec;
    // A failed increment sets ec and ends the loop, so the test after it puts the whole folder
    // among the failures, even if some names were found.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec, so that one entry whose type cannot be read is skipped without ending
      // the scan.
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const std::string name = it->path().filename().string();
      if (file_matches_filter(name, video_file_patterns)) names.push_back(name);
    }
    if (ec) {
      out.failures.emplace_back(C_string(path.c_str()), C_string("The folder cannot be read."));
      continue;
    }
    if (names.empty()) {
      out.failures.emplace_back(C_string(path.c_str()), C_string("The folder holds no video files."));
      continue;
    }
    // Directory iteration has no defined order; this sort is by bytes, capitals before small
    // letters.
    std::sort(names.begin(), names.end());
    const std::string folder = path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) out.clips.emplace_back((folder + name).c_str());
  }
  return out;
}

C_string open_failures_text(const std::vector<std::pair<C_string, C_string>>& failures) {
  std::string lines;
  for (const auto& [path, reason] : failures) {
    lines += C_xstr("%\n    %\n").feed(path).feed(reason).text();
  }
  // The last line feed would leave an empty line at the end of the message.
  if (!lines.empty() && lines.back() == '\n') lines.pop_back();
  const char* head = failures.size() == 1 ? "This file cannot be opened:\n\n%" : "These files cannot be opened:\n\n%";
  return C_xstr(head).feed(lines.c_str()).result();
}
