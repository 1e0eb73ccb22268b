#include "media/chunk_scheduler.h"

#include <algorithm>
#include <cstring>

namespace media {

void C_chunk_scheduler::start(C_run run, C_hooks hooks) {
  end();
  run_ = std::move(run);
  hooks_ = std::move(hooks);
  first_closed_ = false;
  // The buffers' memory is taken when a picture first needs it.
  slots_ = std::vector<picture_slot>(std::max<size_t>(run_.buffers, 1));
  {
    std::lock_guard lock(mutex_);
    queue_.assign(slots_.size() + kOtherItems, queued{});
    queue_head_ = queue_count_ = 0;
    chunks_.clear();
    next_chunk_ = 0;
    working_ = quit_ = flushing_ = failed_ = false;
    kept_ = S_OK;
    running_ = true;
  }
  thread_ = std::thread([this] { deliver_loop(); });
  for (int i = 0; i < std::max(run_.workers, 1); ++i) workers_.emplace_back([this] { worker_loop(); });
}

void C_chunk_scheduler::end() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    running_ = false;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  {
    std::lock_guard lock(mutex_);
    queue_head_ = queue_count_ = 0;
    for (picture_slot& slot : slots_) slot.used = slot.encoding = slot.done = slot.dropped = false;
    chunks_.clear();
    working_ = false;
    // A stopped compressor answers as a plain one does, not with the last run's result.
    kept_ = S_OK;
    failed_ = false;
  }
  if (run_.first && !first_closed_) run_.first->close();
  run_.first.reset();
  first_closed_ = false;
}

HRESULT C_chunk_scheduler::kept() {
  std::lock_guard lock(mutex_);
  return kept_;
}

void C_chunk_scheduler::keep(HRESULT hr) {
  std::lock_guard lock(mutex_);
  if (!flushing_ && kept_ == S_OK) kept_ = hr;
}

void C_chunk_scheduler::fail(HRESULT hr) {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
    if (kept_ == S_OK) kept_ = hr;
  }
  changed_.notify_all();
}

bool C_chunk_scheduler::may_deliver() {
  std::lock_guard lock(mutex_);
  return !flushing_ && !quit_ && kept_ == S_OK;
}

bool C_chunk_scheduler::flushing() {
  std::lock_guard lock(mutex_);
  return flushing_;
}

void C_chunk_scheduler::push_locked(const queued& q) {
  queue_[(queue_head_ + queue_count_) % queue_.size()] = q;
  ++queue_count_;
  const bool open = !chunks_.empty() && !chunks_.back().closed;
  if (q.item.kind != C_chunk_item::what::picture) {
    if (open) chunks_.back().closed = true;
    return;
  }
  if (!open) {
    chunk c;
    c.id = next_chunk_++;
    c.slots.reserve(run_.chunk_frames);
    chunks_.push_back(std::move(c));
  }
  chunk& c = chunks_.back();
  c.slots.push_back(q.slot);
  if (c.slots.size() >= run_.chunk_frames) c.closed = true;
}

void C_chunk_scheduler::drop_slot_locked(int slot) {
  picture_slot& p = slots_[slot];
  if (p.encoding) {
    p.dropped = true;
  } else {
    p.used = p.done = p.dropped = false;
  }
}

bool C_chunk_scheduler::enqueue(const C_chunk_item& item, HRESULT& hr) {
  std::unique_lock lock(mutex_);
  if (!running_) return false;
  // Only pictures wait for the encoder; after a failure the delivering thread drops what comes quickly.
  changed_.wait(lock, [&] { return quit_ || flushing_ || queue_count_ < static_cast<int>(queue_.size()); });
  if (quit_) {
    hr = VFW_E_WRONG_STATE;
  } else if (flushing_) {
    hr = S_FALSE;
  } else {
    push_locked(queued{item, -1});
    hr = S_OK;
  }
  lock.unlock();
  changed_.notify_all();
  return true;
}

HRESULT C_chunk_scheduler::reserve(int* slot) {
  std::unique_lock lock(mutex_);
  auto free_slot = [&] {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (!slots_[i].used) return static_cast<int>(i);
    return -1;
  };
  const int room = static_cast<int>(queue_.size());
  changed_.wait(lock, [&] { return quit_ || flushing_ || kept_ != S_OK || (free_slot() >= 0 && queue_count_ < room); });
  if (quit_) return VFW_E_WRONG_STATE;
  if (flushing_) return S_FALSE;
  if (kept_ != S_OK) return kept_;
  *slot = free_slot();
  picture_slot& p = slots_[*slot];
  p.used = true;
  p.done = false;
  p.reserved_at = flushes_;
  return S_OK;
}

void C_chunk_scheduler::stage(int slot, const uint8_t* dib, int stride, int height) {
  // Outside the lock: the buffer is the feeder's until it is committed.
  std::vector<uint8_t>& staged = slots_[slot].picture;
  if (staged.size() != run_.staged_size) staged.resize(run_.staged_size);
  if (run_.stage_as_is)
    std::memcpy(staged.data(), dib, run_.staged_size);
  else
    run_.first->stage(dib, stride, height, staged.data());
}

