// Endurance in one process: a clip opened and closed 200 times, then 50
// conversions in a row, on the real main window.  The rounds run from the
// program's own message loop, one per timer tick, as the user's commands
// do, so that whatever the user interface frees only when its loop regains
// control is freed between rounds.  After a warm-up (caches, helper
// threads and the codec list settle) the open file descriptors and threads
// must come back to the same count, and the heap must not grow with the
// number of rounds.
//
// About a minute and a half: ctest gives it the label "endurance", which
// ./test leaves out; run it with `ctest -L endurance`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/app/test_app.h"
#include "engine/config.h"
#include "foundation/registry.h"
#include "resources/dialogs.h"
#include "tests/app/app_fixture.h"
#include "tests/app/fault_support.h"
#include "tests/support/avi_probe.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace fault_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool plain_allocator = false;  // the sanitizer's allocator keeps freed blocks in quarantine
#else
constexpr bool plain_allocator = true;
#endif

message_log messages;

struct resources {
  process_counts counts;
  size_t heap = 0;
  long resident_kb = 0;
};
resources measure() { return {count_process(), heap_in_use(), resident_kb()}; }

bool same_counts(const process_counts& a, const process_counts& b) {
  return a.descriptors == b.descriptors && a.threads == b.threads &&
         a.event_descriptors - a.pooled_threads == b.event_descriptors - b.pooled_threads;
}

// Measures again until the counts are back to those of `before` (threads
// of a released graph end on their own a little later).
resources settled(const resources& before) {
  resources now;
  wait_until([&] {
    now = measure();
    return same_counts(now.counts, before.counts);
  });
  return now;
}

// Calls `step` from the program's message loop at every tick of a timer of
// its own window until it returns false.
class loop_driver : public dialog_handler {
 public:
  explicit loop_driver(std::function<bool()> step) : step_(std::move(step)) {}
  void run() {
    HWND window = CreateDialogIndirect(nullptr, about_dialog_template(), *this);
    ASSERT_NE(window, nullptr);
    SetTimer(window, 1, 1);
    // A quit left from a window destroyed earlier ends the first loop at once.
    while (!done_) run_message_loop();
    DestroyWindow(window);
    pump_messages();
  }
  void on_timer(HWND window, UINT_PTR) override {
    // A round that runs a loop of its own (a message box) must not start another.
    if (busy_ || done_) return;
    busy_ = true;
    if (!step_()) {
      done_ = true;
      KillTimer(window, 1);
      PostQuitMessage(0);
    }
    busy_ = false;
  }

 private:
  std::function<bool()> step_;
  bool busy_ = false, done_ = false;
};

class endurance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { messages.install(); }
  void SetUp() override {
    HKEY key = open_key(product_key, 0);
    if (key != invalid_key) {
      delete_value(key, config_value_name);
      close_key(key);
    }
    app_ = std::make_unique<started_app>();
    ASSERT_TRUE(app_->started);
    messages.clear();
  }
  void TearDown() override { app_.reset(); }

  static void expect_no_growth(const resources& before, const resources& after, size_t heap_slack) {
    const process_counts& b = before.counts;
    const process_counts& a = after.counts;
    EXPECT_EQ(a.descriptors, b.descriptors) << "before:\n" << b.descriptor_list << "after:\n" << a.descriptor_list;
    EXPECT_EQ(a.threads, b.threads) << "before:\n" << b.thread_list << "after:\n" << a.thread_list;
    // The pool's threads come and go with their event descriptors, within its limit.
    EXPECT_EQ(a.event_descriptors - a.pooled_threads, b.event_descriptors - b.pooled_threads)
        << "before:\n"
        << b.descriptor_list << "after:\n"
        << a.descriptor_list;
    EXPECT_LE(a.pooled_threads, std::max<int>(b.pooled_threads, static_cast<int>(std::thread::hardware_concurrency())));
    if (plain_allocator) {
      EXPECT_LT(after.heap, before.heap + heap_slack) << "heap grew from " << before.heap << " to " << after.heap;
    }
    std::printf(
        "    descriptors %d+%d -> %d+%d, threads %d+%d -> %d+%d (own + pool), heap %zu -> %zu bytes, "
        "resident %ld -> %ld KiB\n",
        b.descriptors, b.event_descriptors, a.descriptors, a.event_descriptors, b.threads, b.pooled_threads, a.threads,
        a.pooled_threads, before.heap, after.heap, before.resident_kb, after.resident_kb);
  }

  C_test_app& app() { return **app_; }
  std::unique_ptr<started_app> app_;
};

TEST_F(endurance, two_hundred_opens_and_closes) {
  const watchdog guard("200 opens", std::chrono::seconds(110));
  const std::string clip = fixture_path(fixture_kind::avi_mpeg4_mp3);
  constexpr int rounds = 200, warm_up = 20;
  int round = 0;
  resources before, after;
  loop_driver driver([&] {
    if (round == warm_up) before = measure();
    if (round == rounds) {
      after = settled(before);
      return false;
    }
    app().open_files({C_string(clip.c_str())}, true);
    if (app().engine.state != state_ready) {
      ADD_FAILURE() << "round " << round << ": " << messages.all();
      return false;
    }
    app().close_all();
    ++round;
    return true;
  });
  driver.run();
  ASSERT_EQ(round, rounds);
  // A graph or window left behind per open costs far more than 10 KiB a round.
  expect_no_growth(before, after, (rounds - warm_up) * 10 * 1024);
  EXPECT_TRUE(messages.boxes().empty()) << messages.all();
}

TEST_F(endurance, fifty_conversions_in_a_row) {
  const watchdog guard("50 conversions", std::chrono::seconds(110));
  const std::string clip = fixture_path(fixture_kind::avi_mpeg4_mp3);
  const std::string out = fixture_scratch_dir() + "/endurance-out/";
  fs::remove_all(out);
  ASSERT_TRUE(app().config.set_destination_dir(out.c_str()));
  app().open_files({C_string(clip.c_str())}, true);
  ASSERT_EQ(app().engine.state, state_ready);
  app().set_bound(0, 1000, false, false);  // one second: the rounds, not the length, are tested
  constexpr int rounds = 50, warm_up = 5;
  int round = 0;
  bool started = false;
  resources before, after;
  app().set_existing_policy(existing_outputs::replace);  // every round replaces the last one's file
  loop_driver driver([&] {
    if (app().engine.state == state_converting) return true;
    if (started) {
      started = false;
      if (status_get_text(app().status_bar, 0) != "Conversion finished!") {
        ADD_FAILURE() << "round " << round << ": " << status_get_text(app().status_bar, 0) << "\n" << messages.all();
        return false;
      }
      ++round;
    }
    if (round == warm_up && before.counts.threads == 0) before = measure();
    if (round == rounds) {
      after = settled(before);
      return false;
    }
    app().convert();
    started = true;
    return true;
  });
  driver.run();
  ASSERT_EQ(round, rounds);
  expect_no_growth(before, after, (rounds - warm_up) * 20 * 1024);
  const avi_probe probe = probe_avi(out + fs::path(clip).stem().string() + ".avi");
  ASSERT_TRUE(probe.opened);
  EXPECT_NEAR(probe.video_seconds, 1.0, 0.1);
  EXPECT_TRUE(messages.boxes().empty()) << messages.all();
}

}  // namespace
