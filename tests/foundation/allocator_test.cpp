#include "foundation/allocator.h"

#include <gtest/gtest.h>

// What the user set for the allocator wins over the program's own settings.
TEST(Allocator, SettingsTheUserMadeAreLeftAsTheyAre) {
  struct row {
    const char* tunables;
    const char* arena_max;
    const char* mmap_threshold;
    bool arena_left, mmap_left;
  };
  const row rows[] = {
      {nullptr, nullptr, nullptr, true, true},
      {"", nullptr, nullptr, true, true},
      {"glibc.malloc.arena_max=8", nullptr, nullptr, false, true},
      {"glibc.malloc.perturb=165:glibc.malloc.mmap_threshold=65536", nullptr, nullptr, true, false},
      {"glibc.malloc.mmap_threshold=0:glibc.malloc.arena_max=1", nullptr, nullptr, false, false},
      {"glibc.malloc.perturb=165", "4", nullptr, false, true},
      {nullptr, nullptr, "131072", true, false},
      // Other tunables and names that only begin alike are not these settings.
      {"glibc.malloc.arena_test=4:glibc.malloc.mmap_max=0:glibc.malloc.arena_maximum=2", nullptr, nullptr, true, true},
  };
  for (const row& r : rows) {
    const allocator_settings_left left = allocator_settings_for(r.tunables, r.arena_max, r.mmap_threshold);
    EXPECT_EQ(left.arena_max, r.arena_left) << (r.tunables ? r.tunables : "(none)");
    EXPECT_EQ(left.mmap_threshold, r.mmap_left) << (r.tunables ? r.tunables : "(none)");
  }
}
