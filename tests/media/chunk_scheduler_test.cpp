// The compressor's chunk scheduler on its own, without a graph: chunks cut
// at their length and at other items, each chunk on an instance of its own
// from its first picture, delivery in input order whatever the workers'
// timing, and flushes, stops and kept results.  Each picture is one byte
// (its number); an instance's frame is that byte and its own count.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "media/chunk_scheduler.h"
#include "tests/support/wait.h"

using namespace media;

namespace {

struct shared_state {
  std::mutex mutex;
  std::condition_variable cv;
  int opens = 0, closes = 0, encodes = 0;
  int hold_at = -1;  // encoding this picture waits until released
  bool holding = false;
  std::vector<C_chunk_item> others;
  struct out {
    int picture, own;
    bool key;
  };
  std::vector<out> delivered;

  void release() {
    {
      std::lock_guard lock(mutex);
      hold_at = -1;
    }
    cv.notify_all();
  }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

class counting_encoder final : public video_encoder {
 public:
  explicit counting_encoder(shared_state& s) : s_(s) {}
  bool open(const encoder_config&) override {
    std::lock_guard lock(s_.mutex);
    ++s_.opens;
    return true;
  }
  bool encode(const uint8_t* picture, int, std::vector<uint8_t>& out, bool& key) override {
    std::unique_lock lock(s_.mutex);
    if (picture[0] == s_.hold_at) {
      s_.holding = true;
      s_.cv.wait(lock, [&] { return s_.hold_at != picture[0]; });
      s_.holding = false;
    }
    out = {picture[0], static_cast<uint8_t>(own_)};
    key = own_++ == 0;
    ++s_.encodes;
    return true;
  }
  void close() override {
    std::lock_guard lock(s_.mutex);
    ++s_.closes;
  }

 private:
  shared_state& s_;
  int own_ = 0;
};

struct scheduler_run {
  shared_state s;
  C_chunk_scheduler scheduler;
  HRESULT keep_at_picture = S_OK;  // the picture hook keeps this at picture kKeepAt
  static constexpr int kKeepAt = 5;

  // A failed check leaves no worker held.
  ~scheduler_run() {
    s.release();
    scheduler.end();
  }

  void start(int workers, uint32_t chunk_frames, size_t buffers) {
    C_chunk_scheduler::C_run run;
    run.buffers = buffers;
    run.staged_size = 1;
    run.stride = 1;
    run.chunk_frames = chunk_frames;
    run.workers = workers;
    run.first = std::make_unique<counting_encoder>(s);
    EXPECT_TRUE(run.first->open({}));
    run.make_encoder = [this] { return std::make_unique<counting_encoder>(s); };
    C_chunk_scheduler::C_hooks hooks;
    hooks.picture = [this](const C_chunk_item& item, const C_encoded_picture& encoded) {
      ASSERT_TRUE(encoded.ok);
      ASSERT_EQ(encoded.frame.size(), 2u);
      EXPECT_EQ(encoded.frame[0], static_cast<uint8_t>(item.start));  // the picture's own frame
      {
        std::lock_guard lock(s.mutex);
        s.delivered.push_back({encoded.frame[0], encoded.frame[1], encoded.key});
      }
      if (item.start == kKeepAt && keep_at_picture != S_OK) scheduler.keep(keep_at_picture);
    };
    hooks.other = [this](const C_chunk_item& item) {
      std::lock_guard lock(s.mutex);
      s.others.push_back(item);
    };
    scheduler.start(std::move(run), std::move(hooks));
  }
  HRESULT feed(int number) {
    int slot = -1;
    if (const HRESULT hr = scheduler.reserve(&slot); hr != S_OK) return hr;
    const uint8_t byte = static_cast<uint8_t>(number);
    scheduler.stage(slot, &byte, 1, 1);
    C_chunk_item item;
    item.start = number;
    return scheduler.commit(slot, item);
  }
  HRESULT send(C_chunk_item::what kind) {
    C_chunk_item item;
    item.kind = kind;
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(scheduler.enqueue(item, hr));
    return hr;
  }
  size_t delivered() {
    return s.read([&] { return s.delivered.size(); });
  }
  bool ended() {
    return s.read([&] { return !s.others.empty() && s.others.back().kind == C_chunk_item::what::end; });
  }
};

}  // namespace

TEST(ChunkScheduler, ChunksAreCutAtTheirLengthAndAtOtherItemsAndComeOutInOrder) {
  // Chunks of 4 from 0; a segment after picture 9 cuts one at 10; the end
  // of stream leaves 14..16 as the last.  Picture 1 is held until the
  // later chunks are encoded, so that their workers finish first.
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    scheduler_run r;
    r.start(workers, 4, 64);
    if (workers > 1) r.s.hold_at = 1;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(r.feed(i), S_OK);
    ASSERT_EQ(r.send(C_chunk_item::what::segment), S_OK);
    for (int i = 10; i < 17; ++i) ASSERT_EQ(r.feed(i), S_OK);
    ASSERT_EQ(r.send(C_chunk_item::what::end), S_OK);
    if (workers > 1) {
      // The other chunks encoded (all but 1..3), and none after the held picture delivered.
      ASSERT_TRUE(wait_until(
          [&] { return r.s.read([&] { return r.s.holding && r.s.encodes == 14 && r.s.delivered.size() == 1; }); }));
      EXPECT_EQ(r.delivered(), 1u);
      r.s.release();
    }
    ASSERT_TRUE(wait_until([&] { return r.ended(); }));
    const int chunk_start[] = {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 10, 10, 10, 10, 14, 14, 14};
    const auto delivered = r.s.read([&] { return r.s.delivered; });
    ASSERT_EQ(delivered.size(), 17u);
    for (int i = 0; i < 17; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(delivered[i].picture, i);
      EXPECT_EQ(delivered[i].own, i - chunk_start[i]);
      EXPECT_EQ(delivered[i].key, i == chunk_start[i]);
    }
    const auto others = r.s.read([&] { return r.s.others; });
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].kind, C_chunk_item::what::segment);
    r.scheduler.end();
    EXPECT_EQ(r.s.opens, 5);  // one instance a chunk
    EXPECT_EQ(r.s.closes, 5);
  }
}

