#pragma once

// A few threads of their own that help one caller split a job into parts:
// picture rows across cores.  run() hands part 0 to the caller's thread and
// the other parts to the helpers, and returns when every part is done, so a
// job's memory stays the caller's and nothing outlives the call.
//
// Threads.  One caller at a time per pool (its owner serialises run());
// the helpers start in the constructor and end in the destructor.  run()
// allocates nothing, so it can be called per frame.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class C_work_pool {
 public:
  // helpers: threads besides the caller's (0: run() calls every part itself).
  explicit C_work_pool(unsigned helpers);
  ~C_work_pool();
  C_work_pool(const C_work_pool&) = delete;
  C_work_pool& operator=(const C_work_pool&) = delete;

  // Number of parts run() splits a job into: the helpers and the caller.
  [[nodiscard]] unsigned parts() const { return unsigned(threads_.size()) + 1; }

  // Calls job(part, parts()) once for every part in [0, parts()), at the
  // same time on the caller and the helpers; returns when all have returned.
  template <class Job>
  void run(Job& job) {
    run_parts(&call<Job>, &job);
  }

  // The cores this process may run on (its affinity mask), at least 1.
  [[nodiscard]] static unsigned usable_cores();

  // Rows [first, end) of part `part` when `rows` are shared out in order.
  static void share(std::uint32_t rows, unsigned part, unsigned parts, std::uint32_t& first, std::uint32_t& end) {
    first = std::uint32_t(std::uint64_t(rows) * part / parts);
    end = std::uint32_t(std::uint64_t(rows) * (part + 1) / parts);
  }

 private:
  using job_function = void (*)(void* job, unsigned part, unsigned parts);
  template <class Job>
  static void call(void* job, unsigned part, unsigned parts) {
    (*static_cast<Job*>(job))(part, parts);
  }
  void run_parts(job_function function, void* job);
  void helper(unsigned part);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  // Under mutex_.
  std::uint64_t generation_ = 0;
  unsigned running_ = 0;
  bool quit_ = false;
  job_function function_ = nullptr;
  void* job_ = nullptr;

  std::vector<std::thread> threads_;
};
