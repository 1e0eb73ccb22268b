// The batch converter's run: the program's own conversion run
// (engine/conversion_run.h) without its window, given the files as
// segments, so every output is byte for byte what the program makes with
// the same settings.  Message boxes go to stderr with their caption,
// questions get the answer that keeps the user's files.
//
// Nothing is stored unless options.save: no settings, no project, no codec
// state (the default destination is found, and created, but not saved).
//
// Call on the main thread after CoInitialize and register_system_filters;
// the run's notifications and timer are served on it.  `cancel` is set (to
// the signal's number) from a signal handler; it is polled every 100 ms.
#pragma once

#include <csignal>
#include <ostream>

#include "batch/options.h"

struct C_batch_streams {
  std::ostream& out;      // lists, help, version
  std::ostream& err;      // progress, messages, failures
  bool terminal = false;  // err is a terminal: one progress line redrawn in place
};

// Lists, help, version, the settings (--save) and the conversion; returns
// the exit status.
int run_batch(C_batch_options& options, C_batch_streams streams, const volatile std::sig_atomic_t* cancel);
