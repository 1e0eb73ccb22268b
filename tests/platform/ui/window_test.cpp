// Dialogs from templates, driven by id and by simulated input on real widgets.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QMessageBox>
#include <QPaintEvent>
#include <QSlider>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <cmath>
#include <QUrl>
#include <atomic>

#include "tests/platform/ui/ui_fixture.h"
#include "platform/win/text_codec.h"

namespace {

// Builds dialogs from in-memory templates and checks that their controls, menus, message boxes,
// timers and painting answer through a Win32-style interface while Qt widgets do the work
// underneath. main_like and main_menu supply the layout that the window_test fixture turns into a
// shown dialog; tests with other needs build a small template of their own. Input goes in as Qt
// events sent to the widget behind a handle, as Win32-style calls or as posted messages, and comes
// out as events that a recorder logs for counting. Posted messages and timers need a running event
// loop, so those tests wait with wait_until and handle_events.
dialog_template main_like() {
  dialog_template t;
  t.caption = "Test window";
  t.cx = 380;
  t.cy = 320;
  t.style = dlg_accept_files;
  // Each row holds id, kind, text, x, y, width, height and flags, with the geometry in dialog
  // units. Row order matters: a label's mnemonic goes to the control after it (1018 to 1014, 1022
  // to 1021), the up-down 1066 takes the edit 1065 before it as its buddy, and ctl_group on 40013
  // starts a radio group separate from 1031 and 1032.
  t.controls = {
      {1007, control_kind::owner_draw_button, "&Open", 203, 39, 32, 30, 0},
      {1004, control_kind::push_button, "&Play", 128, 105, 33, 14, 0},
      {1003, control_kind::push_button, "&Stop", 163, 105, 33, 14, 0},
      {1005, control_kind::push_button, "S&tep", 198, 105, 33, 14, 0},
      {1018, control_kind::label, "F&iles:", 5, 8, 56, 8, 0},
      {1014, control_kind::list_box, "", 5, 20, 194, 49, ctl_notify},
      {1026, control_kind::check_box, "Reduce frames", 284, 70, 76, 9, 0},
      {1031, control_kind::radio_button, "Landscape", 284, 48, 76, 9, 0},
      {1032, control_kind::radio_button, "Portrait", 284, 58, 76, 9, 0},
      {40013, control_kind::radio_button, "No", 56, 151, 43, 11, ctl_group},
      {40014, control_kind::radio_button, "Medium", 56, 162, 43, 11, 0},
      {40015, control_kind::radio_button, "Full", 56, 173, 43, 11, 0},
      {1022, control_kind::label, "Fre&quency", 287, 169, 64, 9, 0},
      {1021, control_kind::drop_down, "", 285, 179, 74, 85, 0},
      {1065, control_kind::edit, "", 285, 256, 29, 12, ctl_number},
      {1066, control_kind::up_down, "", 315, 255, 9, 14, ctl_auto_buddy | ctl_arrow_keys | ctl_align_right},
      {1002, control_kind::trackbar, "", 0, 287, 371, 20, ctl_ticks | ctl_sel_range},
      {1058, control_kind::black_rect, "", 128, 145, 140, 103, ctl_hidden},
      {1105, control_kind::check_box, "Shutdown", 112, 271, 162, 10, ctl_hidden},
      {1012, control_kind::trackbar, "", 126, 84, 61, 14, ctl_disabled},
  };
  return t;
}

// "Preference&s" has an id and no children, so choosing it on the bar sends command 1072 directly.
// Its Alt+S deliberately collides with the "&Stop" button, which the mnemonic test depends on.
// "&Open video file" shares id 1007 with the owner-drawn button.
std::vector<menu_item_template> main_menu() {
  return {
      {"&File", 0, false, {{"&Open video file\tAlt+O", 1007}, {"", 0, true}, {"E&xit", 1008}}},
      {"Preference&s", 1072},
  };
}

// Gives each test a fresh, visible dialog with a menu and an empty event log. Tests refer to
// controls by the ids of main_like, so changing an id, a size or the order of the rows there
// breaks expectations here.
class window_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog = CreateDialogIndirect(nullptr, main_like(), handler);
    ASSERT_NE(dialog, nullptr);
    menu = create_menu(main_menu());
    SetMenu(dialog, menu);
    ShowWindow(dialog, SW_SHOW);
    QApplication::processEvents();
    // Focus and simulated mouse input need a window that is really on screen, so the test body
    // does not start until the platform has exposed it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget(dialog)));
    // Creating and showing the dialog may already have logged events. Dropping them lets a test
    // compare absolute counts, such as exactly one click.
    handler.events.clear();
  }
  void TearDown() override {
    DestroyWindow(dialog);
    QApplication::processEvents();
    // Processing events by hand does not carry out deleteLater requests, so they are flushed
    // explicitly here. Otherwise widgets of one test could live on into the next and turn up in
    // its searches of the top-level widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    DestroyMenu(menu);
  }
  // Leads from a control id through its handle to the Qt widget, so that a test can send input to
  // the widget and then read the result through the Win32-style calls.
  QWidget* item(int id) { return widget(GetDlgItem(dialog, id)); }
  // Sends a full press and release, or with repeat set a lone press flagged as auto-repeat, as a
  // held key produces.
  void key(QWidget* target, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false) {
    // The text is needed just for the hand-made repeat event, since QTest::keyClick works out its
    // own. Letters map by their offset from Key_A, so Key_T gives "t"; other keys such as Return
    // carry no text.
    const QString text = (k >= Qt::Key_A && k <= Qt::Key_Z) ? QString(QChar('a' + (k - Qt::Key_A))) : QString();
    if (!repeat) {
      QTest::keyClick(target, k, mods);
      return;
    }
    QKeyEvent press(QEvent::KeyPress, k, mods, text, true);
    QApplication::sendEvent(target, &press);
  }

  recorder handler;
  HWND dialog = nullptr;
  HMENU menu = nullptr;
};

TEST_F(window_test, template_builds_controls_in_dialog_units) {
  HWND step = GetDlgItem(dialog, 1005);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(GetDlgCtrlID(step), 1005);
  EXPECT_EQ(GetParent(step), dialog);
  QWidget* w = widget(step);
  // A horizontal unit is 6/4 pixel and a vertical one 13/8, with integer division cutting the
  // fraction. The Step button at 198, 105 with size 33 by 14 therefore lands at 297, 170 with size
  // 49 by 22.
  EXPECT_EQ(w->geometry(), QRect(198 * 6 / 4, 105 * 13 / 8, 33 * 6 / 4, 14 * 13 / 8));
  EXPECT_EQ(GetWindowTextA(step), "S&tep");
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1058)));
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 1004)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 1012)));
  EXPECT_EQ(GetDlgItem(dialog, 4242), nullptr);
  // The client area lies below the menu bar; GetWindowRect is in screen coordinates.
  RECT r;
  ASSERT_TRUE(GetWindowRect(step, &r));
  // Taking the screen position back to client coordinates must give the template position again. A
  // menu bar height left in either conversion would show up as an error in y.
  POINT p{r.left, r.top};
  ScreenToClient(dialog, &p);
  EXPECT_EQ(p.x, 198 * 6 / 4);
  EXPECT_EQ(p.y, 105 * 13 / 8);
  // The size is given in pixels and means the client area alone, so the menu bar must not be taken
  // out of the 400 rows.
  set_client_size(dialog, 500, 400);
  RECT client;
  GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, 500);
  EXPECT_EQ(client.bottom, 400);
  // The up-down sits at its buddy's right edge.
  QWidget* edit = item(1065);
  QWidget* spin = item(1066);
  // The up-down is placed inside the space of its buddy, not at its own template x of 315. The
  // edit spans 427 to 469 in pixels (427 + 43 - 1, as QRect::right is the last column inside), so
  // the arrows must end at 469 and the edit gives up their width.
  EXPECT_EQ(spin->geometry().right(), 285 * 6 / 4 + 29 * 6 / 4 - 1);
  EXPECT_EQ(edit->geometry().right() + 1, spin->geometry().left());
  const auto children = EnumChildWindows(dialog);
  // The count shows that helper widgets inside a control, such as a list's viewport, are not
  // reported as children. The first child must be the first row of the template.
  EXPECT_EQ(children.size(), main_like().controls.size());
  EXPECT_EQ(children.front(), GetDlgItem(dialog, 1007));
}

