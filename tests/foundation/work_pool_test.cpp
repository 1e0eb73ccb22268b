/*
 * Checks a pool that runs one job in several numbered parts, one more than its helpers, and the
 * function that divides rows among such parts. A job receives its part number and the number of
 * parts, and run must not return before all of them finish.
 */
#include "foundation/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(WorkPool, EveryPartRunsOnceAndRunReturnsAfterAll) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    C_work_pool pool(helpers);
    ASSERT_EQ(pool.parts(), helpers + 1);
    // Repeating on the same pool shows that a part is neither lost nor run twice from one run to
    // the next.
    for (int round = 0; round < 200; ++round) {
      std::vector<int> hits(pool.parts(), 0);
      std::atomic<unsigned> seen_parts{0};
      auto job = [&](unsigned part, unsigned parts) {
        seen_parts = parts;
        ++hits[part];  // each part its own slot: no two threads write the same one
      };
      // The job refers to locals of this round, so a part still working after run returned would
      // touch dead storage.
      pool.run(job);
      EXPECT_EQ(seen_parts.load(), pool.parts());
      for (int h : hits) ASSERT_EQ(h, 1) << "round " << round;
    }
  }
}

TEST(WorkPool, PartsRunAtTheSameTime) {
  // Each part waits for all the others: it only returns if they overlap.
  C_work_pool pool(2);
  std::atomic<unsigned> arrived{0};
  // If parts ran one after another, the first would spin forever, so a failure here appears as a
  // hang.
  auto job = [&](unsigned, unsigned parts) {
    ++arrived;
    while (arrived.load() < parts) std::this_thread::yield();
  };
  pool.run(job);
  EXPECT_EQ(arrived.load(), 3u);
}

TEST(WorkPool, RowsAreSharedWithoutGapsOrOverlap) {
  for (std::uint32_t rows : {0u, 1u, 2u, 7u, 270u, 1080u})
    for (unsigned parts : {1u, 2u, 3u, 4u}) {
      std::uint32_t expected_first = 0;
      for (unsigned p = 0; p < parts; ++p) {
        std::uint32_t first = 0, end = 0;
        C_work_pool::share(rows, p, parts, first, end);
        // Each part starts where the previous one ended and the last ends at rows, so each row is
        // covered once. With 1 row and 4 parts, some ranges are empty.
        EXPECT_EQ(first, expected_first);
        EXPECT_LE(first, end);
        EXPECT_LE(end - first, rows / parts + 1);
        expected_first = end;
      }
      EXPECT_EQ(expected_first, rows);
    }
  EXPECT_GE(C_work_pool::usable_cores(), 1u);
}
