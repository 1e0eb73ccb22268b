/*
 * Tests a registry emulation that keeps its keys and values in a text file, both through the
 * Win32-style calls and by reading or editing that file directly. The fixture points
 * XDG_CONFIG_HOME at a scratch folder, so each test has its own store. Some tests start this
 * program again as a child that writes to the same store or holds its lock, with its role passed
 * in the environment. They check that values survive kills, parallel writers and a blocked lock.
 * Where the parent must know how far a child has got, the child creates a file named "started".
 */
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

class registry : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the scratch folder and the environment setting are
  // still in place for the flush.
  void TearDown() override { registry_flush(); }
  std::string store() const { return dir_ + "/Dunmarrow/Cinnabrook/HKEY_CURRENT_USER.reg"; }
  // Counts the stores that were set aside, recognised by ".broken-" in the file name. The store's
  // folder must exist, because the iterator throws otherwise.
  int broken_files() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/Dunmarrow/Cinnabrook"))
      if (e.path().filename().string().find(".broken-") != std::string::npos) ++n;
    return n;
  }
  scratch_folder scratch_{"cinna_registry"};
  const std::string dir_ = scratch_.path();
  // Declared after dir_, whose value it takes. It is in place before the test body makes its first
  // registry call, and child processes inherit it.
  scoped_env config_home_{"XDG_CONFIG_HOME", dir_};
};

// A failure is recorded but does not stop the test, and the result is then a null key. The caller
// closes the key.
HKEY create(const char* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, access, nullptr, &key, disposition), ERROR_SUCCESS);
  return key;
}

// Stores exactly the bytes of the string, embedded zeros included, with no terminator added. A
// failed ASSERT leaves only this helper, not the calling test.
void set_text(HKEY key, const char* name, const std::string& value) {
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(value.data()),
                           static_cast<DWORD>(value.size())),
            ERROR_SUCCESS);
}

// Asks for the size with a null buffer, then fetches the data. Another process may store a longer
// value between the two calls; the second then fails and "<failed>" is returned, so code that
// polls a live writer can simply try again. Text values come back with their terminating zero.
std::string get_text(HKEY key, const char* name) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return "<missing>";
  std::string value(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
    return "<failed>";
  value.resize(size);
  return value;
}

// The writer processes are this test program again, started fresh (not
// forked), running one of the child tests below with CINNA_REGISTRY_CHILD
// telling it what to write: two real instances of the program.
pid_t start_child(const char* role) {
  // The child receives the environment as it is when it starts, so the variable can be removed
  // again straight afterwards and does not reach later children.
  setenv("CINNA_REGISTRY_CHILD", role, 1);
  const pid_t child = start_this_program("registry_child.DISABLED_writer");
  unsetenv("CINNA_REGISTRY_CHILD");
  return child;
}

}  // namespace

// Not a test of its own: the body of the writer processes.
TEST(registry_child, DISABLED_writer) {
  const char* role = std::getenv("CINNA_REGISTRY_CHILD");
  ASSERT_NE(role, nullptr);
  std::string r(role);
  if (r == "loop") {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Dunmarrow\\Cinnabrook", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Tell the parent the writing has begun, then write until killed.
    std::ofstream(std::string(std::getenv("XDG_CONFIG_HOME")) + "/started") << "1";
    for (int i = 0;; ++i) {
      // The padding runs from 0 to 3000 bytes and starts over every seven values, so the store
      // keeps growing and shrinking between rewrites. The parent recognises these values by the
      // "new " prefix.
      std::string value = "new " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 500, 'n');
      RegSetValueExA(k, "Project", 0, REG_BINARY, reinterpret_cast<const BYTE*>(value.data()),
                     static_cast<DWORD>(value.size()));
    }
  }
  if (r == "hold_lock") {
    // An instance stopped in the middle of a change: it holds the store's
    // lock until it is killed.
    const std::string home = std::getenv("XDG_CONFIG_HOME");
    // The descriptor is deliberately kept open: a flock lasts until its open file is closed, which
    // the kernel does when the process is killed.
    int fd =
        ::open((home + "/Dunmarrow/Cinnabrook/HKEY_CURRENT_USER.reg.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Written only once the lock is held, so a parent that sees this file can rely on the store
    // being blocked.
    std::ofstream(home + "/started") << "1";
    for (;;) pause();
  }
  // Any other role is used as a name prefix. The key is opened, not created, so the parent must
  // have made it before starting the child.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Dunmarrow\\Cinnabrook\\Palm", 0, KEY_ALL_ACCESS, &k),
            ERROR_SUCCESS);
  for (int i = 0; i < 60; ++i) {
    // Each value equals its own name, such as "a17", so the parent can check it without further
    // data, and two roles never write the same name.
    std::string name = r + std::to_string(i);
    ASSERT_EQ(RegSetValueExA(k, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(name.data()),
                             static_cast<DWORD>(name.size())),
              ERROR_SUCCESS);
  }
  RegCloseKey(k);
  registry_flush();
}