TEST_F(window_test, clicks_notify_but_program_changes_do_not) {
  QTest::mouseClick(item(1004), Qt::LeftButton);
  EXPECT_EQ(handler.count("command", 1004, BN_CLICKED), 1);

  QTest::mouseClick(item(1026), Qt::LeftButton);
  EXPECT_EQ(handler.count("command", 1026, BN_CLICKED), 1);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 1026), static_cast<UINT>(BST_CHECKED));
  handler.events.clear();
  // Setting the state from code must stay silent. A handler that updates its own check boxes would
  // otherwise be called again by its own change.
  CheckDlgButton(dialog, 1026, BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 1026), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_TRUE(handler.events.empty());

  // Two radio groups: choosing in one leaves the other alone.
  CheckRadioButton(dialog, 1031, 1032, 1031);
  // The click goes near the left edge, where the round indicator is drawn. The widget is wider
  // than the short text "Full", and a style need not accept clicks in the empty part to the right
  // of it.
  QTest::mouseClick(item(40015), Qt::LeftButton, Qt::NoModifier, QPoint(4, item(40015)->height() / 2));
  EXPECT_EQ(handler.count("command", 40015, BN_CLICKED), 1);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 40015), static_cast<UINT>(BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(dialog, 1031), static_cast<UINT>(BST_CHECKED));
  CheckRadioButton(dialog, 40013, 40015, 40014);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 40015), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_EQ(IsDlgButtonChecked(dialog, 40014), static_cast<UINT>(BST_CHECKED));
  // The program may clear every button of a group.
  CheckDlgButton(dialog, 40014, BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 40014), static_cast<UINT>(BST_UNCHECKED));

  // Disabled controls take no clicks.
  handler.events.clear();
  // The earlier events were cleared, so a count of zero proves that the disabled button swallowed
  // the click. It is enabled again below because BM_CLICK has to act on a live button.
  EnableWindow(GetDlgItem(dialog, 1004), FALSE);
  QTest::mouseClick(item(1004), Qt::LeftButton);
  EXPECT_EQ(handler.count("command", 1004), 0);
  // BM_CLICK is the user's click.
  EnableWindow(GetDlgItem(dialog, 1004), TRUE);
  SendDlgItemMessageA(dialog, 1004, BM_CLICK, 0, 0);
  EXPECT_EQ(handler.count("command", 1004, BN_CLICKED), 1);
}

TEST_F(window_test, edit_change_comes_from_typing_and_from_the_program) {
  HWND edit = GetDlgItem(dialog, 1065);
  std::vector<std::string> seen;
  // Reads the text from inside the notification, which proves that the new value is already in
  // place when EN_CHANGE arrives.
  handler.command_hook = [&](HWND d, int id, int code) {
    if (id == 1065 && code == EN_CHANGE) seen.push_back(GetDlgItemTextA(d, 1065));
  };
  // Unlike check boxes and lists, an edit also notifies when the program writes to it. The
  // notification is synchronous: it has been recorded by the time this call returns.
  SetDlgItemTextA(dialog, 1065, "150");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "150");
  item(1065)->setFocus();
  // Two keys give one more change: "7" turns "150" into "1507", and the refused "x" must not send
  // a notification for unchanged text.
  QTest::keyClicks(item(1065), "7x");  // the numeric edit refuses the letter
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "1507");
  EXPECT_EQ(GetWindowTextA(edit), "1507");
  // Writing back the value the handler wants is seen by the next change.
  handler.command_hook = [&](HWND d, int id, int code) {
    // The hook writes to the edit from inside that edit's own notification. The inner change
    // carries "100", which fails the comparison with "5", so the nesting stops after one level.
    if (id == 1065 && code == EN_CHANGE && GetDlgItemTextA(d, 1065) == "5") SetDlgItemTextA(d, 1065, "100");
  };
  SetDlgItemTextA(dialog, 1065, "5");
  // The outer write of "5" must not be finished or restored after the hook has replaced it, so
  // both the handle's text and the widget's own text have to read "100".
  EXPECT_EQ(GetWindowTextA(edit), "100");
  EXPECT_EQ(static_cast<QLineEdit*>(item(1065))->text(), QStringLiteral("100"));
}

TEST_F(window_test, list_and_drop_down_choices) {
  HWND list = GetDlgItem(dialog, 1014);
  for (const char* s : {"c.avi", "a.avi", "b.avi"}) list_add_string(list, s);  // unsorted keeps order
  EXPECT_EQ(list_count(list), 3);
  EXPECT_EQ(list_get_text(list, 0), "c.avi");
  // The data belongs to the entry and not to the selection, so it can be set on row 2 while
  // nothing is selected.
  list_set_item_data(list, 2, 77);
  EXPECT_EQ(list_get_item_data(list, 2), 77);
  list_set_selection(list, 1);
  EXPECT_EQ(list_get_selection(list), 1);
  EXPECT_EQ(handler.count("command", 1014), 0);
  // The notification finds the entry the user picked already selected.
  std::vector<int> selected_when_notified;
  // Records the selection as seen during the notification. Reading it after the click would not
  // show whether the selection or the notification came first.
  handler.command_hook = [&](HWND, int id, int code) {
    if (id == 1014 && code == LBN_SELCHANGE) selected_when_notified.push_back(list_get_selection(list));
  };
  auto* view = static_cast<QListWidget*>(item(1014));
  auto click = [&](int row) {
    // Mouse events of an item view belong to its viewport, and visualItemRect is given in viewport
    // coordinates, so the click is sent there and not to the list widget itself.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualItemRect(view->item(row)).center());
  };
  click(2);
  EXPECT_EQ(list_get_selection(list), 2);
  click(0);
  click(0);  // the selected entry again: no change, no notification
  view->setFocus();
  key(view, Qt::Key_Down);
  // Clicking row 2 and then row 0 gives the first two entries, the second click on row 0 adds
  // nothing, and Down moves from row 0 to row 1.
  EXPECT_EQ(selected_when_notified, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(list_get_selection(list), 1);
  handler.command_hook = nullptr;
  EXPECT_EQ(handler.count("command", 1014, LBN_SELCHANGE), 3);
  // Refilling the list is silent.
  list_reset(list);
  list_add_string(list, "x");
  list_set_selection(list, 0);
  list_delete_string(list, 0);
  EXPECT_EQ(handler.count("command", 1014), 3);
  EXPECT_EQ(list_get_selection(list), -1);
  char buffer[16];
  // The list is empty by now, so index 5 is out of range and must be answered with LB_ERR.
  EXPECT_EQ(SendMessageA(list, LB_GETTEXT, 5, reinterpret_cast<LPARAM>(buffer)), LB_ERR);

  HWND combo = GetDlgItem(dialog, 1021);
  for (const char* s : {"8000 Hz", "11025 Hz", "22050 Hz"}) list_add_string(combo, s);
  list_set_selection(combo, 0);
  EXPECT_EQ(handler.count("command", 1021), 0);
  auto* box = static_cast<QComboBox*>(item(1021));
  box->setFocus();
  // A key press on the closed drop-down counts as a finished choice, so CBN_SELENDOK comes at
  // once, without the list ever being dropped.
  QTest::keyClick(box, Qt::Key_Down);
  EXPECT_EQ(handler.count("command", 1021, CBN_SELENDOK), 1);
  EXPECT_EQ(list_get_selection(combo), 1);
  // Choosing from the dropped list ends the selection too.
  box->showPopup();
  QAbstractItemView* popup = box->view();
  // The popup may appear with a delay, and a click before it is visible would hit nothing. The
  // loop has to run until it is up.
  ASSERT_TRUE(wait_until([&] { return popup->isVisible(); }, handle_events));
  const QRect last = popup->visualRect(popup->model()->index(2, 0));
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, Qt::NoModifier, last.center());
  ASSERT_TRUE(wait_until([&] { return handler.count("command", 1021, CBN_SELENDOK) == 2; }, handle_events));
  EXPECT_EQ(list_get_selection(combo), 2);
  // The two user choices, one by key and one by mouse, account for both changes. The program's own
  // selection of row 0 added none.
  EXPECT_EQ(handler.count("command", 1021, CBN_SELCHANGE), 2);
  // The length leaves out the terminating zero while CB_GETLBTEXT writes it, hence the extra byte:
  // "22050 Hz" has 8 characters and needs a buffer of 9.
  std::vector<char> text(static_cast<size_t>(SendMessageA(combo, CB_GETLBTEXTLEN, 2, 0)) + 1);
  SendMessageA(combo, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(text.data()));
  EXPECT_STREQ(text.data(), "22050 Hz");
}

