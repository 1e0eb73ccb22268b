// Archives are made by Info-ZIP zip at test time, so the reader is checked
// against a real producer.
#include "foundation/archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The same length and seed give the same bytes again, so a test rebuilds the expected content
// instead of keeping it. A ramp from 0 to 49, each value held for three bytes, gets two bits of
// noise added, so the values run from 0 to 52. The generator relies on 32-bit unsigned
// wrap-around.
std::string member_bytes(size_t n, unsigned seed) {
  // Compressible but not trivially so: a slow pattern with noise.
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i / 3) % 50 + ((x >> 16) & 3));
  }
  return s;
}

// The archives are made once for the whole suite and shared through static members, so tests must
// not change main.zip; those that need a damaged one write a copy under another name. The zip
// program has to be on the path.
class archives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_.emplace("cinna_archive");
    dir_ = scratch_->path();
    fs::create_directories(dir_ + "/src/RES/Sub");
    write(dir_ + "/src/RES/Buttons.BMP", member_bytes(3000, 1));
    write(dir_ + "/src/RES/big.bin", member_bytes(20000, 2));
    write(dir_ + "/src/RES/Sub/small.txt", "hello archive");
    // A file with no bytes gets an entry in the archive, yet the reader leaves it out of its
    // table.
    write(dir_ + "/src/RES/empty.txt", "");
    write(dir_ + "/src/stored.bin", member_bytes(9000, 3));
    write(dir_ + "/src/other.bin", member_bytes(5000, 4));
    // Deflated members and a directory entry (RES/Sub/).
    run("cd '" + dir_ +
        "/src' && zip -q -X ../main.zip RES/Buttons.BMP RES/big.bin RES/Sub/ RES/Sub/small.txt RES/empty.txt");
    // A stored member larger than the buffer, and one packed with bzip2.
    run("cd '" + dir_ + "/src' && zip -q -X -0 ../main.zip stored.bin && zip -q -X -Z bzip2 ../main.zip other.bin");
    // The same with a comment at the end.
    run("cp '" + dir_ + "/main.zip' '" + dir_ + "/comment.zip' && echo 'a comment' | zip -q -z '" + dir_ +
        "/comment.zip'");
    // Written to a pipe: sizes follow the data.
    run("cd '" + dir_ + "/src' && zip -q -X - RES/big.bin > ../streamed.zip");
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Returns void because ASSERT_EQ leaves the function by a plain return; the command is printed
  // when its exit status is not 0.
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  static std::string path(const char* name) { return dir_ + "/" + name; }
  // Makes room for the whole member, whatever has been read already, then cuts the result to the
  // bytes actually delivered. A short result therefore shows that reading started late or that
  // decoding stopped early.
  static std::string read_all(C_stream& s) {
    std::string out(s.size(), '\0');
    out.resize(s.read(out.data(), static_cast<uint32_t>(out.size())));
    return out;
  }

  static inline std::optional<scratch_folder> scratch_;
  static inline std::string dir_;
};

// Drops the creator's reference when the test ends, also when an assertion leaves it early; a null
// archive is skipped.
struct archive_ref {
  explicit archive_ref(C_archive* a) : archive(a) {}
  ~archive_ref() {
    if (archive) archive->release();
  }
  C_archive* archive;
};

}  // namespace

TEST_F(archives, DirectoryTableLeavesOutDirectoriesEmptyAndOtherMethods) {
  archive_ref a(C_archive::open(path("main.zip").c_str()));
  ASSERT_NE(a.archive, nullptr);
  // The zip has seven entries; the directory, the empty file and the bzip2 member are not counted,
  // which leaves four.
  EXPECT_EQ(a.archive->count(), 4u);  // Buttons.BMP, big.bin, small.txt, stored.bin
  C_file f;
  // Names match in any letter case, but the separator has to be a backslash, although zip stored
  // forward slashes.
  struct {
    const char* name;
    bool found;
  } cases[] = {
      {"res\\buttons.bmp", true}, {"RES\\BUTTONS.BMP", true},    {"Res\\Buttons.bmp", true}, {"res/buttons.bmp", false},
      {"res\\sub\\", false},      {"res\\sub", false},           {"res\\empty.txt", false},  {"other.bin", false},
      {"stored.bin", true},       {"res\\sub\\small.txt", true}, {"missing", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.open(c.name, a.archive), c.found) << c.name;
}

TEST_F(archives, MembersReadBackExactly) {
  archive_ref a(C_archive::open(path("main.zip").c_str()));
  ASSERT_NE(a.archive, nullptr);
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"res\\buttons.bmp", member_bytes(3000, 1)},
      {"res\\big.bin", member_bytes(20000, 2)},
      {"res\\sub\\small.txt", "hello archive"},
      {"stored.bin", member_bytes(9000, 3)},
  };
  for (const auto& c : cases) {
    C_file f;
    ASSERT_TRUE(f.open(c.name, a.archive)) << c.name;
    EXPECT_EQ(f->kind(), C_stream::kind_read);
    EXPECT_EQ(f->size(), c.bytes.size()) << c.name;
    EXPECT_EQ(read_all(*f.stream()), c.bytes) << c.name;
    EXPECT_TRUE(f->at_end());
    // Past the end a read gives 0 rather than an error, and a member refuses writes.
    EXPECT_EQ(f->read_u8(), 0);
    EXPECT_FALSE(f->write("x", 1));
  }
}

