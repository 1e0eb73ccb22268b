// Files handed to the program: its command line, folders, the one message
// for the files that do not open, the refusal while converting, and the
// hand-over from a second start to the running window (the real program
// started as that second start, with this test's session folder).
#include "app/command_line.h"

#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/project.h"
#include "platform/win/ui/single_instance.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

struct box {
  std::string text, caption;
};

// Records the message boxes while alive.
struct recorded_boxes {
  // Filled in the order of showing; a box is added before its answer is returned.
  std::vector<box> boxes;
  message_box_handler previous;
  // The handler keeps a pointer to this object, so the object must stay where it is until the
  // destructor puts the previous handler back.
  recorded_boxes() {
    previous = set_message_box_handler([this](HWND, const char* text, const char* caption, UINT flags) {
      boxes.push_back({text, caption});
      // Answers at once, so the code that asked goes on without a user.
      return default_message_box_answer(flags);
    });
  }
  ~recorded_boxes() { set_message_box_handler(std::move(previous)); }
};

std::vector<std::string> files_of(const C_test_app& app) {
  std::vector<std::string> out;
  for (const C_segment& s : app.segments.entries()) out.push_back(s.file.c_str());
  return out;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Empty when the variable is not set; the tests that start the real program then skip themselves.
std::string program_path() {
  const char* binary = std::getenv("CINNA_BINARY_DIR");
  return binary ? std::string(binary) + "/app/cinnabrook" : std::string();
}

// Runs a shell command line; its standard output and exit status.
std::pair<std::string, int> run_command(const std::string& command) {
  // Only standard output is collected. A command that cannot be started, or that does not exit
  // normally, gives -1.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {out, -1};
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Called after the pipe is read to its end: it waits for the command, which could itself be
  // waiting for room in a full pipe.
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

TEST(CommandLine, OptionsAndFiles) {
  struct row {
    std::vector<const char*> args;
    bool help, version;
    std::vector<std::string> files;
    bool error;
  };
  const std::string cwd = fs::current_path().string();
  // Relative names become absolute and lose their "..", so "clips/../b.mkv" is b.mkv in the
  // current folder. After "--" a name with dashes is a file. An unknown option sets the error, yet
  // the file behind it is still listed.
  const std::vector<row> rows = {
      {{"--help"}, true, false, {}, false},
      {{"-h"}, true, false, {}, false},
      {{"--version"}, false, true, {}, false},
      {{"-V"}, false, true, {}, false},
      {{"/v/a.avi", "clips/../b.mkv"}, false, false, {"/v/a.avi", cwd + "/b.mkv"}, false},
      {{"--", "--help", "-x.avi"}, false, false, {cwd + "/--help", cwd + "/-x.avi"}, false},
      {{"--fullscreen", "/v/a.avi"}, false, false, {"/v/a.avi"}, true},
  };
  for (const row& r : rows) {
    // The first argument is the program's own name, which the parser must not take for a file.
    std::vector<const char*> argv{"cinnabrook"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const C_command_line line = parse_command_line(static_cast<int>(argv.size()), argv.data());
    const std::string name = r.args.empty() ? "" : r.args[0];
    EXPECT_EQ(line.help, r.help) << name;
    EXPECT_EQ(line.version, r.version) << name;
    EXPECT_EQ(line.files, r.files) << name;
    EXPECT_EQ(!line.error.empty(), r.error) << name;
  }
}

TEST(CommandLine, FolderGivesItsVideoFilesSortedNotRecursive) {
  scratch_folder scratch("cinna_cmdline");
  const std::string dir = scratch.path();
  // Five names, three of them videos. The capital extension of A.MKV must match too, and it sorts
  // before b.avi because capitals come first in byte order.
  for (const char* name : {"b.avi", "A.MKV", "c.mp4", "notes.txt", "clip.srt"}) touch(dir + "/" + name);
  fs::create_directory(dir + "/inner");
  touch(dir + "/inner/d.avi");
  fs::create_directory(dir + "/empty");

  // The folder comes first and notes.txt second, so the text file can reach the clips only through
  // being named on its own.
  const C_handed_files handed = expand_handed_files({dir, dir + "/notes.txt", dir + "/missing.avi", dir + "/empty"});
  std::vector<std::string> clips;
  for (const C_string& c : handed.clips) clips.push_back(c.c_str());
  // Byte order of the names; a file named on its own is taken as it is.
  EXPECT_EQ(clips, (std::vector<std::string>{dir + "/A.MKV", dir + "/b.avi", dir + "/c.mp4", dir + "/notes.txt"}));
  // A missing file and a folder without video files both count as failures, in the order they were
  // handed over.
  ASSERT_EQ(handed.failures.size(), 2u);
  EXPECT_STREQ(handed.failures[0].first.c_str(), (dir + "/missing.avi").c_str());
  EXPECT_STREQ(handed.failures[1].first.c_str(), (dir + "/empty").c_str());
}

TEST(CommandLine, FilesComeAfterTheRestoredListAndFailuresInOneMessage) {
  const std::string first = fixture_path(fixture_kind::avi_mpeg4_mp3);
  const std::string second = fixture_path(fixture_kind::video_only);
  const std::string garbage = fixture_path(fixture_kind::garbage);
  {
    started_app app;
    ASSERT_TRUE(app.started);
    app->config.load_last_project = 1;
    ASSERT_TRUE(app->config.save());
    C_segment_list list;
    list.entries().push_back(C_segment{C_string(first.c_str()), C_string(), 0, 1000});
    ASSERT_TRUE(store_project_record(list));
  }
  recorded_boxes boxes;
  // As the entry point does: handed before the window exists.
  started_app app([&](C_test_app& a) { a.open_handed_files({second, garbage, "/nonexistent/clip.avi"}); });
  ASSERT_TRUE(app.started);
  EXPECT_EQ(files_of(*app), (std::vector<std::string>{first, second}));
  EXPECT_EQ(app->segments.current, 1);  // the first of the handed files
  EXPECT_EQ(app->engine.state, state_ready);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].caption, "File open error");
  EXPECT_NE(boxes.boxes[0].text.find(garbage), std::string::npos);
  EXPECT_NE(boxes.boxes[0].text.find("/nonexistent/clip.avi"), std::string::npos);
  EXPECT_EQ(boxes.boxes[0].text.find(second), std::string::npos);

  // While converting, handed files are refused as drops are, with a status line.
  const int32_t kept = app->engine.state;
  app->engine.state = state_converting;
  app->open_handed_files({first});
  app->engine.state = kept;
  EXPECT_EQ(app->segments.count(), 2);
  EXPECT_EQ(status_get_text(app->status_bar, 1), "Files not opened: a conversion is running");
  EXPECT_EQ(boxes.boxes.size(), 1u);
}

TEST(CommandLine, FilesHandedWhileTheMessageIsUpComeAfterIt) {
  const std::string clip = fixture_path(fixture_kind::video_only);
  started_app app;
  ASSERT_TRUE(app.started);
  const int32_t before = app->segments.count();
  int shown = 0;
  // A hand-over that arrives while the box's own loop runs.
  message_box_handler previous = set_message_box_handler([&](HWND, const char*, const char*, UINT flags) {
    // Only the first box hands over a clip; a second box would not start another round and would
    // show up in the count.
    if (++shown == 1) app->open_handed_files({clip});
    return default_message_box_answer(flags);
  });
  app->open_handed_files({"/nonexistent/a.avi"});
  set_message_box_handler(std::move(previous));
  EXPECT_EQ(shown, 1);
  // One more entry than before: the missing file adds nothing, and the clip handed over during the
  // box is neither lost nor added twice.
  ASSERT_EQ(app->segments.count(), before + 1);
  EXPECT_STREQ(app->segments.entries().back().file.c_str(), clip.c_str());
}

TEST(CommandLine, HelpAndVersionNeedNoDisplay) {
  const std::string program = program_path();
  if (program.empty()) GTEST_SKIP() << "CINNA_BINARY_DIR is not set";
  // Without these variables the program finds no display, so an answer proves that the options are
  // handled before a window is needed.
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
  auto [version, version_status] = run_command(env + program + " --version");
  EXPECT_EQ(version_status, 0);
  // A search that may only match at position 0, which makes it a test for the prefix; the version
  // behind it is left open.
  EXPECT_EQ(version.rfind("cinnabrook (Cinnabrook Converter) ", 0), 0u) << version;
  auto [help, help_status] = run_command(env + program + " --help");
  EXPECT_EQ(help_status, 0);
  EXPECT_NE(help.find("Usage: cinnabrook"), std::string::npos) << help;
  auto [wrong, wrong_status] = run_command(env + program + " --no-such-option 2>/dev/null");
  // A wrong option has an exit status of its own, apart from 0 for help and version.
  EXPECT_EQ(wrong_status, 2);
}

TEST(SingleInstance, MessageRoundTripAndRefusals) {
  const std::vector<std::string> paths{"/v/a.avi", "/v/ä b.mkv"};
  const std::string message = encode_hand_over(paths);
  std::vector<std::string> back;
  EXPECT_EQ(decode_hand_over(message, back), hand_over_decode::complete);
  EXPECT_EQ(back, paths);
  // Each shorter piece, the empty one included, must read as incomplete and not as invalid, so
  // that a receiver can tell a message still arriving from a bad one.
  for (size_t cut = 0; cut < message.size(); ++cut)
    EXPECT_EQ(decode_hand_over(message.substr(0, cut), back), hand_over_decode::incomplete) << cut;
  // One byte past the end is refused, not ignored.
  EXPECT_EQ(decode_hand_over(message + "x", back), hand_over_decode::invalid);
  EXPECT_EQ(decode_hand_over(encode_hand_over({""}), back), hand_over_decode::invalid);
  // One byte over the limit for a path. The encoder still builds the message, so it is the decoder
  // that has to refuse it.
  EXPECT_EQ(decode_hand_over(encode_hand_over({std::string(hand_over_max_path_bytes + 1, 'a')}), back),
            hand_over_decode::invalid);
  // Four bytes alone are enough for a refusal here; the result must not be incomplete, which would
  // mean waiting for more.
  EXPECT_EQ(decode_hand_over(std::string("\xff\xff\xff\xff", 4), back), hand_over_decode::invalid);
}

// The hand-over lives only in a session folder that is the user's alone.
TEST(SingleInstance, ASessionFolderOthersCanWriteOrOwnIsNotUsed) {
  const char* kept = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = kept ? kept : "";
  const scratch_folder scratch{"run"};
  struct folder_case {
    const char* name;
    fs::perms mode;
    instance_role role;
  };
  const folder_case cases[] = {
      {"world-writable", fs::perms::all, instance_role::alone},
      {"readable by the group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
       instance_role::alone},
      {"the user's alone", fs::perms::owner_all, instance_role::first},
  };
  for (const folder_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = scratch.path() + "/" + c.name;
    fs::create_directories(folder);
    fs::permissions(folder, c.mode);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    std::string error;
    EXPECT_EQ(claim_or_hand_over({}, error), c.role) << error;
    stop_listening();
    EXPECT_EQ(fs::exists(folder + "/cinnabrook.lock"), c.role == instance_role::first);
  }
  ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SingleInstance, ASecondStartHandsItsFilesToTheRunningWindow) {
  std::atomic<int> refused_status{-1};
  const std::string program = program_path();
  if (program.empty()) GTEST_SKIP() << "CINNA_BINARY_DIR is not set";
  const std::string first = fixture_path(fixture_kind::avi_mpeg4_mp3);
  const std::string second = fixture_path(fixture_kind::video_only);

  std::string error;
  ASSERT_EQ(claim_or_hand_over({}, error), instance_role::first) << error;
  started_app app;
  ASSERT_TRUE(app.started);
  // The list restored from an earlier test of this program stays in front.
  std::vector<std::string> expected = files_of(*app);
  const int32_t first_handed = static_cast<int32_t>(expected.size());
  expected.insert(expected.end(), {first, second});
  C_test_app* receiver = app.app.get();
  // As the entry point listens: answered first, opened after.
  ASSERT_TRUE(listen_for_hand_overs(
      [receiver](const std::vector<std::string>&) {
        return receiver->takes_handed_files() ? hand_over_answer::taken : hand_over_answer::refused;
      },
      [receiver](const std::vector<std::string>& p) { (void)receiver->open_handed_files(p); }));

  // The second start is the real program; this process keeps serving its
  // window until the files are in the list.
  FILE* child = ::popen(("'" + program + "' '" + first + "' '" + second + "'").c_str(), "r");
  ASSERT_NE(child, nullptr);
  const bool arrived = wait_until([&] { return app->segments.count() == first_handed + 2; }, pump_messages);
  const int status = ::pclose(child);
  EXPECT_TRUE(arrived);
  EXPECT_EQ(files_of(*app), expected);
  EXPECT_EQ(app->segments.current, first_handed);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A file that cannot be opened shows its box only after the later start
  // has its answer: that start has ended, content, while the box is up.
  {
    int status_at_box = -1;
    message_box_handler previous = set_message_box_handler([&](HWND, const char*, const char* caption, UINT flags) {
      if (std::string(caption) == "File open error" && child) {
        status_at_box = ::pclose(child);
        child = nullptr;
      }
      return default_message_box_answer(flags);
    });
    const int32_t before = app->segments.count();
    child = ::popen(("'" + program + "' '" + first + "' /nonexistent/clip.avi").c_str(), "r");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(wait_until([&] { return child == nullptr; }, pump_messages));
    set_message_box_handler(std::move(previous));
    EXPECT_TRUE(WIFEXITED(status_at_box) && WEXITSTATUS(status_at_box) == 0) << status_at_box;
    EXPECT_EQ(app->segments.count(), before + 1);
  }

  // While a conversion runs, the next start is refused, and says so.
  const int32_t kept = app->engine.state;
  app->engine.state = state_converting;
  const int32_t count = app->segments.count();
  std::string said;
  std::thread refused_start([&] {
    FILE* refused = ::popen(("'" + program + "' '" + first + "' 2>&1").c_str(), "r");
    if (!refused) return;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, refused)) said.append(buffer, n);
    refused_status = ::pclose(refused);
  });
  EXPECT_TRUE(wait_until([&] { return refused_status >= 0; }, pump_messages));
  refused_start.join();
  app->engine.state = kept;
  EXPECT_TRUE(WIFEXITED(refused_status) && WEXITSTATUS(refused_status) == 1) << refused_status;
  EXPECT_EQ(said, "refused: a conversion is running\n");
  EXPECT_EQ(app->segments.count(), count);
  EXPECT_EQ(status_get_text(app->status_bar, 1), "Files not opened: a conversion is running");

  stop_listening();
  // With the first instance gone, the next start is the first itself.
  ASSERT_EQ(claim_or_hand_over({}, error), instance_role::first) << error;
  stop_listening();
}

