/*
 * Checks the bytes a C_chunk leaves on disk: a four-character code, a 32-bit little-endian size,
 * then the data, with a zero byte after data of odd length. Tests write to a scratch file through
 * nested descend and ascend calls, then read it back and compare sizes at computed offsets.
 * Several put the writer in an inner scope so that its destruction completes the file before the
 * read. The last tests cover open and write failures, where the error code and the remaining state
 * matter.
 */
#include "filters/chunk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/file.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened before its shift because a promoted int would overflow for values from
  // 0x80 up. The at() calls throw if the file is too short.
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}

std::string code_at(const std::vector<uint8_t>& b, size_t at) {
  // The length is explicit since codes have no terminator. Nothing checks the range here, so
  // callers assert the file size first.
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

class ChunkTest : public ::testing::Test {
 protected:
  std::string path(const char* name) { return fixture_scratch_dir() + "/" + name; }
};

TEST_F(ChunkTest, EmptyChunkHasSizeZeroAndNoPad) {
  const std::string file = path("empty.riff");
  {
    C_chunk chunk;
    ASSERT_TRUE(chunk.open(file.c_str()));
    chunk.descend(MAKEFOURCC('a', 'b', 'c', 'd'));
    chunk.ascend();
    EXPECT_TRUE(chunk.close());
  }
  const auto b = read_file_bytes<std::vector<uint8_t>>(file);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(code_at(b, 0), "abcd");
  EXPECT_EQ(u32_at(b, 4), 0u);
}

TEST_F(ChunkTest, OddDataIsPaddedOutsideItsOwnSizeButInsideTheList) {
  const std::string file = path("odd.riff");
  {
    C_chunk chunk;
    ASSERT_TRUE(chunk.open(file.c_str()));
    chunk.descend(MAKEFOURCC('L', 'I', 'S', 'T'));
    chunk.write_u32(MAKEFOURCC('t', 'e', 's', 't'));
    chunk.descend(MAKEFOURCC('f', 'i', 'v', 'e'));
    chunk.write("12345", 5);
    chunk.ascend();
    // Ascending wrote the pad: 12 bytes of list header and type, 8 of child header, 5 of data and
    // 1 pad make 26.
    EXPECT_EQ(chunk.tell(), 12u + 8 + 5 + 1);
    chunk.ascend();
    chunk.descend(MAKEFOURCC('n', 'e', 'x', 't'));
    chunk.ascend();
  }
  const auto b = read_file_bytes<std::vector<uint8_t>>(file);
  ASSERT_EQ(b.size(), 12u + 14 + 8);
  EXPECT_EQ(u32_at(b, 4), 4u + 8 + 5 + 1) << "the list counts its child's pad byte";
  EXPECT_EQ(code_at(b, 12), "five");
  EXPECT_EQ(u32_at(b, 16), 5u) << "the chunk's own size excludes its pad byte";
  EXPECT_EQ(b[25], 0) << "pad byte";
  EXPECT_EQ(code_at(b, 26), "next") << "the next chunk starts at an even position";
}

TEST_F(ChunkTest, CloseFinishesEveryOpenChunkInnermostFirst) {
  const std::string file = path("open.riff");
  {
    C_chunk chunk;
    ASSERT_TRUE(chunk.open(file.c_str()));
    chunk.descend(MAKEFOURCC('o', 'n', 'e', ' '));
    chunk.descend(MAKEFOURCC('t', 'w', 'o', ' '));
    chunk.descend(MAKEFOURCC('t', 'h', 'r', 'e'));
    chunk.write("abc", 3);
    EXPECT_EQ(chunk.depth(), 3u);
    // Three chunks are still open here, so close must fill in their sizes, the inner ones first
    // because each pad counts towards its parents: 3, then 8+3+1=12, then 16+3+1=20.
    EXPECT_TRUE(chunk.close());
    EXPECT_FALSE(chunk.is_open());
    EXPECT_TRUE(chunk.close()) << "closing twice does nothing";
  }
  const auto b = read_file_bytes<std::vector<uint8_t>>(file);
  ASSERT_EQ(b.size(), 24u + 3 + 1);
  EXPECT_EQ(u32_at(b, 20), 3u);
  EXPECT_EQ(u32_at(b, 12), 8u + 3 + 1);
  EXPECT_EQ(u32_at(b, 4), 16u + 3 + 1);
}

TEST_F(ChunkTest, AscendWithoutOpenChunkThrowsAndWritesNothing) {
  const std::string file = path("none.riff");
  C_chunk chunk;
  ASSERT_TRUE(chunk.open(file.c_str()));
  try {
    chunk.ascend();
    FAIL() << "no exception";
  } catch (const C_except& e) {
    EXPECT_STREQ(e.what(), "C_chunk error: not ascended in chunk");
  }
  EXPECT_EQ(chunk.tell(), 0u);
  EXPECT_TRUE(chunk.close());
  EXPECT_TRUE(read_file_bytes<std::vector<uint8_t>>(file).empty());
}

TEST_F(ChunkTest, NestingDeeperThanThirtyTwoLevels) {
  const std::string file = path("deep.riff");
  constexpr int depth = 70;
  {
    C_chunk chunk;
    ASSERT_TRUE(chunk.open(file.c_str()));
    for (int i = 0; i < depth; ++i) chunk.descend(MAKEFOURCC('d', 'e', 'e', 'p'));
    chunk.write("x", 1);
    for (int i = 0; i < depth; ++i) chunk.ascend();
    EXPECT_EQ(chunk.depth(), 0u);
  }
  const auto b = read_file_bytes<std::vector<uint8_t>>(file);
  ASSERT_EQ(b.size(), depth * 8u + 2);
  for (int i = 0; i < depth; ++i)
    EXPECT_EQ(u32_at(b, i * 8 + 4), (depth - 1 - i) * 8u + (i == depth - 1 ? 1 : 2)) << "level " << i;
}

TEST_F(ChunkTest, OpenTruncatesAndFailsOnABadPath) {
  const std::string file = path("again.riff");
  {
    C_chunk chunk;
    ASSERT_TRUE(chunk.open(file.c_str()));
    chunk.write("0123456789", 10);
  }
  EXPECT_EQ(read_file_bytes<std::vector<uint8_t>>(file).size(), 10u);
  C_chunk chunk;
  ASSERT_TRUE(chunk.open(file.c_str()));
  // Read while the writer is still open, which shows that open itself empties the file.
  EXPECT_TRUE(read_file_bytes<std::vector<uint8_t>>(file).empty());
  chunk.close();

  C_chunk bad;
  EXPECT_FALSE(bad.open(path("no/such/folder/x.riff").c_str()));
  EXPECT_FALSE(bad.is_open());
  EXPECT_EQ(bad.stream(), nullptr);
}

TEST_F(ChunkTest, FailedWritesThrowWithTheSystemError) {
  C_chunk chunk;
  ASSERT_TRUE(chunk.open("/dev/full"));
  // Cleared first so that the disk-full code can come only from the failing descend.
  SetLastError(ERROR_SUCCESS);
  EXPECT_THROW(chunk.descend(MAKEFOURCC('R', 'I', 'F', 'F')), C_except);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(chunk.depth(), 0u) << "a chunk whose header failed is not open";
  EXPECT_THROW(chunk.write("abc", 3), C_except);
  EXPECT_TRUE(chunk.close());
}

TEST_F(ChunkTest, CloseReportsSizesThatCouldNotBeWritten) {
  const std::string file = path("late.riff");
  C_chunk chunk;
  ASSERT_TRUE(chunk.open(file.c_str()));
  chunk.descend(MAKEFOURCC('o', 'u', 't', 'r'));
  chunk.write("abc", 3);
  // Installed after the header and data are written, so the failure hits the writes made by close.
  // The old hook goes back right afterwards to keep later file calls unaffected.
  auto previous = set_file_fault_hook([](file_operation op, const char*) {
    return op == file_operation::write_file ? ERROR_DISK_FULL : ERROR_SUCCESS;
  });
  EXPECT_FALSE(chunk.close());
  set_file_fault_hook(previous);
  EXPECT_FALSE(chunk.is_open()) << "the file is released all the same";
}

}  // namespace
