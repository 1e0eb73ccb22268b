// cinnabrook-convert end to end: the built executable converts fixture clips
// in a home of its own, and its files are compared byte for byte with what
// the program's own application object makes with the same settings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/test_app.h"
#include "batch/options.h"
#include "batch/run.h"
#include "media/black_bars.h"
#include "media/registration.h"
#include "platform/win/file.h"
#include "platform/win/messages.h"
#include "tests/app/app_fixture.h"
#include "tests/support/av_sync.h"
#include "tests/support/avi_probe.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

// The environment of this process, which run_converter copies and adapts; POSIX leaves its
// declaration to the program.
extern char** environ;

namespace {

// The program run beside the converter shows no box.
const environment_step no_boxes{[] {
  // A box would wait for an answer that nobody gives. The handler records a failure instead and
  // returns the default answer for the box's buttons, so that the test goes on.
  set_message_box_handler([](HWND, const char* text, const char* caption, UINT flags) {
    ADD_FAILURE() << "box in the program: " << caption << ": " << text;
    return default_message_box_answer(flags);
  });
}};

// CINNA_BINARY_DIR names the build folder; without it the path is relative to the current folder.
std::string converter_path() {
  const char* binary = std::getenv("CINNA_BINARY_DIR");
  return std::string(binary ? binary : ".") + "/app/cinnabrook-convert";
}

struct run_result {
  // The exit status, or 128 plus the signal number if a signal ended the process. 127 also results
  // when the program could not be started, and -1 stands until the process has been waited for.
  int status = -1;
  std::string out, err;
};

// Runs the converter with `home` as its HOME and config folder, in English
// unless `language` names one; `watch` sees stderr as it grows and may
// signal the process.
run_result run_converter(const std::vector<std::string>& args, const std::string& home,
                         const std::function<void(pid_t, const std::string&)>& watch = {},
                         const std::string& language = {}) {
  fs::create_directories(home + "/.config");
  fs::create_directories(home + "/run");
  // The folder becomes XDG_RUNTIME_DIR, which is expected to be open to its owner alone.
  fs::permissions(home + "/run", fs::perms::owner_all);
  std::vector<std::string> env_text;
  // Copies the environment without the variables that are set below. A name listed twice would
  // leave it open which value the child sees, and an inherited LC_ALL or LC_MESSAGES would
  // override the LANG given here.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    for (const char* skip :
         {"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG="})
      if (entry.rfind(skip, 0) == 0) goto next;
    // Reached only when none of the names matched; the goto jumps over it.
    env_text.push_back(entry);
  next:;
  }
  env_text.push_back("HOME=" + home);
  env_text.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env_text.push_back("XDG_RUNTIME_DIR=" + home + "/run");
  // gettext reads LANGUAGE only when the locale is not C.
  env_text.push_back("LANG=C.UTF-8");
  if (!language.empty()) env_text.push_back("LANGUAGE=" + language);
  // These arrays point into the strings of env_text and arg_text, so neither vector may change
  // once its pointers are taken. The arguments are copied because execve wants pointers to
  // non-const characters.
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
  // Strings and pointer arrays are ready before the fork, so the child makes only system calls. In
  // a process with threads, an allocation after fork could wait for a lock that no thread is left
  // to release.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and the output buffers
    // inherited from the test process, which would otherwise run or be written a second time.
    _exit(127);
  }
  // While the parent holds a write end open, read cannot report the end of the stream, and the
  // loop below would run on to its deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result;
  // Bounds a converter that hangs, so that the test fails with the stderr text so far and does not
  // block the whole run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // Both pipes are served in one loop: if one were drained first, the child could block on the
    // other once that pipe was full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Waits 200 ms at most, so the deadline is checked even while the child is silent.
    poll(fds, 2, 200);
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN. The read then returns 0,
      // which marks the stream as closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      // Passes the whole of stderr so far and not just the new piece, so a text split between two
      // reads is still found.
      if (i == 1 && watch) watch(pid, result.err);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the converter did not end; stderr:\n" << result.err;
      // The loop is left without reading the rest; waitpid below then reports the kill as 128 + 9
      // = 137.
      kill(pid, SIGKILL);
      break;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A process ended by SIGINT, signal 2, gives 130. A program that catches the signal and exits
  // with 130 itself gives the same number, so tests that care also look at its output.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class BatchConvert : public ::testing::Test {
 protected:
  // The folder carries the test's name and is cleared before the test, not after it, so leftovers
  // of an earlier run cannot pass for results.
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
  // Lies under the private home that run_converter passes on, so these tests read and write a
  // store of their own.
  std::string store() const { return home() + "/.config/Dunmarrow/Cinnabrook/HKEY_CURRENT_USER.reg"; }
  std::string root_;
};

// The program itself: its application object and main window (offscreen)
// convert `clips` with `settings`, each clip split into `halvings` + 1
// pieces by halving the current segment as the Split command does.
void convert_in_program(const std::vector<std::string>& clips, const std::string& out,
                        const std::function<void(C_test_app&)>& settings, int halvings = 0) {
  started_app app;
  // A failed ASSERT leaves this helper only. The caller goes on, and its comparison of the written
  // files then fails as well.
  ASSERT_TRUE(app.started);
  ASSERT_TRUE(app->config.set_destination_dir(out.c_str()));
  settings(*app);
  for (const std::string& path : clips) {
    app->open_files({C_string(path.c_str())}, false);
    // One halving gives the two equal pieces that --split 2 gives on the command line.
    for (int i = 0; i < halvings; ++i) app->split_current();
  }
  app->convert();
  // The conversion goes on while messages are pumped. Leaving the converting state tells only that
  // it ended; the status text checked next tells that it succeeded.
  ASSERT_TRUE(wait_until([&] { return app->engine.state != state_converting; }, pump_messages));
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Conversion finished!");
}

