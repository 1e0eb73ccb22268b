// cinnabrook-convert: the program's conversion from the command line,
// without a user interface: no display is needed.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "batch/options.h"
#include "batch/run.h"
#include "platform/com/com.h"
#include "media/registration.h"
#include "platform/win/registry.h"

namespace {

volatile std::sig_atomic_t cancel_signal = 0;

void request_cancel(int signal_number) { cancel_signal = signal_number; }

// The first Ctrl+C cancels as the Stop button does; a second one ends the
// process at once (SA_RESETHAND).
void install_cancel_handlers() {
  struct sigaction action {};
  action.sa_handler = request_cancel;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  C_batch_options options;
  options.config.load(options.device_index);
  options.preferences.load();

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  if (!parse_batch_options(args, options, error)) {
    std::cerr << batch_program_name << ": " << error << "\n";
    return batch_exit_usage;
  }
  if (args.empty()) {
    std::cerr << "Usage: " << batch_program_name << " [OPTION]... FILE...  (--help lists the options)\n";
    return batch_exit_usage;
  }

  if (CoInitialize(nullptr) < 0) {
    std::cerr << batch_program_name << ": CoInitialize failed\n";
    return batch_exit_failed;
  }
  register_system_filters();
  install_cancel_handlers();

  const int status = run_batch(options, {std::cout, std::cerr, isatty(STDERR_FILENO) != 0}, &cancel_signal);

  CoUninitialize();
  registry_flush();
  return status;
}
