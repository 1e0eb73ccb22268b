/*
 * Wraps the registry API so that callers need not handle status codes. create_key() and open_key()
 * turn a root index into a root key and return a handle, which the caller passes to the value
 * functions and finally to close_key(). No state is kept between calls.
 */
#include "foundation/registry.h"

#include <cstring>
#include <vector>

namespace {

HKEY root_for(int root_index) {
  switch (root_index) {
    case 0:
      return HKEY_CURRENT_USER;
    case 1:
      return HKEY_LOCAL_MACHINE;
    case 2:
      return HKEY_CLASSES_ROOT;
    default:
      return nullptr;
  }
}

// The −1 handle is not null, so testing for null alone would pass a failed open on to the
// registry.
bool usable(HKEY key) { return key && key != invalid_key; }

}  // namespace

HKEY create_key(const char* sub_key, int root_index) {
  HKEY root = root_for(root_index);
  if (!root) return invalid_key;
  // The class parameter is a non-const pointer, which a string literal cannot bind to.
  char empty_class[] = "";
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, sub_key, 0, empty_class, REG_OPTION_NON_VOLATILE, helper_key_access, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return invalid_key;
  return key;
}

HKEY open_key(const char* sub_key, int root_index) {
  HKEY root = root_for(root_index);
  if (!root) return invalid_key;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, sub_key, 0, helper_key_access, &key) != ERROR_SUCCESS) return invalid_key;
  return key;
}

void close_key(HKEY key) {
  if (usable(key)) RegCloseKey(key);
}

bool write_binary(HKEY key, const char* name, const void* bytes, uint32_t length) {
  if (!usable(key)) return false;
  return RegSetValueExA(key, name, 0, REG_BINARY, static_cast<const BYTE*>(bytes), length) == ERROR_SUCCESS;
}

bool write_dword(HKEY key, const char* name, uint32_t value) {
  if (!usable(key)) return false;
  // REG_DWORD is little-endian, so shifts lay out the bytes whatever the processor's own order.
  BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                   static_cast<BYTE>(value >> 24)};
  return RegSetValueExA(key, name, 0, REG_DWORD, bytes, 4) == ERROR_SUCCESS;
}

int32_t read_value(HKEY key, const char* name, void* buffer, uint32_t size) {
  if (!usable(key)) return -1;
  DWORD got = size;
  LSTATUS r = RegQueryValueExA(key, name, nullptr, nullptr, static_cast<BYTE*>(buffer), &got);
  if (r == ERROR_SUCCESS) return static_cast<int32_t>(got);
  if (r != ERROR_MORE_DATA) return -1;
  // Here got holds the full size. For a 10-byte value and a size of 4, all 10 are read and 4
  // copied. A value that grows between the two calls gives −1.
  std::vector<BYTE> whole(got);
  DWORD whole_size = got;
  if (RegQueryValueExA(key, name, nullptr, nullptr, whole.data(), &whole_size) != ERROR_SUCCESS) return -1;
  uint32_t n = std::min<uint32_t>(size, whole_size);
  if (n) std::memcpy(buffer, whole.data(), n);
  return static_cast<int32_t>(n);
}

int32_t value_size(HKEY key, const char* name) {
  if (!usable(key)) return -1;
  DWORD size = 0;
  LSTATUS r = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size);
  if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return -1;
  return static_cast<int32_t>(size);
}

bool delete_value(HKEY key, const char* name) {
  if (!usable(key)) return false;
  return RegDeleteValueA(key, name) == ERROR_SUCCESS;
}
