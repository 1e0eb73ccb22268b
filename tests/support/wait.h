// Waiting for the event a test expects, never for a fixed time: the
// machines that run the tests are shared and loaded, so a test that sleeps
// and then looks, or that bounds a step by the wall clock, fails for no
// fault of the program.
//
// Header only, for tests of the lowest layers too.
//
//   ASSERT_TRUE(wait_until([&] { return sink.samples() >= 5; }));
//   ASSERT_TRUE(wait_until([&] { return app.state == state_ready; }, pump_messages));
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// How long a wait goes on before the test gives up on its event.  Only a
// test that is going to fail waits it out; a loaded machine, or a sanitizer,
// never comes near it.
inline constexpr std::chrono::milliseconds test_patience{60000};
inline constexpr int test_patience_ms = static_cast<int>(test_patience.count());

// Checks `done` until it holds; `between` runs before each check (handling
// a window's messages, say).  False when `limit` has passed first.
inline bool wait_until(const std::function<bool()>& done, const std::function<void()>& between = {},
                       std::chrono::milliseconds limit = test_patience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (between) between();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The calling thread's id in the kernel, for thread_is_asleep().
inline pid_t this_thread_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while the thread `tid` of this process sleeps in the kernel: waiting
// on a lock, a condition or an event.  A thread that announced it is about
// to make a call that blocks, and is then seen asleep, is blocked in that
// call (a thread that merely lost the processor is runnable, not asleep).
inline bool thread_is_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // pid (name) state ...: the name may hold spaces and parentheses.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}
