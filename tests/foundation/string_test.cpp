/*
 * Checks a reference-counted string handle that may be null, narrow or wide, and an exception that
 * carries such a string. Copies share one block, and the tests follow ref_count and shares_with to
 * see when an operation shares, splits or builds a new block. Conversions between widths and UTF-8
 * are checked unit by unit, including input that does not fit.
 */
#include "foundation/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

TEST(C_string, NullAndEmptyTexts) {
  // The cast is needed to pick a constructor, as a bare nullptr fits both the narrow and the wide
  // one.
  C_string null_text(static_cast<const char*>(nullptr));
  C_string empty_text("");
  C_string null_wide(static_cast<const WCHAR*>(nullptr));
  EXPECT_TRUE(null_text.is_null());
  EXPECT_TRUE(null_wide.is_null());
  EXPECT_FALSE(empty_text.is_null());
  // An empty text owns a block of its own, unlike a null one, though both read as "" and compare
  // equal.
  EXPECT_EQ(empty_text.ref_count(), 1);
  for (const C_string* s : {&null_text, &empty_text, &null_wide}) {
    EXPECT_STREQ(s->c_str(), "");
    EXPECT_EQ(s->length(), 0u);
  }
  EXPECT_EQ(null_text, empty_text);
}

TEST(C_string, BlocksAreTerminatedForBothWidths) {
  C_string narrow("abc");
  EXPECT_EQ(narrow.length(), 3u);
  EXPECT_EQ(narrow.c_str()[3], 0);
  // Narrow text is followed by two zero bytes, the width of a wide terminator.
  EXPECT_EQ(narrow.c_str()[4], 0);
  C_string wide(u"xy");
  EXPECT_TRUE(wide.is_wide());
  EXPECT_EQ(wide.length(), 2u);
  // Two units of two bytes; the terminator is not counted.
  EXPECT_EQ(wide.byte_length(), 4u);
  EXPECT_EQ(wide.wide_str()[2], 0);
}

TEST(C_string, CopiesShareAndMakeUniqueSplits) {
  C_string first("text");
  C_string copy = first;
  EXPECT_TRUE(copy.shares_with(first));
  EXPECT_EQ(first.ref_count(), 2);
  copy.make_unique();
  EXPECT_FALSE(copy.shares_with(first));
  EXPECT_EQ(first.ref_count(), 1);
  EXPECT_EQ(copy.ref_count(), 1);
  EXPECT_STREQ(first.c_str(), "text");
  EXPECT_STREQ(copy.c_str(), "text");
  // A private block or null handle stays as it is.
  const char* before = copy.c_str();
  copy.make_unique();
  // The same address shows that no copy was made.
  EXPECT_EQ(copy.c_str(), before);
  C_string null_handle;
  null_handle.make_unique();
  EXPECT_TRUE(null_handle.is_null());
}

TEST(C_string, AssignmentKeepsCountsRight) {
  C_string a("one");
  C_string b("two");
  b = a;
  EXPECT_EQ(a.ref_count(), 2);
  b = b;  // self-assignment must not free the block
  EXPECT_STREQ(b.c_str(), "one");
  b = "three";
  // Assigning new text to b lets go of its share and leaves a as sole owner of "one".
  EXPECT_EQ(a.ref_count(), 1);
  EXPECT_STREQ(b.c_str(), "three");
  C_string moved = std::move(b);
  EXPECT_TRUE(b.is_null());
  // The move hands the block over, so its count stays at 1.
  EXPECT_EQ(moved.ref_count(), 1);
}

TEST(C_string, AppendOntoNullShares) {
  C_string other("abc");
  C_string target;
  target.append(other);
  EXPECT_TRUE(target.shares_with(other));
  EXPECT_EQ(other.ref_count(), 2);
}

