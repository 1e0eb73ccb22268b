/*
 * Checks the context help: the lookup from a control's id to its text, and the popup that shows
 * the text. The lookup tests compare help_text with the rows of the table itself. The popup tests
 * install an observer that notes the popup's place and posts the message that is to close it,
 * before they ask for the popup. The show call returns after the popup has closed, so the results
 * can be checked right behind it.
 */
#include "app/context_help.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/dialog_hooks.h"
#include "tests/app/app_fixture.h"

namespace {

// Reads the row directly and does not go through help_text, so the expected text does not depend
// on the lookup being tested. The row with id 0 ends the table; an id without a row gives null.
const char* text_of_row(int id) {
  for (const C_help_row* row = help_table(); row->id != 0; ++row)
    if (row->id == id) return row->text;
  return nullptr;
}

struct popup_seen {
  int count = 0;
  RECT rect{};
  // Kept after the popup has closed, to check with IsWindow that the window is really gone.
  HWND handle = nullptr;
};

// Watches popups; each one is answered with `close_message` posted to it.
struct popup_watch {
  popup_seen seen;
  dialog_observer previous;
  popup_watch(UINT close_message, WPARAM wparam = 0) {
    // Captures this object, which therefore has to stay in place until the destructor restores the
    // previous observer.
    previous = set_dialog_observer([this, close_message, wparam](HWND popup, const std::string& name) {
      if (name != help_popup_name) return;
      ++seen.count;
      seen.handle = popup;
      GetWindowRect(popup, &seen.rect);
      // Posted and not sent: the message waits in the queue until the popup's own loop takes it,
      // after the popup is up.
      PostMessageA(popup, close_message, wparam, 0);
    });
  }
  ~popup_watch() { set_dialog_observer(previous); }
};

class host : public dialog_handler {};

}  // namespace

TEST(ContextHelp, LookupFollowsSharedRowsAndKnowsNoHelp) {
  struct row {
    int id;
    int text_row;  // the row whose text it shows; 0: "<no help>"
  };
  // 1071 and 1066 both show the text of row 1065, while 8 shows its own. The ids 4242, 0 and -1
  // have no help; 0 must not match the row that ends the table.
  for (const row& r : {row{1071, 1065}, row{1066, 1065}, row{1014, 1018}, row{1085, 1062}, row{1087, 1090},
                       row{1051, 1089}, row{1049, 1081}, row{1077, 1079}, row{1020, 1}, row{1, 1}, row{8, 8},
                       row{1033, 1016}, row{40015, 40015}, row{1091, 1091}, row{4242, 0}, row{0, 0}, row{-1, 0}}) {
    const char* expected = r.text_row ? text_of_row(r.text_row) : no_help_text;
    ASSERT_NE(expected, nullptr) << r.id;
    EXPECT_STREQ(help_text(r.id), expected) << r.id;
  }
  EXPECT_STREQ(help_text(1007), "Open video from a file on disk.");
  EXPECT_STREQ(help_text(1040), "Location where subtitles are written.");
}

TEST(ContextHelp, TableIdsAreUniqueAndEverySharedRowLeadsToText) {
  std::set<int> ids;
  int rows = 0;
  for (const C_help_row* row = help_table(); row->id != 0; ++row) {
    ++rows;
    // The insert reports false for an id already in the set, which is how a duplicate is found.
    EXPECT_TRUE(ids.insert(row->id).second) << "duplicate " << row->id;
    EXPECT_STRNE(help_text(row->id), no_help_text) << row->id;
  }
  // Has to be changed along with the table when rows are added or removed.
  EXPECT_EQ(rows, 84);
}

TEST(ContextHelp, PopupUnderTheControlAndClosedByAKey) {
  dialog_template t;
  t.cx = 200;
  t.cy = 100;
  t.controls = {{1004, control_kind::push_button, "&Play", 20, 20, 33, 14, 0}};
  host handler;
  HWND dialog = CreateDialogIndirect(nullptr, t, handler);
  // Away from the screen's edges, so the popup can stand 40 pixels to the left of the button
  // without being moved.
  set_window_position(dialog, 100, 100);
  ShowWindow(dialog, SW_SHOW);
  pump_messages();

  popup_watch watch(WM_KEYDOWN, VK_SPACE);
  show_context_help(dialog, 1004);
  EXPECT_EQ(watch.seen.count, 1);
  RECT control;
  GetWindowRect(GetDlgItem(dialog, 1004), &control);
  EXPECT_EQ(watch.seen.rect.left, control.left - 40);
  EXPECT_EQ(watch.seen.rect.top, control.bottom + 2);
  EXPECT_EQ(watch.seen.rect.right - watch.seen.rect.left, context_help_width);
  EXPECT_GT(watch.seen.rect.bottom - watch.seen.rect.top, 8 + 2 * 10);  // a few lines of text
  EXPECT_FALSE(IsWindow(watch.seen.handle));
  DestroyWindow(dialog);
}

