// Faults around a conversion, each shown as the user meets it on the real
// main window: the disk filling up mid-file (the file layer's fault hook,
// and a small tmpfs where this machine lets the test mount one), the
// destination folder removed or made read-only during a run, the source
// file disappearing, LAME missing, no sound device, and the program killed
// during a conversion and started again (a child process of this test).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/test_app.h"
#include "app/project.h"
#include "engine/config.h"
#include "filters/mp3_encoder.h"
#include "foundation/registry.h"
#include "media/audio_output.h"
#include "platform/win/file.h"
#include "platform/win/registry.h"
#include "platform/win/ui/power.h"
#include "tests/app/app_fixture.h"
#include "tests/app/fault_support.h"
#include "tests/support/avi_probe.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace fault_test;

message_log messages;

const environment_step watch_messages{[] { messages.install(); }};

void forget_settings() {
  for (const char* key_path : {product_key, project_key}) {
    HKEY key = open_key(key_path, 0);
    if (key == invalid_key) continue;
    for (const char* name : {config_value_name, video_codec_value_name, project_value_name}) delete_value(key, name);
    close_key(key);
  }
}

// A copy of a fixture clip in the test's own folder.
std::string clip_copy(fixture_kind kind, const std::string& name) {
  const std::string path = fixture_scratch_dir() + "/fault-clips/" + name;
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(fixture_path(kind), path, fs::copy_options::overwrite_existing);
  return path;
}

// Counts the writes to one file and answers from the given call on.
struct write_fault {
  std::string path;  // the written files whose paths begin so
  int from_call;
  DWORD error;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  void install() const {
    set_file_fault_hook([path = path, from_call = from_call, error = error, calls = calls](file_operation operation,
                                                                                           const char* file) -> DWORD {
      if (operation != file_operation::write_file || std::string(file).rfind(path, 0) != 0) return ERROR_SUCCESS;
      return ++*calls >= from_call ? error : ERROR_SUCCESS;
    });
  }
};

class faults : public ::testing::Test {
 protected:
  void SetUp() override {
    messages.clear();
    forget_settings();
    guard_ = std::make_unique<watchdog>(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                        std::chrono::seconds(60));
    app_ = std::make_unique<started_app>();
    ASSERT_TRUE(app_->started);
    out_ =
        fixture_scratch_dir() + "/fault-out-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(out_);
    fs::create_directories(out_);
    ASSERT_TRUE(app().config.set_destination_dir(out_.c_str()));
    ASSERT_GE(app().codec_index, 0);
    app().set_existing_policy(existing_outputs::replace);
    messages.clear();
  }
  void TearDown() override {
    set_file_fault_hook({});
    set_mp3_library_name("");
    media::set_pcm_output_opener({});
    app_.reset();
    guard_.reset();
  }

  C_test_app& app() { return **app_; }
  std::string status() { return status_get_text(app().status_bar, 0); }
  void open(const std::string& path) {
    app().open_files({C_string(path.c_str())}, true);
    ASSERT_EQ(app().engine.state, state_ready) << messages.all();
  }
  // Runs the window until the conversion is over.
  void finish_conversion() {
    ASSERT_TRUE(wait_until([&] { return app().engine.state != state_converting; }, pump_messages))
        << "still converting: " << status();
  }
  void run_conversion() {
    app().convert();
    finish_conversion();
  }
  std::vector<std::string> outputs() { return file_names_in(out_); }
  // The run ended without claiming success and told the user why.
  void expect_reported_failure(const std::string& box_caption) {
    EXPECT_NE(status(), "Conversion finished!") << messages.all();
    bool found = false;
    for (const shown_message& box : messages.boxes()) found = found || box.caption == box_caption;
    EXPECT_TRUE(found) << "no \"" << box_caption << "\" box; shown:\n" << messages.all();
    EXPECT_NE(app().engine.state, state_converting);
  }

  std::unique_ptr<watchdog> guard_;
  std::unique_ptr<started_app> app_;
  std::string out_;
};

// ---------------------------------------------------------------------------
// The disk fills up.

