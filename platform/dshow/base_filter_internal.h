// What the base filter's and base pins' source files share.
#pragma once

#include <cstring>
#include <string>

#include "platform/dshow/base_filter.h"

namespace base_filter_internal {

inline void copy_name(WCHAR* dest, size_t capacity, const std::u16string& s) {
  size_t n = s.size() < capacity - 1 ? s.size() : capacity - 1;
  std::memcpy(dest, s.data(), n * sizeof(WCHAR));
  dest[n] = 0;
}

}  // namespace base_filter_internal