TEST(ContextHelp, F1WithoutAFocusedControlShowsThePopupOverTheWindow) {
  dialog_template t;
  t.cx = 300;
  t.cy = 200;
  host handler;
  HWND dialog = CreateDialogIndirect(nullptr, t, handler);
  set_window_position(dialog, 200, 150);
  ShowWindow(dialog, SW_SHOW);
  pump_messages();
  RECT window;
  GetWindowRect(dialog, &window);

  popup_watch watch(WM_KEYDOWN, VK_SPACE);
  show_context_help(dialog, 0);  // what F1 asks when only the window itself has the focus
  ASSERT_EQ(watch.seen.count, 1);
  EXPECT_GT(watch.seen.rect.left, window.left);
  EXPECT_GT(watch.seen.rect.top, window.top);
  EXPECT_LT(watch.seen.rect.top, window.bottom);
  DestroyWindow(dialog);
}

TEST(ContextHelp, PopupStaysOnScreenAtTheRightAndBottomEdges) {
  const SIZE screen = get_screen_size();
  dialog_template t;
  t.cx = 100;
  t.cy = 40;
  t.controls = {{1009, control_kind::push_button, "&Convert", 60, 20, 30, 14, 0}};
  host handler;
  HWND dialog = CreateDialogIndirect(nullptr, t, handler);
  ShowWindow(dialog, SW_SHOW);
  // 150 pixels from the right edge. Even from the dialog's own left side, a popup 40 pixels
  // further left and 250 wide would end 60 pixels past the screen, so it has to be moved in.
  set_window_position(dialog, screen.cx - 150, 100);
  pump_messages();
  {
    popup_watch watch(WM_LBUTTONDOWN);
    show_context_help(dialog, 1009);
    ASSERT_EQ(watch.seen.count, 1);
    EXPECT_EQ(watch.seen.rect.right, screen.cx);
    EXPECT_EQ(watch.seen.rect.right - watch.seen.rect.left, 250);
  }
  {
    // Below the screen's bottom and left of its left edge: kept inside.
    popup_watch watch(WM_COMMAND, IDCANCEL);
    // Width 0 asks for the default width. Both coordinates lie outside the screen, so both
    // directions are corrected in one call.
    EXPECT_TRUE(show_help_popup("Some help.", nullptr, -500, screen.cy + 100, 0));
    ASSERT_EQ(watch.seen.count, 1);
    EXPECT_EQ(watch.seen.rect.left, 0);
    EXPECT_EQ(watch.seen.rect.bottom, screen.cy);
    EXPECT_EQ(watch.seen.rect.right - watch.seen.rect.left, help_popup_default_width);
  }
  DestroyWindow(dialog);
}

TEST(ContextHelp, EveryKindOfInputClosesThePopup) {
  for (UINT message : {WM_KEYDOWN, WM_CHAR, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN, WM_KILLFOCUS}) {
    // Only WM_CHAR gets a character; the other messages are posted with 0.
    popup_watch watch(message, message == WM_CHAR ? 'a' : 0);
    EXPECT_TRUE(show_help_popup(help_text(1065), nullptr, 10, 10, 250)) << message;
    EXPECT_EQ(watch.seen.count, 1) << message;
    EXPECT_FALSE(IsWindow(watch.seen.handle)) << message;
  }
  // Mouse moves and releases do not close it; the key after them does.
  int shown = 0;
  dialog_observer previous = set_dialog_observer([&](HWND popup, const std::string&) {
    ++shown;
    PostMessageA(popup, WM_MOUSEMOVE, 0, 0);
    PostMessageA(popup, WM_LBUTTONUP, 0, 0);
    PostMessageA(popup, WM_USER + 1, 0, 0);
    // Comes last in the queue and ends the popup's loop; without it the call below would not
    // return.
    PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  EXPECT_TRUE(show_help_popup("x", nullptr, 0, 0, 0));
  EXPECT_EQ(shown, 1);
  set_dialog_observer(previous);
}
