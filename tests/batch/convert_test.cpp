// cinnabrook-convert end to end: the built executable converts fixture clips
// in a home of its own, and its files are compared byte for byte with what
// the program's own application object makes with the same settings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/media/registration.h"
#include "platform/win/messages.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// The program run beside the converter shows no box.
const environment_step no_boxes{[] {
  set_message_box_handler([](HWND, const char* text, const char* caption, UINT flags) {
    ADD_FAILURE() << "box in the program: " << caption << ": " << text;
    return default_message_box_answer(flags);
  });
}};

std::string converter_path() {
  const char* binary = std::getenv("CINNA_BINARY_DIR");
  return std::string(binary ? binary : ".") + "/app/cinnabrook-convert";
}

struct run_result {
  int status = -1;
  std::string out, err;
};

// Runs the converter with `home` as its HOME and config folder; `watch` sees
// stderr as it grows and may signal the process.
run_result run_converter(const std::vector<std::string>& args, const std::string& home,
                         const std::function<void(pid_t, const std::string&)>& watch = {}) {
  fs::create_directories(home + "/.config");
  fs::create_directories(home + "/run");
  fs::permissions(home + "/run", fs::perms::owner_all);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    for (const char* skip : {"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR="})
      if (entry.rfind(skip, 0) == 0) goto next;
    env_text.push_back(entry);
  next:;
  }
  env_text.push_back("HOME=" + home);
  env_text.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env_text.push_back("XDG_RUNTIME_DIR=" + home + "/run");
  std::vector<char*> envp, argv;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = converter_path();
  std::vector<std::string> arg_text = args;
  argv.push_back(program.data());
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    poll(fds, 2, 200);
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      if (i == 1 && watch) watch(pid, result.err);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the converter did not end; stderr:\n" << result.err;
      kill(pid, SIGKILL);
      break;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class BatchConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixture_scratch_dir() + "/batch-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_ + "/clips");
  }
  // A copy of a fixture under the test's own name.
  std::string clip(fixture_kind kind, const std::string& name) {
    const std::string path = root_ + "/clips/" + name;
    fs::copy_file(fixture_path(kind), path, fs::copy_options::overwrite_existing);
    return path;
  }
  std::string home() const { return root_ + "/home"; }
  std::string store() const { return home() + "/.config/Dunmarrow/Cinnabrook/HKEY_CURRENT_USER.reg"; }
  std::string root_;
};

// The program itself: its application object and main window (offscreen)
// convert `clips` with `settings`, each clip split into `halvings` + 1
// pieces by halving the current segment as the Split command does.
void convert_in_program(const std::vector<std::string>& clips, const std::string& out,
                        const std::function<void(C_app&)>& settings, int halvings = 0) {
  started_app app;
  ASSERT_TRUE(app.started);
  ASSERT_TRUE(app->config.set_destination_dir(out.c_str()));
  settings(*app);
  for (const std::string& path : clips) {
    app->open_files({C_string(path.c_str())}, false);
    for (int i = 0; i < halvings; ++i) app->split_current();
  }
  app->convert();
  ASSERT_TRUE(wait_until([&] { return app->engine.state != state_converting; }, pump_messages));
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Conversion finished!");
}