TEST(sorted_lists, keep_items_in_order_case_insensitively) {
  dialog_template t;
  t.cx = 100;
  t.cy = 100;
  t.controls = {{1049, control_kind::drop_down, "", 7, 18, 80, 100, ctl_sorted}};
  recorder handler;
  HWND d = CreateDialogIndirect(nullptr, t, handler);
  HWND combo = GetDlgItem(d, 1049);
  // In a sorted list the new entry's index is known only from the return value of the add. "xvid"
  // is added at 0 with data 0, then "Cinepak" and "DivX" go in before it, and it ends at index 2
  // with its data still 0.
  list_set_item_data(combo, list_add_string(combo, "xvid"), 0);
  list_set_item_data(combo, list_add_string(combo, "Cinepak"), 1);
  list_set_item_data(combo, list_add_string(combo, "DivX"), 2);
  EXPECT_EQ(list_get_text(combo, 0), "Cinepak");
  EXPECT_EQ(list_get_text(combo, 1), "DivX");
  EXPECT_EQ(list_get_text(combo, 2), "xvid");
  EXPECT_EQ(list_get_item_data(combo, 2), 0);
  DestroyWindow(d);
}

TEST_F(window_test, trackbar_drag_reports_tracking_with_the_shift_state) {
  HWND bar = GetDlgItem(dialog, 1002);
  trackbar_set_range(bar, 0, 100, true);
  trackbar_set_line_size(bar, 1);
  trackbar_set_page_size(bar, 10);
  trackbar_set_tick_freq(bar, 10);
  trackbar_set_selection(bar, 20, 40, true);
  trackbar_set_pos(bar, 0, true);
  EXPECT_EQ(trackbar_get_pos(bar), 0);
  EXPECT_EQ(trackbar_get_range_max(bar), 100);
  EXPECT_EQ(SendMessageA(bar, TBM_GETSELEND, 0, 0), 40);
  // Range, sizes, ticks, selection and position were all set by the program, and none of it may
  // look like scrolling by the user.
  EXPECT_TRUE(handler.events.empty());

  auto* slider = static_cast<QSlider*>(item(1002));
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = Qt::Horizontal;
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = slider->sliderPosition();
  option.sliderValue = slider->value();
  // Asks the style where the handle is, since its place and size differ between styles. The
  // rectangle holds for position 0, so a drag has to start with the bar at 0.
  const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
  auto drag = [&](Qt::KeyboardModifiers mods) {
    QPoint at = handle.center();
    // The mouse events are built by hand because the moves must carry both the held left button
    // and the keyboard modifiers.
    QMouseEvent press(QEvent::MouseButtonPress, at, slider->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, mods);
    QApplication::sendEvent(slider, &press);
    for (int step = 1; step <= 3; ++step) {
      // Each move goes another eighth of the width to the right. The bar is 371 units or 556
      // pixels wide, so the moves are 69, 139 and 208 pixels from the start, far enough apart to
      // give a new position each time in a range of 100.
      QPoint to = at + QPoint(step * slider->width() / 8, 0);
      QMouseEvent move(QEvent::MouseMove, to, slider->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, mods);
      QApplication::sendEvent(slider, &move);
    }
    QPoint end = at + QPoint(3 * slider->width() / 8, 0);
    QMouseEvent release(QEvent::MouseButtonRelease, end, slider->mapToGlobal(end), Qt::LeftButton, Qt::NoButton, mods);
    QApplication::sendEvent(slider, &release);
  };
  drag(Qt::NoModifier);
  auto scrolls = handler.of("hscroll");
  // Three moves with TB_THUMBTRACK, then TB_THUMBPOSITION and TB_ENDTRACK on release, make the
  // least number of five.
  ASSERT_GE(scrolls.size(), 5u);
  int tracks = 0, last = -1;
  for (const auto& e : scrolls) {
    EXPECT_EQ(e.id, 1002);
    EXPECT_FALSE(e.shift);
    if (e.code == TB_THUMBTRACK) {
      ++tracks;
      EXPECT_GT(e.position, last);  // the position reported is the one after the move
      last = e.position;
    }
  }
  EXPECT_EQ(tracks, 3);
  EXPECT_EQ(scrolls[scrolls.size() - 2].code, TB_THUMBPOSITION);
  EXPECT_EQ(scrolls.back().code, TB_ENDTRACK);
  EXPECT_EQ(scrolls.back().position, trackbar_get_pos(bar));

  handler.events.clear();
  // Back to 0 before the second drag, because the press is aimed at the handle rectangle measured
  // there.
  trackbar_set_pos(bar, 0, true);
  drag(Qt::ShiftModifier);
  scrolls = handler.of("hscroll");
  ASSERT_FALSE(scrolls.empty());
  EXPECT_EQ(scrolls.front().code, TB_THUMBTRACK);
  EXPECT_TRUE(scrolls.front().shift);
  // A negative value means the key is down, as in Win32, where the high bit of the result carries
  // that state. After the drag it still reflects the last input event, which had Shift held.
  EXPECT_LT(GetKeyState(VK_SHIFT), 0);
  QTest::keyClick(slider, Qt::Key_Right);  // ends with Shift up
  EXPECT_EQ(GetKeyState(VK_SHIFT), 0);

  // Keys step by the line size.
  handler.events.clear();
  trackbar_set_pos(bar, 50, true);
  slider->setFocus();
  QTest::keyClick(slider, Qt::Key_Right);
  scrolls = handler.of("hscroll");
  // One key press makes exactly two events: the step, already showing 50 + 1 = 51, and the end of
  // tracking.
  ASSERT_EQ(scrolls.size(), 2u);
  EXPECT_EQ(scrolls[0].code, TB_LINEDOWN);
  EXPECT_EQ(scrolls[0].position, 51);
  EXPECT_EQ(scrolls[1].code, TB_ENDTRACK);
}

