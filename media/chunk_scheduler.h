// The parallel compressor's scheduling: staged pictures cut into chunks,
// each chunk encoded by an encoder instance of its own on one of a few
// worker threads, and everything delivered in input order by one thread.
// Nothing here knows about filters, pins or media types; the compressor
// filter (media/video_compressor.h) owns one C_chunk_scheduler, feeds it
// from its input pin and delivers through the hooks.
//
// Items: pictures, segments, ends of stream and failures, in input order.
// Pictures join the open chunk, which closes at chunk_frames pictures; any
// other item, and a flush, closes it too, so the next picture starts a new
// chunk.  The first chunk is encoded with the instance given to start
// (which also stages every picture that is not copied as it is: its const
// stage reads only what open set, also once closed); every later chunk gets
// a fresh instance from the run's factory, so that each chunk starts with a
// key frame and its bytes depend on its own pictures only, never on the
// number of workers or their timing.
//
// Threads and locks.  One feeding thread calls reserve / stage / commit
// (the compressor's Receive); any thread may call enqueue, begin_flush,
// end_flush, stop and the result calls.  start and end are the owner's,
// with nobody feeding.  The delivering thread calls the hooks with no lock
// held, in input order; a hook may call the result calls (keep, fail,
// may_deliver, flushing) but nothing that waits.  mutex_ guards the queue,
// the chunks, the buffers' states and the results; it is never held while
// encoding or calling a hook.  A buffer's vectors belong to whoever its
// state gives it to: the feeder from reserve until commit, the worker
// while encoding, the delivering thread once encoded.
//
// Results.  kept is the first result other than S_OK since start or the
// last end_flush (a refused delivery, a failure): reserve answers it, and
// pictures queued after it are not delivered.  failed (set by fail) stops
// everything from going out, segments and ends of stream too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/video_encoder.h"
#include "platform/com/hresult.h"

namespace media {

// One item in input order; the scheduler reads only its kind.
struct C_chunk_item {
  enum class what { picture, segment, end, failure } kind = what::picture;
  uint32_t flags = 0;           // picture: the input's sample flags
  int64_t start = 0, stop = 0;  // picture: times; segment: its range
  bool media_time = false;      // picture: media times given
  int64_t media_start = 0, media_stop = 0;
  double rate = 1.0;  // segment
  HRESULT hr = S_OK;  // failure
};

// What a worker made of a picture.
struct C_encoded_picture {
  const std::vector<uint8_t>& frame;
  bool ok = false;  // the encoder took it
  bool key = false;
};

class C_chunk_scheduler {
 public:
  struct C_hooks {
    // A picture whose turn has come (never after a flush or stop that
    // followed it, nor once failed).
    std::function<void(const C_chunk_item&, const C_encoded_picture&)> picture;
    // A segment, end of stream or failure whose turn has come (never once failed).
    std::function<void(const C_chunk_item&)> other;
  };
  struct C_run {
    size_t buffers = 3;        // picture buffers (at least 1)
    size_t staged_size = 0;    // bytes of one staged picture
    bool stage_as_is = false;  // stage copies staged_size bytes (else the first instance stages)
    int stride = 0;            // given to encode_staged
    uint32_t chunk_frames = 250;
    int workers = 1;
    // The first chunk's instance, opened; it stages every picture.
    std::unique_ptr<video_encoder> first;
    // Makes the instance of a later chunk, which is opened with `config`
    // (when it does not open, that chunk's pictures fail to encode).
    std::function<std::unique_ptr<video_encoder>()> make_encoder;
    encoder_config config;
  };

  // Items that fit in the queue beside one per picture buffer.
  static constexpr int kOtherItems = 8;

  C_chunk_scheduler() = default;
  ~C_chunk_scheduler() { end(); }
  C_chunk_scheduler(const C_chunk_scheduler&) = delete;
  C_chunk_scheduler& operator=(const C_chunk_scheduler&) = delete;