// At exit the listening stops before the application goes: a hand-over read
// in full whose answer is still queued must then reach no one (the program
// would call into an application already destroyed).
TEST(SingleInstance, AHandOverReadButNotAnsweredReachesNoOneOnceListeningStops) {
  const char* kept = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = kept ? kept : "";
  const scratch_folder scratch{"run"};
  fs::permissions(scratch.path(), fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
  std::string error;
  ASSERT_EQ(claim_or_hand_over({}, error), instance_role::first) << error;
  int calls = 0;
  ASSERT_TRUE(listen_for_hand_overs(
      [&](const std::vector<std::string>&) {
        ++calls;
        return hand_over_answer::taken;
      },
      [&](const std::vector<std::string>&) { ++calls; }));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = scratch.path() + "/cinnabrook.socket";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string message = encode_hand_over({"/nonexistent/clip.avi"});
  ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  // Served until the program has read every byte (nothing of the message
  // is left unread in the sender's queue): its answer is then queued.
  ASSERT_TRUE(wait_until(
      [&] {
        int unread = -1;
        return calls > 0 || (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0);
      },
      pump_messages));
  if (calls > 0) {
    ::close(fd);
    stop_listening();
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    GTEST_SKIP() << "the event loop answered in the pass that read the message";
  }

  stop_listening();
  // Whatever was queued before this runs before it.
  bool later = false;
  QTimer::singleShot(0, qApp, [&] { later = true; });
  EXPECT_TRUE(wait_until([&] { return later; }, pump_messages));
  EXPECT_EQ(calls, 0);
  // The sender is told nothing: the connection closes without an answer.
  char answer = 0;
  EXPECT_EQ(::recv(fd, &answer, 1, 0), 0);
  ::close(fd);
  ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