TEST_F(faults, disk_full_mid_file_stops_the_run_and_says_so) {
  const std::string clip = clip_copy(fixture_kind::avi_mpeg4_mp3, "full.avi");
  open(clip);
  // The output is written under a temporary name until complete.
  const write_fault fault{out_ + ".cinnabrook-", 20, ERROR_DISK_FULL};
  fault.install();
  run_conversion();
  set_file_fault_hook({});
  EXPECT_GE(*fault.calls, 20);
  // The writer's own warning, then the run's failure.
  const std::vector<shown_message> boxes = messages.boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].caption, "Dump Filter failure");
  expect_reported_failure("Convertion failed");
  const std::string reason = "The disk is full: '" + out_ +
                             "full.avi' cannot be written. Free some space on the disk or choose another destination "
                             "directory.";
  EXPECT_EQ(status(), "Conversion failed: " + reason);
  EXPECT_EQ(messages.boxes().back().text, "Cannot finalize conversion. Detailed error message:\n" + reason + "\n");
  // Nothing of the broken file is left to fill the disk further.
  EXPECT_TRUE(outputs().empty());

  // Space again: the same clip converts at once.
  messages.clear();
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!") << messages.all();
  EXPECT_TRUE(probe_avi(out_ + "full.avi").opened);
}

TEST_F(faults, other_write_failures_mid_file_are_reported_too) {
  const std::string clip = clip_copy(fixture_kind::avi_mpeg4_mp3, "denied.avi");
  open(clip);
  const write_fault fault{out_ + ".cinnabrook-", 10, ERROR_ACCESS_DENIED};
  fault.install();
  run_conversion();
  set_file_fault_hook({});
  expect_reported_failure("Convertion failed");
  EXPECT_EQ(status(),
            "Conversion failed: Failed to write '" + out_ + "denied.avi': Access to the file or object was denied.");
  EXPECT_TRUE(outputs().empty());
}

// A real full file system: a tmpfs of 64 KiB as destination.  Mounting
// needs the privilege and a kernel that allows it in this container.
TEST_F(faults, a_small_file_system_fills_up) {
  const std::string mount_point = fixture_scratch_dir() + "/small-disk";
  fs::create_directories(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct unmount_at_end {
    std::string path;
    ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  const std::string clip = clip_copy(fixture_kind::motion_noise_10s, "big.avi");
  open(clip);
  ASSERT_TRUE(app().config.set_destination_dir(mount_point.c_str()));
  run_conversion();
  const std::vector<shown_message> boxes = messages.boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].caption, "Dump Filter failure");
  expect_reported_failure("Convertion failed");
}

// ---------------------------------------------------------------------------
// The destination changes under a run.

TEST_F(faults, destination_folder_removed_during_the_run) {
  const std::string clip = clip_copy(fixture_kind::avi_mpeg4_mp3, "gone.avi");
  open(clip);
  for (bool pdb : {false, true}) {
    SCOPED_TRACE(pdb ? "pdb" : "avi");
    messages.clear();
    fs::create_directories(out_);
    app().config.make_pdb = pdb;
    app().convert();
    ASSERT_EQ(app().engine.state, state_converting);
    fs::remove_all(out_);
    finish_conversion();
    // The file was written into a folder that no longer exists: nothing
    // of it is left, and the run must not say it was converted.
    EXPECT_FALSE(fs::exists(out_));
    expect_reported_failure("Convertion failed");
    EXPECT_EQ(status(), "Conversion failed: The converted file is gone: '" + out_ + (pdb ? "gone.pdb'" : "gone.avi'"));
  }
}

TEST_F(faults, destination_made_read_only_during_the_run) {
  // Two clips: the first output is open already when the folder turns
  // read-only; the second cannot be created.
  const std::string a = clip_copy(fixture_kind::video_only, "first.avi");
  const std::string b = clip_copy(fixture_kind::video_only, "second.avi");
  app().open_files({C_string(a.c_str()), C_string(b.c_str())}, true);
  ASSERT_EQ(app().segments.count(), 2);
  app().convert();
  ASSERT_EQ(app().engine.state, state_converting);
  const std::string out = out_;
  set_file_fault_hook([out](file_operation operation, const char* path) -> DWORD {
    return operation == file_operation::open_file && std::string(path).rfind(out, 0) == 0 ? ERROR_ACCESS_DENIED
                                                                                          : ERROR_SUCCESS;
  });
  finish_conversion();
  set_file_fault_hook({});
  const std::vector<shown_message> boxes = messages.boxes();
  ASSERT_EQ(boxes.size(), 1u) << messages.all();
  EXPECT_EQ(boxes[0].caption, "Convert error");
  EXPECT_EQ(boxes[0].text, "Cannot open file for writing: " + out_ +
                               "second.avi.\nPlease make sure that it is not open in another program.");
  EXPECT_EQ(outputs(), std::vector<std::string>{"first.avi"});
  EXPECT_TRUE(probe_avi(out_ + "first.avi").opened);

  // A Palm database whose packing file cannot be created is not passed
  // off as finished.
  messages.clear();
  app().config.make_pdb = 1;
  app().select(0);
  app().convert();
  ASSERT_EQ(app().engine.state, state_converting);
  set_file_fault_hook([out](file_operation operation, const char* path) -> DWORD {
    return operation == file_operation::open_file && std::string(path).rfind(out, 0) == 0 ? ERROR_ACCESS_DENIED
                                                                                          : ERROR_SUCCESS;
  });
  finish_conversion();
  set_file_fault_hook({});
  expect_reported_failure("Convertion failed");
  EXPECT_EQ(status(), "Conversion failed: Failed to write the Palm database: '" + out_ + "first.pdb'");
  // Neither the AVI it was to hold nor a half-made database is left.
  EXPECT_EQ(outputs(), (std::vector<std::string>{"first.avi"}));
}

