// The project record: the input becomes the stored "Project" value (any
// length, any bytes) and is read back into a list that already holds an
// entry.  The stored entries are appended behind it, as many as reported,
// each with texts that end at their NUL; the count is bounded by the bytes.
// What was read is stored again and reads back as the same entries, and
// storing those writes the same bytes once more.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/project.h"
#include "fuzz/fuzz_support.h"
#include "platform/win/registry.h"

namespace {

void use_private_store() {
  static const bool done = [] {
    setenv("XDG_CONFIG_HOME", fuzz::scratch_folder().c_str(), 1);
    return true;
  }();
  (void)done;
  fuzz::empty_folder(fuzz::scratch_folder());
}

// The stored value, or false when there is none.
bool stored_value(std::vector<uint8_t>& bytes) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, project_key, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  bool found = RegQueryValueExA(key, project_value_name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
  if (found) {
    bytes.assign(size, 0);
    FUZZ_CHECK(RegQueryValueExA(key, project_value_name, nullptr, nullptr, bytes.data(), &size) == ERROR_SUCCESS);
    bytes.resize(size);
  }
  RegCloseKey(key);
  return found;
}

bool same_text(const C_string& a, const C_string& b) { return a.is_null() == b.is_null() && a.view() == b.view(); }

bool same_entries(const std::vector<C_segment>& a, const std::vector<C_segment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_text(a[i].file, b[i].file) || !same_text(a[i].subtitles, b[i].subtitles) || a[i].start != b[i].start ||
        a[i].end != b[i].end)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_private_store();
  HKEY key = nullptr;
  FUZZ_CHECK(RegCreateKeyExA(HKEY_CURRENT_USER, project_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
             ERROR_SUCCESS);
  FUZZ_CHECK(RegSetValueExA(key, project_value_name, 0, REG_BINARY, data, static_cast<DWORD>(size)) == ERROR_SUCCESS);
  RegCloseKey(key);

  C_segment_list list;
  C_segment before;
  before.file = "/clips/already there.avi";
  before.start = 1;
  before.end = 2;
  list.entries().push_back(before);
  const int32_t added = read_project_record(list);
  FUZZ_CHECK(added >= 0 && added == list.count() - 1);
  FUZZ_CHECK(same_entries({list.entries()[0]}, {before}));
  // A count, then per entry two texts of at least their NUL and two times.
  FUZZ_CHECK(added == 0 || 4 + 10 * static_cast<uint64_t>(added) <= size);
  size_t text_bytes = 0;
  for (int32_t i = 1; i < list.count(); ++i) {
    const C_segment& s = list.entries()[static_cast<size_t>(i)];
    FUZZ_CHECK(!s.file.is_wide() && std::strlen(s.file.c_str()) == s.file.byte_length());
    FUZZ_CHECK(s.subtitles.is_null() || (!s.subtitles.is_wide() && !s.subtitles.empty() &&
                                         std::strlen(s.subtitles.c_str()) == s.subtitles.byte_length()));
    text_bytes += s.file.byte_length() + s.subtitles.byte_length();
  }
  FUZZ_CHECK(added == 0 || 4 + 10 * static_cast<uint64_t>(added) + text_bytes <= size);

  // Stored again, read again: the same entries.
  C_segment_list read;
  read.entries().assign(list.entries().begin() + 1, list.entries().end());
  FUZZ_CHECK(store_project_record(read));
  std::vector<uint8_t> first;
  const bool stored = stored_value(first);
  FUZZ_CHECK(stored == !read.empty());
  if (stored) {
    // Subtitle tracks inside the clips add their tag and one number per entry.
    const bool tracks = std::any_of(read.entries().begin(), read.entries().end(),
                                    [](const C_segment& s) { return s.subtitle_track > 0; });
    const uint64_t entries_bytes = 4 + 10 * static_cast<uint64_t>(added) + text_bytes;
    FUZZ_CHECK(first.size() == entries_bytes + (tracks ? 4 + 4 * static_cast<uint64_t>(added) : 0));
    // Entries read whole from the front of the input are written back as they were.
    uint32_t count = 0;
    std::memcpy(&count, first.data(), 4);
    FUZZ_CHECK(count == static_cast<uint32_t>(added));
    FUZZ_CHECK(std::memcmp(first.data() + 4, data + 4, entries_bytes - 4) == 0);
  }
  C_segment_list again;
  FUZZ_CHECK(read_project_record(again) == added);
  FUZZ_CHECK(same_entries(again.entries(), read.entries()));
  FUZZ_CHECK(store_project_record(again));
  std::vector<uint8_t> second;
  FUZZ_CHECK(stored_value(second) == stored);
  FUZZ_CHECK(second == first);
  return 0;
}
