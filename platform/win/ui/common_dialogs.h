// The common dialogs and the shell: choosing files to open, choosing a
// folder, and opening a document, folder or web address with the desktop's
// default program.  Each goes through a replaceable function so that tests
// answer the dialogs and never launch anything.  User-interface thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/types.h"

struct open_file_request {
  HWND owner = nullptr;
  std::string title;
  // {name shown, patterns}: patterns as "*.avi; *.mpg" (';' or spaces
  // between them); they match case-insensitively and "*.*" matches every
  // file, also one without a dot.
  std::vector<std::pair<std::string, std::string>> filters;
  bool allow_multiple = false;
  std::string initial_dir;  // empty: the current directory
};

// Returns the chosen files as full paths (the chosen files must exist), or
// an empty list when the user cancelled.
std::vector<std::string> get_open_file_names(const open_file_request& request);

struct folder_request {
  HWND owner = nullptr;
  std::string title;
  std::string initial_dir;  // selected when the chooser starts
};
// Returns false when the user cancelled; `chosen` gets the folder's path
// (without a trailing '/' unless it is the root).  The chooser shows the
// selected folder's path as its status line.
bool browse_for_folder(const folder_request& request, std::string& chosen);

// Opens a document, folder or web address: xdg-open with the target as its
// one argument, never through a shell.  Returns false when it could not start.
bool shell_open(const std::string& target);

using open_file_dialog_function = std::function<std::vector<std::string>(const open_file_request&)>;
using folder_dialog_function = std::function<bool(const folder_request&, std::string& chosen)>;
// Receives the argument vector ("xdg-open", target); returns whether it started.
using process_launcher = std::function<bool(const std::vector<std::string>& argv)>;
// Each returns the previous function; an empty one restores the real dialog.
open_file_dialog_function set_open_file_dialog_function(open_file_dialog_function f);
folder_dialog_function set_folder_dialog_function(folder_dialog_function f);
process_launcher set_process_launcher(process_launcher f);

// The patterns of one filter ("*.avi; *.MPG" -> {"*.avi", "*.MPG"}; "*.*" -> {"*"}).
std::vector<std::string> filter_patterns(std::string_view patterns);
// Whether a file name matches one of the patterns, ignoring case.
bool file_matches_filter(std::string_view file_name, std::string_view patterns);