// ---------------------------------------------------------------------------
// The source goes away.

TEST_F(faults, source_deleted_or_cut_short_during_the_run) {
  // Deleted: the open file stays readable, and the output is complete.
  const std::string clip = clip_copy(fixture_kind::avi_mpeg4_mp3, "deleted.avi");
  open(clip);
  app().convert();
  ASSERT_EQ(app().engine.state, state_converting);
  fs::remove(clip);
  finish_conversion();
  EXPECT_EQ(status(), "Conversion finished!") << messages.all();
  const avi_probe whole = probe_avi(out_ + "deleted.avi");
  ASSERT_TRUE(whole.opened);
  EXPECT_NEAR(whole.video_frames, 50, 1);

  // Cut short while read (a removed stick, a file truncated by another
  // program): the run ends with what could be read, and that output plays.
  const std::string cut = clip_copy(fixture_kind::motion_noise_10s, "cut.avi");
  open(cut);
  messages.clear();
  const std::string out = out_ + "cut.avi";
  std::atomic<bool> truncated{false};
  const uintmax_t cut_size = fs::file_size(cut) / 3;
  const std::string temporary = out_ + ".cinnabrook-";
  set_file_fault_hook([&, temporary](file_operation operation, const char* path) -> DWORD {
    if (operation == file_operation::write_file && std::string(path).rfind(temporary, 0) == 0 &&
        !truncated.exchange(true))
      fs::resize_file(cut, cut_size);
    return ERROR_SUCCESS;
  });
  run_conversion();
  set_file_fault_hook({});
  EXPECT_TRUE(truncated);
  const std::string shown = status();
  if (shown == "Conversion finished!") {
    const avi_probe part = probe_avi(out);
    ASSERT_TRUE(part.opened);
    EXPECT_EQ(part.decode_errors, 0);
    EXPECT_LT(part.video_frames, 250);
  } else {
    EXPECT_FALSE(messages.boxes().empty()) << shown;
  }
}

// ---------------------------------------------------------------------------
// Missing pieces of the system.

TEST_F(faults, lame_missing) {
  set_mp3_library_name("/nonexistent/libmp3lame.so.0");
  const std::string clip = clip_copy(fixture_kind::avi_mpeg4_mp3, "loud.avi");
  open(clip);
  app().convert();
  finish_conversion();
  // The run does not start; the box says what is missing and where it comes from.
  const std::vector<shown_message> boxes = messages.boxes();
  ASSERT_EQ(boxes.size(), 1u) << messages.all();
  EXPECT_EQ(boxes[0].caption, "Conversion error");
  EXPECT_NE(boxes[0].text.find("The MP3 library (libmp3lame.so.0) cannot be loaded"), std::string::npos)
      << boxes[0].text;
  EXPECT_NE(boxes[0].text.find("package libmp3lame0"), std::string::npos);
  EXPECT_EQ(app().engine.state, state_ready);
  EXPECT_NE(status(), "Conversion finished!");

  // Without sound the clip converts.
  messages.clear();
  if (app().engine.state == state_closed) open(clip);
  app().config.audio_enabled = 0;
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!") << messages.all();
  const avi_probe probe = probe_avi(out_ + "loud.avi");
  EXPECT_TRUE(probe.opened);
  EXPECT_FALSE(probe.has_audio);
}

