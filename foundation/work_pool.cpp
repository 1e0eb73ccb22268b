/*
 * Wakes a fixed set of threads for a job and blocks until the last is done. Job data passes
 * through members guarded by mutex_, while the parts themselves run unlocked. run_parts raises
 * generation_ to announce a job; each helper compares it with the last one it saw, and running_
 * counts down to release the caller.
 */
#include "foundation/work_pool.h"

#include <sched.h>

C_work_pool::C_work_pool(unsigned helpers) {
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back(&C_work_pool::helper, this, i + 1);
}

C_work_pool::~C_work_pool() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned C_work_pool::usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void C_work_pool::run_parts(job_function function, void* job) {
  const unsigned n = parts();
  if (n > 1) {
    std::lock_guard lock(mutex_);
    function_ = function;
    job_ = job;
    running_ = n - 1;
    ++generation_;
  }
  if (n > 1) start_.notify_all();
  function(job, 0, n);
  if (n > 1) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    function_ = nullptr;
    job_ = nullptr;
  }
}

void C_work_pool::helper(unsigned part) {
  // Starts at 0 like generation_, so a helper that first gets the lock after run_parts still takes
  // that job.
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    const job_function function = function_;
    void* job = job_;
    const unsigned n = parts();
    lock.unlock();
    function(job, part, n);
    lock.lock();
    if (--running_ == 0) done_.notify_one();
  }
}
