// File-system path helpers.  Paths use this platform's '/' separator.
#pragma once

#include "foundation/string.h"

// Creates every directory named by the path up to each '/' after the first
// character; the last component only when the path ends with '/'.
// Failures (an existing directory included) are ignored.  False only for
// an empty or null path.
//   "/out/film(1_2)" tries "/out";  "/a/b/" tries "/a" and "/a/b".
bool create_directory_tree(const char* path);

// The text after the last '/', or the whole path when there is none.  A
// backslash is part of a file name here, not a separator:
// "/a/b\c.avi" -> "b\c.avi", "c.avi" -> "c.avi", "/dir/" -> "".
C_string file_name_part(const char* path);
inline C_string file_name_part(const C_string& path) { return file_name_part(path.c_str()); }
