/*
 * Checks the replaceable hooks behind message boxes, posted messages and the tick counter, and the
 * in-memory video surface. The hook tests install a handler or source, call the Win32-style
 * function and look at what came through. An installed hook would stay active for later tests, so
 * each of them restores or clears it at its end.
 */
#include "platform/win/messages.h"
#include "platform/win/time.h"
#include "platform/win/video_surface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

TEST(MessageBox, DefaultAnswerFollowsTheButtons) {
  struct row {
    UINT flags;
    int answer;
  };
  const row rows[] = {{MB_OK, IDOK},
                      {MB_YESNO, IDYES},
                      {MB_YESNO | MB_DEFBUTTON2, IDNO},
                      {MB_OKCANCEL, IDOK},
                      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}};
  for (const auto& r : rows) EXPECT_EQ(default_message_box_answer(r.flags), r.answer) << r.flags;
}

TEST(MessageBox, HandlerSeesTextAndCaption) {
  std::string seen;
  auto previous = set_message_box_handler([&](HWND, const char* text, const char* caption, UINT flags) {
    seen = std::string(caption) + "|" + text;
    return (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
  });
  EXPECT_EQ(MessageBoxA(nullptr, "Stop now?", "Cancel conversion?", MB_YESNO), IDNO);
  EXPECT_EQ(seen, "Cancel conversion?|Stop now?");
  set_message_box_handler(previous);
}

TEST(PostMessage, ReachesTheReceiverFromAnyThread) {
  EXPECT_EQ(PostMessageA(nullptr, WM_USER + 13, 0, 0), FALSE);  // nobody listening
  std::atomic<int> received{0};
  set_post_message_handler([&](HWND, UINT message, WPARAM, LPARAM lparam) {
    if (message == WM_USER + 13) received += static_cast<int>(lparam);
    return TRUE;
  });
  std::thread t([] { PostMessageA(nullptr, WM_USER + 13, 0, 5); });
  // The count is read right after the join, so the message must have been handled by the time the
  // posting thread ends.
  t.join();
  EXPECT_EQ(received.load(), 5);
  set_post_message_handler(nullptr);
}

TEST(TickCounter, ReplaceableAndWrapsAt32Bits) {
  set_tick_source([] { return DWORD{0xfffffff0u}; });
  EXPECT_EQ(timeGetTime(), 0xfffffff0u);
  EXPECT_EQ(GetTickCount(), 0xfffffff0u);
  set_tick_source(nullptr);
  const DWORD a = timeGetTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Unsigned subtraction stays right across the wrap: from 0xfffffff0 to 0x10 gives 0x20, or 32
  // ms. The bound lies below the 20 ms slept to allow for a coarse clock.
  EXPECT_GE(static_cast<DWORD>(timeGetTime() - a), 15u);
}

TEST(MemorySurface, KeepsTheLastFrameTopDown) {
  auto surface = create_video_surface(nullptr);
  auto* memory = dynamic_cast<memory_video_surface*>(surface.get());
  ASSERT_NE(memory, nullptr);
  // 1x2 bottom-up RGB24 with a 4-byte stride: bottom row first.
  const uint8_t bits[8] = {1, 2, 3, 0, 4, 5, 6, 0};
  memory->present(bits, 1, 2, 4, 24, true);
  const auto f = memory->last_frame();
  // Two rows of three bytes: the padding byte of each stored row is dropped, so the second row
  // starts at index 3.
  ASSERT_EQ(f.pixels.size(), 6u);
  EXPECT_EQ(f.pixels[0], 4);  // top row came from the second stored row
  EXPECT_EQ(f.pixels[3], 1);
  EXPECT_EQ(memory->frames_presented(), 1u);
}