TEST_F(window_test, up_down_proposes_deltas) {
  HWND spin = GetDlgItem(dialog, 1066);
  // The concrete type is needed to reach its up and down buttons, which have no control ids of
  // their own.
  auto* updown = dynamic_cast<updown_widget*>(item(1066));
  ASSERT_NE(updown, nullptr);
  QTest::mouseClick(updown->up, Qt::LeftButton);
  ASSERT_EQ(handler.count("notify", 1066, UDN_DELTAPOS), 1);
  EXPECT_EQ(handler.last_delta, -1);  // default reversed range: up is -1
  QTest::mouseClick(updown->down, Qt::LeftButton);
  EXPECT_EQ(handler.last_delta, +1);
  // With a normal range up is +1; a refused change keeps the position.
  updown_set_range(spin, 0, 10);
  updown_set_pos(spin, 5);
  // A nonzero answer to UDN_DELTAPOS refuses the change. The delta is still reported, yet the
  // position stays at 5; without the hook the same click moves it to 6.
  handler.notify = [](const notify_info&) -> LRESULT { return 1; };
  QTest::mouseClick(updown->up, Qt::LeftButton);
  EXPECT_EQ(handler.last_delta, +1);
  EXPECT_EQ(updown_get_pos(spin), 5);
  handler.notify = nullptr;
  QTest::mouseClick(updown->up, Qt::LeftButton);
  EXPECT_EQ(updown_get_pos(spin), 6);
  // Arrow keys in the buddy act as the arrows.
  item(1065)->setFocus();
  QTest::keyClick(item(1065), Qt::Key_Down);
  EXPECT_EQ(handler.last_delta, -1);
  // Five proposals in all: up and down with the default range, the refused up, the accepted up,
  // and the arrow key in the edit.
  EXPECT_EQ(handler.count("notify", 1066, UDN_DELTAPOS), 5);
}

TEST_F(window_test, mnemonics_prefer_controls_over_the_menu) {
  QWidget* list = item(1014);
  item(1004)->setFocus();
  // Alt+T belongs to "S&tep". The key goes to the Play button, so the mnemonic has to be found in
  // the whole dialog and not just in the focused widget.
  key(item(1004), Qt::Key_T, Qt::AltModifier);
  EXPECT_EQ(handler.count("command", 1005, BN_CLICKED), 1);
  // A label's mnemonic moves the focus to the next control.
  key(QApplication::focusWidget(), Qt::Key_I, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), list);
  // Alt+Q belongs to the label "Fre&quency", so the focus goes to the drop-down that follows it in
  // the template.
  key(list, Qt::Key_Q, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), item(1021));
  // "&Stop" wins Alt+S over "Preference&s"...
  key(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
  EXPECT_EQ(handler.count("command", 1003, BN_CLICKED), 1);
  EXPECT_EQ(handler.count("command", 1072), 0);
  // ...until it is disabled; then the menu takes it.
  EnableWindow(GetDlgItem(dialog, 1003), FALSE);
  key(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
  EXPECT_EQ(handler.count("command", 1003), 1);
  EXPECT_EQ(handler.count("command", 1072, 0), 1);
  // Alt+O is the owner-drawn "&Open".
  key(QApplication::focusWidget(), Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(handler.count("command", 1007, BN_CLICKED), 1);
  // Alt+F opens the File menu.
  key(QApplication::focusWidget(), Qt::Key_F, Qt::AltModifier);
  auto* bar = widget(dialog)->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  // The menu has to be both active on the bar and visible. Each pointer is checked first because
  // the loop runs this condition before the menu has opened.
  ASSERT_TRUE(wait_until(
      [&] { return bar->activeAction() && bar->activeAction()->menu() && bar->activeAction()->menu()->isVisible(); },
      handle_events));
  // An open popup grabs keyboard and mouse, so it is closed before the fixture takes the window
  // down.
  bar->activeAction()->menu()->close();
}

TEST_F(window_test, enter_presses_the_focused_button_and_repeats_esc_cancels) {
  QWidget* step = item(1005);
  step->setFocus();
  key(step, Qt::Key_Return);
  key(step, Qt::Key_Return, Qt::NoModifier, true);
  key(step, Qt::Key_Return, Qt::NoModifier, true);
  // One full key click and two auto-repeat presses count as three clicks, so holding Enter on Step
  // keeps stepping.
  EXPECT_EQ(handler.count("command", 1005, BN_CLICKED), 3);
  // Elsewhere Enter is IDOK (this dialog has no default button).
  item(1014)->setFocus();
  key(item(1014), Qt::Key_Return);
  EXPECT_EQ(handler.count("command", IDOK), 1);
  key(item(1014), Qt::Key_Escape);
  EXPECT_EQ(handler.count("command", IDCANCEL, BN_CLICKED), 1);
  // The title bar's close box is on_close.
  widget(dialog)->close();
  EXPECT_EQ(handler.count("close"), 1);
  // Closing is just reported; the recorder does not destroy the dialog, so the handle must stay
  // valid.
  EXPECT_TRUE(IsWindow(dialog));
}

TEST(default_button, takes_enter_unless_a_button_has_the_focus) {
  dialog_template t;
  t.cx = 120;
  t.cy = 60;
  t.controls = {{1060, control_kind::edit, "", 5, 5, 100, 12, 0},
                {1061, control_kind::push_button, "&Browse", 5, 20, 40, 14, 0},
                {8, control_kind::default_button, "Close", 60, 40, 50, 14, 0}};
  recorder handler;
  HWND d = CreateDialogIndirect(nullptr, t, handler);
  ShowWindow(d, SW_SHOW);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(widget(d)));
  widget(GetDlgItem(d, 1060))->setFocus();
  // The focus is in an edit, so Enter goes to the default button 8. With the focus on Browse
  // below, the keypad's Enter presses Browse instead.
  QTest::keyClick(widget(GetDlgItem(d, 1060)), Qt::Key_Return);
  EXPECT_EQ(handler.count("command", 8, BN_CLICKED), 1);
  widget(GetDlgItem(d, 1061))->setFocus();
  QTest::keyClick(widget(GetDlgItem(d, 1061)), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(handler.count("command", 1061, BN_CLICKED), 1);
  // Tab order is template order.
  widget(GetDlgItem(d, 1060))->setFocus();
  QTest::keyClick(widget(GetDlgItem(d, 1060)), Qt::Key_Tab);
  EXPECT_EQ(GetFocus(), GetDlgItem(d, 1061));
  DestroyWindow(d);
}

TEST_F(window_test, help_mode_click_and_f1_name_the_control) {
  enter_context_help_mode(dialog);
  EXPECT_TRUE(in_context_help_mode());
  // The help pointer is an application-wide override cursor. It has to be removed when the mode
  // ends, or it would stay over every window.
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WhatsThisCursor);
  QTest::mouseClick(item(1004), Qt::LeftButton);
  EXPECT_FALSE(in_context_help_mode());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(handler.count("help", 1004), 1);
  EXPECT_EQ(handler.count("command", 1004), 0);  // the click only asked for help
  // The system command does the same; a click on a list's inner view names the list.
  SendMessageA(dialog, WM_SYSCOMMAND, SC_CONTEXTHELP, 0);
  EXPECT_TRUE(in_context_help_mode());
  // The viewport has no control id, so the request has to climb to the parent that has one, the
  // list 1014.
  QTest::mouseClick(static_cast<QListWidget*>(item(1014))->viewport(), Qt::LeftButton);
  EXPECT_EQ(handler.count("help", 1014), 1);
  // Esc leaves the mode without a request.
  enter_context_help_mode(dialog);
  QTest::keyClick(item(1004), Qt::Key_Escape);
  EXPECT_FALSE(in_context_help_mode());
  // The two requests are those of the clicks above. Esc adds none, and it is used up by leaving
  // the mode, so the dialog does not see it as IDCANCEL either.
  EXPECT_EQ(handler.count("help"), 2);
  EXPECT_EQ(handler.count("command", IDCANCEL), 0);
  // F1 names the focused control.
  item(1026)->setFocus();
  QTest::keyClick(item(1026), Qt::Key_F1);
  EXPECT_EQ(handler.count("help", 1026), 1);
}

TEST_F(window_test, posted_messages_reach_the_handler_on_the_ui_thread) {
  std::thread worker([this] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(PostMessageA(dialog, WM_USER + 13, static_cast<WPARAM>(i), 0));
  });
  // The worker is joined before the loop runs, so PostMessageA must queue and return at once. If
  // it waited for the UI thread, this join would never end.
  worker.join();
  ASSERT_TRUE(wait_until([&] { return handler.count("user") == 50; }, handle_events));
  const auto users = handler.of("user");
  for (size_t i = 0; i < users.size(); ++i) {
    // For a user message the recorder keeps the message number as the id and wParam as the code,
    // which here is the posting index from 0 to 49.
    EXPECT_EQ(users[i].id, static_cast<int>(WM_USER + 13));
    EXPECT_EQ(users[i].code, static_cast<int>(i));  // in posting order
    EXPECT_EQ(users[i].thread, std::this_thread::get_id());
  }
  // A posted command and close come through too; a stale handle takes nothing.
  PostMessageA(dialog, WM_COMMAND, MAKELONG(1004, BN_CLICKED), 0);
  ASSERT_TRUE(wait_until([&] { return handler.count("command", 1004) == 1; }, handle_events));
  EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x7), WM_USER, 0, 0));
}

