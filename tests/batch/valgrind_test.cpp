// The converter under valgrind's memcheck: a phone's upright 1080 x 1920 clip,
// whose rows libswscale writes past (1080 is not a multiple of 16), converted
// with the colour conversion forced into bands, as on a machine with many
// cores.  FFmpeg is not built for AddressSanitizer, so only valgrind sees a
// write past a buffer inside it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/avi_probe.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

// POSIX leaves it to the program to declare this variable. The test reads it to copy PATH for the
// child.
extern char** environ;

namespace {

// The valgrind found on PATH, or empty.
std::string find_valgrind() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The bound is inclusive, so an empty entry at the end is still visited; start passes the size
  // only once the last entry is done.
  for (size_t start = 0; start <= dirs.size();) {
    // Without a further colon find returns npos, which min turns into the end of the string.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/valgrind";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

TEST(ConverterUnderValgrind, UprightClipConvertsInBandsWithoutAnInvalidAccess) {
  const std::string valgrind = find_valgrind();
  ASSERT_FALSE(valgrind.empty()) << "valgrind is not installed (scripts/install-deps installs it)";
  const char* binary = std::getenv("CINNA_BINARY_DIR");
  const char* source = std::getenv("CINNA_SOURCE_DIR");
  ASSERT_TRUE(binary && source);
  const std::string clip = fixture_path(fixture_kind::portrait_1080x1920);
  scratch_folder home("valgrind-home");
  scratch_folder out("valgrind-out");
  fs::create_directories(home.path() + "/.config");
  const std::string log = home.path() + "/memcheck.log";

  // With --error-exitcode valgrind returns 99 after reporting an error; otherwise the converter's
  // own exit status would come through and hide it. The log goes to a file so that it can be
  // quoted when the test fails.
  std::vector<std::string> args = {valgrind,
                                   "--error-exitcode=99",
                                   "--leak-check=no",
                                   "--error-limit=no",
                                   "--suppressions=" + std::string(source) + "/tests/valgrind.supp",
                                   "--log-file=" + log,
                                   std::string(binary) + "/app/cinnabrook-convert",
                                   "-d",
                                   out.path(),
                                   clip};
  // The environment is built anew, with HOME and the configuration folder in scratch space, so the
  // settings of whoever runs the test have no influence.
  std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config",
                                  "QT_QPA_PLATFORM=offscreen", "CINNA_TEST=1", "CINNA_CONVERT_BANDS=4"};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("PATH=", 0) == 0) env.emplace_back(*e);
  // These arrays point into the strings of args and env, which must not grow or change from here
  // until execve. Both need the closing null pointer.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit keeps the forked child from running the test program's exit handlers or flushing its
    // copied buffers. The codes 126 and 127 stay distinct from valgrind's 99.
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "memcheck's report:\n" << read_file_bytes(log);

  const std::string avi = out.path() + "/" + fs::path(clip).stem().string() + ".avi";
  ASSERT_TRUE(fs::exists(avi));
  const avi_probe probe = probe_avi(avi);
  ASSERT_TRUE(probe.opened);
  // A clean memory report is not enough: the clip must also come out with its full number of
  // frames.
  EXPECT_EQ(probe.video_frames, fixture_info(fixture_kind::portrait_1080x1920).frames);
  EXPECT_EQ(probe.decode_errors, 0);
}
