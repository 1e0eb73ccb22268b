// The program's entry point: crash reporting, the command line, the hand-over
// to a program that is running already, the user interface, COM, the system
// filters, then the application object until its window goes away.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "app/app.h"
#include "app/command_line.h"
#include "platform/media/registration.h"
#include "platform/win/registry.h"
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

}  // namespace

int main(int argc, char** argv) {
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
    case instance_role::first:
    case instance_role::alone:
      break;
  }

  prefer_x11_platform();
  ui_startup(&argc, argv);
  if (CoInitialize(nullptr) < 0) {
    MessageBoxA(nullptr, "CoInitialize Failed!", startup_caption, MB_OK);
    stop_listening();
    ui_shutdown();
    return 1;
  }
  register_system_filters();
  auto app = std::make_unique<C_app>(nullptr);
  // Later starts hand their files over from now on; they wait in the
  // application until the window is up and the last list restored.
  C_app* receiver = app.get();
  listen_for_hand_overs([receiver](const std::vector<std::string>& paths) { receiver->open_handed_files(paths); });
  app->open_handed_files(line.files);
  app->run();
  stop_listening();
  CoUninitialize();
  app.reset();
  registry_flush();
  ui_shutdown();
  return 0;
}
