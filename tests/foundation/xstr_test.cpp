/*
 * Tests the format string class C_xstr and the helpers str_printf and format_time. A C_xstr takes
 * a format, collects parameters through feed and joins them when text or build is called; after
 * that it accepts no more. Mistakes in the format or missing parameters surface as exceptions
 * during the build, not while feeding. A subclass counts heap blocks to show where the parameters
 * are kept and that they are given back.
 */
#include "foundation/xstr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Returns an empty string when the build succeeds, so callers can compare success and failure
// alike.
std::string failure_of(C_xstr& x) {
  try {
    x.build();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(C_xstr, Placeholders) {
  EXPECT_STREQ(C_xstr("100%% ##1").text(), "100% #1");
  // "#%" is a placeholder with no options and the "%%" after it a literal percent sign.
  EXPECT_STREQ(C_xstr("#%%% - ").feed(45).text(), "45% - ");
  EXPECT_STREQ(C_xstr("%:#.2%:#.2%").feed(1).feed(5).feed(9).text(), "1:05:09");
  EXPECT_STREQ(C_xstr("#.2%:#.2%").feed(0).feed(7).text(), "00:07");
  EXPECT_STREQ(C_xstr("FPS: #.3%").feed(29.97f).text(), "FPS: 29.970");
  EXPECT_STREQ(C_xstr("#.3%").feed(25.0f).text(), "25.000");
  // A precision does not shorten text, though it pads whole numbers and sets the decimals of
  // floats.
  EXPECT_STREQ(C_xstr("[#.2%]").feed("long text").text(), "[long text]");
  EXPECT_STREQ(C_xstr("% and %").feed(C_string("a")).feed(C_string()).text(), "a and ");
  // Unsigned values print as signed 32-bit: 3000000000 - 4294967296 = -1294967296.
  EXPECT_STREQ(C_xstr("%").feed(3000000000u).text(), "-1294967296");
  EXPECT_STREQ(C_xstr("%").feed('x').text(), "x");
  EXPECT_STREQ(C_xstr("%").feed(1.5).text(), "1.500000e+00");
  EXPECT_STREQ(C_xstr("#5%|#-4%|").feed(42).feed(7).text(), "   42|7   |");
  EXPECT_STREQ(C_xstr("%  -  %x%").feed("Palm high-res").feed(320).feed(480).text(), "Palm high-res  -  320x480");
  EXPECT_STREQ(C_xstr(C_string()).text(), "");
  // A placeholder at the very end of the format still takes a parameter.
  EXPECT_STREQ(C_xstr("end %").feed(1).text(), "end 1");
}

TEST(C_xstr, SurplusParametersAreIgnored) { EXPECT_STREQ(C_xstr("% %").feed(1).feed(2).feed(3).text(), "1 2"); }

TEST(C_xstr, Failures) {
  struct {
    const char* format;
    int parameters;
    const char* message;
  } cases[] = {
      {"value #.2", 1, "C_xstr: # without matching % in format string"},
      {"% %", 1, "C_xstr: cannot build string, not enough parameters!"},
      {"%", 0, "C_xstr: cannot build string, not enough parameters!"},
  };
  for (const auto& c : cases) {
    C_xstr x(c.format);
    for (int i = 0; i < c.parameters; ++i) x.feed(i);
    EXPECT_EQ(failure_of(x), c.message) << c.format;
    // Once a build failed the object counts as built: the text is the format.
    EXPECT_STREQ(x.text(), c.format);
  }
}

TEST(C_xstr, PrecisionFormatLengthLimit) {
  std::string format58(57, '0');
  format58 = "#1" + format58 + "%";  // 58 characters between '#' and '%'
  // Checks only that nothing is thrown, not the text. The limit counts the characters between '#'
  // and '%': 58 pass, 59 fail.
  EXPECT_EQ(failure_of(C_xstr(format58.c_str()).feed(1)), "");
  std::string format59 = "#1" + std::string(58, '0') + "%";
  C_xstr too_long(format59.c_str());
  too_long.feed(1);
  EXPECT_EQ(failure_of(too_long), "C_xstr: format params too long");
}

TEST(C_xstr, FeedingAfterBuildFails) {
  C_xstr x("%");
  x.feed(1);
  EXPECT_STREQ(x.text(), "1");
  try {
    x.feed(2);
    FAIL() << "feed after text must throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "C_xstr already built, can't feed more parameters");
  }
}

// Counts the heap block operations, to see when parameters leave the object.
class counting_xstr : public C_xstr {
 public:
  using C_xstr::C_xstr;
  // Releases here because, once the base destructor runs, virtual calls no longer reach the
  // overrides below and the count would miss them.
  ~counting_xstr() override { release_parameters(); }
  int allocations = 0;
  int releases = 0;

 protected:
  void* allocate(size_t size) override {
    ++allocations;
    return C_xstr::allocate(size);
  }
  void release(void* block) override {
    ++releases;
    C_xstr::release(block);
  }
};

TEST(C_xstr, ParametersMoveToHeapWhenInlineAreaIsFull) {
  counting_xstr six("% % % % % %");
  for (int i = 1; i <= 6; ++i) six.feed(i);
  EXPECT_EQ(six.allocations, 0);  // 6 items of 5 bytes fill the 30 inline bytes exactly
  EXPECT_STREQ(six.text(), "1 2 3 4 5 6");

  counting_xstr eight("% % % % % % % %");
  for (int i = 1; i <= 8; ++i) eight.feed(i);
  // The seventh item would need 35 bytes and moves to the heap; the eighth fits into the same
  // block.
  EXPECT_EQ(eight.allocations, 1);
  EXPECT_STREQ(eight.text(), "1 2 3 4 5 6 7 8");
  // The block is given back by building the text, before the object is destroyed.
  EXPECT_EQ(eight.releases, 1);

  // Texts and numbers mixed across both areas, heap growing past 60 bytes.
  std::string expected;
  std::string long_text(50, 'y');
  std::string fmt;
  for (int i = 0; i < 10; ++i) fmt += "%|";
  counting_xstr many(fmt.c_str());
  for (int i = 0; i < 10; ++i) {
    if (i % 2) {
      many.feed(long_text.c_str());
      expected += long_text + "|";
    } else {
      many.feed(i);
      expected += std::to_string(i) + "|";
    }
  }
  EXPECT_STREQ(many.text(), expected.c_str());
  EXPECT_GE(many.allocations, 2);
  // Equal counts show that blocks replaced while growing were released too.
  EXPECT_EQ(many.allocations, many.releases);
}

TEST(C_xstr, OutputGrowsBeyondFormatPlusHundred) {
  std::string big(5000, 'z');
  // The result has 10004 characters from a format of 6.
  EXPECT_EQ(std::string(C_xstr("<%><%>").feed(big.c_str()).feed(big.c_str()).text()), "<" + big + "><" + big + ">");
}

TEST(C_xstr, RawFeedSizes) {
  int32_t v = 12;
  // A length of 0 is fine for a number, whose size follows from its kind; for text the length
  // cuts, so 3 gives "abc".
  EXPECT_STREQ(C_xstr("%").feed(C_xstr::kind_int, &v, 0).text(), "12");
  EXPECT_STREQ(C_xstr("%|").feed(C_xstr::kind_text, "abcdef", 3).text(), "abc|");
}

TEST(str_printf, FormatsAndCuts) {
  EXPECT_STREQ(str_printf("0x%08X", 0x80004005u).c_str(), "0x80004005");
  std::string big(2000, 'a');
  C_string cut = str_printf("%s", big.c_str());
  // Longer output is cut at 1023 characters without an error.
  EXPECT_EQ(cut.length(), 1023u);
}

// Milliseconds are dropped, not rounded: 59999 gives 00:59. Hours appear from 3600000 on, without
// a leading zero, and do not wrap at a day: 108000000 gives 30:00:00.
TEST(format_time, Table) {
  struct {
    int32_t ms;
    const char* text;
  } cases[] = {
      {0, "00:00"},         {59999, "00:59"},     {309000, "05:09"},
      {3600000, "1:00:00"}, {3909000, "1:05:09"}, {36000000 * 3, "30:00:00"},
  };
  for (const auto& c : cases) EXPECT_STREQ(format_time(c.ms).c_str(), c.text) << c.ms;
}