TEST_F(BatchConvert, SameBytesAsTheProgramWithTheSameSettings) {
  const std::string a = clip(fixture_kind::avi_mpeg4_mp3, "walk.avi");
  const std::string b = clip(fixture_kind::mkv_float_51, "party.mkv");
  // Settings away from every default, so that each one must arrive.
  convert_in_program({a, b}, root_ + "/program/", [](C_app& app) {
    app.device_index = 1;
    app.config.crop_mode = 1;
    app.config.video_bitrate_index = 15;   // 224 kbit/s
    app.config.audio_frequency_index = 1;  // 16000 Hz
    app.config.audio_bitrate_index = 5;    // 48 kbit/s
    app.config.force_mono = 1;
    app.config.audio_channel = 2;  // right
    app.config.volume_boost = 300;
    app.config.reduce_frames = 1;
  }, 1);
  const run_result run = run_converter({"-d", root_ + "/batch", "--device", "320x320", "--crop", "medium",
                                        "--video-bitrate", "224", "--frequency", "16000", "--audio-bitrate", "48",
                                        "--mono", "--channel", "right", "--volume-boost", "300", "--reduce-frames",
                                        "--split", "2", a, "--split", "2", b},
                                       home());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {"party(1_2).avi", "party(2_2).avi", "walk(1_2).avi", "walk(2_2).avi"};
  ASSERT_EQ(file_names_in(root_ + "/program"), expected);
  ASSERT_EQ(file_names_in(root_ + "/batch"), expected);
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    const std::string ours = read_file_bytes(root_ + "/batch/" + name);
    EXPECT_GT(ours.size(), 1000u);
    EXPECT_TRUE(ours == read_file_bytes(root_ + "/program/" + name)) << "the files differ";
  }
  EXPECT_NE(run.err.find("Converted: " + root_ + "/batch/walk(2_2).avi\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("4 of 4 segments converted"), std::string::npos);

  // Not a terminal: progress lines, at most one a tenth for each segment.
  std::istringstream lines(run.err);
  std::string line, previous;
  int progress_lines = 0;
  while (std::getline(lines, line)) {
    if (line.find("% - ") == std::string::npos) continue;
    ++progress_lines;
    const int percent = std::stoi(line);
    const std::string segment = line.substr(line.find(" - ") + 3, 3);
    if (!previous.empty() && previous.substr(previous.find(" - ") + 3, 3) == segment) {
      EXPECT_GT(percent / 10, std::stoi(previous) / 10) << previous << " / " << line;
    }
    previous = line;
  }
  EXPECT_GE(progress_lines, 4);
}

TEST_F(BatchConvert, PalmDatabaseWithPackedSubtitlesMatchesTheProgramButForItsDate) {
  const std::string a = clip(fixture_kind::avi_mpeg4_mp3, "talk.avi");
  std::ofstream(root_ + "/clips/talk-en.srt", std::ios::binary)
      << "1\r\n00:00:00,100 --> 00:00:00,900\r\nHello\r\n\r\n2\r\n00:00:01,000 --> 00:00:01,500\r\nWorld\r\n";
  convert_in_program({a}, root_ + "/program/", [&](C_app& app) {
    app.config.make_pdb = 1;
    app.config.pack_subtitles = 1;
  });
  // The program above found no subtitles beside the clip; the same file
  // named on the command line must be packed into the database.
  const run_result plain = run_converter({"-d", root_ + "/batch", "--pdb", a}, home());
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string ours = read_file_bytes(root_ + "/batch/talk.pdb");
  std::string theirs = read_file_bytes(root_ + "/program/talk.pdb");
  ASSERT_EQ(ours.size(), theirs.size());
  ASSERT_GT(ours.size(), 78u);
  EXPECT_EQ(ours.substr(60, 8), "AVI!CNBR");
  // Everything but the creation date (4 bytes at 36) is the same.
  ours.replace(36, 4, 4, '\0');
  theirs.replace(36, 4, 4, '\0');
  EXPECT_TRUE(ours == theirs);

  const run_result subtitled =
      run_converter({"-d", root_ + "/subtitled", "--pdb", "--subtitles", root_ + "/clips/talk-en.srt", a}, home());
  ASSERT_EQ(subtitled.status, 0) << subtitled.err;
  EXPECT_EQ(file_names_in(root_ + "/subtitled"), (std::vector<std::string>{"talk.pdb"}));
  const std::string packed = read_file_bytes(root_ + "/subtitled/talk.pdb");
  EXPECT_NE(packed.find("SUBS"), std::string::npos);
  EXPECT_NE(packed.find("Hello"), std::string::npos);
  EXPECT_GT(packed.size(), ours.size());

  // A subtitle file that cannot be read fails that FILE alone.
  const run_result missing = run_converter(
      {"-d", root_ + "/missing", "--subtitles", root_ + "/clips/none.srt", a, "--start", "1", a}, home());
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_NE(missing.err.find("none.srt"), std::string::npos) << missing.err;
  EXPECT_EQ(file_names_in(root_ + "/missing"), (std::vector<std::string>{"talk.avi"}));
}

TEST_F(BatchConvert, NothingIsStoredUnlessSaveIsGiven) {
  const std::string a = clip(fixture_kind::video_only, "clip.avi");
  // No store at all: the default destination is found (and made) on the
  // desktop, but nothing is written to the store.
  run_result run = run_converter({a}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(file_names_in(home() + "/Desktop/Cinnabrook converted files"), (std::vector<std::string>{"clip.avi"}));
  EXPECT_FALSE(fs::exists(home() + "/.config/Dunmarrow")) << read_file_bytes(store());

  // --save stores this run's settings, and --help shows them as defaults.
  run = run_converter({"--save", "--video-bitrate", "256", "--crop", "full", "--device", "2"}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(fs::exists(store()));
  run = run_converter({"--help"}, home());
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("[256]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[full]"), std::string::npos);
  EXPECT_NE(run.out.find("[2 (Palm low-res  -  160x160)]"), std::string::npos);
  EXPECT_NE(run.out.find("Cinnabrook converted files/]"), std::string::npos);  // the found default, saved

  // A conversion with other options leaves the store as it was, byte for
  // byte and unwritten, and stores no project.
  const std::string before = read_file_bytes(store());
  const auto written = fs::last_write_time(store());
  run = run_converter({"-d", root_ + "/out", "--video-bitrate", "512", "--crop", "no", a, a}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(file_names_in(root_ + "/out"), (std::vector<std::string>{"clip(1_2).avi", "clip(2_2).avi"}));
  EXPECT_EQ(read_file_bytes(store()), before);
  EXPECT_EQ(fs::last_write_time(store()), written);
  EXPECT_EQ(before.find("\"Project\""), std::string::npos);
  run = run_converter({"--help"}, home());
  EXPECT_NE(run.out.find("[256]"), std::string::npos);

  // A stored destination that has gone is reported and replaced for the run
  // only.
  run = run_converter({"--save", "-d", root_ + "/gone"}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  fs::remove_all(root_ + "/gone");
  const std::string with_gone = read_file_bytes(store());
  run = run_converter({a}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Cinnabrook: Target directory not found: '" + root_ + "/gone/'."), std::string::npos)
      << run.err;
  EXPECT_EQ(read_file_bytes(store()), with_gone);
}

TEST_F(BatchConvert, ADamagedFileFailsAloneAndTheExitStatusSaysSo) {
  const std::string good = clip(fixture_kind::video_only, "good.avi");
  const std::string garbage = clip(fixture_kind::garbage, "noise.avi");
  const std::string empty = clip(fixture_kind::empty, "nothing.avi");
  const std::string truncated = clip(fixture_kind::truncated, "cut.avi");
  const std::string missing = root_ + "/clips/missing.avi";
  const run_result run =
      run_converter({"-d", root_ + "/out", garbage, good, empty, "--end", "0.5", truncated, missing}, home());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(file_names_in(root_ + "/out"), (std::vector<std::string>{"cut.avi", "good.avi"})) << run.err;
  for (const std::string& failed : {garbage, empty, missing})
    EXPECT_NE(run.err.find("failed: " + failed + ": "), std::string::npos) << failed << "\n" << run.err;
  EXPECT_EQ(run.err.find("failed: " + good), std::string::npos);
  EXPECT_NE(run.err.find("2 of 2 segments converted"), std::string::npos) << run.err;
}

TEST_F(BatchConvert, UsageErrorsGiveStatusTwoAndTheValidValues) {
  const std::string a = clip(fixture_kind::video_only, "clip.avi");
  struct usage_case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const usage_case& test : std::vector<usage_case>{
           {{}, "Usage:"},
           {{"--crop", "half", a}, "valid: no, medium, full"},
           {{"--codec", "DivX", a}, "unknown video compressor 'DivX'; valid: '<uncompressed>', 'XviD encoder'"},
           {{"--save", "--codec", "DivX"}, "valid:"},
           {{"--no-audio"}, "no FILE given"},
       }) {
    SCOPED_TRACE(test.args.empty() ? "no arguments" : test.args[0]);
    const run_result run = run_converter(test.args, home());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(home() + "/.config/Dunmarrow"));
  EXPECT_FALSE(fs::exists(home() + "/Desktop/Cinnabrook converted files/clip.avi"));

  const run_result devices = run_converter({"--list-devices"}, home());
  EXPECT_EQ(devices.status, 0);
  EXPECT_NE(devices.out.find("* 0  Palm high-res  -  320x480"), std::string::npos) << devices.out;
  const run_result codecs = run_converter({"--list-codecs"}, home());
  EXPECT_EQ(codecs.status, 0);
  EXPECT_NE(codecs.out.find("* XviD encoder\n"), std::string::npos) << codecs.out;
  const run_result version = run_converter({"--version"}, home());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("cinnabrook-convert (Cinnabrook Converter) ", 0), 0u) << version.out;
}

TEST_F(BatchConvert, CtrlCCancelsAsStopDoesAndDeletesThePartialFile) {
  const std::string first = clip(fixture_kind::motion_noise_10s, "first.avi");
  const std::string second = clip(fixture_kind::motion_noise_10s, "second.avi");
  bool signalled = false;
  const run_result run = run_converter({"-d", root_ + "/out", "--video-bitrate", "1024", first, second}, home(),
                                       [&](pid_t pid, const std::string& err) {
                                         if (!signalled && err.find("% - 1/2") != std::string::npos) {
                                           signalled = true;
                                           kill(pid, SIGINT);
                                         }
                                       });
  ASSERT_TRUE(signalled) << run.err;
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_NE(run.err.find("Conversion canceled"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Cancel conversion?: Movie conversion is in progress. Are you sure you want to break "
                         "conversion? [Yes]"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("failed: " + second), std::string::npos) << run.err;
  EXPECT_TRUE(file_names_in(root_ + "/out").empty()) << run.err;
}

}  // namespace
