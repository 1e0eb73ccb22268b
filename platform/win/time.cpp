/*
 * Two tick counters share one clock, CLOCK_MONOTONIC unless a replacement is installed, and a
 * mutex guards the shared function object while it is copied or swapped.
 */
#include "platform/win/time.h"

#include <ctime>
#include <mutex>

namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
tick_source& current_source() {
  static tick_source s;
  return s;
}

DWORD monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps at 32 bits, as on Windows
}

}  // namespace

DWORD timeGetTime() {
  tick_source source;
  {
    // The source is copied under the lock and called after its release, so it may itself call
    // set_tick_source without deadlock.
    std::lock_guard lock(source_mutex());
    source = current_source();
  }
  return source ? source() : monotonic_ms();
}

DWORD GetTickCount() { return timeGetTime(); }

tick_source set_tick_source(tick_source source) {
  std::lock_guard lock(source_mutex());
  auto previous = std::move(current_source());
  current_source() = std::move(source);
  return previous;
}
