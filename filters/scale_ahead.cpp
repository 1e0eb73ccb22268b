/*
 * Scales queued pictures on worker threads and hands the results back in the order they were
 * pushed. A worker marks an entry taken, scales it with the mutex released and marks it done,
 * while take looks only at the front entry. The mutex guards the queue and the flags; work_ wakes
 * the workers, done_ wakes take and discard.
 */
#include "filters/scale_ahead.h"

#include <utility>

C_scale_ahead::~C_scale_ahead() { stop(); }

void C_scale_ahead::start(unsigned workers) {
  // An unchanged count leaves threads, queue and flags as they are; any other count abandons what
  // is queued.
  if (threads_.size() == workers) return;
  stop();
  {
    std::lock_guard lock(mutex_);
    quit_ = false;
    discarding_ = false;
  }
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back(&C_scale_ahead::worker_loop, this);
}

void C_scale_ahead::stop() {
  discard();
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mutex_);
  discarding_ = false;
}

void C_scale_ahead::push(C_scale_job job) {
  {
    std::lock_guard lock(mutex_);
    if (!discarding_ && !quit_) {
      auto entry = std::make_unique<C_entry>();
      entry->job = job;
      queue_.push_back(std::move(entry));
      work_.notify_one();
      return;
    }
  }
  // A refused job's references are given up here, so the caller hands them over either way.
  abandon(job);
}

bool C_scale_ahead::take(IMediaSample** out, bool wait) {
  std::unique_ptr<C_entry> front;
  {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return false;
    if (!queue_.front()->done) {
      if (!wait) return false;
      C_entry* const waited = queue_.front().get();
      // The front is compared before waited->done is read, because a discard during the wait may
      // have freed that entry.
      done_.wait(lock, [&] { return queue_.empty() || queue_.front().get() != waited || waited->done; });
      if (queue_.empty() || queue_.front().get() != waited) return false;  // discarded meanwhile
    }
    front = std::move(queue_.front());
    queue_.pop_front();
  }
  // The reference to the output sample is kept and passes to the caller.
  release(front->job);
  *out = front->job.out;
  return true;
}

std::size_t C_scale_ahead::size() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void C_scale_ahead::discard() {
  std::deque<std::unique_ptr<C_entry>> gone;
  {
    std::unique_lock lock(mutex_);
    // Set before the wait, which lets go of the mutex, so that meanwhile no worker takes another
    // entry and no push adds one.
    discarding_ = true;
    // A job being scaled writes into its output sample until it is done.
    done_.wait(lock, [&] {
      for (const auto& e : queue_)
        if (e->taken && !e->done) return false;
      return true;
    });
    gone.swap(queue_);
  }
  done_.notify_all();  // a take waiting for the front finds it gone
  for (auto& e : gone) abandon(e->job);
}

void C_scale_ahead::end_discard() {
  {
    std::lock_guard lock(mutex_);
    discarding_ = false;
  }
  work_.notify_all();
}

void C_scale_ahead::release(C_scale_job& job) {
  if (job.in) job.in->Release();
  job.in = nullptr;
  if (job.kept && job.drop) job.drop(job.kept);
  job.kept = nullptr;
}

void C_scale_ahead::abandon(C_scale_job& job) {
  release(job);
  if (job.out) job.out->Release();
  job.out = nullptr;
}

void C_scale_ahead::scale(C_plane_scaler& scaler, std::vector<BYTE>& small, const C_scale_job& job) {
  const C_scale_geometry& g = job.geometry;
  BYTE* out = nullptr;
  if (FAILED(job.out->GetPointer(&out)) || out == nullptr) return;
  BYTE* target = out;
  if (!job.planar_out) {
    // The I420 picture goes to a buffer that lasts across a worker's jobs and is reallocated only
    // when the size changes.
    const std::size_t size = i420_picture_size(g.output_width, g.output_height);
    if (small.size() != size) small.assign(size, 0);
    target = small.data();
  }
  scaler.scale(g, job.planes, target);
  if (job.bt709) convert_bt709_to_bt601(target, g.output_width, g.output_height);
  if (!job.planar_out)
    i420_to_rgb24(target, g.output_width, g.output_height, out, std::ptrdiff_t(rgb24_stride(g.output_width)));
}

void C_scale_ahead::worker_loop() {
  C_plane_scaler scaler;
  scaler.set_helpers(0);  // the pictures are the parallel work
  std::vector<BYTE> small;
  std::unique_lock lock(mutex_);
  for (;;) {
    C_entry* entry = nullptr;
    work_.wait(lock, [&] {
      if (quit_) return true;
      if (discarding_) return false;
      for (const auto& e : queue_)
        if (!e->taken) {
          entry = e.get();
          return true;
        }
      return false;
    });
    if (quit_) return;
    // Marked under the lock, so no other worker picks this entry, and neither take nor discard
    // removes it before done is set.
    entry->taken = true;
    lock.unlock();
    scale(scaler, small, entry->job);
    lock.lock();
    entry->done = true;
    // Entries can finish out of order: if the second is done before the first, take sleeps on
    // until the first is done too.
    done_.notify_all();
  }
}
