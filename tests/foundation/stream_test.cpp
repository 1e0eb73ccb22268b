/*
 * Tests the file streams and the registry streams by writing data through one side and checking it
 * with the other, or with plain file and registry calls. File readers work on blocks that a refill
 * loads, which a counting subclass makes visible. File writers are checked both in normal mode and
 * in the mode for file systems in user space, where data may be held back until a flush or close.
 * Registry writers store their bytes when closed or destroyed, so the tests end a writer's scope
 * before they open the reader. At the end of the data the two kinds differ: file reads give 0,
 * registry reads throw an int.
 */
#include "foundation/stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/file.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The i / 256 term shifts the pattern from one run of 256 bytes to the next, so data from a wrong
// block is noticed: byte 0 is 0, byte 256 is 1 and byte 8192 is 32.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

class streams : public ::testing::Test {
 protected:
  void TearDown() override { registry_flush(); }
  std::string make(const char* name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  scratch_folder scratch_{"cinna_stream"};
  const std::string dir_ = scratch_.path();
  scoped_env config_home_{"XDG_CONFIG_HOME", dir_ + "/config"};
};

// Counts refills to show which reads and seeks touch the file.
class counting_cache : public C_file_cache {
 public:
  // Counts first and then lets the base class do the real refill, so behaviour stays the same.
  uint32_t refill() override {
    ++refills;
    return C_file_cache::refill();
  }
  int refills = 0;
};

}  // namespace

TEST_F(streams, ReadAcrossRefills) {
  std::string data = pattern_bytes(10000);
  counting_cache cache;
  ASSERT_TRUE(cache.open(make("ten.bin", data).c_str()));
  EXPECT_EQ(cache.kind(), C_stream::kind_read);
  EXPECT_EQ(cache.size(), 10000u);
  std::vector<char> out(10000);
  EXPECT_EQ(cache.read(out.data(), 10000), 10000u);
  EXPECT_EQ(cache.refills, 2);  // 8192 + 1808
  EXPECT_EQ(std::string(out.data(), out.size()), data);
  EXPECT_TRUE(cache.at_end());
  EXPECT_EQ(cache.read(out.data(), 10), 0u);
  EXPECT_EQ(cache.read_u8(), 0);  // typed reads at the end give 0
  EXPECT_EQ(cache.read_u32(), 0u);
}

TEST_F(streams, ShortReadAtEndAndTypedReads) {
  C_file file;
  ASSERT_TRUE(file.open(make("four.bin", std::string("\x01\x02\x03\x04\x05", 5)).c_str(), C_file::mode_read));
  // The first byte is the lowest: 01 02 03 04 reads as 0x04030201. One of the five bytes is then
  // left for the short read.
  EXPECT_EQ(file->read_u32(), 0x04030201u);
  EXPECT_EQ(file->tell(), 4u);
  EXPECT_FALSE(file->at_end());
  char rest[8];
  EXPECT_EQ(file->read(rest, 8), 1u);
  EXPECT_TRUE(file->at_end());
  file->seek(0);
  EXPECT_EQ(file->read_u16(), 0x0201);
}

TEST_F(streams, SeeksInsideTheBlockCostNothing) {
  std::string data = pattern_bytes(20000);
  counting_cache cache;
  ASSERT_TRUE(cache.open(make("seek.bin", data).c_str()));
  char skip[100];
  cache.read(skip, 100);
  EXPECT_EQ(cache.refills, 1);
  cache.seek(90);  // back by 10 inside the block
  EXPECT_EQ(cache.refills, 1);
  EXPECT_EQ(cache.tell(), 90u);
  EXPECT_EQ(cache.read_u8(), static_cast<uint8_t>(data[90]));
  cache.seek(8191);  // forward, still inside
  EXPECT_EQ(cache.read_u8(), static_cast<uint8_t>(data[8191]));
  EXPECT_EQ(cache.refills, 1);
  cache.seek(15000);  // outside: refill from there
  EXPECT_EQ(cache.read_u8(), static_cast<uint8_t>(data[15000]));
  // The block now starts at 15000, so position 10 lies before it and has to be loaded again.
  EXPECT_EQ(cache.refills, 2);
  cache.seek(10);  // before the block
  EXPECT_EQ(cache.read_u8(), static_cast<uint8_t>(data[10]));
  cache.seek(50000);  // beyond the end: at the end
  EXPECT_EQ(cache.tell(), 20000u);
  EXPECT_TRUE(cache.at_end());
}

