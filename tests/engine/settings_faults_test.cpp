// The settings under faults of their store: a store the user may not write,
// one that cannot be created, damaged stores, a store locked by another
// instance, and two instances changing settings at once.  Other instances
// are this test program started again (not forked) in a child role; the
// read-only cases run the child as an unprivileged user when the tests run
// as root, for whom permission checks always pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/config.h"
#include "platform/win/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t unprivileged_id = 65534;  // nobody

// A record every field of which follows from one number, so a record put
// together from two writes shows.
C_config numbered_record(int writer, int n) {
  C_config c;
  c.preview_volume = n % (preview_volume_max + 1);
  c.volume_boost = volume_boost_min + (writer * 1000 + n) % (volume_boost_max - volume_boost_min + 1);
  c.crop_mode = writer;
  c.set_destination_dir(("/clips/writer" + std::to_string(writer) + "/take" + std::to_string(n)).c_str());
  c.set_video_codec_name(("codec " + std::to_string(writer) + "." + std::to_string(n)).c_str());
  return c;
}

// -1 when the record is no numbered record; otherwise writer * 100000 + n.
int identify(const C_config& c) {
  for (int writer : {1, 2}) {
    const std::string prefix = "/clips/writer" + std::to_string(writer) + "/take";
    if (std::strncmp(c.destination_dir, prefix.c_str(), prefix.size()) != 0) continue;
    const int n = std::atoi(c.destination_dir + prefix.size());
    C_config expected = numbered_record(writer, n);
    return std::memcmp(&expected, &c, sizeof c) == 0 ? writer * 100000 + n : -1;
  }
  return -1;
}

class settings_faults : public ::testing::Test {
 protected:
  void TearDown() override { registry_flush(); }
  std::string folder() const { return dir_ + "/Dunmarrow/Cinnabrook"; }
  std::string store() const { return folder() + "/HKEY_CURRENT_USER.reg"; }

  // Starts this program again running the child test `role`, as the
  // unprivileged user when asked and possible; -1 when it cannot start.
  pid_t start_child(const std::string& role, bool unprivileged = false) {
    std::vector<std::string> prefix;
    if (unprivileged && geteuid() == 0)
      prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(unprivileged_id),
                "--regid=" + std::to_string(unprivileged_id), "--clear-groups", "--"};
    return start_this_program("settings_child.DISABLED_" + role, prefix);
  }
  static int wait_for(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Whether this process has `path` open.
  static bool has_open(const std::string& path) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_error;
      if (fs::read_symlink(fd.path(), link_error) == path) return true;
    }
    return false;
  }

  // Hands the whole folder to the unprivileged user (root only).
  void give_to_unprivileged_user() {
    if (geteuid() != 0) return;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      ASSERT_EQ(lchown(e.path().c_str(), unprivileged_id, unprivileged_id), 0);
    ASSERT_EQ(chown(dir_.c_str(), unprivileged_id, unprivileged_id), 0);
  }

  // Below /tmp, which the unprivileged user can reach whatever TMPDIR says.
  scratch_folder scratch_{"cinna_settings_faults", "/tmp"};
  const std::string dir_ = scratch_.path();
  scoped_env config_home_{"XDG_CONFIG_HOME", dir_};
};

}  // namespace

// ---- The child roles: not tests of their own ---------------------------------

// A store the user may only read: the settings load, a change is refused
// without a word, and nothing on disk changes.
TEST(settings_child, DISABLED_read_only) {
  C_config loaded;
  int32_t device = 0;
  loaded.load(device);
  EXPECT_EQ(identify(loaded), 100007);
  EXPECT_EQ(device, 2);
  C_config changed = numbered_record(2, 9);
  EXPECT_FALSE(changed.save());
  EXPECT_FALSE(save_device_type(1));
  registry_flush();
  C_config again;
  again.load(device);
  EXPECT_EQ(identify(again), 100007) << "the refused change is not seen either";
  EXPECT_EQ(device, 2);
}