TEST(ChunkScheduler, AFlushDropsWhatWaitsAndTheNextPictureStartsAChunk) {
  scheduler_run r;
  r.start(2, 4, 8);
  r.s.hold_at = 1;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.feed(i), S_OK);
  ASSERT_TRUE(wait_until([&] { return r.s.read([&] { return r.s.holding; }) && r.delivered() == 1; }));
  r.scheduler.begin_flush();
  EXPECT_EQ(r.feed(3), S_FALSE);  // refused while flushing
  r.s.release();
  r.scheduler.end_flush();
  // Pictures 1 and 2 were taken before the flush: neither follows it.
  for (int i = 20; i < 22; ++i) ASSERT_EQ(r.feed(i), S_OK);
  ASSERT_EQ(r.send(C_chunk_item::what::end), S_OK);
  ASSERT_TRUE(wait_until([&] { return r.ended(); }));
  const auto delivered = r.s.read([&] { return r.s.delivered; });
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].picture, 0);
  EXPECT_EQ(delivered[1].picture, 20);
  EXPECT_TRUE(delivered[1].key);  // a fresh instance from its first picture
  EXPECT_EQ(delivered[1].own, 0);
  EXPECT_EQ(delivered[2].picture, 21);
  r.scheduler.end();
  EXPECT_EQ(r.s.opens, r.s.closes);
}

TEST(ChunkScheduler, StopWakesAWaitingFeederAndEndClosesEveryInstance) {
  scheduler_run r;
  r.start(1, 4, 1);
  r.s.hold_at = 0;
  ASSERT_EQ(r.feed(0), S_OK);
  ASSERT_TRUE(wait_until([&] { return r.s.read([&] { return r.s.holding; }); }));
  HRESULT waiting = S_OK;
  std::thread feeder([&] { waiting = r.feed(1); });  // waits for the one buffer
  r.scheduler.stop();
  feeder.join();
  EXPECT_EQ(waiting, VFW_E_WRONG_STATE);
  C_chunk_item end;
  end.kind = C_chunk_item::what::end;
  HRESULT hr = S_OK;
  ASSERT_TRUE(r.scheduler.enqueue(end, hr));
  EXPECT_EQ(hr, VFW_E_WRONG_STATE);
  r.s.release();
  r.scheduler.end();
  EXPECT_FALSE(r.scheduler.started());
  EXPECT_EQ(r.delivered(), 0u);  // stopped: the held picture goes nowhere
  EXPECT_EQ(r.s.opens, 1);
  EXPECT_EQ(r.s.closes, 1);
  EXPECT_FALSE(r.scheduler.enqueue(end, hr));  // ended: nothing is queued
}

TEST(ChunkScheduler, AKeptResultRefusesPicturesAndAFailureStopsEverything) {
  scheduler_run r;
  r.keep_at_picture = E_ABORT;
  r.start(1, 4, 1);
  for (int i = 0; i <= scheduler_run::kKeepAt; ++i) ASSERT_EQ(r.feed(i), S_OK);
  ASSERT_TRUE(wait_until([&] { return r.scheduler.kept() == E_ABORT; }));
  EXPECT_EQ(r.feed(6), E_ABORT);
  EXPECT_FALSE(r.scheduler.may_deliver());
  ASSERT_EQ(r.send(C_chunk_item::what::end), S_OK);  // an end of stream still goes through
  ASSERT_TRUE(wait_until([&] { return r.ended(); }));

  r.scheduler.fail(E_FAIL);
  EXPECT_EQ(r.scheduler.kept(), E_ABORT);  // the first result stays
  // More than the queue holds, so that most have had their turn.
  for (int i = 0; i < 3 * (1 + C_chunk_scheduler::kOtherItems); ++i)
    ASSERT_EQ(r.send(C_chunk_item::what::segment), S_OK);
  EXPECT_EQ(r.s.read([&] { return r.s.others.size(); }), 1u);  // nothing went out once failed

  r.scheduler.end_flush();  // a flush forgets both
  EXPECT_EQ(r.scheduler.kept(), S_OK);
  EXPECT_EQ(r.feed(30), S_OK);
  ASSERT_TRUE(wait_until([&] { return r.delivered() == 7; }));
  r.scheduler.end();
}
