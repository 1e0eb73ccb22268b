// The property frame with a test compressor's page.
#include "platform/win/ui/property_frame.h"

#include <QPushButton>
#include <QTabWidget>

#include "tests/platform/ui/ui_fixture.h"

namespace {

// A compressor's settings page: one check box, built from a template.
struct test_compressor {
  // The stored setting: activate shows it in the check box and only apply writes it back.
  bool fast = false;
  HWND page = nullptr;
  recorder page_handler;

  // The callbacks capture this object by pointer, so it must outlive the frame that uses the
  // returned site.
  property_page_site site() {
    property_page_site s;
    s.title = "Encoding";
    s.size = SIZE{240, 120};
    s.activate = [this](HWND host) {
      dialog_template t;
      t.style = dlg_child;
      t.cx = 160;
      t.cy = 70;
      t.controls = {{100, control_kind::check_box, "&Fast encoding", 5, 5, 100, 10, 0}};
      page = CreateDialogIndirect(host, t, page_handler);
      CheckDlgButton(page, 100, fast ? BST_CHECKED : BST_UNCHECKED);
    };
    s.apply = [this] {
      fast = IsDlgButtonChecked(page, 100) == BST_CHECKED;
      return true;
    };
    s.deactivate = [this] { DestroyWindow(page); };
    return s;
  }
};

TEST(property_frame, ok_applies_the_page_and_cancel_does_not) {
  test_compressor codec;
  // show_property_frame blocks until the frame closes, so the clicks are queued first and run
  // inside its modal loop, when the page already exists.
  QTimer::singleShot(0, [&] {
    ASSERT_NE(codec.page, nullptr);
    EXPECT_TRUE(IsWindowVisible(codec.page));
    QTest::mouseClick(widget(GetDlgItem(codec.page, 100)), Qt::LeftButton);
    QWidget* frame = QApplication::activeModalWidget();
    ASSERT_NE(frame, nullptr);
    EXPECT_NE(frame->findChild<QTabWidget*>(), nullptr);
    for (auto* b : frame->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("OK")) QTest::mouseClick(b, Qt::LeftButton);
    }
  });
  EXPECT_EQ(show_property_frame(nullptr, "XviD MPEG-4 Codec", {codec.site()}), IDOK);
  EXPECT_TRUE(codec.fast);
  // Setting the box with CheckDlgButton in activate must not count as a click; only the mouse
  // click is recorded.
  EXPECT_EQ(codec.page_handler.count("command", 100, BN_CLICKED), 1);
  EXPECT_EQ(codec.page_handler.count("destroy"), 1);

  // The box now opens checked, because fast is true. The click clears it and Esc drops that
  // change, so fast must still be true afterwards.
  QTimer::singleShot(0, [&] {
    QTest::mouseClick(widget(GetDlgItem(codec.page, 100)), Qt::LeftButton);
    QTest::keyClick(widget(GetDlgItem(codec.page, 100)), Qt::Key_Escape);  // Esc cancels the frame
  });
  EXPECT_EQ(show_property_frame(nullptr, "XviD MPEG-4 Codec", {codec.site()}), IDCANCEL);
  EXPECT_TRUE(codec.fast);
}

}  // namespace
