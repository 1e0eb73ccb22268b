// The program's start-up with and without a message catalog: the user
// interface, the catalogs, COM, the system filters and C_app::start (the
// main window shown), as main() does them, offscreen.  Each start is a
// process of its own (this program again, with --child), so that every
// start loads its catalog afresh; English and German starts alternate, and
// the medians are compared.
//
// Target: a start with a catalog within 5 % of one without.
//
//   startup_bench [--rounds N]     (N starts of each, 15 by default)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/skin.h"
#include "media/registration.h"
#include "platform/com/com.h"
#include "platform/win/registry.h"
#include "platform/win/translate.h"
#include "platform/win/ui/window.h"
#include "tests/support/own_program.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// One start; prints its seconds on stdout.
int child(int argc, char** argv) {
  const auto t0 = clock_type::now();
  ui_startup(&argc, argv);
  start_translation();
  translate_formats(true);
  CoInitialize(nullptr);
  register_system_filters();
  const C_string previous =
      set_data_archive_path(C_string((own_program_folder() + "/../app/Cinnabrook_Palm.dta").c_str()));
  auto app = std::make_unique<C_app>(nullptr);
  const bool started = app->start();
  const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  if (!started) return 1;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%.6f %.6f\n", seconds, cpu);
  if (app->window && IsWindow(app->window)) DestroyWindow(app->window);
  pump_messages();
  app.reset();
  set_data_archive_path(previous);
  CoUninitialize();
  registry_flush();
  ui_shutdown();
  return 0;
}

struct start_time {
  double wall = -1;  // seconds to the window shown
  double cpu = -1;   // the process's processor time by then, exec included
};

// Runs one child with LANGUAGE set to `language` ("" for none); its times,
// negative when it failed.
start_time run_child(const char* self, const std::string& language) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (language.empty())
      unsetenv("LANGUAGE");
    else
      setenv("LANGUAGE", language.c_str(), 1);
    execl(self, self, "--child", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  char text[64] = {};
  const ssize_t n = read(pipe_fds[0], text, sizeof text - 1);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  start_time t;
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return t;
  if (std::sscanf(text, "%lf %lf", &t.wall, &t.cpu) != 2) return {};
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return child(argc, argv);
  int rounds = 15;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(3, std::atoi(argv[i + 1]));

  // A private profile, so that no setting of the user's is read or changed.
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/cinna_startup_bench";
  fs::remove_all(dir);
  fs::create_directories(dir + "/home/.config");
  fs::create_directories(dir + "/home/run");
  chmod((dir + "/home/run").c_str(), 0700);
  setenv("HOME", (dir + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/home/.config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir + "/home/run").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("CINNA_TEST", "1", 1);
  setenv("LANG", "C.UTF-8", 1);

  std::vector<double> english_wall, german_wall, english_cpu, german_cpu;
  (void)run_child(argv[0], "");  // the first start is cold for the libraries
  for (int i = 0; i < rounds; ++i) {
    const start_time e = run_child(argv[0], "");
    const start_time g = run_child(argv[0], "de");
    if (e.wall < 0 || g.wall < 0) {
      std::fprintf(stderr, "a start failed\n");
      return 1;
    }
    english_wall.push_back(e.wall);
    german_wall.push_back(g.wall);
    english_cpu.push_back(e.cpu);
    german_cpu.push_back(g.cpu);
  }
  // The processor time is the steadier figure on a loaded machine.
  const double ew = median(english_wall), gw = median(german_wall);
  const double ec = median(english_cpu), gc = median(german_cpu);
  std::printf("startup_bench: %d starts each (median)\n", rounds);
  std::printf("  to the window shown: English %.1f ms, German %.1f ms (%+.1f %%)\n", ew * 1e3, gw * 1e3,
              (gw / ew - 1) * 100);
  std::printf("  processor time:      English %.1f ms, German %.1f ms (%+.1f %%, target within 5 %%)\n", ec * 1e3,
              gc * 1e3, (gc / ec - 1) * 100);
  fs::remove_all(dir);
  return 0;
}
