// A field that one thread stores and another reads without a lock, where a
// slightly stale value is fine (a gain, a frame rate, a position shown by
// the user interface).  Relaxed atomic order: no tearing, no ordering, and
// ThreadSanitizer knows it is intended.  Reads and writes look like the
// plain field's.
#pragma once

#include <atomic>

template <class T>
class relaxed {
 public:
  static_assert(std::atomic<T>::is_always_lock_free, "relaxed fields are plain words");
  relaxed() : value_(T{}) {}
  relaxed(T v) : value_(v) {}
  relaxed(const relaxed& o) : value_(o.load()) {}
  relaxed& operator=(const relaxed& o) {
    store(o.load());
    return *this;
  }
  relaxed& operator=(T v) {
    store(v);
    return *this;
  }
  operator T() const { return load(); }
  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T v) { value_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};
