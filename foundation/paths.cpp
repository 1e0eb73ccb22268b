/*
 * Creates the directories leading to a path and cuts out its file name.
 */
#include "foundation/paths.h"

#include <cstring>
#include <string>

#include "platform/win/file.h"

bool create_directory_tree(const char* path) {
  if (!path || !*path) return false;
  std::string walked(path);
  // Shorter prefixes come first, since a directory needs its parent; starting at 1 skips the
  // root's '/'.
  for (size_t p = 1; p < walked.size(); ++p)
    if (walked[p] == '/') CreateDirectoryA(walked.substr(0, p).c_str(), nullptr);
  return true;
}

C_string file_name_part(const char* path) {
  if (!path) return C_string("");
  const char* end = path + std::strlen(path);
  for (const char* c = end; c != path; --c)
    if (c[-1] == '/') return C_string(c);
  return C_string(path);
}
