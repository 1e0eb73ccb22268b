// How fast a run ends on the first Ctrl+C or SIGTERM: a 5 min clip (made by
// the ffmpeg tool in $TMPDIR/cinna_cancel_bench) is converted in 30
// pieces by the batch converter beside this build (a private HOME); once a
// piece is converted and the next is under way, the signal is sent, and
// the time until the converter has ended is measured.  Each signal is
// tried `--rounds` times.
//
// Target: every run ends within one second of its signal; the pieces
// converted before it stay, and nothing else is left in the destination.
// Exit status 1 when missed.
//
//   cancel_bench [--rounds N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/own_program.h"

extern char** environ;

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

struct round_result {
  double seconds = -1;  // from the signal to the end
  int status = -1;
  size_t converted = 0;  // pieces the converter said it converted
  size_t files = 0;      // files in the destination
  bool only_converted = true;
};

round_result run_round(const std::string& converter, const fs::path& dir, const std::string& clip, int signal_number) {
  round_result r;
  const fs::path out = dir / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return r;
  std::vector<std::string> args = {converter, "-d", out.string(), "--split", "30", clip};
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                  "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv_c, env_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, converter.c_str(), &actions, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return r;
  }
  // Reads the converter's lines until a piece is converted and the next has progressed.
  std::string text;
  char buffer[4096];
  bool armed = false;
  steady::time_point sent{};
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (!armed) {
      const size_t converted = text.find("Converted: ");
      if (converted != std::string::npos && text.find("% - 2/30", converted) != std::string::npos) {
        sent = steady::now();
        ::kill(child, signal_number);
        armed = true;
      }
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (armed) r.seconds = std::chrono::duration<double>(steady::now() - sent).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (size_t at = text.find("Converted: "); at != std::string::npos; at = text.find("Converted: ", at + 1))
    ++r.converted;
  for (const auto& entry : fs::directory_iterator(out)) {
    ++r.files;
    if (entry.path().extension() != ".avi" || entry.path().filename().string()[0] == '.') r.only_converted = false;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf(
          "Usage: cancel_bench [--rounds N]\n"
          "Converts a 5 min clip in 30 pieces with the batch converter beside this build, sends SIGINT\n"
          "(then SIGTERM) once a piece is converted, and prints how long the converter takes to end.\n");
      return 0;
    }
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "cinna_cancel_bench";
  fs::create_directories(dir / "home" / ".config");
  const std::string clip = (dir / "clip-300s.mkv").string();
  if (!fs::exists(clip)) {
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25:duration=300 -f lavfi -i "
        "sine=frequency=440:duration=300 -c:v mpeg4 -q:v 5 -c:a aac '" +
        clip + ".part.mkv'";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "the ffmpeg tool could not make the clip\n");
      return 2;
    }
    fs::rename(clip + ".part.mkv", clip);
  }
  const std::string converter = own_program_folder() + "/../app/cinnabrook-convert";
  bool met = true;
  for (const int signal_number : {SIGINT, SIGTERM}) {
    for (int i = 0; i < rounds; ++i) {
      const round_result r = run_round(converter, dir, clip, signal_number);
      const bool ok = r.seconds >= 0 && r.seconds <= 1.0 && r.status == 128 + signal_number && r.converted == r.files &&
                      r.only_converted;
      met = met && ok;
      std::printf("%-7s round %d: ended %.3f s after the signal, exit %d, %zu pieces converted, %zu files left%s\n",
                  signal_number == SIGINT ? "SIGINT" : "SIGTERM", i + 1, r.seconds, r.status, r.converted, r.files,
                  ok ? "" : "  <- missed");
    }
  }
  std::printf("%s\n",
              met ? "target met: every run ended within 1 s, keeping only its converted pieces" : "target missed");
  return met ? 0 : 1;
}
