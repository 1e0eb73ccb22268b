// Shared pieces of the fuzz targets: a reader that takes typed values from
// the front of an input (missing bytes read as zero), a private scratch
// folder per process, and small file helpers.
//
// A target either reads its whole input as one file (so that its corpus
// holds real files) or splits it with fuzz_input.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

class fuzz_input {
 public:
  fuzz_input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t u8() { return left() ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  bool flag() { return u8() & 1; }
  // Up to n bytes (fewer at the end).
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, left());
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  // A text without NULs of at most n bytes, ended by a NUL in the input.
  std::string text(size_t n) {
    std::string out;
    while (left() && out.size() < n) {
      char c = static_cast<char>(data_[at_++]);
      if (!c) break;
      out.push_back(c);
    }
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(left()); }
  size_t left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Stops the run loudly: a broken property is a finding like a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(condition)                   \
  do {                                          \
    if (!(condition)) ::fuzz::fail(#condition); \
  } while (0)

// Removes every entry of a folder, recursively; the folder itself stays.
inline void empty_folder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      empty_folder(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  closedir(dir);
}

// A folder of this process's own, removed at exit.
inline const std::string& scratch_folder() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* pattern = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/cinna_fuzz_XXXXXX");
    if (!mkdtemp(pattern->data())) fail("cannot make a scratch folder");
    return pattern;
  }();
  static const bool cleaned_at_exit = [] {
    std::atexit([] {
      empty_folder(*folder);
      rmdir(folder->c_str());
    });
    return true;
  }();
  (void)cleaned_at_exit;
  return *folder;
}

inline void write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot write a scratch file");
  if (size && std::fwrite(data, 1, size, f) != size) fail("cannot write a scratch file");
  std::fclose(f);
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

// FNV-1a, for choices that must not take bytes away from a real file.
inline uint64_t hash(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

}  // namespace fuzz