TEST_F(streams, WriterTruncatesOverwritesAndReportsFailure) {
  std::string p = make("out.bin", "previous content");
  C_file file;
  ASSERT_TRUE(file.open(p.c_str(), C_file::mode_write));
  EXPECT_EQ(file->kind(), C_stream::kind_write);
  EXPECT_EQ(read_file_bytes(p), "");  // emptied at once
  EXPECT_TRUE(file->write("abcdef", 6));
  EXPECT_TRUE(file->write_chars("gh"));
  EXPECT_EQ(file->tell(), 8u);
  // Going back overwrites in place: "abcdefgh" becomes "abXYefgh" and the size stays 8, although
  // the position is now 4. A writer reports at_end even there.
  file->seek(2);
  EXPECT_TRUE(file->write("XY", 2));
  EXPECT_EQ(file->size(), 8u);
  EXPECT_TRUE(file->at_end());
  EXPECT_EQ(file->read_u32(), 0u);  // a writer's reads give 0
  file.release();
  EXPECT_EQ(read_file_bytes(p), "abXYefgh");

  // Linux lets this device be opened but fails writes to it with a full disk, so the error has to
  // come from write itself.
  C_file full;
  ASSERT_TRUE(full.open("/dev/full", C_file::mode_write));
  EXPECT_FALSE(full->write("data", 4));

  C_file missing;
  EXPECT_FALSE(missing.open((dir_ + "/none/x.bin").c_str(), C_file::mode_write));
  EXPECT_FALSE(missing.is_open());
  EXPECT_FALSE(missing.open((dir_ + "/none.bin").c_str(), C_file::mode_read));
  // The file exists here, so it is the mode 3 that gets refused.
  EXPECT_FALSE(missing.open(p.c_str(), 3));
}

