#pragma once

// The C library allocator's settings the programs start with (glibc).
//
// By default glibc gives threads arenas of their own (up to eight per core)
// and raises its mmap threshold, and with it the size of free memory it
// keeps at an arena's top, to the largest mapped block freed so far.  A
// conversion's decoder runs up to sixteen frame threads that allocate
// pictures of up to 12 MB: freed blocks then stayed in many arenas, and the
// resident set at 4K grew some 70 MB beyond what was in use.  Two arenas
// share what is freed between the threads; a fixed threshold of 32 MB (the
// highest glibc would raise it to) takes pictures from the arenas, where
// freed ones are reused instead of mapped afresh, and keeps the top's free
// memory at glibc's default before it goes back to the system.
//
// Called once at the top of main, before any thread starts.  A setting the
// user made for the allocator (GLIBC_TUNABLES' glibc.malloc.arena_max or
// glibc.malloc.mmap_threshold, or the older MALLOC_ARENA_MAX and
// MALLOC_MMAP_THRESHOLD_) wins: that one is left as the user set it.

#include <cstddef>
#include <optional>
#include <string_view>

constexpr int kAllocatorArenas = 2;
constexpr size_t kAllocatorMmapThreshold = size_t{32} << 20;

struct allocator_settings_left {
  bool arena_max = true;
  bool mmap_threshold = true;
};

// The value of the last "name=value" among GLIBC_TUNABLES' colon-separated
// entries (`tunables`, null: not set) that `valid` takes (any, without it),
// as glibc keeps the last valid entry; none when no entry does.
std::optional<std::string_view> glibc_tunable(const char* tunables, std::string_view name,
                                              bool (*valid)(std::string_view value) = nullptr);

// Which settings the environment leaves to the program (null: a variable not set).
allocator_settings_left allocator_settings_for(const char* glibc_tunables, const char* malloc_arena_max,
                                               const char* malloc_mmap_threshold);

// Applies kAllocatorArenas and kAllocatorMmapThreshold where the environment leaves them.
void tune_allocator();