TEST_F(registry, CreateOpenAndDispositions) {
  DWORD disposition = 0;
  HKEY key = create("Software\\Dunmarrow\\Cinnabrook\\Palm", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // Key names ignore case, so this spelling finds the key made above instead of creating a second
  // one.
  key = create("software\\DUNMARROW\\cinnabrook\\palm", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);

  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Dunmarrow", 0, KEY_READ, &opened), ERROR_SUCCESS);
  HKEY child = nullptr;
  // The path is taken relative to the opened key, not to the root.
  EXPECT_EQ(RegOpenKeyExA(opened, "Cinnabrook\\Palm", 0, KEY_READ, &child), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(opened), ERROR_INVALID_HANDLE);

  // A leading backslash or an empty component makes a path malformed, while a single trailing
  // backslash is accepted.
  struct {
    const char* path;
    LSTATUS result;
  } opens[] = {
      {"Software\\Missing", ERROR_FILE_NOT_FOUND},
      {"\\Software", ERROR_BAD_PATHNAME},
      {"Software\\\\Dunmarrow", ERROR_BAD_PATHNAME},
      {"Software\\Dunmarrow\\", ERROR_SUCCESS},
  };
  for (const auto& o : opens) {
    // Reset for each row so that only a key opened by this row is closed.
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, o.path, 0, KEY_READ, &k), o.result) << o.path;
    if (k) RegCloseKey(k);
  }
  // Roots are separate stores.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dunmarrow", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
}

TEST_F(registry, QueryValueSizesAndResults) {
  HKEY key = create("Software\\T");
  std::vector<BYTE> six = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(RegSetValueExA(key, "Six", 0, REG_BINARY, six.data(), 6), ERROR_SUCCESS);
  // Null data with length 0 is a valid value: it exists with size 0, unlike "Missing" below.
  ASSERT_EQ(RegSetValueExA(key, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

  // The size goes in as the room available and comes out as the size of the value. With room for 4
  // bytes the call fails but still reports 6, so a caller can allocate and retry. After
  // ERROR_FILE_NOT_FOUND neither size nor type is checked.
  struct {
    const char* name;
    bool with_buffer;
    DWORD buffer_size;
    LSTATUS result;
    DWORD size_after;
  } cases[] = {
      {"Six", false, 0, ERROR_SUCCESS, 6},                                         // size query
      {"Six", true, 4, ERROR_MORE_DATA, 6},                                        // short buffer
      {"Six", true, 6, ERROR_SUCCESS, 6},    {"six", true, 10, ERROR_SUCCESS, 6},  // names ignore case
      {"Empty", false, 0, ERROR_SUCCESS, 0}, {"Missing", false, 0, ERROR_FILE_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    BYTE buffer[16] = {};
    DWORD size = c.buffer_size;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, c.with_buffer ? buffer : nullptr, &size), c.result)
        << c.name;
    if (c.result != ERROR_FILE_NOT_FOUND) {
      EXPECT_EQ(size, c.size_after) << c.name;
      EXPECT_EQ(type, REG_BINARY) << c.name;
    }
    if (c.result == ERROR_SUCCESS && c.with_buffer) {
      EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 6), six);
    }
  }

  HKEY read_only = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_QUERY_VALUE, &read_only), ERROR_SUCCESS);
  // Rights belong to the handle, not to the key: the same value can still be changed through the
  // first handle.
  EXPECT_EQ(RegSetValueExA(read_only, "Six", 0, REG_BINARY, six.data(), 6), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(read_only, "Six"), ERROR_ACCESS_DENIED);
  RegCloseKey(read_only);

  // Success here also proves that the refused deletion above left the value in place.
  EXPECT_EQ(RegDeleteValueA(key, "SIX"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "Six"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(get_text(key, "Six"), "<missing>");
  RegCloseKey(key);
  EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(0x1234), "x", nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_HANDLE);
}

