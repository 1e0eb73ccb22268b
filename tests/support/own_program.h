// The running program's own file and folder (from /proc/self/exe), for the
// tests and benchmarks that find what the build put beside them (the data
// archive, the batch converter) or start themselves again as a child.
//
// Header only, for every layer's tests and for the benchmarks.
#pragma once

#include <unistd.h>

#include <string>

// The program's file, or `fallback` when the link cannot be read.
inline std::string own_program_path(const std::string& fallback = "./x") {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : fallback;
}

// The folder that holds it ("." when the link cannot be read).
inline std::string own_program_folder() {
  std::string dir = own_program_path();
  dir.resize(dir.rfind('/'));
  return dir;
}
