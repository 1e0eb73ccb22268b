// Archives written by zip from a pipe: the local header gives the Zip64
// marker 0xFFFFFFFF for both sizes, and the member must still report and
// deliver its real size (taken from the central directory).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/archive.h"

TEST(archive_streamed, Zip64MarkedLocalSizesComeFromTheDirectory) {
  const char* source = std::getenv("CINNA_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // Made with: printf 'streamed data %.0s' $(seq 1 100) | zip -X streamed.zip -
  const std::string path = std::string(source) + "/fuzz/corpus/archive/streamed.zip";
  C_archive* archive = C_archive::open(path.c_str());
  ASSERT_NE(archive, nullptr);
  C_file member;
  ASSERT_TRUE(member.open("-", archive));
  EXPECT_EQ(member->size(), 1400u);
  std::string bytes(2000, '\0');
  EXPECT_EQ(member->read(bytes.data(), 2000), 1400u);
  bytes.resize(1400);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "streamed data ";
  EXPECT_EQ(bytes, expected);
  EXPECT_TRUE(member->at_end());
  member.release();
  archive->release();
}