TEST_F(window_test, messages_posted_behind_one_that_runs_a_nested_loop_arrive_inside_it_in_order) {
  // As when a posted message opens a modal box: the messages queued behind
  // it must still arrive while the box is up.
  bool arrived_inside = false;
  handler.command_hook = [&](HWND, int id, int) {
    // The hook holds the command's handler open in a nested loop until the three later messages
    // are in. If the dispatcher kept them back until the command returned, this wait would fail.
    if (id == 1004) arrived_inside = wait_until([&] { return handler.count("user") == 3; }, handle_events);
  };
  // One thread posts the command first and the numbered messages after it, so the expected order
  // is fixed: the command, then 0, 1 and 2.
  std::thread worker([this] {
    EXPECT_TRUE(PostMessageA(dialog, WM_COMMAND, MAKELONG(1004, BN_CLICKED), 0));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostMessageA(dialog, WM_USER + 13, static_cast<WPARAM>(i), 0));
  });
  worker.join();
  ASSERT_TRUE(
      wait_until([&] { return handler.count("command", 1004) == 1 && handler.count("user") == 3; }, handle_events));
  EXPECT_TRUE(arrived_inside);
  const auto users = handler.of("user");
  for (size_t i = 0; i < users.size(); ++i) EXPECT_EQ(users[i].code, static_cast<int>(i));
}

TEST_F(window_test, keys_in_an_owned_message_box_stay_in_the_box) {
  // MessageBoxA blocks until it is answered, so the key press is scheduled beforehand and runs
  // inside the box's own loop.
  QTimer::singleShot(0, [] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    // Enter may close and delete the box during the key click. The guarded pointer turns null in
    // that case, so the check below does not touch a dead widget.
    QPointer<QWidget> guard(box);
    QTest::keyClick(box, Qt::Key_Return);
    if (guard && guard->isVisible()) {
      ADD_FAILURE() << "Enter did not reach the box";
      // Closing the box lets MessageBoxA return, so a lost key shows as a failed test and not as a
      // hang.
      guard->close();
    }
  });
  // MB_DEFBUTTON2 makes No the default button, so Enter must give IDNO. Had the key leaked to the
  // owner, the dialog would have logged a command.
  EXPECT_EQ(MessageBoxA(dialog, "Really?", "Warning", MB_YESNO | MB_DEFBUTTON2), IDNO);
  EXPECT_EQ(handler.count("command"), 0);
}

TEST_F(window_test, timers_tick_until_killed) {
  SetTimer(dialog, 1, 10);
  ASSERT_TRUE(wait_until([&] { return handler.count("timer", 1) >= 3; }, handle_events));
  KillTimer(dialog, 1);
  // Lets a tick that was already due when the timer was killed come out before the count is taken.
  QApplication::processEvents();
  const int ticks = handler.count("timer", 1);
  // A second timer of the same period ticks on: the first one had its chances.
  SetTimer(dialog, 2, 10);
  ASSERT_TRUE(wait_until([&] { return handler.count("timer", 2) >= 3; }, handle_events));
  KillTimer(dialog, 2);
  EXPECT_EQ(handler.count("timer", 1), ticks);
}

