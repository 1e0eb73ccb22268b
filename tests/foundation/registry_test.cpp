/*
 * Exercises the registry calls together with two path helpers, one that makes directory trees and
 * one that takes the name from a path. The registry tests write values through keys and read them
 * back, and look on disk for the store files under XDG_CONFIG_HOME. The fixture sets that variable
 * to a folder inside its scratch folder, and its members depend on one another in the order they
 * are declared.
 */
#include "foundation/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "foundation/paths.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

class helpers : public ::testing::Test {
 protected:
  // Runs while the fixture's members still exist, so the flush happens before the scratch folder
  // and the changed environment go away.
  void TearDown() override { registry_flush(); }
  scratch_folder scratch_{"cinna_helpers"};
  const std::string dir_ = scratch_.path();
  scoped_env config_home_{"XDG_CONFIG_HOME", dir_ + "/config"};
};

}  // namespace

TEST_F(helpers, RootIndexes) {
  for (int root : {3, 7, -1}) EXPECT_EQ(create_key("Software\\X", root), invalid_key) << root;
  // A refused root must leave nothing on disk either.
  EXPECT_FALSE(fs::exists(dir_ + "/config/Dunmarrow"));
  for (int root : {0, 1, 2}) {
    HKEY key = create_key("Software\\X", root);
    ASSERT_NE(key, invalid_key);
    EXPECT_TRUE(write_dword(key, "Root", static_cast<uint32_t>(root)));
    close_key(key);
  }
  EXPECT_TRUE(fs::exists(dir_ + "/config/Dunmarrow/Cinnabrook/HKEY_CLASSES_ROOT.reg"));
  HKEY machine = open_key("Software\\X", 1);
  // Starts at 9, which no root was given, so a read that left it alone would show. Getting 1 back
  // proves the three roots keep separate keys.
  uint32_t v = 9;
  EXPECT_EQ(read_value(machine, "Root", &v, 4), 4);
  EXPECT_EQ(v, 1u);
  close_key(machine);
  EXPECT_EQ(open_key("Software\\Missing", 0), invalid_key);
  close_key(invalid_key);  // harmless
}

TEST_F(helpers, ReadValueCutsOrFillsTheBuffer) {
  HKEY key = create_key("Software\\Dunmarrow\\Cinnabrook\\Palm", 0);
  ASSERT_NE(key, invalid_key);
  std::vector<uint8_t> six_hundred(600);
  for (size_t i = 0; i < 600; ++i) six_hundred[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(write_binary(key, "Long", six_hundred.data(), 600));
  ASSERT_TRUE(write_binary(key, "Short", "\x01\x02\x03\x04", 4));
  ASSERT_TRUE(write_binary(key, "Empty", nullptr, 0));

  // The value has 600 bytes and the buffer 572, so the read returns what it copied, 572, while
  // value_size below still gives 600.
  std::vector<uint8_t> buffer(572, 0xAA);
  EXPECT_EQ(read_value(key, "Long", buffer.data(), 572), 572);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), six_hundred.begin()));

  std::fill(buffer.begin(), buffer.end(), 0xAA);
  EXPECT_EQ(read_value(key, "Short", buffer.data(), 572), 4);
  EXPECT_EQ(buffer[3], 4);
  EXPECT_EQ(buffer[4], 0xAA);
  EXPECT_EQ(buffer[571], 0xAA);

  // -1 means no such value or key, which keeps it apart from the 0 of an empty value.
  EXPECT_EQ(read_value(key, "Missing", buffer.data(), 572), -1);
  EXPECT_EQ(read_value(invalid_key, "Long", buffer.data(), 572), -1);

  EXPECT_EQ(value_size(key, "Long"), 600);
  EXPECT_EQ(value_size(key, "Empty"), 0);
  EXPECT_EQ(value_size(key, "Missing"), -1);

  EXPECT_TRUE(delete_value(key, "Long"));
  EXPECT_FALSE(delete_value(key, "Long"));
  EXPECT_EQ(value_size(key, "Long"), -1);
  close_key(key);
}

TEST_F(helpers, CreateDirectoryTree) {
  EXPECT_FALSE(create_directory_tree(""));
  EXPECT_FALSE(create_directory_tree(nullptr));
  EXPECT_TRUE(create_directory_tree("/"));  // attempts nothing

  std::string film = dir_ + "/out/film(1_2)";
  EXPECT_TRUE(create_directory_tree(film.c_str()));
  EXPECT_TRUE(fs::is_directory(dir_ + "/out"));
  EXPECT_FALSE(fs::exists(film));  // the last component only with a trailing '/'

  std::string deep = dir_ + "/a/b/c/";
  EXPECT_TRUE(create_directory_tree(deep.c_str()));
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(create_directory_tree(deep.c_str()));  // existing: fine
}

// Only '/' separates. A backslash is an ordinary character of the name, and a path ending in '/'
// has an empty name.
TEST(file_name_part, Table) {
  struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/a/b\\c.avi", "b\\c.avi"},      {"c.avi", "c.avi"}, {"/dir/", ""},
      {"/home/u/clip.mpg", "clip.mpg"}, {"", ""},           {"/in/\\.mp4", "\\.mp4"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_STREQ(file_name_part(c.path).c_str(), c.name) << c.path;
  EXPECT_STREQ(file_name_part(C_string("/x/y.sub")).c_str(), "y.sub");
}