TEST_F(BatchConvert, SameBytesAsTheProgramWithTheSameSettings) {
  const std::string a = clip(fixture_kind::avi_mpeg4_mp3, "walk.avi");
  const std::string b = clip(fixture_kind::mkv_float_51, "party.mkv");
  // Settings away from every default, so that each one must arrive.
  convert_in_program(
      {a, b}, root_ + "/program/",
      [](C_test_app& app) {
        // These numbers and the names on the command line below must stay in step: device 1 is
        // 320x320 and crop mode 1 is medium. If only one side changes, the byte comparison fails.
        app.device_index = 1;
        app.config.crop_mode = 1;
        app.config.video_bitrate_index = 15;   // 224 kbit/s
        app.config.audio_frequency_index = 1;  // 16000 Hz
        app.config.audio_bitrate_index = 5;    // 48 kbit/s
        app.config.force_mono = 1;
        app.config.audio_channel = 2;  // right
        app.config.volume_boost = 300;
        app.config.reduce_frames = 1;
      },
      1);
  // --split is given once for each clip, because it applies to the FILE that follows it; the other
  // settings are given once for the run.
  const run_result run = run_converter({"-d",
                                        root_ + "/batch",
                                        "--device",
                                        "320x320",
                                        "--crop",
                                        "medium",
                                        "--video-bitrate",
                                        "224",
                                        "--frequency",
                                        "16000",
                                        "--audio-bitrate",
                                        "48",
                                        "--mono",
                                        "--channel",
                                        "right",
                                        "--volume-boost",
                                        "300",
                                        "--reduce-frames",
                                        "--split",
                                        "2",
                                        a,
                                        "--split",
                                        "2",
                                        b},
                                       home());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {"party(1_2).avi", "party(2_2).avi", "walk(1_2).avi", "walk(2_2).avi"};
  // The names are compared in sorted order, so party comes before walk although walk was given
  // first.
  ASSERT_EQ(file_names_in(root_ + "/program"), expected);
  ASSERT_EQ(file_names_in(root_ + "/batch"), expected);
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    const std::string ours = read_file_bytes(root_ + "/batch/" + name);
    // Guards the comparison below: two files that are both nearly empty would be equal too.
    EXPECT_GT(ours.size(), 1000u);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole video files.
    EXPECT_TRUE(ours == read_file_bytes(root_ + "/program/" + name)) << "the files differ";
  }
  // The last piece is named with its full path and a line end, which shows that the message is
  // complete.
  EXPECT_NE(run.err.find("Converted: " + root_ + "/batch/walk(2_2).avi\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("4 of 4 segments converted"), std::string::npos);

  // Not a terminal: progress lines, at most one a tenth for each segment.
  std::istringstream lines(run.err);
  std::string line, previous;
  int progress_lines = 0;
  while (std::getline(lines, line)) {
    // Picks out progress lines by the text between the percentage and the segment, as in "40% -
    // 1/4"; messages without it are passed over.
    if (line.find("% - ") == std::string::npos) continue;
    ++progress_lines;
    // stoi stops at the percent sign, so "40% - 1/4" gives 40.
    const int percent = std::stoi(line);
    // The three characters after the first " - " name the segment, such as 1/4. That is enough
    // here, with a single digit on both sides.
    const std::string segment = line.substr(line.find(" - ") + 3, 3);
    if (!previous.empty() && previous.substr(previous.find(" - ") + 3, 3) == segment) {
      // Within a segment the tens must rise: 40 after 39 passes, since 4 is more than 3, but 45
      // after 40 would fail. A new segment starts again from its own first line.
      EXPECT_GT(percent / 10, std::stoi(previous) / 10) << previous << " / " << line;
    }
    previous = line;
  }
  // Four segments were converted, so at least four lines are expected in total.
  EXPECT_GE(progress_lines, 4);
}

TEST_F(BatchConvert, PalmDatabaseWithPackedSubtitlesMatchesTheProgramButForItsDate) {
  const std::string a = clip(fixture_kind::avi_mpeg4_mp3, "talk.avi");
  std::ofstream(root_ + "/clips/talk-en.srt", std::ios::binary)
      << "1\r\n00:00:00,100 --> 00:00:00,900\r\nHello\r\n\r\n2\r\n00:00:01,000 --> 00:00:01,500\r\nWorld\r\n";
  convert_in_program({a}, root_ + "/program/", [&](C_test_app& app) {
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
  // The offsets used below, 60 and 36, lie within the first 78 bytes, so substr and replace stay
  // inside both strings.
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
  // The marker and the text of the first cue show that the subtitles are inside the database; the
  // folder listing above shows that no separate file was written.
  EXPECT_NE(packed.find("SUBS"), std::string::npos);
  EXPECT_NE(packed.find("Hello"), std::string::npos);
  // Blanking the date kept the length of the plain database, so this compares real sizes: the same
  // clip with subtitles must be larger.
  EXPECT_GT(packed.size(), ours.size());

  // A subtitle file that cannot be read fails that FILE alone.
  const run_result missing =
      run_converter({"-d", root_ + "/missing", "--subtitles", root_ + "/clips/none.srt", a, "--start", "1", a}, home());
  // The clip is named twice. The first naming asks for a subtitle file that does not exist and
  // fails; the second starts at 1 s, has no subtitles and is converted. One output and status 1
  // together show both.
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
  // The help text puts the current default in square brackets, which makes the stored values
  // visible without reading the store's format.
  EXPECT_NE(run.out.find("[256]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[full]"), std::string::npos);
  EXPECT_NE(run.out.find("[2 (Palm low-res  -  160x160)]"), std::string::npos);
  EXPECT_NE(run.out.find("Cinnabrook converted files/]"), std::string::npos);  // the found default, saved

  // A conversion with other options leaves the store as it was, byte for
  // byte and unwritten, and stores no project.
  const std::string before = read_file_bytes(store());
  // The time is noted as well as the bytes, because a rewrite with the same contents would show in
  // the time alone.
  const auto written = fs::last_write_time(store());
  // Naming one clip twice gives two segments of the same source, so the outputs are numbered (1_2)
  // and (2_2).
  run = run_converter({"-d", root_ + "/out", "--video-bitrate", "512", "--crop", "no", a, a}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(file_names_in(root_ + "/out"), (std::vector<std::string>{"clip(1_2).avi", "clip(2_2).avi"}));
  EXPECT_EQ(read_file_bytes(store()), before);
  EXPECT_EQ(fs::last_write_time(store()), written);
  EXPECT_EQ(before.find("\"Project\""), std::string::npos);
  // 512 was used by the run before, yet the help must still show the stored 256.
  run = run_converter({"--help"}, home());
  EXPECT_NE(run.out.find("[256]"), std::string::npos);

  // A stored destination that has gone is reported and replaced for the run
  // only.
  run = run_converter({"--save", "-d", root_ + "/gone"}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  fs::remove_all(root_ + "/gone");
  // The store now names a folder that no longer exists. The next run has to use another one and
  // still leave this text as it is.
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
  // The damaged files stand before, between and after those that convert, so a failure that
  // stopped the run would lose later outputs. --end applies to the truncated clip alone, the FILE
  // that follows it.
  const run_result run =
      run_converter({"-d", root_ + "/out", garbage, good, empty, "--end", "0.5", truncated, missing}, home());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(file_names_in(root_ + "/out"), (std::vector<std::string>{"cut.avi", "good.avi"})) << run.err;
  // A failure line holds the path, a colon and then the reason; the reason's wording is left open
  // here.
  for (const std::string& failed : {garbage, empty, missing})
    EXPECT_NE(run.err.find("failed: " + failed + ": "), std::string::npos) << failed << "\n" << run.err;
  EXPECT_EQ(run.err.find("failed: " + good), std::string::npos);
  // Every FILE counts: those that did not open are named in the summary.
  EXPECT_NE(run.err.find("2 of 5 segments converted, 3 files could not be opened\n"), std::string::npos) << run.err;
}

// In German: the help, the usage errors and the summary; option names,
// the values it parses and the --json records stay as they are.
TEST_F(BatchConvert, SpeaksTheUsersLanguageButJsonStaysEnglish) {
  const std::string good = clip(fixture_kind::video_only, "good.avi");
  const std::string missing = root_ + "/clips/missing.avi";
  // The last argument becomes LANGUAGE in the child's environment; the test process keeps its own
  // language.
  const run_result help = run_converter({"--help"}, home(), {}, "de");
  EXPECT_EQ(help.status, 0);
  // The expected lines include their column spacing, so a translation that breaks the alignment of
  // the option table fails here.
  for (const char* says :
       {"Aufruf: cinnabrook-convert [OPTION]... [[--start TIME]", "\n  --no-audio                nur Video\n",
        "  --channel CHANNEL         wie Mono aus mehr Kanälen entsteht: mix, left oder right [mix]",
        "  --audio                   umgewandelte Dateien mit MP3-Ton [an]",
        "\nExit-Status: 0 alle Abschnitte umgewandelt"})
    EXPECT_NE(help.out.find(says), std::string::npos) << says << "\n" << help.out;

  // A command line and a part of the message that it must print on stderr.
  struct usage_case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const usage_case& test : std::vector<usage_case>{
           {{}, "Aufruf: cinnabrook-convert [OPTION]... FILE...  (--help zeigt die Optionen)\n"},
           {{"--crop", "half", good},
            "cinnabrook-convert: ungültiger Wert 'half' für --crop; gültig: no, medium, full\n"},
           {{"--bogus"}, "unbekannte Option '--bogus' (--help listet sie auf)\n"},
           {{"--split"}, "--split braucht einen Wert (N)\n"},
           {{"--start", "1"}, "--start gilt für das folgende FILE, aber kein FILE folgt\n"},
           {{"--no-audio"}, "cinnabrook-convert: kein FILE angegeben (--help zeigt den Aufruf)\n"},
           {{"--codec", "DivX", good}, "unbekannter Videokompressor 'DivX'; gültig: '<uncompressed>', 'XviD encoder'"},
       }) {
    SCOPED_TRACE(test.args.empty() ? "no arguments" : test.args[0]);
    const run_result run = run_converter(test.args, home(), {}, "de");
    // The status stays 2 in each language, so scripts can rely on it whatever the message says.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << run.err;
  }

  const run_result run =
      run_converter({"--json", "-d", root_ + "/out", "--end", "0.5", good, missing}, home(), {}, "de");
  EXPECT_EQ(run.status, 1) << run.err;
  // One unopened file takes the singular, "1 Datei"; the noun has to follow the count in the
  // translation as it does in English.
  EXPECT_NE(run.err.find("1 von 2 Abschnitten umgewandelt, 1 Datei ließ sich nicht öffnen\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("fehlgeschlagen: " + missing + ": "), std::string::npos) << run.err;
  // stdout and stderr come from the same run: the records keep the English status words and
  // summary while the messages for the user are German.
  EXPECT_NE(run.out.find("\"status\":\"converted\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("{\"summary\":\"1 of 2 segments converted, 1 file could not be opened\",\"segments\":2,"),
            std::string::npos)
      << run.out;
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
    // The cases run one after another in the same home, so the checks after the loop cover what
    // they left behind together.
    const run_result run = run_converter(test.args, home());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << run.err;
  }
  // One of the cases gave --save with an unknown compressor. Even then nothing may be stored, so
  // the values have to be checked before the store is written.
  EXPECT_FALSE(fs::exists(home() + "/.config/Dunmarrow"));
  // Two of the cases named a clip without -d, so a conversion started in spite of the error would
  // have put its output here.
  EXPECT_FALSE(fs::exists(home() + "/Desktop/Cinnabrook converted files/clip.avi"));

  const run_result devices = run_converter({"--list-devices"}, home());
  EXPECT_EQ(devices.status, 0);
  EXPECT_NE(devices.out.find("* 0  Palm high-res  -  320x480"), std::string::npos) << devices.out;
  const run_result codecs = run_converter({"--list-codecs"}, home());
  EXPECT_EQ(codecs.status, 0);
  EXPECT_NE(codecs.out.find("* XviD encoder\n"), std::string::npos) << codecs.out;
  const run_result version = run_converter({"--version"}, home());
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // version number open.
  EXPECT_EQ(version.out.rfind("cinnabrook-convert (Cinnabrook Converter) ", 0), 0u) << version.out;
}

TEST_F(BatchConvert, CtrlCCancelsAsStopDoesAndDeletesThePartialFile) {
  const std::string first = clip(fixture_kind::motion_noise_10s, "first.avi");
  const std::string second = clip(fixture_kind::motion_noise_10s, "second.avi");
  // The callback runs for each new piece of stderr, and the progress text stays in it once it has
  // appeared; the flag keeps this to one signal.
  bool signalled = false;
  const run_result run = run_converter({"-d", root_ + "/out", "--video-bitrate", "1024", first, second}, home(),
                                       [&](pid_t pid, const std::string& err) {
                                         // The first progress line of segment 1 shows that the
                                         // conversion is under way, so there is work to interrupt
                                         // and a partial file to delete.
                                         if (!signalled && err.find("% - 1/2") != std::string::npos) {
                                           signalled = true;
                                           kill(pid, SIGINT);
                                         }
                                       });
  ASSERT_TRUE(signalled) << run.err;
  // 128 + 2 = 130. run_converter would give the same number for a process killed by the signal, so
  // the messages below are needed to show that the converter ended in its own way.
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_NE(run.err.find("Conversion canceled"), std::string::npos) << run.err;
  // The question that the window asks in a box is printed here together with the answer taken for
  // it, in brackets.
  EXPECT_NE(run.err.find("Cancel conversion?: Movie conversion is in progress. Are you sure you want to break "
                         "conversion? [Yes]"),
            std::string::npos)
      << run.err;
  // The second clip had not been reached, but it was asked for and so must be named as failed.
  EXPECT_NE(run.err.find("failed: " + second), std::string::npos) << run.err;
  EXPECT_TRUE(file_names_in(root_ + "/out").empty()) << run.err;
}

// The black bars of the clip are measured before its conversion graph is
// built; a signal that comes meanwhile ends the wait, and the run with it,
// leaving nothing.  (In this process: the search is held.)
TEST_F(BatchConvert, ASignalEndsTheWaitForTheBlackBarSearch) {
  // Static, so that the lambda below can set it without capturing it; volatile sig_atomic_t is the
  // type that a real signal handler may write.
  static volatile std::sig_atomic_t cancel = 0;
  // A static keeps its value when the test is repeated in the same process, so it is cleared at
  // each start.
  cancel = 0;
  const std::string a = clip(fixture_kind::video_only, "clip.avi");
  const std::string out = root_ + "/out";
  fs::create_directories(out);
  // The hold runs inside the black bar search and gets the flag that tells the search to stop. It
  // takes the folder's name by value, so it does not depend on this function's local string.
  media::set_black_bar_search_hold([out](const std::atomic<bool>& stop) {
    // Once the segment's file is made, the graph is being built: then the
    // signal comes (as the handler sets it), and the search stays held.
    (void)wait_until([&] {
      for (const std::string& name : file_names_in(out))
        if (is_own_temporary_name(name)) return true;
      // Also ends the wait if the run stops before its temporary file appears, so that the hold
      // cannot outlast the search.
      return stop.load();
    });
    // No signal is raised. The run learns of the cancellation through the pointer it was given, so
    // storing the number is enough.
    cancel = SIGTERM;
    (void)wait_until([&] { return stop.load(); });
  });
  C_batch_options options;
  std::string error;
  ASSERT_TRUE(parse_batch_options({"-q", "-d", out, "--remove-black-bars", a}, options, error)) << error;
  std::ostringstream out_text, err_text;
  // Returns only once the run is over. The search stays held until its stop flag is set, so a run
  // that ignored the cancellation while waiting for it would not come back promptly.
  const int status = run_batch(options, {out_text, err_text, false}, &cancel);
  // Taken away before the checks, so that later tests in this process find the search free again
  // even if one of these fails.
  media::set_black_bar_search_hold({});
  EXPECT_EQ(status, batch_exit_signal_base + SIGTERM) << err_text.str();
  EXPECT_TRUE(file_names_in(out).empty()) << err_text.str();
}

// Enough of JSON to read the converter's lines: objects, strings, whole
// numbers, null.  A line that is not one JSON object fails the test.
struct json_value {
  // A new value counts as null until the reader gives it another kind; the reader relies on this
  // for null itself.
  enum kind_t { null_value, string_value, number_value, object_value } kind = null_value;
  std::string text;
  long long number = 0;
  std::map<std::string, json_value> members;
  // A missing key gives a null value and no error, so lookups can be chained. To the caller, a
  // missing member and one written as null look the same.
  const json_value& operator[](const std::string& key) const {
    // The result is a reference, so the value for missing keys must outlive the call; one shared
    // constant serves them all.
    static const json_value none;
    auto found = members.find(key);
    return found == members.end() ? none : found->second;
  }
};

// A recursive reader: parse chooses the rule by the first character, and the rules share at_,
// which each successful one leaves just behind what it consumed. The text is held by reference and
// must outlive the reader.
class json_reader {
 public:
  explicit json_reader(const std::string& text) : text_(text) {}
  // The comma operator skips blanks after the value and then asks whether the text is used up, so
  // "{} {}" is refused although it starts with a valid object.
  bool read(json_value& value) { return parse(value) && (skip_space(), at_ == text_.size()); }

 private:
  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool parse(json_value& value) {
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return parse_object(value);
    if (c == '"') {
      value.kind = json_value::string_value;
      return parse_string(value.text);
    }
    // The kind is not set here, because a fresh value is already null.
    if (text_.compare(at_, 4, "null") == 0) {
      at_ += 4;
      return true;
    }
    size_t used = 0;
    try {
      // Reads the longest whole number and reports its length in used. For 1.5 it stops at the
      // point, and the object rule then fails because neither a comma nor a brace follows. On text
      // such as true it throws, which the handler turns into a refusal.
      value.number = std::stoll(text_.substr(at_), &used);
    } catch (...) {
      return false;
    }
    value.kind = json_value::number_value;
    at_ += used;
    return true;
  }
  // Called with at_ on the opening brace, which it steps over; on success at_ stands behind the
  // closing one.
  bool parse_object(json_value& value) {
    value.kind = json_value::object_value;
    ++at_;
    skip_space();
    // An empty object is handled ahead of the loop, because the loop insists on a key.
    if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
    for (;;) {
      skip_space();
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (at_ >= text_.size() || text_[at_++] != ':') return false;
      // The member is created by the lookup and filled in place; nested objects come back here
      // through parse.
      if (!parse(value.members[key])) return false;
      skip_space();
      if (at_ >= text_.size()) return false;
      const char next = text_[at_++];
      if (next == '}') return true;
      // After a comma the loop demands another key, so a comma right before the closing brace is
      // refused by parse_string.
      if (next != ',') return false;
    }
  }
  // Appends to out, so the caller passes an empty string. Both quotes are consumed and left out of
  // the result.
  bool parse_string(std::string& out) {
    if (at_ >= text_.size() || text_[at_++] != '"') return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // JSON wants control characters inside strings to be escaped; a raw tab or line feed here
      // would be an error of the converter.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      if (e == 'u') {
        if (at_ + 4 > text_.size()) return false;
        const unsigned code = std::stoul(text_.substr(at_, 4), nullptr, 16);
        at_ += 4;
        if (code >= 0x80) return false;  // the converter writes those as UTF-8
        out += static_cast<char>(code);
      } else {
        // The two strings are paired by position: n is at index 3 of the first, and index 3 of the
        // second is the line feed. Escapes that are not listed, such as \b, are refused.
        const std::string from = "\"\\/nrt", to = "\"\\/\n\r\t";
        const size_t k = from.find(e);
        if (k == std::string::npos) return false;
        out += to[k];
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  const std::string& text_;
  size_t at_ = 0;
};

// A line that cannot be read is reported and still takes its place in the result, so indices keep
// matching the lines of the output.
std::vector<json_value> json_lines(const std::string& out) {
  std::vector<json_value> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    json_value value;
    EXPECT_TRUE(json_reader(line).read(value)) << "not one JSON object: " << line;
    EXPECT_EQ(value.kind, json_value::object_value) << line;
    values.push_back(value);
  }
  return values;
}

bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length of a sequence follows from its first byte: C3 shifted by 5 is 6, so 2 bytes; EF
    // shifted by 4 is 14, so 3. A continuation byte such as 80, or FF, matches no pattern and
    // gives 0.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Refuses a byte that cannot begin a character, and a sequence that the end of the text cuts
    // short.
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Which names the outputs take and which files they may replace, with the
// batch converter's own policy for files of earlier runs.
TEST_F(BatchConvert, OutputsNeverReplaceTheWrongFile) {
  // One naming situation: setup fills the two folders and returns the clips to convert, and the
  // remaining fields say what must stand in the output folder afterwards.
  struct name_case {
    const char* name;
    std::vector<std::string> options;
    std::function<std::vector<std::string>(const std::string& out, const std::string& clips)> setup;  // the FILEs
    int status;
    std::vector<std::string> outputs;
    std::vector<std::string> kept;  // paths relative to root, unchanged
    std::string says;
  };
  const std::string video = fixture_path(fixture_kind::video_only);
  // Makes the parent folder where needed and returns the path, so that a setup can place a clip
  // and name it in one expression.
  auto copy = [&](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(video, path, fs::copy_options::overwrite_existing);
    return path;
  };
  const std::vector<name_case> cases = {
      {"the source's own folder",
       {},
       [&](const std::string& out, const std::string&) { return std::vector<std::string>{copy(out + "/y.avi")}; },
       0,
       {"y-2.avi", "y.avi"},
       {"out/y.avi"},
       "Saved under new names (the wanted ones were taken): y-2.avi\n"},
      {"two clips of one name",
       {},
       [&](const std::string&, const std::string& clips) {
         // The extensions differ, but both outputs would be called clip.avi, so the second one
         // needs a new name.
         return std::vector<std::string>{copy(clips + "/a/clip.avi"), copy(clips + "/b/clip.wmv")};
       },
       0,
       {"clip-2.avi", "clip.avi"},
       {},
       "2 of 2 segments converted\n"},
      {"an earlier output: replaced by default",
       {},
       [&](const std::string& out, const std::string& clips) {
         // Three letters play the part of an earlier output. The default replaces it, and as it is
         // not listed as kept, the probe at the end demands a readable clip in its place.
         std::ofstream(out + "/clip.avi") << "old";
         return std::vector<std::string>{copy(clips + "/clip.avi")};
       },
       0,
       {"clip.avi"},
       {},
       "1 of 1 segment converted\n"},
      {"an earlier output: --no-clobber",
       {"-n"},
       [&](const std::string& out, const std::string& clips) {
         // Of two clips only this one meets an existing file, so the case shows that the other is
         // still converted while the skip alone makes the status 1.
         std::ofstream(out + "/clip.avi") << "old";
         return std::vector<std::string>{copy(clips + "/clip.avi"), copy(clips + "/other.avi")};
       },
       1,
       {"clip.avi", "other.avi"},
       {"out/clip.avi"},
       "1 of 2 segments converted, 1 skipped: exists\n"},
      {"an earlier output: --keep-both",
       {"--keep-both"},
       [&](const std::string& out, const std::string& clips) {
         // The old file keeps its name and contents, and the new output moves to clip-2.avi.
         std::ofstream(out + "/clip.avi") << "old";
         return std::vector<std::string>{copy(clips + "/clip.avi")};
       },
       0,
       {"clip-2.avi", "clip.avi"},
       {"out/clip.avi"},
       "Converted: "},
      {"a symbolic link at the output's name",
       {},
       [&](const std::string& out, const std::string& clips) {
         std::ofstream(clips + "/victim") << "the user's";
         // Writing through the link would overwrite a file outside the output folder. The output
         // has to take another name, leaving both the link and its target alone.
         fs::create_symlink(clips + "/victim", out + "/clip.avi");
         return std::vector<std::string>{copy(clips + "/clip.avi")};
       },
       0,
       {"clip-2.avi", "clip.avi"},
       {"clips/victim"},
       "1 of 1 segment converted\n"},
  };
  for (const name_case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from empty folders; otherwise the outputs of one case would count as
    // earlier files in the next.
    fs::remove_all(root_ + "/out");
    fs::remove_all(root_ + "/clips");
    fs::create_directories(root_ + "/out");
    fs::create_directories(root_ + "/clips");
    std::vector<std::string> args = {"-d", root_ + "/out"};
    args.insert(args.end(), test.options.begin(), test.options.end());
    // The setup runs here, after the folders are made and before the contents to keep are read.
    for (const std::string& file : test.setup(root_ + "/out", root_ + "/clips")) args.push_back(file);
    std::map<std::string, std::string> kept;
    // Remembers the bytes as they are just before the run; comparing names alone would miss a file
    // replaced under its own name.
    for (const std::string& name : test.kept) kept[name] = read_file_bytes(root_ + "/" + name);
    const run_result run = run_converter(args, home());
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_EQ(file_names_in(root_ + "/out"), test.outputs) << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << run.err;
    for (const auto& [name, bytes] : kept) EXPECT_TRUE(read_file_bytes(root_ + "/" + name) == bytes) << name;
    for (const std::string& name : file_names_in(root_ + "/out")) {
      // Kept files may be plain text, and a link leads to a file the run did not make. The
      // remaining files are outputs of this run and must open as AVI.
      if (kept.count("out/" + name) || fs::is_symlink(root_ + "/out/" + name)) continue;
      EXPECT_TRUE(probe_avi(root_ + "/out/" + name).opened) << name;
    }
  }
}

// Segments that give no picture and conversions that cannot start leave no
// file, are named, and set the exit status.
TEST_F(BatchConvert, NoPictureOrNoStartLeavesNothing) {
  // The local variable hides the member function of the same name, hence the explicit this.
  const std::string clip = this->clip(fixture_kind::video_only, "clip.avi");
  struct nothing_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<nothing_case> cases = {
      {"--start equal to --end", {"--start", "1", "--end", "1", clip}, 2, "the segment is empty"},
      {"no compressor",
       {"--codec", "<uncompressed>", clip},
       2,
       "the video compressor '<uncompressed>' cannot convert: the handheld plays MPEG-4 video only"},
  };
  for (const nothing_case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> args = {"-d", root_ + "/out"};
    args.insert(args.end(), test.args.begin(), test.args.end());
    const run_result run = run_converter(args, home());
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << run.err;
    // The output folder itself must not exist: these requests have to be refused before it is
    // made.
    EXPECT_FALSE(fs::exists(root_ + "/out")) << run.err;
  }

  // A tenth of a second cut in seven: the pieces without a frame are named
  // and make no file; the others are converted.
  const run_result cut = run_converter({"-d", root_ + "/cut", "--end", "0.1", "--split", "7", clip}, home());
  // The pieces without a frame count as failed, which sets the status although other pieces were
  // converted.
  EXPECT_EQ(cut.status, 1) << cut.err;
  int converted = 0, empty = 0;
  for (int k = 1; k <= 7; ++k) {
    const std::string name = "clip(" + std::to_string(k) + "_7).avi";
    const bool made = fs::exists(root_ + "/cut/" + name);
    const bool named =
        cut.err.find("Skipped '" + root_ + "/cut/" + name + "': the segment has no video frame\n") != std::string::npos;
    // Exactly one of the two must hold: a piece without a file must be named, and a piece with a
    // file must not be.
    EXPECT_NE(made, named) << name << "\n" << cut.err;
    if (made) {
      EXPECT_TRUE(probe_avi(root_ + "/cut/" + name).opened) << name;
    }
    // A bool adds 0 or 1, so the two counts come to 7 if the check above held for each piece.
    converted += made;
    empty += named;
  }
  // Which pieces hold a frame depends on where the cuts fall, so the counts are left open; the
  // summary only has to agree with what was found.
  EXPECT_GE(converted, 1);
  EXPECT_GE(empty, 1);
  EXPECT_NE(
      cut.err.find(std::to_string(converted) + " of 7 segments converted, " + std::to_string(empty) + " failed\n"),
      std::string::npos)
      << cut.err;
}

// --json: one object per segment as it ends and a summary, all of it valid
// JSON (names that are not UTF-8 included); progress stays on stderr.
TEST_F(BatchConvert, JsonLinesForScripts) {
  const std::string kept = clip(fixture_kind::video_only, "kept.avi");
  // The byte FF cannot occur in UTF-8, so this name is valid for the file system but cannot go
  // into JSON as it is.
  const std::string odd = clip(fixture_kind::video_only, "odd\xff name.avi");
  const std::string missing = root_ + "/clips/missing.avi";
  fs::create_directories(root_ + "/out");
  // This file stands at the output name of the first clip, and -n then makes the run skip that
  // clip.
  std::ofstream(root_ + "/out/kept.avi") << "an earlier run's";
  const run_result run =
      run_converter({"-d", root_ + "/out", "--json", "-n", kept, "--split", "2", odd, missing}, home());
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<json_value> lines = json_lines(run.out);
  // One line for the missing clip, one for the skipped one, two for the pieces of the third and
  // one summary.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_TRUE(valid_utf8(run.out));

  // The file that does not open is known first.
  EXPECT_EQ(lines[0]["source"].text, missing);
  EXPECT_EQ(lines[0]["status"].text, "failed");
  EXPECT_EQ(lines[0]["output"].kind, json_value::null_value);
  EXPECT_NE(lines[0]["error"].text.find("cannot be found"), std::string::npos) << lines[0]["error"].text;

  EXPECT_EQ(lines[1]["source"].text, kept);
  EXPECT_EQ(lines[1]["status"].text, "skipped");
  EXPECT_EQ(lines[1]["error"].text, "skipped: exists");
  EXPECT_EQ(lines[1]["bytes"].number, 0);

  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which takes the place of the
  // invalid byte.
  const std::string odd_in_json = root_ + "/clips/odd\xEF\xBF\xBD name.avi";
  for (int k = 0; k < 2; ++k) {
    const json_value& piece = lines[2 + k];
    SCOPED_TRACE(k);
    EXPECT_EQ(piece["source"].text, odd_in_json);
    EXPECT_EQ(piece["status"].text, "converted");
    EXPECT_EQ(piece["error"].kind, json_value::null_value);
    // On disk the name keeps its original byte; only the record shows the replacement. A script
    // therefore cannot open this file by the name in the record.
    const std::string file = root_ + "/out/odd\xff name(" + std::to_string(k + 1) + "_2).avi";
    EXPECT_EQ(piece["output"].text, root_ + "/out/odd\xEF\xBF\xBD name(" + std::to_string(k + 1) + "_2).avi");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(piece["bytes"].number, static_cast<long long>(fs::file_size(file)));
    EXPECT_EQ(piece["start_ms"].kind, json_value::number_value);
    EXPECT_LT(piece["start_ms"].number, piece["end_ms"].number);
    EXPECT_GE(piece["duration_ms"].number, 0);
  }
  EXPECT_EQ(lines[2]["start_ms"].number, 0);
  // The two pieces meet without a gap or an overlap: the first ends where the second starts.
  EXPECT_EQ(lines[2]["end_ms"].number, lines[3]["start_ms"].number);

  const json_value& summary = lines[4];
  // Four segments: the skipped clip, two pieces, and the missing clip, which counts as one
  // although it was not opened. 2 converted + 1 not opened + 1 skipped makes 4, which leaves 0
  // failed.
  EXPECT_EQ(summary["summary"].text, "2 of 4 segments converted, 1 file could not be opened, 1 skipped: exists");
  EXPECT_EQ(summary["segments"].number, 4);
  EXPECT_EQ(summary["converted"].number, 2);
  EXPECT_EQ(summary["not_opened"].number, 1);
  EXPECT_EQ(summary["skipped"].number, 1);
  EXPECT_EQ(summary["failed"].number, 0);
  EXPECT_EQ(summary["exit_status"].number, 1);
  EXPECT_NE(run.err.find("% - "), std::string::npos) << "progress belongs on stderr";

  // --quiet: only the errors.
  fs::remove_all(root_ + "/out");
  // The output folder was removed just before, so the kept.avi found at the end is the work of
  // this run. It is converted without a word, while the missing clip is still reported.
  const run_result quiet = run_converter({"-d", root_ + "/out", "-q", kept, missing}, home());
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err.find("% - "), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("Converted: "), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.err.find("failed: " + missing + ": "), std::string::npos) << quiet.err;
  EXPECT_TRUE(fs::exists(root_ + "/out/kept.avi"));
}

// Clips made with the ffmpeg tool, for the tracks and pictures of today's files.
class BatchSources : public BatchConvert {
 protected:
  std::string make_clip(const std::string& name, const std::string& args) {
    // The clips live in a scratch folder apart from root_, so that the output folders hold nothing
    // but what the converter wrote.
    const std::string path = clips_.path() + "/" + name;
    // The shell parses this command, so the path stands in single quotes and neither it nor the
    // name may contain one. -nostdin keeps ffmpeg from reading the test's own input, and -y lets
    // it overwrite without asking.
    const std::string command = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }
  std::string write_text(const std::string& name, const std::string& text) {
    const std::string path = clips_.path() + "/" + name;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before ffmpeg or the converter opens it. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  scratch_folder clips_{"cinna_batch_sources"};
};

TEST_F(BatchSources, TheSubtitleTrackInsideAnMkvIsWrittenInTheScriptsCodePage) {
  const std::string english = write_text("en.srt",
                                         "1\n00:00:00,500 --> 00:00:01,500\nHello <i>world</i>\n\n"
                                         "2\n00:00:02,000 --> 00:00:03,000\nGoodbye\n");
  const std::string german =
      write_text("de.srt",
                 "1\n00:00:00,500 --> 00:00:01,500\nHallo Welt\n\n"
                 "2\n00:00:02,000 --> 00:00:03,000\n\xC3\x84rger mit \xE2\x82\xAC und \xE2\x9C\x93\n");
  // The maps put the picture first, then the English and the German track, which makes them
  // subtitle tracks 1 and 2. The German one is tagged ger while a row below asks for deu; both
  // codes mean the same language.
  const std::string film =
      make_clip("film.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -i '" + english + "' -i '" + german +
                                "' -map 0 -map 1 -map 2 -c:v mpeg4 -c:s srt -metadata:s:s:0 language=eng "
                                "-metadata:s:s:1 language=ger");
  // At 25 frames a second 0.5 s is 12.5 and 1.5 s is 37.5, written as 12 and 37, so frame numbers
  // are rounded down. In the western code page C4 is the capital A with umlaut and 80 the euro
  // sign; the check mark has no place there and becomes a question mark. The italic tags are
  // dropped.
  struct row {
    std::vector<std::string> options;
    std::string sub;  // the .sub file's bytes
  } rows[] = {
      {{}, "{12}{37}Hello world\r\n{50}{75}Goodbye\r\n"},
      {{"--subtitle-language", "deu"}, "{12}{37}Hallo Welt\r\n{50}{75}\xC4rger mit \x80 und ?\r\n"},
      {{"--subtitle-track", "2"}, "{12}{37}Hallo Welt\r\n{50}{75}\xC4rger mit \x80 und ?\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.options.empty() ? "the default track" : r.options[0]);
    // The distance from the first row is the row's index, which gives each row an output folder of
    // its own.
    const std::string out = root_ + "/out" + std::to_string(&r - rows);
    std::vector<std::string> args = {"-d", out, "--no-pack-subtitles", "--auto-subtitles"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(film);
    const run_result run = run_converter(args, home());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file_bytes(out + "/film.sub"), r.sub);
  }
  const run_result none = run_converter({"-d", root_ + "/none", "--subtitle-track", "none", film}, home());
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_FALSE(fs::exists(root_ + "/none/film.sub"));
  const run_result beyond = run_converter({"-d", root_ + "/beyond", "--subtitle-track", "3", film}, home());
  // Track 3 does not exist. That counts as a usage error, so the status is 2, and the message
  // lists the tracks there are.
  EXPECT_EQ(beyond.status, 2);
  EXPECT_NE(beyond.err.find("has the subtitle tracks 1 eng, 2 ger"), std::string::npos) << beyond.err;
}

// A cue's frame number is the file's picture shown at the cue's time,
// counted from the file's first picture, whether the cue comes from a file
// or a track and whether the picture or the clip's time starts late; and
// cues of every encoding reach the handheld in the script's code page.
TEST_F(BatchSources, SubtitlesLandOnTheirPictureInTheScriptsCodePage) {
  const std::string cue = "1\r\n00:00:02,000 --> 00:00:03,000\r\nHello\r\n";
  const std::string cue_file = write_text("cue.srt", cue);
  // At 30 frames a second the cue from 2 s to 3 s covers frames 60 to 90, the numbers expected
  // wherever picture and clip start together.
  const std::string plain =
      make_clip("plain.mp4",
                "-f lavfi -i testsrc2=size=320x240:rate=30:duration=4 -f lavfi -i sine=duration=4 "
                "-c:v mpeg4 -c:a aac");
  // The picture starts 0.5 s after the sound, and the clip's time.
  const std::string late =
      make_clip("late.mp4", "-itsoffset 0.5 -i '" + plain + "' -i '" + plain + "' -map 0:v -map 1:a -c copy");
  // The cue keeps its place at 2 s of the clip's time, but the first picture comes at 0.5 s: (2 -
  // 0.5) * 30 = 45, and the end gives 75.
  const std::string late_track =
      make_clip("late-track.mp4", "-i '" + late + "' -i '" + cue_file + "' -map 0 -map 1 -c copy -c:s mov_text");
  // The clip's time starts at 5 s.
  const std::string mkv =
      make_clip("offset.mkv", "-i '" + plain + "' -i '" + cue_file +
                                  "' -map 0 -map 1 -c:v copy -c:a copy -c:s srt -output_ts_offset 5");
  // The offset moves picture, sound and cue alike, so the cue lies at 7 s in the file. Counted
  // from the first picture at 5 s it is 2 s again, frame 60.
  const std::string mp4 = make_clip(
      "offset.mp4", "-i '" + plain + "' -i '" + cue_file + "' -map 0 -map 1 -c copy -c:s mov_text -output_ts_offset 5");
  auto cue_text = [](const std::string& bytes) { return "1\r\n00:00:02,000 --> 00:00:03,000\r\n" + bytes + "\r\n"; };
  auto cue_in = [&](const std::string& name, const std::string& bytes) { return write_text(name, cue_text(bytes)); };
  // UTF-16 of a cue with a byte-order mark: little-endian (or big-endian) units.
  auto utf16 = [](const std::u16string& text, bool big_endian) {
    // Starts with the byte-order mark and then splits each 16-bit unit in two: 00E9 becomes E9 00
    // in little-endian order and 00 E9 in big-endian order.
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
      const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
      bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  // The subtitle file written next shares this clip's folder and stem, which is how
  // --auto-subtitles finds it. The clip is a copy under its own name, so that the rows using
  // plain.mp4 find nothing beside them.
  const std::string beside_clip = clips_.path() + "/beside.mp4";
  fs::copy_file(plain, beside_clip);
  write_text("beside.srt", utf16(u"1\r\n00:00:02,000 --> 00:00:03,000\r\nCaf\u00e9\r\n", false));
  // The expected text is in the one-byte code page of the script: the first Cyrillic letter, D0 9F
  // in UTF-8, is CF there, and the accented e is E9 in the western one. Text that is already in
  // its code page must pass through unchanged.
  struct row {
    const char* name;
    std::string clip, subtitles;  // subtitles: a file named with --subtitles, or none (the clip's own or beside it)
    const char* script;
    std::string sub;  // the .sub file's bytes
  } rows[] = {
      {"file, picture from 0", plain, cue_file, "western", "{60}{90}Hello\r\n"},
      {"file, picture 0.5 s late", late, cue_file, "western", "{45}{75}Hello\r\n"},
      {"track, picture 0.5 s late", late_track, "", "western", "{45}{75}Hello\r\n"},
      {"Matroska track, time from 5 s", mkv, "", "western", "{60}{90}Hello\r\n"},
      {"MP4 track, time from 5 s", mp4, "", "western", "{60}{90}Hello\r\n"},
      {"Cyrillic UTF-8", plain, cue_in("ru.srt", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"), "cyrillic",
       "{60}{90}\xCF\xF0\xE8\xE2\xE5\xF2\r\n"},
      {"Cyrillic in its code page", plain, cue_in("ru-1251.srt", "\xCF\xF0\xE8\xE2\xE5\xF2"), "cyrillic",
       "{60}{90}\xCF\xF0\xE8\xE2\xE5\xF2\r\n"},
      {"Greek UTF-16 little-endian", plain,
       write_text(
           "el.srt",
           utf16(u"1\r\n00:00:02,000 --> 00:00:03,000\r\n\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1\r\n", false)),
       "greek", "{60}{90}\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1\r\n"},
      {"Western UTF-16 big-endian", plain,
       write_text("fr.srt", utf16(u"1\r\n00:00:02,000 --> 00:00:03,000\r\nCaf\u00e9\r\n", true)), "western",
       "{60}{90}Caf\xE9\r\n"},
      {"Western UTF-8 with a mark, a character it lacks", plain,
       write_text("fr-mark.srt", "\xEF\xBB\xBF" + cue_text("Caf\xC3\xA9 \xE2\x9C\x93")), "western",
       "{60}{90}Caf\xE9 ?\r\n"},
      {"UTF-16 found beside the clip", beside_clip, "", "western", "{60}{90}Caf\xE9\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = root_ + "/subs" + std::to_string(&r - rows);
    std::vector<std::string> args = {"-d",    out, "--no-pack-subtitles", "--auto-subtitles", "--subtitle-script",
                                     r.script};
    // A row without a file leaves the option out, so that the converter has to find the clip's own
    // track or the file beside it.
    if (!r.subtitles.empty()) args.insert(args.end(), {"--subtitles", r.subtitles});
    args.push_back(r.clip);
    const run_result run = run_converter(args, home());
    ASSERT_EQ(run.status, 0) << run.err;
    // The .sub file takes the clip's stem, not the name of the subtitle file.
    const std::string stem = fs::path(r.clip).stem().string();
    EXPECT_EQ(read_file_bytes(out + "/" + stem + ".sub"), r.sub);
  }
}

// A phone's 60 fps clip with uneven time stamps (averaging 60.13 fps, with
// an absurd base rate) converts at 60 fps with every picture once: its
// pictures are numbered by their brightness (eight steps), so a picture
// left out or shown twice breaks the count.
TEST_F(BatchSources, AnUnevenClipNearAStandardRateKeepsEveryPicture) {
  // Each time stamp strays by at most a quarter of a frame, about 4 ms at 60 frames a second, so
  // the pictures stay in order. Brightness runs from 16 to 191 in steps of 25 and starts again
  // after eight pictures.
  const std::string clip =
      make_clip("vfr60.mp4",
                "-f lavfi -i \"color=black:size=320x240:rate=60,settb=1/15360,setpts='(N+0.25*sin(N))/(60*TB)',"
                "geq=lum='16+mod(N\\,8)*25':cb=128:cr=128\" -t 3 -fps_mode vfr -enc_time_base 1/15360 -c:v libx264 "
                "-preset ultrafast");
  const run_result run = run_converter({"-d", root_ + "/out", clip}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  const avi_probe probe = probe_avi(root_ + "/out/vfr60.avi");
  EXPECT_NEAR(probe.frame_rate, 60.0, 0.01);
  const std::vector<double> shown = picture_brightness(root_ + "/out/vfr60.avi");
  // 3 s at 60 frames a second make 180 pictures. The count comes first, since one picture lost and
  // another doubled would still add up to it.
  ASSERT_EQ(shown.size(), 180u);
  // Picture i should have brightness 16 + 25 * (i mod 8); a value of 66 gives (66 - 16) / 25 = 2.
  // Rounding forgives errors of up to about 12 from the two encodings, less than half a step.
  for (size_t i = 0; i < shown.size(); ++i)
    ASSERT_EQ(std::lround((shown[i] - 16) / 25), static_cast<long>(i % 8)) << "picture " << i;
}

TEST_F(BatchSources, SubtitleTracksWithAbsurdTimesAreSortedAndKeptInsideTheClip) {
  // Out of order, overlapping, one past the clip's end and one an hour past it.
  const std::string lines = write_text("bad.srt",
                                       "1\n00:00:02,500 --> 00:00:03,000\nthird\n\n"
                                       "2\n00:00:00,500 --> 00:00:02,000\nfirst\n\n"
                                       "3\n00:00:01,500 --> 00:00:09,000\nsecond\n\n"
                                       "4\n00:00:05,000 --> 00:00:06,000\nafter\n\n"
                                       "5\n01:00:00,000 --> 01:00:01,000\nlate\n");
  // 4 s at 25 frames a second make 100 frames, the limit for the cue numbers below.
  const std::string film = make_clip("bad.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -i '" + lines +
                                                    "' -map 0 -map 1 -c:v mpeg4 -c:s srt");
  const run_result run = run_converter({"-d", root_ + "/out", "--no-pack-subtitles", "--auto-subtitles", film}, home());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string sub = read_file_bytes(root_ + "/out/bad.sub");
  // The cues come out in order of their start: 0.5 s is frame 12, 1.5 s is 37 and 2.5 s is 62. The
  // second would end at 9 s and is cut to frame 100, the end of the clip. Those that start at 5 s
  // and at one hour are left out. Overlaps remain: 37 lies before the first cue's end at 50.
  EXPECT_EQ(sub, "{12}{50}first\r\n{37}{100}second\r\n{62}{75}third\r\n") << sub;
  const avi_probe probe = probe_avi(root_ + "/out/bad.avi");
  // The cue an hour past the end must not stretch the video either.
  EXPECT_NEAR(probe.video_seconds, 4.0, 0.2);
}

TEST_F(BatchSources, RotatedAndLetterboxedPicturesConvertToTheirRealShape) {
  const std::string stored = make_clip("stored.mp4",
                                       "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=1 -c:v libx264 "
                                       "-pix_fmt yuv420p");
  // The streams are copied, so the stored pixels stay 1280x720 and only a tag asks for the turn.
  const std::string rotated = make_clip("phone.mp4", "-i '" + stored + "' -c copy -metadata:s:v:0 rotate=90");
  const std::string letterboxed =
      make_clip("film43.mp4",
                "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 -vf pad=640:480:0:60:black -c:v libx264 "
                "-pix_fmt yuv420p");
  // The run reopens each clip but the last one opened: its bars are cut
  // away though no picture of it was shown since.
  struct row {
    std::vector<std::string> clips;
    std::vector<std::string> options;
    std::string output;
    // The expected sizes fit the landscape screen of 480 by 320. The turned clip is 720 by 1280,
    // so a height of 320 gives a width of 180. A 16:9 picture fills the width, 480 * 9 / 16 = 270.
    // With its bars left on, the 4:3 clip fills the height; 320 * 4 / 3 is 426.7, and the width
    // comes out as 424.
    int width, height;
  } rows[] = {
      {{rotated}, {}, "phone.avi", 180, 320},
      {{letterboxed}, {"--remove-black-bars"}, "film43.avi", 480, 270},
      {{letterboxed}, {}, "film43.avi", 424, 320},
      {{stored}, {"--remove-black-bars"}, "stored.avi", 480, 270},
      {{stored, letterboxed}, {"--remove-black-bars"}, "film43.avi", 480, 270},
      {{letterboxed, stored}, {"--remove-black-bars"}, "film43.avi", 480, 270},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.output + " of " + std::to_string(r.clips.size()) + (r.options.empty() ? "" : " " + r.options[0]));
    const std::string out = root_ + "/out" + std::to_string(&r - rows);
    // Without cropping, the shape of the picture alone decides the size; another crop mode would
    // blur the difference between a removed bar and a cut edge.
    std::vector<std::string> args = {"-d", out, "--device", "0", "--landscape", "--crop", "no"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.insert(args.end(), r.clips.begin(), r.clips.end());
    const run_result run = run_converter(args, home());
    ASSERT_EQ(run.status, 0) << run.err;
    const avi_probe probe = probe_avi(out + "/" + r.output);
    // Without an opened file the sizes below would say nothing about the picture, so the test
    // stops here in that case.
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.width, r.width);
    EXPECT_EQ(probe.height, r.height);
    EXPECT_EQ(probe.decode_errors, 0);
  }
}

}  // namespace