HRESULT C_chunk_scheduler::commit(int slot, const C_chunk_item& picture) {
  {
    std::unique_lock lock(mutex_);
    // Room was there when the buffer was taken; a segment queued from another thread meanwhile could have used it.
    const int room = static_cast<int>(queue_.size());
    const uint64_t flushes = slots_[slot].reserved_at;
    changed_.wait(lock, [&] { return quit_ || flushing_ || flushes != flushes_ || queue_count_ < room; });
    if (quit_ || flushing_ || flushes != flushes_) {
      slots_[slot].used = false;
      const bool quit = quit_;
      lock.unlock();
      changed_.notify_all();
      return quit ? VFW_E_WRONG_STATE : S_FALSE;
    }
    push_locked(queued{picture, slot});
  }
  changed_.notify_all();
  return S_OK;
}

void C_chunk_scheduler::begin_flush() {
  {
    std::lock_guard lock(mutex_);
    flushing_ = true;
    ++flushes_;
    for (int i = 0; i < queue_count_; ++i) {
      const queued& q = queue_[(queue_head_ + i) % queue_.size()];
      if (q.item.kind == C_chunk_item::what::picture) drop_slot_locked(q.slot);
    }
    queue_head_ = queue_count_ = 0;
    // What has not been started is not encoded; after the flush a new chunk begins.
    for (chunk& c : chunks_) {
      c.slots.resize(c.next);
      c.closed = true;
    }
  }
  changed_.notify_all();
}

void C_chunk_scheduler::end_flush() {
  {
    std::unique_lock lock(mutex_);
    // What the threads took before the flush must not be delivered after
    // it, nor be encoded after it.
    changed_.wait(lock, [&] {
      return !working_ && std::none_of(slots_.begin(), slots_.end(), [](const picture_slot& p) { return p.encoding; });
    });
    flushing_ = false;
    failed_ = false;
    kept_ = S_OK;
  }
  changed_.notify_all();
}

void C_chunk_scheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
}

void C_chunk_scheduler::deliver_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || queue_count_ > 0; });
    if (quit_) break;
    const queued q = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % static_cast<int>(queue_.size());
    --queue_count_;
    working_ = true;
    // Taken before any flush that comes while the lock is free.
    const uint64_t flushes = flushes_;
    lock.unlock();
    changed_.notify_all();  // room in the queue
    lock.lock();

    if (q.item.kind == C_chunk_item::what::picture) {
      // Its worker may still be on it; a flush or a stop ends the wait.
      changed_.wait(lock, [&] { return quit_ || flushes != flushes_ || slots_[q.slot].done; });
      const bool deliver = !quit_ && flushes == flushes_ && !failed_;
      lock.unlock();
      if (deliver) {
        const picture_slot& p = slots_[q.slot];
        hooks_.picture(q.item, C_encoded_picture{p.frame, p.ok, p.key});
      }
      lock.lock();
      drop_slot_locked(q.slot);
    } else {
      const bool failed = failed_;
      lock.unlock();
      if (!failed) hooks_.other(q.item);
      lock.lock();
    }
    working_ = false;
    changed_.notify_all();  // a free picture buffer; end_flush waits for this
  }
  working_ = false;
  changed_.notify_all();
}

void C_chunk_scheduler::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The first chunk nobody has taken yet.
    auto unclaimed = [&]() -> chunk* {
      for (chunk& c : chunks_)
        if (!c.claimed) return &c;
      return nullptr;
    };
    changed_.wait(lock, [&] { return quit_ || unclaimed(); });
    if (quit_) break;
    chunk* mine = unclaimed();
    mine->claimed = true;
    const uint64_t id = mine->id;
    auto find = [&]() -> chunk& { return chunks_[static_cast<size_t>(id - chunks_.front().id)]; };

    // A fresh instance for every chunk, so that each starts with a key
    // frame and its bytes do not depend on the chunks before it; the
    // first chunk's is the one opened (and still fresh) at the start.
    std::unique_ptr<video_encoder> own;
    video_encoder* encoder = run_.first.get();
    bool opened = true;
    if (id != 0) {
      lock.unlock();
      own = run_.make_encoder ? run_.make_encoder() : nullptr;
      opened = own && own->open(run_.config);
      encoder = own.get();
      lock.lock();
    }
    for (;;) {
      changed_.wait(lock, [&] {
        const chunk& c = find();
        return quit_ || c.next < c.slots.size() || c.closed;
      });
      if (quit_) break;
      chunk& c = find();
      if (c.next >= c.slots.size()) break;  // closed and all encoded
      const int index = c.slots[c.next++];
      picture_slot& slot = slots_[index];
      slot.encoding = true;
      lock.unlock();
      bool key = false;
      const bool ok = opened && encoder->encode_staged(slot.picture.data(), run_.stride, slot.frame, key);
      lock.lock();
      slot.encoding = false;
      slot.ok = ok;
      slot.key = key;
      slot.done = true;
      if (slot.dropped) slot.used = slot.done = slot.dropped = false;
      changed_.notify_all();
    }
    if (quit_) {
      // Stopped inside a chunk: its own instance is closed as a finished one is
      // (the first chunk's is end's to close).
      if (own) {
        lock.unlock();
        own->close();
        lock.lock();
      }
      break;
    }
    find().finished = true;
    while (!chunks_.empty() && chunks_.front().finished) chunks_.pop_front();
    lock.unlock();
    if (own) {
      own->close();
      own.reset();
    } else {
      // Done with the first chunk: its instance's memory goes (staging,
      // which the feeder still does with it, needs only what open set).
      run_.first->close();
      first_closed_ = true;
    }
    lock.lock();
  }
}

}  // namespace media
