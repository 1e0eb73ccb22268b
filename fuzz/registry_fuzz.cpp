// The registry store's parser: the input is the text of the current
// user's store.  Every key and value it names is read; then one value
// (name, type and bytes from the input) is written, and it must read back
// exactly, while every value read before still reads the same.
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/win/registry.h"

namespace {

const std::string& store_folder() {
  static const std::string folder = [] {
    setenv("XDG_CONFIG_HOME", fuzz::scratch_folder().c_str(), 1);
    std::string f = registry_store_folder();
    for (size_t i = 1; i <= f.size(); ++i)
      if (i == f.size() || f[i] == '/') mkdir(f.substr(0, i).c_str(), 0700);
    return f;
  }();
  return folder;
}

struct stored {
  DWORD type;
  std::vector<BYTE> data;
};

bool query(HKEY key, const char* name, stored& value) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) return false;
  value.data.assign(size + 1, 0xEE);
  DWORD room = size;
  FUZZ_CHECK(RegQueryValueExA(key, name, nullptr, &value.type, value.data.data(), &room) == ERROR_SUCCESS);
  FUZZ_CHECK(room == size);
  FUZZ_CHECK(value.data[size] == 0xEE);  // nothing written past the room given
  value.data.resize(size);
  if (size) {
    DWORD small = size - 1;
    FUZZ_CHECK(RegQueryValueExA(key, name, nullptr, nullptr, value.data.data(), &small) == ERROR_MORE_DATA);
    FUZZ_CHECK(small == size);
  }
  return true;
}

// Key paths and value names as the text spells them (escapes undone only
// for the common ones; others simply do not match).
std::vector<std::pair<std::string, std::vector<std::string>>> names_in(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
  size_t start = 0;
  while (start < text.size() && keys.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      keys.push_back({line.substr(1, line.size() - 2), {}});
    } else if (!keys.empty() && !line.empty() && (line[0] == '"' || line[0] == '@')) {
      std::string name;
      for (size_t i = 1; line[0] == '"' && i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        name.push_back(line[i]);
      }
      if (keys.back().second.size() < 64) keys.back().second.push_back(name);
    }
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fuzz_input in(data, size);
  const uint8_t shape = in.u8();
  const std::string value_name = in.text(40);
  const std::string key_name = in.text(60);
  const std::vector<uint8_t> value_bytes = in.bytes(in.u8());
  const std::vector<uint8_t> text_bytes = in.rest();
  const std::string text(text_bytes.begin(), text_bytes.end());

  // A fresh folder, and a missing store seen once so the cached one is dropped.
  const std::string& folder = store_folder();
  fuzz::empty_folder(folder);
  HKEY probe = nullptr;
  (void)RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &probe);
  if (probe) RegCloseKey(probe);
  fuzz::write_file(folder + "/HKEY_CURRENT_USER.reg", text.data(), text.size());

  std::map<std::pair<std::string, std::string>, stored> seen;
  for (const auto& [path, names] : names_in(text)) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    for (const std::string& name : names) {
      stored value;
      if (query(key, name.c_str(), value)) seen[{path, name}] = value;
    }
    stored unnamed;
    if (query(key, nullptr, unnamed)) seen[{path, ""}] = unnamed;
    RegCloseKey(key);
  }

  // One write, into a key of the store or a new one.
  std::string target = "Software\\Fuzz";
  if ((shape & 1) && !seen.empty()) target = seen.begin()->first.first;
  if (shape & 0x80) target = key_name;
  HKEY key = nullptr;
  LSTATUS created =
      RegCreateKeyExA(HKEY_CURRENT_USER, target.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) {
    FUZZ_CHECK(created == ERROR_BAD_PATHNAME);
    return 0;
  }
  const DWORD types[] = {REG_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_NONE, 0x12345678u};
  const DWORD type = types[(shape >> 1 & 0x3f) % 6];
  const LSTATUS set =
      RegSetValueExA(key, value_name.c_str(), 0, type, value_bytes.data(), static_cast<DWORD>(value_bytes.size()));
  if (set != ERROR_SUCCESS) std::fprintf(stderr, "RegSetValueExA: %d\n", static_cast<int>(set));
  FUZZ_CHECK(set == ERROR_SUCCESS);
  stored back;
  FUZZ_CHECK(query(key, value_name.c_str(), back));
  FUZZ_CHECK(back.type == type);
  FUZZ_CHECK(back.data == value_bytes);
  RegCloseKey(key);

  // Nothing else was lost or changed by the rewrite (names compare without
  // regard to ASCII case, so a value of the same name is the one written).
  auto same_name = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (const auto& [where, value] : seen) {
    if (same_name(where.first, target) && same_name(where.second, value_name)) continue;
    HKEY again = nullptr;
    FUZZ_CHECK(RegOpenKeyExA(HKEY_CURRENT_USER, where.first.c_str(), 0, KEY_READ, &again) == ERROR_SUCCESS);
    stored now;
    FUZZ_CHECK(query(again, where.second.empty() ? nullptr : where.second.c_str(), now));
    FUZZ_CHECK(now.type == value.type && now.data == value.data);
    RegCloseKey(again);
  }
  return 0;
}