// On a file system in user space the writer writes front to back: while
// the file is open it only grows by appends, and every write that went back
// lands where it was meant to once the file is closed.
TEST_F(streams, WriterOnAUserSpaceFileSystemWritesFrontToBack) {
  set_user_space_files(true);
  struct write_step {
    uint32_t at;
    uint32_t length;
  };
  struct front_to_back_case {
    const char* name;
    std::vector<write_step> steps;
  };
  // Offsets are given in multiples of the writer's window, so these patches keep falling near to
  // and far behind the end if its size changes.
  const uint32_t window = C_file_out::tail_window;
  // In the first case bytes 0 to 87 are written, 28 to 31 patched, 88 to 91 appended and 4 to 7
  // patched, for a final size of 92. In the third, bytes 10 to 19 are never written and must read
  // as zeros. In the last, the write of 900 to 1099 crosses the border at 1000 between two earlier
  // writes.
  const std::vector<front_to_back_case> cases = {
      {"a small file patched at its start", {{0, 88}, {28, 4}, {88, 4}, {4, 4}}},
      {"patches near the end and far behind it",
       {{0, 8}, {8, 3 * window}, {4, 4}, {3 * window, 100}, {3 * window + 50, 8}, {window + 7, 16}}},
      {"a seek past the end leaves zeros", {{0, 10}, {20, 10}, {5, 3}}},
      {"one write across held-back records", {{0, 1000}, {1000, 1000}, {900, 200}}},
  };
  for (const front_to_back_case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = dir_ + "/front_to_back";
    // A model of the finished file, built in memory with the same steps. The path is reused for
    // the next case, which works because opening for writing empties the file.
    std::string expected;
    {
      C_file file;
      ASSERT_TRUE(file.open(path.c_str(), C_file::mode_write));
      C_stream& out = *file.stream();
      uintmax_t on_disk = 0;
      for (size_t i = 0; i < test.steps.size(); ++i) {
        const write_step& step = test.steps[i];
        // A letter for each step, 'a', 'b' and so on, so that a patch applied in the wrong order
        // changes the result.
        const std::string bytes(step.length, static_cast<char>('a' + i));
        if (expected.size() < step.at + step.length) expected.resize(step.at + step.length, '\0');
        expected.replace(step.at, step.length, bytes);
        out.seek(step.at);
        ASSERT_TRUE(out.write(bytes.data(), step.length));
        // Position and size count bytes that are still held back, whatever has reached the file so
        // far.
        EXPECT_EQ(out.tell(), step.at + step.length);
        EXPECT_EQ(out.size(), expected.size());
        // What reached the file is a prefix of what will be there, grown
        // by appends only.
        const std::string now = read_file_bytes(path);
        EXPECT_GE(now.size(), on_disk);
        on_disk = now.size();
      }
      EXPECT_TRUE(out.flush());
    }
    // Compared only after the inner scope has closed the file, since held-back patches may land as
    // late as that.
    EXPECT_TRUE(read_file_bytes(path) == expected);
  }
  // A write that fails is reported by flush at the latest.
  {
    C_file file;
    const std::string path = dir_ + "/failing";
    ASSERT_TRUE(file.open(path.c_str(), C_file::mode_write));
    // Fails the write operations alone; other operations, such as opening, go on as usual.
    set_file_fault_hook([](file_operation operation, const char*) {
      return operation == file_operation::write_file ? ERROR_DISK_FULL : ERROR_SUCCESS;
    });
    // Succeeds because the bytes are only held back. The flush does the real write, returns false
    // and leaves the disk error in GetLastError.
    EXPECT_TRUE(file->write("data", 4));
    EXPECT_FALSE(file->flush());
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // Cleared before the file goes out of scope, so the hook plays no part in closing it.
    set_file_fault_hook({});
  }
  set_user_space_files(false);
}

TEST_F(streams, FileHeldForWritingCannotBeOpenedForReading) {
  std::string p = make("held.bin", "");
  C_file writer, reader;
  ASSERT_TRUE(writer.open(p.c_str(), C_file::mode_write));
  EXPECT_FALSE(reader.open(p.c_str(), C_file::mode_read));
  writer.release();
  EXPECT_TRUE(reader.open(p.c_str(), C_file::mode_read));
}

TEST_F(streams, RegistryWriterAndReader) {
  {
    C_reg_writer writer;
    ASSERT_TRUE(writer.open(":HKCU\\Software\\Dunmarrow\\Cinnabrook\\Project"));
    writer.write_u32(2);
    writer.write_string("/clips/a.avi");
    writer.write_string(C_string());
    writer.write_u32(1000);
  }
  C_reg_reader reader;
  ASSERT_TRUE(reader.open(":HKCU\\Software\\Dunmarrow\\Cinnabrook\\Project"));
  // A number takes 4 bytes and a string its length plus a NUL: 12 + 1 for the path, and a lone NUL
  // for the null string, which therefore comes back as empty rather than null.
  EXPECT_EQ(reader.size(), 4u + 13u + 1u + 4u);
  EXPECT_EQ(reader.read_u32(), 2u);
  EXPECT_STREQ(reader.read_string().c_str(), "/clips/a.avi");
  EXPECT_STREQ(reader.read_string().c_str(), "");
  uint32_t v = 0;
  reader.read(&v, 4);
  EXPECT_EQ(v, 1000u);
  // At the end of the data a null string comes back, unlike the empty string that was stored.
  EXPECT_TRUE(reader.read_string().is_null());
  try {
    reader.read(&v, 1);
    FAIL() << "reading past the end must throw";
  } catch (int end) {
    EXPECT_EQ(end, 0);
  }
}

