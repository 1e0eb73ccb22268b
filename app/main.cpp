// The program's entry point: crash reporting, the command line, the hand-over
// to a program that is running already, the user interface, COM, the system
// filters, then the application object until its window goes away.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>
#include <memory>

#include "app/app.h"
#include "app/command_line.h"
#include "foundation/allocator.h"
#include "media/registration.h"
#include "platform/win/registry.h"
#include "platform/win/translate.h"
#include "platform/win/ui/single_instance.h"

namespace {

// Reports a crash with its signal and the call stack on stderr, then lets
// the signal end the process as it would have.  Only async-signal-safe calls.
void report_crash(int signal_number) {
  const char* name = strsignal(signal_number);
  const char head[] = "cinnabrook: fatal signal ";
  (void)!write(STDERR_FILENO, head, sizeof(head) - 1);
  if (name) (void)!write(STDERR_FILENO, name, std::strlen(name));
  (void)!write(STDERR_FILENO, "\n", 1);
  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void install_crash_handler() {
  // Loads the unwinder now: the first backtrace() may allocate.
  void* warm_up[1];
  (void)backtrace(warm_up, 1);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(s, report_crash);
}

// The main window at its largest (the tall portrait picture) with its menu
// bar, status bar and the window manager's frame.
constexpr int largest_window_width = 556 + 16;
constexpr int largest_window_height = 560 + 80;
// Set on the restarted program, so that it restarts once at most; it holds
// the desktop's own QT_SCALE_FACTOR ("-" for none), which the restarted
// program gives back once Qt has read its own, so that the programs it
// starts (the file manager, the browser) keep the desktop's scale.
constexpr const char* fitted_variable = "CINNA_FITTED_SCALE";

// When the window does not fit the screen at the desktop's scale, starts
// the program again drawn smaller (Qt takes its scale only at start).
// Returns only when no restart is needed or it failed.
void restart_to_fit(char** original_argv) {
  if (const char* desktop_scale = std::getenv(fitted_variable)) {
    if (std::strcmp(desktop_scale, "-") == 0)
      unsetenv("QT_SCALE_FACTOR");
    else
      setenv("QT_SCALE_FACTOR", desktop_scale, 1);
    unsetenv(fitted_variable);
    return;
  }
  const double fit = screen_fit_factor(largest_window_width, largest_window_height);
  if (fit >= 0.98) return;
  const char* found = std::getenv("QT_SCALE_FACTOR");
  const std::string current = found ? found : "";
  double scale = current.empty() ? 1.0 : std::atof(current.c_str());
  if (!(scale > 0)) scale = 1.0;
  setenv(fitted_variable, current.empty() ? "-" : current.c_str(), 1);
  scale = std::max(0.5, static_cast<double>(static_cast<int>(scale * fit * 100)) / 100);
  setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
  execv("/proc/self/exe", original_argv);
  // The restart failed: go on as we are.
  unsetenv(fitted_variable);
  if (current.empty())
    unsetenv("QT_SCALE_FACTOR");
  else
    setenv("QT_SCALE_FACTOR", current.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();  // before any thread starts
  install_crash_handler();
  // Answered before the user interface starts: no display is needed.
  const C_command_line line = parse_command_line(argc, argv);
  if (!line.error.empty()) {
    std::cerr << "cinnabrook: " << line.error << "\nTry 'cinnabrook --help' for more information.\n";
    return 2;
  }
  if (line.help || line.version) {
    std::cout << (line.help ? usage_text() : version_text());
    return 0;
  }
  std::string hand_over_error;
  switch (claim_or_hand_over(line.files, hand_over_error)) {
    case instance_role::handed_over:
      return 0;
    case instance_role::failed:
      std::cerr << "cinnabrook: " << hand_over_error << "\n";
      return 1;
    case instance_role::refused:
      std::cerr << hand_over_error << "\n";
      return 1;
    case instance_role::first:
    case instance_role::alone:
      break;
  }

  prefer_x11_platform();
  // Qt takes its own options out of argv; a restart needs them all.
  std::vector<std::string> original_args(argv, argv + argc);
  std::vector<char*> original_argv;
  for (std::string& a : original_args) original_argv.push_back(a.data());
  original_argv.push_back(nullptr);
  ui_startup(&argc, argv);
  start_translation();
  translate_formats(true);
  restart_to_fit(original_argv.data());
  if (CoInitialize(nullptr) < 0) {
    MessageBoxA(nullptr, "CoInitialize Failed!", startup_caption, MB_OK);
    stop_listening();
    ui_shutdown();
    return 1;
  }
  register_system_filters();
  auto app = std::make_unique<C_app>(nullptr);
  // Later starts hand their files over from now on; they wait in the
  // application until the window is up and the last list restored.  The
  // hand-overs stop before the application goes: none reaches it after.
  C_app* receiver = app.get();
  // The later start is answered before the files are opened (which may
  // show a box for as long as the user likes).
  listen_for_hand_overs(
      [receiver](const std::vector<std::string>&) {
        return receiver->takes_handed_files() ? hand_over_answer::taken : hand_over_answer::refused;
      },
      [receiver](const std::vector<std::string>& paths) { (void)receiver->open_handed_files(paths); });
  (void)app->open_handed_files(line.files);
  app->run();
  stop_listening();
  CoUninitialize();
  app.reset();
  registry_flush();
  ui_shutdown();
  return 0;
}