TEST(C_string, AppendBuildsNewBlockInOwnWidth) {
  C_string a("ab");
  C_string shared = a;
  a.append(C_string("cd"));
  EXPECT_STREQ(a.c_str(), "abcd");
  // The joined text goes into a new block, so another holder of the old one keeps "ab" and becomes
  // its only owner.
  EXPECT_STREQ(shared.c_str(), "ab");
  EXPECT_EQ(shared.ref_count(), 1);

  C_string w(u"ab");
  w.append(C_string(u"\u20ac"));
  EXPECT_TRUE(w.is_wide());
  EXPECT_EQ(w.length(), 3u);
  EXPECT_EQ(w.wide_str()[2], 0x20ac);
  EXPECT_EQ(w.wide_str()[3], 0);
}

TEST(C_string, Concatenation) {
  C_string a("Hello, ");
  EXPECT_STREQ((a + C_string("world")).c_str(), "Hello, world");
  EXPECT_STREQ((a + "there").c_str(), "Hello, there");
  EXPECT_STREQ((C_string() + "x").c_str(), "x");
  EXPECT_STREQ(a.c_str(), "Hello, ");
}

TEST(C_string, ToNarrowReplacesWhatDoesNotFitAByte) {
  // 0x00E9 fits in a byte and is kept as E9; 0x20AC is above 0xFF and becomes the replacement
  // text.
  const WCHAR text[] = {u'A', 0x00E9, 0x20AC, 0};
  C_string narrow = C_string(text).to_narrow("?");
  EXPECT_FALSE(narrow.is_wide());
  ASSERT_EQ(narrow.length(), 3u);
  EXPECT_EQ(narrow.c_str()[0], 'A');
  EXPECT_EQ(static_cast<unsigned char>(narrow.c_str()[1]), 0xE9);
  EXPECT_EQ(narrow.c_str()[2], '?');

  C_string already("plain");
  // With nothing to convert, the result shares the source's block instead of copying it.
  EXPECT_TRUE(already.to_narrow("?").shares_with(already));
  EXPECT_TRUE(C_string().to_narrow("?").is_null());
}

TEST(C_string, ToWideWidensBytes) {
  C_string narrow("A\xE9");
  C_string wide = narrow.to_wide();
  EXPECT_TRUE(wide.is_wide());
  ASSERT_EQ(wide.length(), 2u);
  EXPECT_EQ(wide.wide_str()[0], u'A');
  // The byte must be widened as unsigned; where char is signed, sign extension would give 0xFFE9.
  EXPECT_EQ(wide.wide_str()[1], 0xE9);
  EXPECT_TRUE(wide.to_wide().shares_with(wide));
  C_string empty_text("");
  EXPECT_TRUE(empty_text.to_wide().shares_with(empty_text));
}

TEST(C_string, Utf8Conversions) {
  // The four characters take 1, 2, 3 and 4 bytes in UTF-8. The last two units are a surrogate pair
  // for U+1F600 and must be joined into one sequence, not encoded separately.
  const WCHAR text[] = {u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
  C_string utf8 = C_string(text).to_utf8();
  EXPECT_STREQ(utf8.c_str(), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  C_string back = C_string::from_utf8_to_wide(utf8.view());
  EXPECT_EQ(back, C_string(text));
  // FF cannot occur in UTF-8 and C3 lacks its second byte; each turns into one U+FFFD, so the
  // length stays 3.
  C_string bad = C_string::from_utf8_to_wide("a\xFF\xC3");
  ASSERT_EQ(bad.length(), 3u);
  EXPECT_EQ(bad.wide_str()[1], 0xFFFD);
  EXPECT_EQ(bad.wide_str()[2], 0xFFFD);
}

TEST(C_except, CarriesItsMessage) {
  C_string message("C_chunk error: not ascended in chunk");
  try {
    throw C_except(message);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "C_chunk error: not ascended in chunk");
    const auto* ours = dynamic_cast<const C_except*>(&e);
    ASSERT_NE(ours, nullptr);
    EXPECT_TRUE(ours->message().shares_with(message));
    C_except copy = *ours;
    // The three holders are message, the thrown exception and copy; copying an exception shares
    // the text.
    EXPECT_EQ(message.ref_count(), 3);
    EXPECT_STREQ(copy.what(), e.what());
  }
  // Leaving the handler destroys both the copy and the thrown exception, so their shares are gone.
  EXPECT_EQ(message.ref_count(), 1);
  EXPECT_STREQ(C_except::type_name(), "C_except");
}