// A path is a colon, a root selector, a key and a value name. The last backslash splits key from
// value, so ":HKCU\\NoValue" is refused for having no key between them.
TEST_F(streams, RegistryStreamPaths) {
  struct {
    const char* path;
    bool opens;
    HKEY root;
    const char* key;
    const char* value;
  } cases[] = {
      {":HKCU\\A\\B\\N", true, HKEY_CURRENT_USER, "A\\B", "N"},
      {":HKLM\\Software\\X\\V", true, HKEY_LOCAL_MACHINE, "Software\\X", "V"},
      {":HKCR\\K\\V", true, HKEY_CLASSES_ROOT, "K", "V"},
      {":HKXX\\A\\B\\N", false, nullptr, "", ""},
      {":HKCU\\NoValue", false, nullptr, "", ""},
      {":HKCU", false, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    HKEY root = nullptr;
    std::string key, value;
    EXPECT_EQ(split_registry_stream_path(c.path, root, key, value), c.opens) << c.path;
    if (c.opens) {
      EXPECT_EQ(root, c.root);
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(value, c.value);
    }
  }
  // The writer of A\B\N writes N under A\B of the current user.
  {
    C_reg_writer writer;
    ASSERT_TRUE(writer.open(":HKCU\\A\\B\\N"));
    writer.write_string("x");
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A\\B", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD size = 0, type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "N", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // The "x" and its NUL.
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(type, REG_BINARY);
  RegCloseKey(key);
  // An unknown selector does not touch the registry at all.
  C_reg_writer refused;
  std::string store = dir_ + "/config/Dunmarrow/Cinnabrook/HKEY_LOCAL_MACHINE.reg";
  EXPECT_FALSE(refused.open(":HKXX\\Q\\N"));
  // The store of another root must not appear, which it would if an unknown selector fell back to
  // that root.
  EXPECT_FALSE(fs::exists(store));
  C_reg_reader missing;
  EXPECT_FALSE(missing.open(":HKCU\\A\\B\\Missing"));
  EXPECT_FALSE(missing.open(":HKCU\\No\\Such\\Key"));
}

TEST_F(streams, RegistryReaderStringWithoutNul) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "S", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const BYTE bytes[] = {'a', 'b', 0, 'c'};
  ASSERT_EQ(RegSetValueExA(key, "V", 0, REG_BINARY, bytes, 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  RegCloseKey(key);
  C_reg_reader reader;
  ASSERT_TRUE(reader.open(":HKCU\\S\\V"));
  EXPECT_STREQ(reader.read_string().c_str(), "ab");
  EXPECT_STREQ(reader.read_string().c_str(), "");  // "c" has no NUL: dropped
  // The unfinished "c" is consumed although it is not returned, so a loop that reads strings until
  // nothing remains will end.
  EXPECT_EQ(reader.remaining(), 0u);
  C_reg_reader empty;
  ASSERT_TRUE(empty.open(":HKCU\\S\\Empty"));
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_THROW(empty.read_u32(), int);
}

TEST_F(streams, RegistryWriterGrowsBeyond32768AndLongKeyPaths) {
  // Starts at 14 characters and grows by 20 a turn, ending at 414.
  std::string key_path = ":HKCU\\Software";
  while (key_path.size() < 400) key_path += "\\Long_component_name";
  std::string path = key_path + "\\Big";
  std::string chunk = pattern_bytes(1000);
  // A zero byte would end the string early, and write_string would store less than the 1001 bytes
  // counted below.
  for (char& c : chunk)
    if (!c) c = 1;
  {
    C_reg_writer writer;
    ASSERT_TRUE(writer.open(path.c_str()));
    for (int i = 0; i < 50; ++i) writer.write_string(chunk.c_str());
    EXPECT_EQ(writer.written(), 50u * 1001u);
    // The first close stores the value; a second has nothing left to store and returns false.
    EXPECT_TRUE(writer.close());
    EXPECT_FALSE(writer.close());
  }
  C_reg_reader reader;
  ASSERT_TRUE(reader.open(path.c_str()));
  EXPECT_EQ(reader.size(), 50u * 1001u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(std::string(reader.read_string().c_str()), chunk);
}
