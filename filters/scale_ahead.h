#pragma once

// The resizer's pictures in flight: each 4:2:0 picture scaled whole on one
// of a few threads of its own, several pictures at once, and handed back in
// the order they came.  The resizer's streaming thread pushes a job (the
// planes, kept by their owner, and the output sample with its times already
// set) and takes back the finished ones at the front, delivering them
// itself; so downstream is called from the streaming thread only, as with
// one picture at a time.
//
// Threads and locks: push, take and discard come from the streaming thread,
// discard also from a flush; the workers take only the queue's own mutex,
// which nothing else is held under, and call nothing outside the scaler.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "filters/plane_scale.h"
#include "platform/dshow/streams.h"

struct C_scale_job {
  C_scale_geometry geometry;
  C_yuv_planes planes;
  bool bt709 = false;          // turn a BT.709 matrix into BT.601
  bool planar_out = false;     // I420 out, else RGB24 made of it
  IMediaSample* in = nullptr;  // a reference holding the planes, or none
  void* kept = nullptr;        // the planes' owner's hold, released by drop
  void (*drop)(void* kept) = nullptr;
  IMediaSample* out = nullptr;  // a reference, times set; its buffer takes the picture
};

class C_scale_ahead {
 public:
  C_scale_ahead() = default;
  ~C_scale_ahead();
  C_scale_ahead(const C_scale_ahead&) = delete;
  C_scale_ahead& operator=(const C_scale_ahead&) = delete;

  // Starts `workers` threads (no-op when already started with as many).
  void start(unsigned workers);
  // Discards every job and joins the threads.
  void stop();
  [[nodiscard]] bool started() const { return !threads_.empty(); }
  [[nodiscard]] unsigned workers() const { return unsigned(threads_.size()); }

  // Queues a job (the queue takes its references); while discarding, the
  // job is released at once.
  void push(C_scale_job job);
  // The front job once it is finished, its output sample's reference handed
  // to the caller (the planes are already released); false when the queue
  // is empty, or when `wait` is false and the front is not finished.
  bool take(IMediaSample** out, bool wait);
  [[nodiscard]] std::size_t size();
  // Releases every queued job (those being scaled once they are finished),
  // and every job pushed until end_discard.
  void discard();
  void end_discard();

  // Scales one job into its output sample (the resizer's own path too).
  static void scale(C_plane_scaler& scaler, std::vector<BYTE>& small, const C_scale_job& job);
  // Releases the job's hold on its planes; abandon releases its output too.
  static void release(C_scale_job& job);
  static void abandon(C_scale_job& job);

 private:
  struct C_entry {
    C_scale_job job;
    bool taken = false;  // a worker is on it
    bool done = false;
  };
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable work_;  // a job to take, or quit
  std::condition_variable done_;  // a job finished
  std::deque<std::unique_ptr<C_entry>> queue_;
  bool quit_ = false;
  bool discarding_ = false;
  std::vector<std::thread> threads_;
};
