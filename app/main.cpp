// The program's entry point: crash reporting, the user interface, COM, the
// system filters, then the application object until its window goes away.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "app/app.h"
#include "platform/media/registration.h"
#include "platform/win/registry.h"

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
  prefer_x11_platform();
  ui_startup(&argc, argv);
  if (CoInitialize(nullptr) < 0) {
    MessageBoxA(nullptr, "CoInitialize Failed!", startup_caption, MB_OK);
    ui_shutdown();
    return 1;
  }
  register_system_filters();
  auto app = std::make_unique<C_app>(nullptr);
  app->run();
  CoUninitialize();
  app.reset();
  registry_flush();
  ui_shutdown();
  return 0;
}