TEST_F(window_test, dropped_local_files_arrive_in_order_while_accepted) {
  auto drop = [&] {
    QMimeData data;
    // A local name with a space, a web address and another local name: the web address is left
    // out, the space is decoded, and the order stays as dropped and is not sorted.
    data.setUrls(
        {QUrl::fromLocalFile("/tmp/b clip.avi"), QUrl("https://example.org/x"), QUrl::fromLocalFile("/tmp/a.avi")});
    QWidget* target = widget(dialog);
    const QPoint at(10, 10);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
  };
  drop();
  auto drops = handler.of("drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].paths, (std::vector<std::string>{"/tmp/b clip.avi", "/tmp/a.avi"}));
  // The drop helper sends both events in any case, so it is the window that has to ignore them
  // while dropping is switched off.
  DragAcceptFiles(dialog, FALSE);
  drop();
  EXPECT_EQ(handler.count("drop"), 1);
  DragAcceptFiles(dialog, TRUE);
  drop();
  EXPECT_EQ(handler.count("drop"), 2);
}

TEST_F(window_test, menu_items_send_commands_and_carry_state) {
  EXPECT_TRUE(menu_has_item(menu, 1008));
  EXPECT_FALSE(menu_has_item(menu, 1040));
  // An unknown id gives -1. For a known item the calls below return 0, so a caller can tell the
  // two cases apart.
  EXPECT_EQ(CheckMenuItem(menu, 1040, true), -1);
  EXPECT_TRUE(menu_trigger(menu, 1008));
  EXPECT_EQ(handler.count("command", 1008, 0), 1);
  EXPECT_EQ(EnableMenuItem(menu, 1008, false), 0);
  EXPECT_FALSE(menu_item_enabled(menu, 1008));
  // A disabled item cannot be chosen even from code, and the false result tells the caller that no
  // command was sent.
  EXPECT_FALSE(menu_trigger(menu, 1008));
  EXPECT_EQ(CheckMenuItem(menu, 1007, true), 0);
  EXPECT_TRUE(menu_item_checked(menu, 1007));
  // Choosing an item does not flip its check mark: that is the program's.
  EXPECT_TRUE(menu_trigger(menu, 1007));
  EXPECT_TRUE(menu_item_checked(menu, 1007));
  EXPECT_EQ(handler.count("command", 1007, 0), 1);
}

TEST_F(window_test, menu_shortcuts_work_beside_the_alt_keys) {
  EXPECT_TRUE(set_menu_shortcut(menu, 1007, "Ctrl+O"));
  EXPECT_TRUE(set_menu_shortcut(menu, 1008, "Ctrl+Q"));
  EXPECT_FALSE(set_menu_shortcut(menu, 4242, "Ctrl+X"));
  // The key goes to the Step button, so the shortcut has to work while the focus is on a control
  // and not on the menu.
  key(item(1005), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(handler.count("command", 1007, 0), 1);
  key(item(1005), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(handler.count("command", 1008, 0), 1);
  // A greyed item's key does nothing.
  EnableMenuItem(menu, 1007, false);
  key(item(1005), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(handler.count("command", 1007, 0), 1);
}

TEST_F(window_test, status_bar_parts_and_texts) {
  HWND status = create_status_bar(dialog, 999);
  ASSERT_NE(status, nullptr);
  // The bar starts hidden, and its texts can be set and read back before it is ever shown.
  EXPECT_FALSE(IsWindowVisible(status));
  status_set_parts(status, {400, 600});
  status_set_text(status, 0, "Subtitles opened: 'x.srt'");
  status_set_text(status, 1, "clip.avi");
  EXPECT_EQ(status_get_text(status, 0), "Subtitles opened: 'x.srt'");
  EXPECT_EQ(status_get_text(status, 1), "clip.avi");
  RECT before;
  GetClientRect(dialog, &before);
  // The outer height is measured before the bar appears. Showing it has to add exactly the bar's
  // own height, which leaves the area of the controls as it was.
  const int outer = widget(dialog)->height();
  ShowWindow(status, SW_SHOW);
  RECT after;
  GetClientRect(dialog, &after);
  EXPECT_EQ(after.bottom, before.bottom);  // the window grew by the status bar
  EXPECT_EQ(widget(dialog)->height(), outer + widget(status)->height());
  auto labels = widget(status)->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[1]->text(), QStringLiteral("clip.avi"));
}

TEST(modal_dialog, runs_until_end_dialog_with_its_owner_blocked) {
  recorder main_handler;
  dialog_template mt;
  mt.cx = 100;
  mt.cy = 50;
  HWND owner = CreateDialogIndirect(nullptr, mt, main_handler);
  ShowWindow(owner, SW_SHOW);
  dialog_template t;
  t.caption = "Options";
  t.cx = 222;
  t.cy = 152;
  t.controls = {{1047, control_kind::check_box, "Automatically load &subtitles", 7, 7, 100, 10, 0},
                {8, control_kind::default_button, "Close", 165, 131, 50, 14, 0}};
  recorder handler;
  bool modal_seen = false;
  handler.init = [&](HWND d) {
    CheckDlgButton(d, 1047, BST_CHECKED);
    // The timer fires inside the modal loop that starts after this hook returns. The handle is
    // captured by value because the parameter is gone by then; the locals captured by reference
    // live on, as DialogBoxIndirect does not return before EndDialog.
    QTimer::singleShot(0, [&, d] {
      modal_seen = QApplication::activeModalWidget() == widget(d);
      QTest::mouseClick(widget(GetDlgItem(d, 8)), Qt::LeftButton);
    });
    return true;
  };
  handler.command_hook = [](HWND d, int id, int) {
    // The value given to EndDialog becomes the result of DialogBoxIndirect, so 42 shows that it
    // was passed through unchanged.
    if (id == 8 || id == IDCANCEL) EndDialog(d, 42);
  };
  EXPECT_EQ(DialogBoxIndirect(owner, t, handler), 42);
  EXPECT_TRUE(modal_seen);
  EXPECT_EQ(handler.count("destroy"), 1);
  EXPECT_EQ(handler.count("command", 1047), 0);  // the program's check sent nothing
  DestroyWindow(owner);
}

TEST(message_loop, ends_with_the_quit_code_when_the_window_goes) {
  // Closes the chain of a main window: command 1008 destroys the window, its destruction posts the
  // quit code, and the quit code ends the loop. The base methods are called first so that the
  // events are still logged.
  struct main_window : recorder {
    void on_command(HWND window, int id, int code, HWND control) override {
      recorder::on_command(window, id, code, control);
      if (id == 1008) DestroyWindow(window);
    }
    void on_destroy(HWND window) override {
      recorder::on_destroy(window);
      PostQuitMessage(3);
    }
  } handler;
  dialog_template t;
  t.cx = 50;
  t.cy = 50;
  HWND d = CreateDialogIndirect(nullptr, t, handler);
  ShowWindow(d, SW_SHOW);
  // Posted from a timer so that the command arrives while the loop is running. A plain 1008 as
  // wParam means id 1008 with code 0.
  QTimer::singleShot(20, [d] { PostMessageA(d, WM_COMMAND, 1008, 0); });
  EXPECT_EQ(run_message_loop(), 3);
  EXPECT_FALSE(IsWindow(d));
  EXPECT_EQ(handler.count("destroy"), 1);
  // A quit posted before the loop runs ends it at once.
  PostQuitMessage(5);
  EXPECT_EQ(run_message_loop(), 5);
}

TEST(message_boxes, answer_on_the_ui_thread_and_queue_from_others) {
  // Scheduled before the blocking call, so it runs inside the box's loop, where the box is the
  // active modal widget.
  QTimer::singleShot(0, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Cancel conversion?"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    box->button(QMessageBox::No)->click();
  });
  EXPECT_EQ(MessageBoxA(nullptr, "Movie conversion is in progress.", "Cancel conversion?", MB_YESNO | MB_ICONWARNING),
            IDNO);
  QTimer::singleShot(0, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_EQ(MessageBoxA(nullptr, "?", "Q", MB_YESNO), IDYES);

  // From a streaming thread: no wait, IDOK, and the box shows later.
  std::atomic<int> answer{0};
  // The thread is joined before the UI loop runs, so the call must return without waiting for the
  // box. The answer is IDOK because nobody has been asked yet.
  std::thread streaming([&] { answer = MessageBoxA(nullptr, "Disk full", "Conversion error", MB_OK | MB_ICONERROR); });
  streaming.join();
  EXPECT_EQ(answer.load(), IDOK);
  QMessageBox* shown = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        // The box was made by another call and its handle is not returned, so it is looked up
        // among the visible top-level windows by its title.
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* b = qobject_cast<QMessageBox*>(w);
          if (b && b->isVisible() && b->windowTitle() == QStringLiteral("Conversion error")) shown = b;
        }
        return shown != nullptr;
      },
      handle_events));
  EXPECT_EQ(shown->text(), QStringLiteral("Disk full"));
  shown->close();
}

// A box nobody waits for: a window has one at a time, the newer replaces
// the one still open, and only the one clicked answers.
TEST(message_boxes, a_box_not_waited_for_replaces_the_one_still_open) {
  // Counts visible boxes with the title "Done", so a replaced box that is hidden but not yet
  // deleted is left out.
  auto open_boxes = [] {
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* b = qobject_cast<QMessageBox*>(w);
      if (b && b->isVisible() && b->windowTitle() == QStringLiteral("Done")) boxes.push_back(b);
    }
    return boxes;
  };
  std::vector<std::string> answers;
  // Both boxes are asked for before any event is processed. The callback keeps the text pointer by
  // value, which is sound as it points to a string literal.
  for (const char* text : {"first", "second"})
    MessageBoxLaterA(nullptr, text, "Done", MB_YESNO, {"Open folder", "Close"}, [&answers, text](int answer) {
      answers.push_back(text + std::string(answer == IDYES ? " yes" : " no"));
    });
  ASSERT_TRUE(wait_until([&] { return open_boxes().size() == 1; }, handle_events));
  QMessageBox* box = open_boxes().front();
  EXPECT_EQ(box->text(), QStringLiteral("second"));
  EXPECT_EQ(box->button(QMessageBox::Yes)->text(), QStringLiteral("Open folder"));
  box->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(wait_until([&] { return open_boxes().empty(); }, handle_events));
  // The replaced box must not call back at all, not even with No. The custom caption does not
  // change the answer either: "Open folder" still reports IDYES.
  EXPECT_EQ(answers, std::vector<std::string>{"second yes"});
}