// Holds the store's lock as another instance in the middle of a change,
// until the test lets it go.
TEST(settings_child, DISABLED_hold_lock) {
  const std::string folder = std::string(std::getenv("XDG_CONFIG_HOME")) + "/Dunmarrow/Cinnabrook";
  int fd = ::open((folder + "/HKEY_CURRENT_USER.reg.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::ofstream(folder + "/locked") << "1";
  EXPECT_TRUE(wait_until([&] { return fs::exists(folder + "/release"); }));
  ::close(fd);
}

// One of two instances saving the settings as fast as it can: its own
// numbered records as "Config", and a value of its own.
TEST(settings_child, DISABLED_writer) {
  const int writer = std::atoi(std::getenv("CINNA_SETTINGS_WRITER"));
  for (int n = 0; n < 150; ++n) {
    ASSERT_TRUE(numbered_record(writer, n).save());
    if (writer == 1) {
      ASSERT_TRUE(save_device_type(n % 3));
    } else {
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, product_key, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
      const std::string state = "codec state " + std::to_string(n);
      ASSERT_EQ(RegSetValueExA(key, video_codec_value_name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(state.data()),
                               static_cast<DWORD>(state.size())),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
  }
  registry_flush();
}

// ---- Tests -------------------------------------------------------------------------

TEST_F(settings_faults, ReadOnlyStoreKeepsTheSettingsAndRefusesChanges) {
  ASSERT_TRUE(numbered_record(1, 7).save());
  ASSERT_TRUE(save_device_type(2));
  registry_flush();
  const std::string before = read_file_bytes(store());
  give_to_unprivileged_user();
  // The folder and every file in it read-only for their owner.
  for (const auto& e : fs::directory_iterator(folder())) fs::permissions(e.path(), fs::perms::owner_read);
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);

  pid_t child = start_child("read_only", true);
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_for(child), 0);
  EXPECT_EQ(read_file_bytes(store()), before);
  EXPECT_FALSE(fs::exists(store() + ".tmp"));
}

TEST_F(settings_faults, StoreThatCannotBeCreatedLeavesTheDefaults) {
  // The configuration folder lies below a regular file: nothing can be made there.
  const std::string blocker = dir_ + "/not_a_folder";
  std::ofstream(blocker) << "x";
  setenv("XDG_CONFIG_HOME", (blocker + "/config").c_str(), 1);
  C_config loaded;
  loaded.volume_boost = 777;
  int32_t device = 1;
  loaded.load(device);
  EXPECT_EQ(loaded.volume_boost, 777) << "a missing store changes nothing";
  EXPECT_EQ(device, 1);
  EXPECT_FALSE(numbered_record(1, 1).save());
  EXPECT_FALSE(save_device_type(2));
  registry_flush();
  EXPECT_EQ(read_file_bytes(blocker), "x");
}

TEST_F(settings_faults, DamagedStoresLoadWholeRecordsOrDefaultsAndAreReplacedOnSave) {
  const C_config stored = numbered_record(1, 42);
  ASSERT_TRUE(stored.save());
  ASSERT_TRUE(save_device_type(1));
  registry_flush();
  const std::string good = read_file_bytes(store());
  ASSERT_GT(good.size(), 1000u);
  const C_config defaults;

  struct damage {
    const char* name;
    std::string text;
  };
  std::vector<damage> damages = {
      {"empty", ""},
      {"random bytes", std::string("\x8f\x00\xff[\x01\n\"Config\"=hex:zz\n\x00\x00", 20)},
      {"zeroed", std::string(good.size(), '\0')},
      {"one very long line", "[" + std::string(1 << 20, 'k') + "]\n"},
      {"bytes flipped", good},
  };
  damages.back().text[good.size() / 2] ^= 0x5a;
  damages.back().text[good.size() / 3] = '\n';
  for (size_t cut : {good.size() / 10, good.size() / 4, good.find("\"Config\"") + 30, good.size() / 2, good.size() - 7})
    damages.push_back({"cut", good.substr(0, cut)});

  for (const damage& d : damages) {
    SCOPED_TRACE(d.name + std::string(" ") + std::to_string(d.text.size()));
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().find(".broken-") != std::string::npos) fs::remove(e.path());
    std::ofstream(store(), std::ios::binary | std::ios::trunc) << d.text;

    C_config loaded;
    int32_t device = 0;
    loaded.load(device);
    // Whole or nothing, apart from a "Config" cut inside its own bytes,
    // which keeps the defaults after the cut.
    size_t same = 0;
    const auto* a = reinterpret_cast<const uint8_t*>(&loaded);
    const auto* s = reinterpret_cast<const uint8_t*>(&stored);
    while (same < sizeof loaded && a[same] == s[same]) ++same;
    EXPECT_TRUE(std::memcmp(a + same, reinterpret_cast<const uint8_t*>(&defaults) + same, sizeof loaded - same) == 0)
        << "a record mixed from something else, from byte " << same;
    EXPECT_GE(device, 0);
    EXPECT_LE(device, 2);

    // The next save starts a fresh store (keeping any unreadable one aside)
    // and the settings survive it.
    const C_config next = numbered_record(2, 3);
    ASSERT_TRUE(next.save());
    registry_flush();
    C_config again;
    again.load(device);
    EXPECT_EQ(identify(again), 200003);
  }
}

TEST_F(settings_faults, DirectoryInPlaceOfTheStoreIsRefusedNotCrashed) {
  fs::create_directories(store());
  C_config loaded;
  int32_t device = 0;
  loaded.load(device);
  const C_config defaults;
  EXPECT_EQ(std::memcmp(&loaded, &defaults, sizeof loaded), 0);
  EXPECT_FALSE(numbered_record(1, 1).save());
  EXPECT_TRUE(fs::is_directory(store()));
}

TEST_F(settings_faults, StoreLockedByAnotherInstanceWaitsThenSaves) {
  ASSERT_TRUE(numbered_record(1, 1).save());
  registry_flush();
  const std::string before = read_file_bytes(store());
  pid_t child = start_child("hold_lock");
  ASSERT_GT(child, 0);
  // Lets the other instance go however the test ends.
  struct release_at_end {
    std::string path;
    ~release_at_end() { std::ofstream(path) << "1"; }
  } release{folder() + "/release"};
  ASSERT_TRUE(wait_until([&] { return fs::exists(folder() + "/locked"); }));

  // Reading does not wait for the lock: given no time at all to wait for it,
  // the settings still load.
  const int old_limit = registry_set_lock_wait(0);
  C_config loaded;
  int32_t device = 0;
  loaded.load(device);
  EXPECT_EQ(identify(loaded), 100001);

  // A change waits until the other instance is done, however long it takes,
  // then goes through.
  registry_set_lock_wait(test_patience_ms);
  std::atomic<bool> released{false}, saved{false}, saved_after_release{false}, done{false};
  std::thread saver([&] {
    saved = numbered_record(1, 2).save();
    saved_after_release = released.load();
    done = true;
  });
  // The saver has the lock file open: it is at the lock, which the other instance holds.
  EXPECT_TRUE(wait_until([&] { return done || has_open(store() + ".lock"); }));
  EXPECT_FALSE(done) << "the change went through while another instance held the lock";
  EXPECT_EQ(read_file_bytes(store()), before);
  released = true;
  std::ofstream(folder() + "/release") << "1";
  saver.join();
  registry_set_lock_wait(old_limit);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(saved_after_release);
  EXPECT_EQ(wait_for(child), 0);
  C_config again;
  again.load(device);
  EXPECT_EQ(identify(again), 100002);
}

TEST_F(settings_faults, TwoInstancesSavingAtOnceLoseNothingAndTearNothing) {
  ASSERT_TRUE(numbered_record(1, 0).save());
  setenv("CINNA_SETTINGS_WRITER", "1", 1);
  pid_t first = start_child("writer");
  setenv("CINNA_SETTINGS_WRITER", "2", 1);
  pid_t second = start_child("writer");
  unsetenv("CINNA_SETTINGS_WRITER");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);

  // While they write, every record read is one of theirs, whole.
  int reads = 0, exited = 0;
  pid_t children[2] = {first, second};
  int results[2] = {-1, -1};
  while (exited < 2) {
    C_config seen;
    int32_t device = 0;
    seen.load(device);
    ASSERT_GE(identify(seen), 0) << "torn record after " << reads << " reads";
    ++reads;
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      if (results[i] < 0 && waitpid(children[i], &status, WNOHANG) == children[i]) {
        results[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        ++exited;
      }
    }
  }
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_GT(reads, 1);

  // The last writer's record won; each instance's own value is its last one.
  C_config last;
  int32_t device = 0;
  last.load(device);
  const int id = identify(last);
  EXPECT_TRUE(id == 100149 || id == 200149) << id;
  EXPECT_EQ(device, 149 % 3);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, product_key, 0, KEY_READ, &key), ERROR_SUCCESS);
  char state[64] = {};
  DWORD size = sizeof state - 1;
  ASSERT_EQ(RegQueryValueExA(key, video_codec_value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(state), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(state, "codec state 149");
  RegCloseKey(key);
}

TEST_F(settings_faults, OutOfRangeChoicesOfAStoredRecordGetTheirDefaults) {
  const C_config defaults;
  struct field {
    const char* name;
    int32_t C_config::*member;
    int32_t bad_low, bad_high, good;
  };
  const field fields[] = {
      {"preview_volume", &C_config::preview_volume, -1, 65, 10},
      {"audio_frequency_index", &C_config::audio_frequency_index, -1, 6, 5},
      {"audio_bitrate_index", &C_config::audio_bitrate_index, -1, 12, 11},
      {"video_bitrate_index", &C_config::video_bitrate_index, 2, 26, 25},
      {"subtitle_script", &C_config::subtitle_script, -1, 9, 8},
      {"volume_boost", &C_config::volume_boost, 99, 2001, 2000},
      {"crop_mode", &C_config::crop_mode, -1, 3, 2},
      {"audio_channel", &C_config::audio_channel, INT32_MIN, INT32_MAX, 1},
  };
  for (const field& f : fields) {
    for (int32_t value : {f.bad_low, f.bad_high, f.good}) {
      SCOPED_TRACE(std::string(f.name) + " = " + std::to_string(value));
      C_config stored = numbered_record(1, 5);
      stored.*f.member = value;
      ASSERT_TRUE(stored.save());
      C_config loaded;
      int32_t device = 0;
      loaded.load(device);
      EXPECT_EQ(loaded.*f.member, value == f.good ? f.good : defaults.*f.member);
      // The rest of the record is kept as stored.
      loaded.*f.member = value;
      EXPECT_EQ(std::memcmp(&loaded, &stored, sizeof loaded), 0);
    }
  }
}