  // Ends any earlier run, then starts the delivering thread and the workers.
  void start(C_run run, C_hooks hooks);
  // Ends the threads, drops what is queued, closes the first chunk's
  // instance if its worker did not, and forgets the results.
  void end();
  // Between start and end.
  bool started() const { return thread_.joinable(); }

  // The feeder's three steps for a picture.  reserve waits for a free
  // buffer and room in the queue: S_OK and the buffer in *slot, else
  // VFW_E_WRONG_STATE when stopping, S_FALSE while flushing, or the kept
  // result.  stage fills the reserved buffer from the input picture (a
  // bottom-up DIB the first instance stages, or a copy as it is).
  // commit queues it: S_OK, or (the buffer then freed) VFW_E_WRONG_STATE
  // when stopping, S_FALSE when a flush began since reserve.
  HRESULT reserve(int* slot);
  void stage(int slot, const uint8_t* dib, int stride, int height);
  HRESULT commit(int slot, const C_chunk_item& picture);

  // Queues a segment, an end of stream or a failure behind the pictures,
  // waiting for room: false when not running (then nothing is queued);
  // else hr is S_OK, S_FALSE while flushing or VFW_E_WRONG_STATE while stopping.
  bool enqueue(const C_chunk_item& item, HRESULT& hr);

  // A flush: drops the queued pictures, wakes a waiting reserve, closes
  // the chunks (what no worker started is not encoded).
  void begin_flush();
  // Waits until nothing from before the flush is being delivered or
  // encoded, then takes items again with the results forgotten.
  void end_flush();
  // Stopping: every wait gives up (reserve, commit and enqueue answer
  // VFW_E_WRONG_STATE) until the next start.
  void stop();

  HRESULT kept();
  // Keeps hr as the result unless flushing or one is already kept.
  void keep(HRESULT hr);
  // A stream error: nothing more goes out; hr kept unless one is.
  void fail(HRESULT hr);
  // Not flushing, stopping, nor a result kept.
  bool may_deliver();
  bool flushing();

 private:
  struct queued {
    C_chunk_item item;
    int slot = -1;  // picture: its buffer
  };
  // One picture buffer and what became of its picture.
  struct picture_slot {
    std::vector<uint8_t> picture;  // staged by the feeder
    std::vector<uint8_t> frame;    // encoded by a worker
    bool used = false;             // from reserve until delivered or dropped
    bool encoding = false;         // a worker is on it
    bool done = false;             // encoded (ok tells whether it worked)
    bool ok = false, key = false;
    bool dropped = false;      // flushed while encoding: the worker frees it
    uint64_t reserved_at = 0;  // flushes_ when reserved: a picture staged across a flush is dropped
  };
  struct chunk {
    uint64_t id = 0;
    std::vector<int> slots;  // its pictures in order
    size_t next = 0;         // the next one to encode
    bool closed = false;     // no more pictures come
    bool claimed = false;    // a worker has it
    bool finished = false;   // all encoded, the worker gone
  };

  // Appends to the queue, which has room; a picture joins the open chunk,
  // anything else closes it.  Under mutex_.
  void push_locked(const queued& q);
  // Frees a buffer whose picture goes nowhere (a worker frees it later if
  // it is encoding it).  Under mutex_.
  void drop_slot_locked(int slot);
  void deliver_loop();
  void worker_loop();

  // Set by start before the threads start, then only read (the first
  // instance is closed by its worker, which sets first_closed_, read after
  // the threads end).
  C_run run_;
  C_hooks hooks_;
  bool first_closed_ = false;
  std::vector<picture_slot> slots_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_.
  std::vector<queued> queue_;
  int queue_head_ = 0, queue_count_ = 0;
  std::deque<chunk> chunks_;
  uint64_t next_chunk_ = 0;
  bool working_ = false;  // the delivering thread is on an item taken from the queue
  bool running_ = false;  // the threads take items (start to end)
  bool quit_ = false;     // stopping: the feeder and the threads give up
  bool flushing_ = false;
  bool failed_ = false;
  HRESULT kept_ = S_OK;
  uint64_t flushes_ = 0;  // begin_flush count
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace media
