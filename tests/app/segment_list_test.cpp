/*
 * Builds short segment lists in memory and checks their labels, splitting, bound edits and file
 * comparison. The list tests build their lists with list_of and seg, apply an operation and then
 * read the entries back, so no state passes from one test to the next. Times are whole
 * milliseconds, and entry indices count from 0 while the labels count from 1.
 */
#include "app/segment_list.h"

#include <gtest/gtest.h>

namespace {

C_segment_list list_of(std::initializer_list<C_segment> segments) {
  C_segment_list list;
  for (const auto& s : segments) list.entries().push_back(s);
  return list;
}

C_segment seg(const char* file, uint32_t start, uint32_t end) {
  return C_segment{C_string(file), C_string(), start, end};
}

}  // namespace

TEST(SegmentList, LinesNameTheFileOnceARun) {
  // 309000 ms is 309 s, shown as 05:09, and 618000 ms is 10:18. The second entry has the same file
  // as the one before it, so its label drops the name. In the third path the name is cut at the
  // last slash alone: the backslash belongs to it.
  auto list = list_of({seg("/v/a.avi", 0, 309000), seg("/v/a.avi", 309000, 618000), seg("/x/b\\c.mpg", 0, 5000),
                       seg("plain", 0, 1000)});
  EXPECT_STREQ(list.entry_text(0).c_str(), "1) 00:00 - 05:09 : a.avi");
  EXPECT_STREQ(list.entry_text(1).c_str(), "2) 05:09 - 10:18");
  EXPECT_STREQ(list.entry_text(2).c_str(), "3) 00:00 - 00:05 : b\\c.mpg");
  EXPECT_STREQ(list.entry_text(3).c_str(), "4) 00:00 - 00:01 : plain");
}

TEST(SegmentList, SplitGivesTheFirstHalfTheOddMillisecond) {
  struct row {
    uint32_t start, end, middle;
  };
  // 0 to 5 splits at 3, so the halves last 3 and 2 ms; an empty segment splits into two empty ones
  // at the same time.
  for (const row& r : {row{0, 5, 3}, row{1000, 1000, 1000}, row{0, 60000, 30000}}) {
    auto list = list_of({seg("a", r.start, r.end)});
    list.current = 0;
    list.split_current();
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list.current, 0);
    EXPECT_EQ(list.entries()[0].start, r.start);
    EXPECT_EQ(list.entries()[0].end, r.middle);
    EXPECT_EQ(list.entries()[1].start, r.middle);
    EXPECT_EQ(list.entries()[1].end, r.end);
  }
}

TEST(SegmentList, StickyBoundsMoveOneNeighbourOfTheSameFile) {
  auto list = list_of({seg("a", 0, 1000), seg("a", 1000, 2000), seg("a", 2000, 3000), seg("b", 3000, 4000)});
  auto changed = list.set_bound(1, 1500, false, true);  // end of entry 2 moves entry 3's start
  EXPECT_EQ(list.entries()[2].start, 1500u);
  EXPECT_EQ(list.entries()[2].end, 3000u);
  // The moved neighbour's index comes first, then that of the edited entry.
  EXPECT_EQ(changed, (std::vector<int32_t>{2, 1}));

  list.set_bound(2, 3500, false, true);  // next entry is another file: nothing else moves
  EXPECT_EQ(list.entries()[3].start, 3000u);

  list.set_bound(1, 500, true, true);  // start follows into the previous entry's end
  EXPECT_EQ(list.entries()[0].end, 500u);

  list.set_bound(1, 900, true, false);  // not sticky: the neighbour stays
  EXPECT_EQ(list.entries()[0].end, 500u);
}

TEST(SegmentList, ABoundPassingTheOtherDragsItAlong) {
  auto list = list_of({seg("a", 1000, 2000)});
  // Start 5000 passes the end at 2000 and raises it to 5000; end 100 then pulls the start down to
  // 100. The length so never drops below zero.
  list.set_bound(0, 5000, true, false);
  EXPECT_EQ(list.entries()[0].start, 5000u);
  EXPECT_EQ(list.entries()[0].end, 5000u);
  list.set_bound(0, 100, false, false);
  EXPECT_EQ(list.entries()[0].start, 100u);
  EXPECT_EQ(list.entries()[0].end, 100u);
}

TEST(SegmentList, ShiftDragMovesTheNearerBoundAndTheEndOnATie) {
  const C_segment s = seg("a", 1000, 3000);
  EXPECT_TRUE(C_segment_list::nearer_is_start(s, 1500));
  EXPECT_FALSE(C_segment_list::nearer_is_start(s, 2000));  // midway: the end
  EXPECT_FALSE(C_segment_list::nearer_is_start(s, 2500));
  // Position 0 lies before the segment, where an unsigned position minus start would wrap round to
  // a huge distance.
  EXPECT_TRUE(C_segment_list::nearer_is_start(s, 0));
}

TEST(SegmentList, SameFileComparesBytes) {
  C_string a("/v/a.avi");
  EXPECT_TRUE(same_file(a, a));
  EXPECT_TRUE(same_file(a, C_string("/v/a.avi")));
  // A change of case makes another file, and so does a name that is merely the beginning of the
  // first.
  EXPECT_FALSE(same_file(a, C_string("/v/A.avi")));
  EXPECT_FALSE(same_file(a, C_string("/v/a.av")));
}