TEST_F(registry, StoreIsReadableTextAndRoundTrips) {
  HKEY key = create("Software\\Dunmarrow\\Cinnabrook\\Palm");
  DWORD device = 2;
  ASSERT_EQ(RegSetValueExA(key, "Device type", 0, REG_DWORD, reinterpret_cast<BYTE*>(&device), 4), ERROR_SUCCESS);
  // The length is given because a plain literal would end at its first zero byte.
  set_text(key, "Config", std::string("\x0e\x00\x00\x00", 4));
  const char sz[] = "C:\\path \"quoted\"\nline\ttab";
  // sizeof counts the terminating zero, which is stored too and expected back at the end. The name
  // and the text hold quotes, backslashes, a newline and a tab, which all need escaping in a
  // line-based file.
  ASSERT_EQ(RegSetValueExA(key, "Odd \"name\" \\ x", 0, REG_SZ, reinterpret_cast<const BYTE*>(sz), sizeof sz),
            ERROR_SUCCESS);
  std::string binary_with_all_bytes;
  for (int i = 0; i < 256; ++i) binary_with_all_bytes.push_back(static_cast<char>(i));
  set_text(key, "All", binary_with_all_bytes);
  // A null name means the key's default value, which the file shows as "@". The 8 bytes are seven
  // letters and the terminating zero.
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("default"), 8), ERROR_SUCCESS);
  RegCloseKey(key);

  std::string text = read_file_bytes(store());
  EXPECT_NE(text.find("[Software\\Dunmarrow\\Cinnabrook\\Palm]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Device type\"=dword:00000002\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Config\"=hex:0e,00,00,00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos) << text;

  // Edit the file by hand as a user might: another process's view.
  std::ofstream(store(), std::ios::app) << "\n[Software\\Added]\n\"By hand\"=dword:0000002a\n";
  // The store was already in use by this process, so the call has to notice that the file has
  // changed since. The value 0x2a is the 42 expected below.
  HKEY added = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Added", 0, KEY_READ, &added), ERROR_SUCCESS);
  DWORD value = 0, size = 4, type = 0;
  EXPECT_EQ(RegQueryValueExA(added, "By hand", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(type, REG_DWORD);
  RegCloseKey(added);

  key = create("Software\\Dunmarrow\\Cinnabrook\\Palm");
  // Every possible byte value has to survive the trip through the text form.
  EXPECT_EQ(get_text(key, "All"), binary_with_all_bytes);
  EXPECT_EQ(get_text(key, "Odd \"name\" \\ x"), std::string(sz, sizeof sz));
  EXPECT_EQ(get_text(key, nullptr), std::string("default", 8));
  RegCloseKey(key);
}

TEST_F(registry, LongKeyPathsWork) {
  std::string path = "Software";
  while (path.size() < 1000) path += "\\Component_with_a_long_name";
  // The path is 8 + 37 * 27 = 1007 characters long, while each single component stays at 26 or
  // fewer.
  HKEY key = create(path.c_str());
  set_text(key, "v", "deep");
  RegCloseKey(key);
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &again), ERROR_SUCCESS);
  EXPECT_EQ(get_text(again, "v"), "deep");
  RegCloseKey(again);
}

TEST_F(registry, DeleteKeyOnlyWithoutSubKeys) {
  RegCloseKey(create("Software\\A\\B"));
  // A space sorts before a backslash, so the entry right after "A" is "A B" and not its sub-key. A
  // check that looked only at the next entry would miss "A\B" and let "A" be deleted.
  RegCloseKey(create("Software\\A B"));  // sorts between A and A\B
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\A"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\A\\B"), ERROR_SUCCESS);
  // "A B" still begins with the same letters, but without a backslash after the "A" it is no
  // sub-key and does not block the deletion.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\A"), ERROR_SUCCESS);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\A", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\A B", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(registry, UnparsableStoreIsMovedAsideAndAFreshOneBegins) {
  // A key nested 40,000 deep would give each of its parents a path nearly as
  // long as its own: gigabytes for an 80 KB line.
  std::string nested = "[Software\\Dunmarrow]\n[";
  for (int i = 0; i < 40000; ++i) nested += "K\\";
  nested += "Z]\n";
  // One store has a line that cannot be parsed, the other a key nested too deep to accept; both
  // must be treated alike.
  const std::string stores[] = {"[Software\\X]\nthis is not a value line\n", nested};
  for (const std::string& text : stores) {
    SCOPED_TRACE(text.substr(0, 40));
    // Removes what the previous round set aside, so that exactly one broken file is expected in
    // each round.
    fs::remove_all(dir_ + "/Dunmarrow");
    // Creating a key also creates the folder, which the stream below needs in order to open the
    // file.
    RegCloseKey(create("Software\\X"));
    std::ofstream(store(), std::ios::trunc) << text;
    HKEY key = nullptr;
    // Unreadable content reads as an empty store...
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\X", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Dunmarrow", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // Reading alone must not move the file; that is left to the first change.
    EXPECT_EQ(broken_files(), 0);
    // ...and the next change keeps the old file and starts over.
    key = create("Software\\Y");
    set_text(key, "fresh", "1");
    RegCloseKey(key);
    EXPECT_EQ(broken_files(), 1);
    for (const auto& e : fs::directory_iterator(dir_ + "/Dunmarrow/Cinnabrook"))
      if (e.path().filename().string().find(".broken-") != std::string::npos) {
        // Compared inside EXPECT_TRUE so that a mismatch does not print the 80 KB text.
        EXPECT_TRUE(read_file_bytes(e.path()) == text);
      }
    EXPECT_NE(read_file_bytes(store()).find("\"fresh\"=hex:31"), std::string::npos);
    registry_flush();
  }
}

