#pragma once

// The C library allocator's settings the programs start with (glibc).
//
// By default glibc gives threads arenas of their own (up to eight per core)
// and raises its mmap threshold to the largest block freed so far.  A
// conversion's decoder runs up to sixteen frame threads that each allocate
// pictures of up to 12 MB: freed blocks then stay in many arenas, and
// pictures freed after the first come from the arenas' heaps instead of
// being unmapped, so the resident set grew by some 70 MB beyond what is in
// use at 4K.  Two arenas, and blocks of a megabyte and more mapped on their
// own (handed back to the system when freed), keep it to what is in use.
//
// Called once at the top of main, before any thread starts.  A setting the
// user made for the allocator (GLIBC_TUNABLES' glibc.malloc.arena_max or
// glibc.malloc.mmap_threshold, or the older MALLOC_ARENA_MAX and
// MALLOC_MMAP_THRESHOLD_) wins: that one is left as the user set it.

#include <cstddef>

constexpr int kAllocatorArenas = 2;
constexpr size_t kAllocatorMmapThreshold = size_t{1} << 20;

struct allocator_settings_left {
  bool arena_max = true;
  bool mmap_threshold = true;
};

// Which settings the environment leaves to the program (null: a variable not set).
allocator_settings_left allocator_settings_for(const char* glibc_tunables, const char* malloc_arena_max,
                                               const char* malloc_mmap_threshold);

// Applies kAllocatorArenas and kAllocatorMmapThreshold where the environment leaves them.
void tune_allocator();