TEST_F(faults, no_sound_device_plays_silently) {
  std::atomic<int> asked{0};
  media::set_pcm_output_opener([&](const media::pcm_format&) -> std::unique_ptr<media::pcm_output> {
    ++asked;
    return nullptr;
  });
  const std::string clip = clip_copy(fixture_kind::avi_mpeg4_mp3, "quiet.avi");
  open(clip);
  app().play();
  ASSERT_EQ(app().engine.state, state_playing);
  EXPECT_TRUE(wait_until([&] { return app().current_time() > 300; }, pump_messages));
  app().stop();
  EXPECT_GE(asked, 1);
  EXPECT_TRUE(messages.boxes().empty()) << messages.all();
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_TRUE(probe_avi(out_ + "quiet.avi").has_audio);
}

// ---------------------------------------------------------------------------
// Killed during a conversion.

// The child's half: started by killed_mid_conversion_and_started_again
// with CINNA_FAULTS_CHILD set; restores the project, converts with slow
// writes, says "converting" on stdout and waits to be killed.
TEST(faults_child, DISABLED_converts_until_killed) {
  if (!std::getenv("CINNA_FAULTS_CHILD")) GTEST_SKIP();
  const watchdog guard("child", std::chrono::seconds(60));
  started_app app;
  ASSERT_TRUE(app.started);
  ASSERT_EQ(app->segments.count(), 2);
  ASSERT_EQ(app->engine.state, state_ready);
  set_file_fault_hook([](file_operation operation, const char*) -> DWORD {
    if (operation == file_operation::write_file) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return ERROR_SUCCESS;
  });
  app->convert();
  ASSERT_EQ(app->engine.state, state_converting);
  // Said once the first part has bytes on the disk.
  const std::string destination = app->config.destination_dir;
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(destination, ec))
          if (entry.is_regular_file(ec) && entry.file_size(ec) > 0) return true;
        return false;
      },
      pump_messages));
  std::printf("converting\n");
  std::fflush(stdout);
  wait_until([] { return false; }, pump_messages);
  FAIL() << "not killed";
}

TEST_F(faults, killed_mid_conversion_and_started_again) {
  // The stored state before the run: settings and a project of two entries.
  const std::string clip = clip_copy(fixture_kind::avi_mpeg4_mp3, "interrupted.avi");
  app().config.volume_boost = 240;
  app().config.load_last_project = 1;
  app().config.force_mono = 1;
  ASSERT_TRUE(app().config.save());
  const C_config stored = app().config;
  C_segment_list project;
  project.entries() = {{C_string(clip.c_str()), {}, 0, 1000}, {C_string(clip.c_str()), {}, 1000, 2000}};
  ASSERT_TRUE(store_project_record(project));
  app_.reset();
  const std::string store_dir = registry_store_folder();

  // The child converts; it is killed once it says so.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("CINNA_FAULTS_CHILD=1");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=faults_child.DISABLED_converts_until_killed";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  std::string said;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
    if (said.find("\nconverting\n") != std::string::npos) break;
  }
  close(pipe_ends[0]);
  kill(child, SIGKILL);
  int child_status = 0;
  waitpid(child, &child_status, 0);
  ASSERT_NE(said.find("\nconverting\n"), std::string::npos) << said;
  ASSERT_TRUE(WIFSIGNALED(child_status));

  // What remains: the partial output of the first segment under a
  // temporary name, nothing under an output's name, and no damaged or
  // left-over store files.
  const std::vector<std::string> left = outputs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(is_own_temporary_name(left[0])) << left[0];
  EXPECT_GT(fs::file_size(out_ + left[0]), 0u);
  for (const auto& entry : fs::directory_iterator(store_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".broken-"), std::string::npos) << name;
  }

  // Started again: the settings and the project as they were stored.
  app_ = std::make_unique<started_app>();
  ASSERT_TRUE(app_->started);
  EXPECT_EQ(std::memcmp(&app().config, &stored, sizeof stored), 0);
  ASSERT_EQ(app().segments.count(), 2);
  EXPECT_STREQ(app().segments.entries()[1].file.c_str(), clip.c_str());
  EXPECT_EQ(app().segments.entries()[1].start, 1000u);
  EXPECT_EQ(app().segments.entries()[1].end, 2000u);
  EXPECT_EQ(app().engine.state, state_ready);

  // And the run, done again, makes both files; the killed run's temporary,
  // which no live run holds, is gone.
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!") << messages.all();
  EXPECT_EQ(outputs(), (std::vector<std::string>{"interrupted(1_2).avi", "interrupted(2_2).avi"}));
  EXPECT_TRUE(probe_avi(out_ + "interrupted(1_2).avi").opened);
}

}  // namespace
