// cinnabrook-convert: the program's conversion from the command line,
// without a user interface: no display is needed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "batch/options.h"
#include "batch/run.h"
#include "foundation/allocator.h"
#include "platform/com/com.h"
#include "media/registration.h"
#include "platform/win/registry.h"
#include "platform/win/translate.h"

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

// Standard output straight to its descriptor, keeping the reason of the
// first write that failed: a script must learn that what it reads is cut.
class C_output_buffer : public std::streambuf {
 public:
  explicit C_output_buffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~C_output_buffer() override { (void)sync(); }
  C_output_buffer(const C_output_buffer&) = delete;
  C_output_buffer& operator=(const C_output_buffer&) = delete;
  // 0 while every write reached the descriptor, else the first errno.
  int failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const char* p = pbase();
    while (p < pptr()) {
      const ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (failure_ == 0) failure_ = n < 0 ? errno : EIO;
        break;
      }
      p += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return failure_ == 0 ? 0 : -1;
  }

 private:
  int fd_;
  int failure_ = 0;
  char buffer_[8192];
};

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();  // before any thread starts
  C_batch_options options;
  options.config.load(options.device_index);
  options.preferences.load();

  // The engine's messages on stderr in the user's language; the --json
  // records stay English for the scripts that read them.
  start_translation();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  if (!parse_batch_options(args, options, error)) {
    std::cerr << batch_program_name << ": " << error << "\n";
    return batch_exit_usage;
  }
  if (args.empty()) {
    std::cerr << batch_text("Usage: % [OPTION]... FILE...  (--help lists the options)", {batch_program_name}) << "\n";
    return batch_exit_usage;
  }

  translate_formats(!options.json);
  if (CoInitialize(nullptr) < 0) {
    std::cerr << batch_program_name << ": CoInitialize failed\n";
    return batch_exit_failed;
  }
  register_system_filters();
  install_cancel_handlers();

  C_output_buffer out_buffer(STDOUT_FILENO);
  std::ostream out(&out_buffer);
  int status = run_batch(options, {out, std::cerr, isatty(STDERR_FILENO) != 0}, &cancel_signal);

  CoUninitialize();
  registry_flush();
  // What a script reads must have reached it: a standard output that
  // cannot be written (a full disk, a closed pipe) fails the run.
  out.flush();
  if (out_buffer.failure() != 0) {
    std::cerr << batch_program_name
              << ": the standard output cannot be written: " << std::strerror(out_buffer.failure()) << "\n";
    if (status == batch_exit_converted) status = batch_exit_failed;
  }
  return status;
}