TEST_F(archives, SeeksInDeflatedAndStoredMembers) {
  archive_ref a(C_archive::open(path("main.zip").c_str()));
  ASSERT_NE(a.archive, nullptr);
  for (const char* name : {"res\\big.bin", "stored.bin"}) {
    std::string bytes = std::string(name) == "stored.bin" ? member_bytes(9000, 3) : member_bytes(20000, 2);
    C_file f;
    ASSERT_TRUE(f.open(name, a.archive));
    C_stream& s = *f.stream();
    s.seek(8192);
    EXPECT_EQ(s.tell(), 8192u);
    EXPECT_EQ(s.read_u8(), static_cast<uint8_t>(bytes[8192])) << name;
    s.seek(100);  // back before the loaded block: decoding restarts
    EXPECT_EQ(s.read_u8(), static_cast<uint8_t>(bytes[100])) << name;
    // Seeking past the end stops at the end: position 30000 becomes 20000 or 9000.
    s.seek(30000);
    EXPECT_EQ(s.tell(), bytes.size()) << name;
    EXPECT_TRUE(s.at_end());
    s.seek(10);  // after reading to the end
    EXPECT_EQ(s.read_u8(), static_cast<uint8_t>(bytes[10])) << name;
    s.seek(0);
    // The first byte is the lowest of the four, and the read moves on by four, so what is left is
    // that much shorter.
    EXPECT_EQ(s.read_u32(), static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24));
    EXPECT_EQ(read_all(s).size(), bytes.size() - 4);
  }
}

TEST_F(archives, MembersKeepTheArchiveAlive) {
  C_archive* archive = C_archive::open(path("main.zip").c_str());
  ASSERT_NE(archive, nullptr);
  C_file first, second;
  ASSERT_TRUE(first.open("res\\big.bin", archive));
  ASSERT_TRUE(second.open("res\\buttons.bmp", archive));
  archive->release();  // the creator's reference; members still hold theirs
  // The member opened last is read first, which shows that each keeps its own place in the shared
  // archive.
  EXPECT_EQ(read_all(*second.stream()), member_bytes(3000, 1));
  EXPECT_EQ(read_all(*first.stream()), member_bytes(20000, 2));
}

TEST_F(archives, RejectedArchives) {
  // With a comment the end record no longer fills the last 22 bytes of the file, and such an
  // archive is refused.
  EXPECT_EQ(C_archive::open(path("comment.zip").c_str()), nullptr);
  EXPECT_EQ(C_archive::open(path("absent.zip").c_str()), nullptr);
  write(path("tiny.zip"), "PK\x05\x06");
  EXPECT_EQ(C_archive::open(path("tiny.zip").c_str()), nullptr);
  write(path("noise.zip"), member_bytes(5000, 9));
  EXPECT_EQ(C_archive::open(path("noise.zip").c_str()), nullptr);
  // A directory that claims to lie beyond the end of the file.
  std::string bytes = read_file_bytes(path("main.zip"));
  std::string bad = bytes;
  bad[bad.size() - 6] = '\x7f';  // high byte of the directory offset
  write(path("bad_offset.zip"), bad);
  EXPECT_EQ(C_archive::open(path("bad_offset.zip").c_str()), nullptr);
  // A directory truncated in the middle of its headers.
  std::string cut = bytes.substr(0, bytes.size() - 22 - 60) + bytes.substr(bytes.size() - 22);
  write(path("cut.zip"), cut);
  EXPECT_EQ(C_archive::open(path("cut.zip").c_str()), nullptr);
}

TEST_F(archives, SizesAfterTheDataComeFromTheDirectory) {
  archive_ref a(C_archive::open(path("streamed.zip").c_str()));
  ASSERT_NE(a.archive, nullptr);
  C_file f;
  ASSERT_TRUE(f.open("res\\big.bin", a.archive));
  EXPECT_EQ(f->size(), 20000u);
  EXPECT_EQ(read_all(*f.stream()), member_bytes(20000, 2));
}

TEST_F(archives, PlainFileThroughTheArchiveOverload) {
  C_file f;
  // A null archive makes the name an ordinary path; the cast picks the overload.
  ASSERT_TRUE(f.open(path("src/RES/Sub/small.txt").c_str(), static_cast<C_archive*>(nullptr)));
  EXPECT_EQ(read_all(*f.stream()), "hello archive");
}

TEST_F(archives, DamagedDeflateDataEndsTheMember) {
  std::string bytes = read_file_bytes(path("main.zip"));
  // Overwrite the middle of big.bin's compressed data with noise.
  size_t at = bytes.find("RES/big.bin");
  ASSERT_NE(at, std::string::npos);
  for (size_t i = at + 200; i < at + 1200; ++i) bytes[i] = static_cast<char>(0xff);
  write(path("damaged.zip"), bytes);
  archive_ref a(C_archive::open(path("damaged.zip").c_str()));
  ASSERT_NE(a.archive, nullptr);
  C_file f;
  ASSERT_TRUE(f.open("res\\big.bin", a.archive));
  std::string got = read_all(*f.stream());
  EXPECT_LT(got.size(), 20000u);
  f->seek(19999);  // must not loop or crash
  EXPECT_FALSE(f->tell() > 20000u);
}