TEST_F(registry, StoreWithOnlyItsDeepestKeysWrittenOutReads) {
  // Written by hand, without a line for each parent: the parents still exist.
  std::string path = "Software";
  for (int i = 0; i < 40; ++i) path += "\\Level" + std::to_string(i);
  // No registry call has run yet in this test, so the folder has to be made by hand.
  fs::create_directories(fs::path(store()).parent_path());
  // The bytes 64, 65, 65, 70 are the letters of "deep".
  std::ofstream(store(), std::ios::trunc) << "[" << path << "]\n\"v\"=hex:64,65,65,70\n";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(get_text(key, "v"), "deep");
  RegCloseKey(key);
  // This parent has no line of its own in the file and exists only as part of the longer path.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Level0\\Level1", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(broken_files(), 0);
}

TEST_F(registry, WriterKilledAtRandomMomentsLeavesOldOrNewValue) {
  HKEY key = create("Software\\Dunmarrow\\Cinnabrook");
  // Enough content that each rewrite takes a while, so kills land inside writes.
  std::string filler(3000, 'f');
  // Sixty values of 3000 bytes make 180,000 bytes, and the hex form takes about three characters
  // for each, so a rewrite covers roughly 540 KB.
  for (int i = 0; i < 60; ++i) set_text(key, ("filler " + std::to_string(i)).c_str(), filler);
  set_text(key, "Project", "old");
  RegCloseKey(key);

  // The fixed seed repeats the same delays in each run; where the kill lands in a write still
  // depends on scheduling.
  std::mt19937 random(12345);
  std::string started = dir_ + "/started";
  int new_seen = 0;
  for (int trial = 0; trial < 12; ++trial) {
    // A file left from the previous trial would end the wait before the new child has begun
    // writing.
    fs::remove(started);
    pid_t child = start_child("loop");
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); })) << "writer did not start";
    if (trial % 2) {
      // Half the kills come after the writer got a value through, however
      // slow this build is; the moment within the next write stays random.
      HKEY watch = nullptr;
      ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Dunmarrow\\Cinnabrook", 0, KEY_READ, &watch),
                ERROR_SUCCESS);
      EXPECT_TRUE(wait_until([&] { return get_text(watch, "Project").starts_with("new "); }));
      RegCloseKey(watch);
    }
    // Up to 20 ms pass, so the kill may fall before, during or after a rewrite.
    usleep(std::uniform_int_distribution<int>(0, 20000)(random));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Proves that the child was still writing when it was killed and had not stopped earlier on a
    // failed check.
    ASSERT_TRUE(WIFSIGNALED(status));

    HKEY check = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Dunmarrow\\Cinnabrook", 0, KEY_READ, &check), ERROR_SUCCESS)
        << "trial " << trial;
    std::string project = get_text(check, "Project");
    EXPECT_TRUE(project == "old" || project.starts_with("new ")) << project.substr(0, 20);
    new_seen += project.starts_with("new ");
    // The first and last filler stand for the rest of the store: a rewrite cut short would have
    // lost or damaged content besides "Project".
    EXPECT_EQ(get_text(check, "filler 0"), filler);
    EXPECT_EQ(get_text(check, "filler 59"), filler);
    RegCloseKey(check);
  }
  // Without this, a run in which the old value simply stayed would pass and prove nothing about
  // interrupted writes.
  EXPECT_GT(new_seen, 0) << "the writer never got a value through";
  // Still writable, and nothing was ever judged broken.
  key = create("Software\\Dunmarrow\\Cinnabrook");
  set_text(key, "Project", "after");
  EXPECT_EQ(get_text(key, "Project"), "after");
  RegCloseKey(key);
  EXPECT_EQ(broken_files(), 0);
}

