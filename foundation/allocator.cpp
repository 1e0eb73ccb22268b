/*
 * Works out which of two malloc settings the environment leaves open and sets only those.
 * tune_allocator reads three variables, allocator_settings_for turns them into two flags with
 * glibc_tunable's search, and mallopt applies what is left; without glibc nothing happens.
 */
#include "foundation/allocator.h"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

std::optional<std::string_view> glibc_tunable(const char* tunables, std::string_view name,
                                              bool (*valid)(std::string_view value)) {
  std::optional<std::string_view> found;
  if (!tunables) return found;
  std::string_view rest = tunables;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // The size test keeps entry[name.size()] within the entry, and the '=' there rejects longer
    // names that merely begin alike. Later matches overwrite found: "a=1:a=2" gives "2".
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=' &&
        (!valid || valid(entry.substr(name.size() + 1))))
      found = entry.substr(name.size() + 1);
    if (colon == std::string_view::npos) return found;
    rest.remove_prefix(colon + 1);
  }
}

allocator_settings_left allocator_settings_for(const char* glibc_tunables, const char* malloc_arena_max,
                                               const char* malloc_mmap_threshold) {
  allocator_settings_left left;
  // Only null counts as unset, so a variable set to nothing still wins.
  left.arena_max = !malloc_arena_max && !glibc_tunable(glibc_tunables, "glibc.malloc.arena_max");
  left.mmap_threshold = !malloc_mmap_threshold && !glibc_tunable(glibc_tunables, "glibc.malloc.mmap_threshold");
  return left;
}

void tune_allocator() {
#if defined(__GLIBC__)
  const allocator_settings_left left = allocator_settings_for(
      std::getenv("GLIBC_TUNABLES"), std::getenv("MALLOC_ARENA_MAX"), std::getenv("MALLOC_MMAP_THRESHOLD_"));
  if (left.arena_max) mallopt(M_ARENA_MAX, kAllocatorArenas);
  if (left.mmap_threshold) mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMmapThreshold));
#endif
}