TEST(owner_draw, called_with_the_buttons_state) {
  dialog_template t;
  t.cx = 100;
  t.cy = 60;
  t.controls = {{1007, control_kind::owner_draw_button, "&Open", 5, 5, 32, 30, 0},
                {1009, control_kind::owner_draw_button, "&Convert", 50, 5, 32, 30, 0}};
  recorder handler;
  std::map<int, UINT> states;
  std::map<int, bool> colour_first;
  // Notes that the colour request for a button came, and sets a text colour that the draw hook
  // then looks for in its own device context.
  handler.colour = [&](HWND, HDC dc, int id, HWND) {
    colour_first[id] = true;
    SetTextColor(dc, RGB(255, 255, 255));
    return ctl_color_result{true, true};
  };
  handler.draw = [&](HWND, const draw_item_info& info) {
    EXPECT_TRUE(colour_first[info.control_id]);
    EXPECT_EQ(GetTextColor(info.dc), RGB(255, 255, 255));
    // The rectangle is in pixels and starts at 0, so 32 units give a right edge of 48.
    EXPECT_EQ(info.rect.right, 32 * 6 / 4);
    states[info.control_id] = info.item_state;
    fill_rect(info.dc, info.rect, info.item_state & ODS_SELECTED ? RGB(0, 0, 255) : RGB(0, 255, 0));
  };
  HWND d = CreateDialogIndirect(nullptr, t, handler);
  ShowWindow(d, SW_SHOW);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(widget(d)));
  EnableWindow(GetDlgItem(d, 1009), FALSE);
  QWidget* open = widget(GetDlgItem(d, 1007));
  open->setFocus();
  open->repaint();
  redraw_window(d, true);
  EXPECT_EQ(states[1007], ODS_FOCUS);
  EXPECT_EQ(states[1009], ODS_DISABLED);
  // Just the press, without a release, so that the button is repainted while it is held down. The
  // click is counted after the release further on.
  QTest::mousePress(open, Qt::LeftButton);
  open->repaint();
  EXPECT_EQ(states[1007], ODS_FOCUS | ODS_SELECTED);
  HBITMAP shot = grab_window(GetDlgItem(d, 1007));
  // Pixels read as 0xRRGGBB, so the blue fill of the selected state is 0x0000FF. The other state
  // would have given green.
  EXPECT_EQ(get_bitmap_pixels(shot)[0], 0x0000FFu);
  DeleteObject(shot);
  QTest::mouseRelease(open, Qt::LeftButton);
  EXPECT_EQ(handler.count("command", 1007, BN_CLICKED), 1);
  DestroyWindow(d);
}

TEST(skin, labels_draw_transparently_over_the_background) {
  dialog_template t;
  t.cx = 100;
  t.cy = 60;
  t.controls = {{1013, control_kind::label, "C&urrent time: 0:00", 5, 5, 80, 9, 0},
                {1004, control_kind::push_button, "&Play", 5, 30, 33, 14, 0}};
  recorder handler;
  // The client area of 100 by 60 units is 150 by 97 pixels, so the bitmap covers it to the last
  // row.
  HBITMAP background = create_bitmap(150, 98, RGB(200, 0, 0));
  handler.erase = [&](HWND, HDC dc) {
    draw_bitmap(dc, 0, 0, 150, 98, background, 0, 0);
    return true;
  };
  handler.colour = [&](HWND, HDC dc, int id, HWND) {
    // The default result leaves a control with the system colours, so the push button is not
    // touched by the label's settings.
    if (id != 1013) return ctl_color_result{};
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    return ctl_color_result{true, true};
  };
  HWND d = CreateDialogIndirect(nullptr, t, handler);
  ShowWindow(d, SW_SHOW);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(widget(d)));
  HBITMAP shot = grab_window(d);
  ASSERT_NE(shot, nullptr);
  // Paints the window again and takes the shot anew, so the pixels checked below come from a
  // repeated painting and not from the first one.
  redraw_window(d, true);
  DeleteObject(shot);
  shot = grab_window(d);
  const SIZE size = get_bitmap_size(shot);
  const auto pixels = get_bitmap_pixels(shot);
  auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * size.cx + x]; };
  // The label's own area shows the skin, and its text is white.
  const int lx = 5 * 6 / 4, ly = 5 * 13 / 8;
  // The label starts at 7, 8 and is 120 pixels wide, so this point at x 125 is inside it but close
  // to its right end, past the text. 0xC80000 is the bitmap's red of 200.
  EXPECT_EQ(at(lx + 118, ly + 2), 0xC80000u);
  bool white = false;
  // Scans the label's 14 rows and most of its width for one pure white pixel. The smoothed edges
  // of letters may be mixed with the red, so no fixed pixel can be named.
  for (int y = ly; y < ly + 14; ++y) {
    for (int x = lx; x < lx + 100; ++x) white |= at(x, y) == 0xFFFFFFu;
  }
  EXPECT_TRUE(white);
  QLabel* label = static_cast<QLabel*>(widget(GetDlgItem(d, 1013)));
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 255, 255));
  // The push button keeps the system colours.
  EXPECT_NE(at(5 * 6 / 4 + 20, 30 * 13 / 8 + 10), 0xC80000u);
  DeleteObject(shot);
  DestroyWindow(d);
  DeleteObject(background);
}

// Notes the areas painted on one widget.
class paint_watch : public QObject {
 public:
  // Filtering on the application shows the paint events without subclassing the watched widget.
  // The filter is removed again in the destructor, before the object is gone.
  explicit paint_watch(QWidget* watched) : watched_(watched) { qApp->installEventFilter(this); }
  ~paint_watch() override { qApp->removeEventFilter(this); }
  std::vector<QRect> painted;
  // Stores the bounding rectangle of the area that each paint event covers, in the watched
  // widget's coordinates. Returning false lets the event go on, so watching does not stop the
  // painting.
  bool eventFilter(QObject* object, QEvent* event) override {
    if (object == watched_ && event->type() == QEvent::Paint)
      painted.push_back(static_cast<QPaintEvent*>(event)->region().boundingRect());
    return false;
  }

 private:
  QWidget* watched_;
};

TEST(skin, update_window_paints_at_once_only_what_is_pending) {
  dialog_template t;
  t.cx = 200;
  t.cy = 120;
  t.controls = {{1004, control_kind::push_button, "&Play", 5, 30, 33, 14, 0}};
  recorder handler;
  int erased = 0;
  handler.erase = [&](HWND, HDC) {
    ++erased;
    return false;
  };
  HWND d = CreateDialogIndirect(nullptr, t, handler);
  ShowWindow(d, SW_SHOW);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(widget(d)));
  // Paints left over from showing the window are finished first, or the next UpdateWindow would
  // find them pending.
  QApplication::processEvents();
  QWidget* button = widget(GetDlgItem(d, 1004));
  // The background behind the button is painted by its parent widget, so the parent is watched.
  // The button's geometry is in the same coordinates, which allows the comparison below.
  QWidget* client = button->parentWidget();
  paint_watch watch(client);

  // Nothing pending: nothing is painted.
  erased = 0;
  UpdateWindow(d);
  EXPECT_EQ(erased, 0);
  EXPECT_TRUE(watch.painted.empty());

  // A control marked for painting: the background behind it is painted
  // before UpdateWindow returns, and only there.
  InvalidateRect(GetDlgItem(d, 1004), nullptr, TRUE);
  UpdateWindow(d);
  EXPECT_EQ(erased, 1);
  // One paint event inside the button's rectangle shows that the rest of the client area was not
  // painted along with it.
  ASSERT_EQ(watch.painted.size(), 1u);
  EXPECT_TRUE(button->geometry().contains(watch.painted[0]))
      << watch.painted[0].x() << "," << watch.painted[0].y() << " " << watch.painted[0].width() << "x"
      << watch.painted[0].height();

  // And once painted it is no longer pending.
  UpdateWindow(d);
  EXPECT_EQ(erased, 1);
  DestroyWindow(d);
}