TEST_F(registry, TwoProcessesWritingOneKeyKeepBothValues) {
  // The children only open this key, so it has to exist before they start.
  RegCloseKey(create("Software\\Dunmarrow\\Cinnabrook\\Palm"));
  // Both are started before either is waited for, so that their writes can overlap.
  pid_t children[2] = {start_child("a"), start_child("b")};
  for (pid_t child : children) {
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Dunmarrow\\Cinnabrook\\Palm", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  for (int i = 0; i < 60; ++i)
    for (const char* prefix : {"a", "b"}) {
      std::string name = prefix + std::to_string(i);
      // A writer that saved its own older view of the store would wipe out values the other had
      // added meanwhile; all 120 must be there.
      EXPECT_EQ(get_text(key, name.c_str()), name);
    }
  RegCloseKey(key);
}

TEST_F(registry, ChangeFailsWhenAnotherProcessHoldsTheLockTooLong) {
  HKEY key = create("Software\\Dunmarrow\\Cinnabrook");
  set_text(key, "Project", "old");
  // Gives the "delete a key" case something to delete, so that it fails on the lock and not on a
  // missing key.
  RegCloseKey(create("Software\\Dunmarrow\\Cinnabrook\\Empty"));
  const std::string before = read_file_bytes(store());
  const std::string started = dir_ + "/started";
  pid_t child = start_child("hold_lock");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); })) << "the lock holder did not start";

  constexpr int limit_ms = 200;
  // The shorter wait applies to this whole process, so the former value is kept and put back at
  // the end.
  const int previous = registry_set_lock_wait(limit_ms);
  const BYTE bytes[] = {'n', 'e', 'w'};
  struct change_case {
    const char* what;
    std::function<LSTATUS()> change;
  };
  // One entry for each kind of change. As all of them must fail without effect, each starts from
  // the same store, and the first can be run again after the lock is free.
  const change_case changes[] = {
      {"set a value", [&] { return RegSetValueExA(key, "Project", 0, REG_BINARY, bytes, sizeof bytes); }},
      {"delete a value", [&] { return RegDeleteValueA(key, "Project"); }},
      {"delete a key", [&] { return RegDeleteKeyA(key, "Empty"); }},
      {"create a key",
       [&] {
         HKEY created = nullptr;
         LSTATUS r = RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr);
         if (created) RegCloseKey(created);
         return r;
       }},
  };
  for (const change_case& c : changes) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.change(), ERROR_LOCK_VIOLATION) << c.what;
    // It waited for the lock before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limit_ms)) << c.what;
    // Reading does not wait; nothing changed, nothing half-written is left.
    EXPECT_EQ(get_text(key, "Project"), "old") << c.what;
    EXPECT_EQ(read_file_bytes(store()), before) << c.what;
    EXPECT_FALSE(fs::exists(store() + ".tmp")) << c.what;
  }

  // Once the holder is gone, the same change goes through.
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child has really ended, because only then is its lock certain to be released
  // for the retry.
  waitpid(child, &status, 0);
  EXPECT_EQ(changes[0].change(), ERROR_SUCCESS);
  EXPECT_EQ(get_text(key, "Project"), "new");
  registry_set_lock_wait(previous);
  RegCloseKey(key);
  EXPECT_EQ(broken_files(), 0);
}
