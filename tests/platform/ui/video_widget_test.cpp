// The video surface: frames from a streaming thread painted inside the host control.
#include <QMouseEvent>

#include "platform/win/video_surface.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

// Tests the video surface inside a real dialog. The fixture shows a dialog with a black host
// control and a button before each case, and a recorder as its handler catches what the surface
// passes on. Cases create a surface on the host, find its widget as the host's direct child, and
// then check painting, input or release. Frames may come from another thread, but painting and
// deleting the widget need the event loop, so those checks wait while handling events.
class video_surface_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog_template t;
    t.cx = 200;
    t.cy = 150;
    t.controls = {{1058, control_kind::black_rect, "", 10, 10, 140, 103, 0},
                  {1004, control_kind::push_button, "&Play", 160, 10, 33, 14, 0}};
    dialog = CreateDialogIndirect(nullptr, t, handler);
    ShowWindow(dialog, SW_SHOW);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget(dialog)));
    host = GetDlgItem(dialog, 1058);
  }
  void TearDown() override {
    DestroyWindow(dialog);
    QApplication::processEvents();
    // Qt puts off deletions requested with deleteLater, so they are delivered here and no widget
    // is left over for the next case.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QWidget* video_widget() {
    const auto children = widget(host)->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    return children.isEmpty() ? nullptr : children.front();
  }

  recorder handler;
  HWND dialog = nullptr;
  HWND host = nullptr;
};

// Builds tightly packed rows of three bytes a pixel in the order blue, green, red; callers
// therefore pass w * 3 as the stride.
std::vector<uint8_t> solid_frame(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < f.size(); i += 3) {
    f[i] = b;
    f[i + 1] = g;
    f[i + 2] = r;
  }
  return f;
}

TEST_F(video_surface_test, frames_from_a_streaming_thread_are_painted_in_the_host) {
  std::shared_ptr<video_surface> surface = create_video_surface(host);
  ASSERT_EQ(std::dynamic_pointer_cast<memory_video_surface>(surface), nullptr);  // the Qt surface
  surface->set_position(RECT{10, 5, 90, 65});
  surface->set_visible(true);
  QApplication::processEvents();
  QWidget* video = video_widget();
  ASSERT_NE(video, nullptr);
  // The right and bottom edges are exclusive: 90 - 10 and 65 - 5 give 80 by 60.
  EXPECT_EQ(video->geometry(), QRect(10, 5, 80, 60));
  EXPECT_TRUE(video->isVisible());

  std::thread streaming([&] {
    // Far more frames than the window can paint. They are all green or black, so the blue one sent
    // last is easy to tell apart.
    for (int i = 0; i < 200; ++i) {
      const auto frame = solid_frame(16, 12, 0, static_cast<uint8_t>(i), 0);
      surface->present(frame.data(), 16, 12, 16 * 3, 24, true);
    }
    const auto last = solid_frame(16, 12, 255, 0, 0);  // blue
    surface->present(last.data(), 16, 12, 16 * 3, 24, true);
  });
  streaming.join();  // presenting never waits for the user-interface thread
  ASSERT_TRUE(wait_until(
      [&] {
        HBITMAP shot = grab_window(host);
        const auto pixels = get_bitmap_pixels(shot);
        const SIZE size = get_bitmap_size(shot);
        DeleteObject(shot);
        // The point (50, 35) is the middle of the video: 10 + 80 / 2 and 5 + 60 / 2.
        return pixels[static_cast<size_t>(35) * size.cx + 50] == 0x0000FFu;
      },
      handle_events));
  // Outside the video the host stays black.
  HBITMAP shot = grab_window(host);
  // Index 2 is the third pixel of the top row, left of and above the video's corner at (10, 5).
  EXPECT_EQ(get_bitmap_pixels(shot)[2], 0u);
  DeleteObject(shot);

  // Released on another thread: the widget goes later, on the UI thread.
  QPointer<QWidget> watched(video);
  // The pointer is moved into the thread so that the last reference is dropped there and not in
  // the test's own thread.
  std::thread releaser([s = std::move(surface)]() mutable { s.reset(); });
  releaser.join();
  ASSERT_TRUE(wait_until(
      [&] {
        // processEvents alone may leave a deferred deletion queued, so it is sent explicitly
        // before each look.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return watched.isNull();
      },
      handle_events));
}

TEST_F(video_surface_test, input_goes_to_the_drain_and_help_clicks_name_the_host) {
  auto surface = create_video_surface(host);
  surface->set_position(RECT{0, 0, 100, 80});
  surface->set_visible(true);
  surface->set_message_drain(dialog);
  QApplication::processEvents();
  QWidget* video = video_widget();
  ASSERT_NE(video, nullptr);
  QTest::mouseClick(video, Qt::LeftButton, Qt::NoModifier, QPoint(5, 6));
  const auto input = handler.of("input");
  // Only the first event is checked, as the release of the button may follow the press.
  ASSERT_GE(input.size(), 1u);
  EXPECT_EQ(input[0].id, static_cast<int>(WM_LBUTTONDOWN));
  // Client coordinates of the drain: the host lies at (15, 16).
  EXPECT_EQ(LOWORD(static_cast<uintptr_t>(input[0].position)), 10 * 6 / 4 + 5);
  // A position of 10 dialog units is 15 pixels across and 16 down, so the click at (5, 6) arrives
  // as (20, 22).
  EXPECT_EQ(HIWORD(static_cast<uintptr_t>(input[0].position)), 10 * 13 / 8 + 6);
  enter_context_help_mode(dialog);
  QTest::mouseClick(video, Qt::LeftButton);
  // The video widget is no control of the dialog, so help is reported under the id of its host.
  EXPECT_EQ(handler.count("help", 1058), 1);
}

TEST(video_surface_fallback, unknown_owner_gets_a_memory_surface) {
  // The value 3 is not a handle to any window, so there is no host widget to put a video in.
  auto surface = create_video_surface(reinterpret_cast<HWND>(0x3));
  EXPECT_NE(std::dynamic_pointer_cast<memory_video_surface>(surface), nullptr);
}

}  // namespace