TEST(fonts, code_page_of_the_script_shows_subtitle_bytes) {
  dialog_template t;
  t.cx = 100;
  t.cy = 60;
  t.controls = {{1040, control_kind::label, "", 5, 5, 80, 20, 0}};
  recorder handler;
  HWND d = CreateDialogIndirect(nullptr, t, handler);
  HWND strip = GetDlgItem(d, 1040);
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in Windows-1251
  SetWindowTextA(strip, cp1251.c_str());
  // The bytes are not valid UTF-8, since CF would need a continuation byte and F0 is none. Without
  // a script each byte is taken as a Latin-1 character, so CF becomes U+00CF, or C3 8F in UTF-8.
  EXPECT_EQ(get_display_text(strip), "\xC3\x8F\xC3\xB0\xC3\xA8\xC3\xA2\xC3\xA5\xC3\xB2");  // Latin-1 without a script
  HFONT cyrillic = CreateFontA(-12, 0, 0, 0, 100, 0, 0, 0, RUSSIAN_CHARSET, 0, 0, DRAFT_QUALITY, 0, "Arial");
  // The charset of the font, not its face name, picks the code page. Setting it has to decode the
  // present text anew without a second SetWindowTextA.
  SetWindowFont(strip, cyrillic, true);
  EXPECT_EQ(get_display_text(strip), "Привет");
  EXPECT_EQ(GetWindowTextA(strip), cp1251);  // the bytes stay as they were
  SetWindowTextA(strip, "Привет, мир");
  EXPECT_EQ(get_display_text(strip), "Привет, мир");  // valid UTF-8 is UTF-8
  EXPECT_EQ(static_cast<QLabel*>(widget(strip))->text(), QStringLiteral("Привет, мир"));
  DestroyWindow(d);
  // The font is deleted after the window, as the label uses it until then.
  DeleteObject(cyrillic);
}

}  // namespace

TEST_F(window_test, one_line_texts_fit_and_show_whole_as_the_tooltip) {
  QWidget* label = item(1022);  // 64 units wide, one line tall
  struct row {
    std::string text;
    bool cut;
  };
  const std::string long_name = std::string(200, 'n') + ".avi";
  // The label is 96 pixels wide. The first text fits and must leave the tooltip empty; the longer
  // two are cut, and the tooltip then has to hold the full text, including one long name without a
  // place to break.
  for (const row& r : {row{"Frequency", false}, row{"Audio: mono (eng, 100 of 100) and more", true},
                       row{"Name: " + long_name, true}}) {
    SCOPED_TRACE(r.text);
    SetDlgItemTextA(dialog, 1022, r.text.c_str());
    QApplication::processEvents();
    EXPECT_EQ(label->toolTip().toStdString(), r.cut ? r.text : std::string());
    EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing());  // still one line
  }
  // The status bar's parts always give their whole text as the tooltip.
  HWND status = create_status_bar(dialog, 59393);
  status_set_parts(status, {100, -1});
  ShowWindow(status, SW_SHOW);
  const std::string line = "Not converted: " + long_name + " (exists)";
  // The text read back must be the full line, even though the part of 100 pixels shows only a
  // piece of it.
  status_set_text(status, 0, line);
  QApplication::processEvents();
  EXPECT_EQ(status_get_text(status, 0), line);
  bool found = false;
  for (QLabel* part : widget(status)->findChildren<QLabel*>())
    if (part->toolTip().toStdString() == line) found = true;
  EXPECT_TRUE(found);
}

TEST_F(window_test, a_window_grown_past_the_work_area_moves_back_into_it) {
  QWidget* window = widget(dialog)->window();
  const QRect area = window->screen()->availableGeometry();
  // Puts the top edge about 50 pixels above the bottom of the work area. With an area 1000 pixels
  // high, a client height of 500 would then reach some 450 pixels below it, so the window has to
  // move up to fit.
  window->move(area.left() + 10, area.bottom() - 50);
  set_client_size(dialog, 300, area.height() / 2);
  QApplication::processEvents();
  // The frame is compared and not the client area, because the title bar and borders have to be
  // inside the work area too.
  const QRect frame = window->frameGeometry();
  EXPECT_TRUE(area.contains(frame)) << frame.y() << "+" << frame.height() << " in " << area.height();
}

TEST(check_marks, stand_out_from_their_box_in_a_dark_theme) {
  // The program's style on a dark palette: a ticked box and an empty one
  // differ clearly, and the mark stands out from the box (3:1 at least).
  QPalette dark;
  dark.setColor(QPalette::Base, QColor(36, 36, 36));
  // On the Base colour this grey has a contrast of about 2.2 to 1, so a style that drew the mark
  // in it would miss the limit of 3.
  dark.setColor(QPalette::Text, QColor(90, 90, 90));  // a dim mark of the theme's own
  dark.setColor(QPalette::Window, QColor(53, 53, 53));
  dark.setColor(QPalette::Highlight, QColor(53, 132, 228));
  // Relative luminance as WCAG defines it: each sRGB channel is made linear and then weighted,
  // with green counting most.
  auto luminance = [](QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  // Divides the lighter by the darker, so the order of the arguments does not matter. Equal
  // colours give 1, the lowest possible value.
  auto contrast = [&](QColor a, QColor b) {
    const double x = luminance(a) + 0.05, y = luminance(b) + 0.05;
    return x > y ? x / y : y / x;
  };
  for (const bool radio : {false, true}) {
    SCOPED_TRACE(radio ? "radio button" : "check box");
    QStyleOptionButton option;
    option.rect = QRect(0, 0, 13, 13);
    option.palette = dark;
    option.state = QStyle::State_Enabled | QStyle::State_On;
    QImage ticked(13, 13, QImage::Format_RGB32), empty(13, 13, QImage::Format_RGB32);
    for (QImage* image : {&ticked, &empty}) {
      // An indicator may leave corners unpainted, above all the round one, so both images start
      // from the same window colour and not from undefined pixels.
      image->fill(dark.color(QPalette::Window));
      QPainter painter(image);
      // The ticked image is drawn first with State_On. The shared option is switched to State_Off
      // just for the second, so the order of the two images matters.
      if (image == &empty) option.state = QStyle::State_Enabled | QStyle::State_Off;
      QApplication::style()->drawPrimitive(radio ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox,
                                           &option, &painter);
    }
    // The box's colour is the most common inside it, the mark's the one farthest from it.
    const QColor box = ticked.pixelColor(2, 6);
    double mark = 1;
    // Looks at the inner 7 by 7 pixels, which keeps the frame out of the result, and retains the
    // highest contrast. One clear pixel of the mark is enough, as its edges may be blended.
    for (int y = 3; y < 10; ++y)
      for (int x = 3; x < 10; ++x) mark = std::max(mark, contrast(ticked.pixelColor(x, y), box));
    EXPECT_GE(mark, 3.0);
    // Where the mark is, the empty box shows only its own colour.
    double difference = 1;
    // Compares the two images pixel by pixel and keeps the largest ratio, starting from 1, which
    // would remain if the empty and the ticked indicator looked the same.
    for (int y = 3; y < 10; ++y)
      for (int x = 3; x < 10; ++x)
        difference = std::max(difference, contrast(ticked.pixelColor(x, y), empty.pixelColor(x, y)));
    EXPECT_GE(difference, 3.0);
  }
}
