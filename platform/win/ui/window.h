// Windows, dialogs and controls in the shape of the Win32 user interface,
// drawn by Qt 6 Widgets.  The program builds its dialogs from templates
// (data), addresses controls by id through window handles, and receives the
// dialog manager's messages as typed calls of a `dialog_handler`.
//
// Threads: every function here runs on the user-interface thread (the one
// that called `ui_startup`), except `IsWindow`, `PostMessageA` and
// `MessageBoxA` (platform/win/messages.h), which any thread may call.
//
// Notifications come only from what the user does, as on Windows: setting a
// trackbar position, a list selection, a drop-down choice or a check box from
// the program sends nothing; setting an edit's text does send EN_CHANGE.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/messages.h"
#include "platform/win/types.h"
#include "platform/win/ui/gdi.h"

struct HMENU__;
using HMENU = HMENU__*;

// ---------------------------------------------------------------------------
// Message numbers and codes (Win32 values).

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_HELP = 0x0053;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_DROPFILES = 0x0233;

constexpr WPARAM SC_CONTEXTHELP = 0xF180;

// Button messages and notifications.
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_CLICK = 0x00F5;
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
constexpr int BN_CLICKED = 0;

// Edit notifications.
constexpr int EN_KILLFOCUS = 0x0200;  // the edit lost the keyboard focus
constexpr int EN_CHANGE = 0x0300;

// List box.
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_INSERTSTRING = 0x0181;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr int LB_ERR = -1;
constexpr int LBN_SELCHANGE = 1;
constexpr int LBN_DBLCLK = 2;

// Drop-down list (combo box).
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr int CB_ERR = -1;
constexpr int CBN_SELCHANGE = 1;
constexpr int CBN_SELENDOK = 9;

// Trackbar.
constexpr UINT TBM_GETPOS = WM_USER;
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
constexpr UINT TBM_SETPOS = WM_USER + 5;
constexpr UINT TBM_SETRANGE = WM_USER + 6;
constexpr UINT TBM_SETRANGEMIN = WM_USER + 7;
constexpr UINT TBM_SETRANGEMAX = WM_USER + 8;
constexpr UINT TBM_SETSEL = WM_USER + 10;
constexpr UINT TBM_SETSELSTART = WM_USER + 11;
constexpr UINT TBM_SETSELEND = WM_USER + 12;
constexpr UINT TBM_GETSELSTART = WM_USER + 17;
constexpr UINT TBM_GETSELEND = WM_USER + 18;
constexpr UINT TBM_CLEARSEL = WM_USER + 19;
constexpr UINT TBM_SETTICFREQ = WM_USER + 20;
constexpr UINT TBM_SETPAGESIZE = WM_USER + 21;
constexpr UINT TBM_GETPAGESIZE = WM_USER + 22;
constexpr UINT TBM_SETLINESIZE = WM_USER + 23;
constexpr UINT TBM_GETLINESIZE = WM_USER + 24;
// Scroll codes of WM_HSCROLL from a trackbar.
constexpr int TB_LINEUP = 0;
constexpr int TB_LINEDOWN = 1;
constexpr int TB_PAGEUP = 2;
constexpr int TB_PAGEDOWN = 3;
constexpr int TB_THUMBPOSITION = 4;
constexpr int TB_THUMBTRACK = 5;
constexpr int TB_TOP = 6;
constexpr int TB_BOTTOM = 7;
constexpr int TB_ENDTRACK = 8;

// Up-down control.
constexpr UINT UDM_SETRANGE = WM_USER + 101;
constexpr UINT UDM_GETRANGE = WM_USER + 102;
constexpr UINT UDM_SETPOS = WM_USER + 103;
constexpr UINT UDM_GETPOS = WM_USER + 104;
constexpr int UDN_DELTAPOS = -722;

// Status bar.
constexpr UINT SB_SETTEXTA = WM_USER + 1;
constexpr UINT SB_GETTEXTA = WM_USER + 2;
constexpr UINT SB_SETPARTS = WM_USER + 4;

// Owner-draw states.
constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODS_SELECTED = 0x0001;
constexpr UINT ODS_DISABLED = 0x0004;
constexpr UINT ODS_FOCUS = 0x0010;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

// Virtual keys (for GetKeyState and input messages).
constexpr int VK_TAB = 0x09;
constexpr int VK_RETURN = 0x0D;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;
constexpr int VK_ESCAPE = 0x1B;
constexpr int VK_SPACE = 0x20;
constexpr int VK_LEFT = 0x25;
constexpr int VK_UP = 0x26;
constexpr int VK_RIGHT = 0x27;
constexpr int VK_DOWN = 0x28;
constexpr int VK_DELETE = 0x2E;
constexpr int VK_F1 = 0x70;

// ---------------------------------------------------------------------------
// Dialog templates.  Rectangles are in dialog units; every template is laid
// out with base units of 6 x 13 pixels (x * 6 / 4, y * 13 / 8), whatever font
// it names.

enum class control_kind {
  push_button,
  default_button,     // push button that Enter presses when no button has the focus
  link_button,        // flat button showing a web address
  icon,               // the program's icon (or a bitmap set with set_control_bitmap)
  etched_line,        // etched horizontal line
  owner_draw_button,  // painted by the dialog's handler (on_draw_item)
  check_box,          // automatic check box
  radio_button,       // automatic radio button; consecutive ones form a group
  group_box,
  label,
  sunken_label,
  centred_label,
  black_rect,  // black rectangle (the video surface's host)
  edit,        // single-line unless ctl_multiline
  list_box,
  drop_down,  // drop-down list (not editable)
  trackbar,   // horizontal
  up_down,    // vertical arrows beside a buddy edit
  status_bar,
};

// Control style flags of a template.
constexpr DWORD ctl_hidden = 0x0001;
constexpr DWORD ctl_disabled = 0x0002;
constexpr DWORD ctl_notify = 0x0004;       // list box: LBN_SELCHANGE / LBN_DBLCLK
constexpr DWORD ctl_sorted = 0x0008;       // list box, drop-down: keep items sorted
constexpr DWORD ctl_group = 0x0010;        // radio button: starts a new group
constexpr DWORD ctl_read_only = 0x0020;    // edit
constexpr DWORD ctl_number = 0x0040;       // edit: digits only
constexpr DWORD ctl_multiline = 0x0080;    // edit
constexpr DWORD ctl_ticks = 0x0100;        // trackbar: tick marks
constexpr DWORD ctl_sel_range = 0x0200;    // trackbar: shows a selection range
constexpr DWORD ctl_auto_buddy = 0x0400;   // up-down: the previous control is its buddy
constexpr DWORD ctl_arrow_keys = 0x0800;   // up-down: Up/Down in the buddy act as the arrows
constexpr DWORD ctl_align_right = 0x1000;  // up-down: placed at the buddy's right edge
constexpr DWORD ctl_no_tabstop = 0x2000;

struct control_template {
  int id = -1;
  control_kind kind = control_kind::label;
  std::string text;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  DWORD style = 0;
};

// Dialog style flags.
constexpr DWORD dlg_accept_files = 0x0001;  // WS_EX_ACCEPTFILES
constexpr DWORD dlg_context_help = 0x0002;  // help button in the title bar
constexpr DWORD dlg_minimize_box = 0x0004;
constexpr DWORD dlg_tool_popup = 0x0008;  // no caption, bordered tool window (help popups)
constexpr DWORD dlg_child = 0x0010;       // embedded in the owner window (property pages)

struct dialog_template {
  std::string caption;
  int cx = 0, cy = 0;  // dialog units (client area)
  DWORD style = 0;
  std::string font_face;  // kept for reference; never changes the units
  int font_size = 8;
  std::vector<control_template> controls;
};

// Dialog units to pixels.
constexpr int dialog_x_to_pixels(int x) { return x * 6 / 4; }
constexpr int dialog_y_to_pixels(int y) { return y * 13 / 8; }

// ---------------------------------------------------------------------------
// Typed messages to a dialog.

struct draw_item_info {
  UINT control_type = ODT_BUTTON;
  int control_id = 0;
  UINT item_state = 0;  // ODS_SELECTED (pressed), ODS_DISABLED, ODS_FOCUS
  HWND item = nullptr;
  HDC dc = nullptr;
  RECT rect{};  // the control's client rectangle
};

struct notify_info {
  HWND from = nullptr;
  int id_from = 0;
  int code = 0;
  // UDN_DELTAPOS: the current position and the proposed change.
  int pos = 0;
  int delta = 0;
};

// Result of a colour request for one control.
struct ctl_color_result {
  bool handled = false;  // false: the control keeps the system colours
  // true: the control paints no background of its own (the null brush), so
  // what the handler drew into the DC and the dialog's background show.
  bool hollow_brush = true;
};

// A key pressed while a dialog or one of its controls has the focus.
struct key_info {
  int virtual_key = 0;
  bool shift = false, control = false, alt = false;
  HWND focus = nullptr;  // the focused control, null when the dialog itself has it
  control_kind focus_kind = control_kind::label;
};

// The dialog procedure.  Override what the dialog needs; the defaults do
// what Windows' default dialog procedure does.  A handler must outlive its
// window.  All calls come on the user-interface thread.
class dialog_handler {
 public:
  virtual ~dialog_handler() = default;

  // WM_INITDIALOG: controls exist, the window is not shown yet.  Return true
  // to give the focus to the first control that takes it.
  virtual bool on_init(HWND dialog) { return true; }
  // WM_COMMAND: controls, menu items, Enter (focused or default button),
  // Esc (IDCANCEL), mnemonics.
  virtual void on_command(HWND dialog, int id, int notification, HWND control) {}
  virtual void on_timer(HWND dialog, UINT_PTR timer_id) {}
  // WM_HSCROLL from a trackbar: `position` is the position after the move;
  // `shift` whether Shift was held.
  virtual void on_hscroll(HWND dialog, HWND control, int id, int code, int position, bool shift) {}
  // WM_NOTIFY; for UDN_DELTAPOS a non-zero result keeps the position.
  virtual LRESULT on_notify(HWND dialog, const notify_info& info) { return 0; }
  // WM_HELP: F1 on a focused control, or a click in context-help mode.
  virtual void on_help(HWND dialog, int control_id, HWND control) {}
  // WM_DROPFILES: local paths, in drop order (only while files are accepted).
  virtual void on_drop_files(HWND dialog, const std::vector<std::string>& paths) {}
  // WM_CLOSE (the title bar's close box); the default sends IDCANCEL.
  virtual void on_close(HWND dialog) { on_command(dialog, IDCANCEL, BN_CLICKED, nullptr); }
  // WM_DESTROY: the window is going away; its controls still answer.
  virtual void on_destroy(HWND dialog) {}
  // WM_PAINT, before the background is erased.
  virtual void on_paint(HWND dialog) {}
  // WM_ERASEBKGND on the client area; return true when painted.
  virtual bool on_erase_background(HWND dialog, HDC dc) { return false; }
  // WM_CTLCOLOR*: before a control paints; `dc` paints on the control
  // (control coordinates).  SetTextColor on it sets the control's text colour.
  virtual ctl_color_result on_ctl_color(HWND dialog, HDC dc, int control_id, HWND control) { return {}; }
  // WM_DRAWITEM for owner-drawn buttons (after on_ctl_color on the same DC).
  virtual void on_draw_item(HWND dialog, const draw_item_info& item) {}
  // Posted or sent messages WM_USER and above.
  virtual LRESULT on_user_message(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) { return 0; }
  // Raw input that reached the dialog itself, not a control, and input
  // forwarded by a video surface's message drain: WM_KEYDOWN (wparam = VK),
  // WM_CHAR, WM_LBUTTONDOWN/UP, WM_RBUTTONDOWN, WM_MBUTTONDOWN, WM_MOUSEMOVE
  // (lparam = MAKELONG(x, y) in client coordinates), WM_KILLFOCUS (the
  // dialog lost activation).  Return true when handled.
  virtual bool on_input(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) { return false; }
  // Every key press in the dialog, before the focused control and the
  // dialog manager's own keys (Enter, Esc, F1, mnemonics) see it, as a
  // message loop's accelerators do.  Return true when taken.
  virtual bool on_key(HWND dialog, const key_info& key) { return false; }
};

// ---------------------------------------------------------------------------
// Start-up and the message loop.

// Chooses X11 (QT_QPA_PLATFORM=xcb) unless the variable is set already, so
// that window positions and centring work under Wayland sessions too.  Call
// before ui_startup.
void prefer_x11_platform();
// Creates the application (once), sets the fonts and style, and installs the
// message-box, posted-message and video-surface handlers.  argc/argv must
// live as long as the user interface; null uses a private pair.
void ui_startup(int* argc = nullptr, char** argv = nullptr);
// Restores the handlers and destroys the windows and the application.
void ui_shutdown();
// Runs until PostQuitMessage; returns its exit code.
int run_message_loop();
void PostQuitMessage(int exit_code);
// Handles the messages already queued without waiting (start-up's drain).
void pump_messages();

// ---------------------------------------------------------------------------
// Dialogs.

// A modeless dialog (the main window): not shown until ShowWindow.  Returns
// null when the window could not be made.
HWND CreateDialogIndirect(HWND owner, const dialog_template& tmpl, dialog_handler& handler);
// A modal dialog: the owner takes no input until EndDialog; returns its result.
INT_PTR DialogBoxIndirect(HWND owner, const dialog_template& tmpl, dialog_handler& handler);
BOOL EndDialog(HWND dialog, INT_PTR result);
// Sends on_destroy and removes the window (its widgets are deleted later).
BOOL DestroyWindow(HWND window);
// Any thread.
BOOL IsWindow(HWND window);

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
HWND GetParent(HWND window);
// The dialog's controls in template (tab) order, then those created later.
std::vector<HWND> EnumChildWindows(HWND dialog);

// ---------------------------------------------------------------------------
// Window state.

BOOL SetWindowTextA(HWND window, const char* text);
// The text as it was set (bytes unchanged), or what the user typed (UTF-8).
std::string GetWindowTextA(HWND window);
BOOL SetDlgItemTextA(HWND dialog, int id, const char* text);
std::string GetDlgItemTextA(HWND dialog, int id);
// The text as the user sees it, decoded, in UTF-8 (for tests and help).
std::string get_display_text(HWND window);
// By how many pixels the control's text (or a drop-down list's widest item)
// runs past what the control shows: wider than a one-line control, taller
// than a label that wraps, or one word wider than it.  0 when it fits, and
// for controls whose text the user types or scrolls.  For the check that
// every language's texts fit their controls.
int text_overflow(HWND control);

BOOL EnableWindow(HWND window, BOOL enable);  // returns whether it was disabled
BOOL IsWindowEnabled(HWND window);
BOOL ShowWindow(HWND window, int command);  // returns whether it was visible
BOOL IsWindowVisible(HWND window);
HWND SetFocus(HWND window);
HWND GetFocus();

BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
// Checks `check` and clears the other radio buttons first..last.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);

// Rectangles: a dialog's client area lies between its menu bar and its status
// bar; controls are placed in client coordinates.
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL GetWindowRect(HWND window, RECT* rect);  // screen coordinates
BOOL GetClientRect(HWND window, RECT* rect);
BOOL ScreenToClient(HWND window, POINT* point);
BOOL ClientToScreen(HWND window, POINT* point);
// Makes a dialog's client area width x height pixels; the menu bar and a
// visible status bar are added around it; the position stays.
void set_client_size(HWND dialog, int width, int height);
void set_window_position(HWND window, int x, int y);  // top-left, screen coordinates
// Centres a top-level window in the desktop work area.
void center_window(HWND window);
// Shows a top-level window normally (not minimised), raised and active, as
// far as the window manager lets a program take the focus.
void bring_to_front(HWND window);
RECT get_work_area();
// How much smaller than now a window of width x height (with its frame)
// must be drawn to fit the primary screen's work area: 1 when it fits.
double screen_fit_factor(int width, int height);
SIZE get_screen_size();

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
BOOL UpdateWindow(HWND window);  // paints pending updates now
// Repaints the window (and with all_children its controls) now.
void redraw_window(HWND window, bool all_children);

void SetWindowFont(HWND window, HFONT font, bool redraw);  // WM_SETFONT
HFONT GetWindowFont(HWND window);
// The window's title-bar icon and an icon control's picture.
void set_window_icon(HWND window, HBITMAP picture);
void set_control_bitmap(HWND icon_control, HBITMAP picture);

// Renders a window with its children into a new bitmap (for tests and
// screenshots); the caller deletes it.  A dialog renders its whole frame
// contents: menu bar, client area and status bar.
HBITMAP grab_window(HWND window);

// Switches accepting dropped files on or off for a dialog.
void DragAcceptFiles(HWND dialog, BOOL accept);

// The message interface of the controls and dialogs: the control messages
// above (BM_, LB_, CB_, TBM_, UDM_, SB_), WM_SETTEXT/WM_GETTEXT (lparam
// char*), WM_SETFONT, WM_SETFOCUS (repaints), WM_CLOSE, WM_COMMAND and
// WM_SYSCOMMAND with SC_CONTEXTHELP (enters context-help mode).  LB_GETTEXT
// and CB_GETLBTEXT copy into the char buffer at lparam (size by *_GETTEXTLEN + 1).
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);

// ---------------------------------------------------------------------------
// Typed control operations (the same as the messages).

int list_add_string(HWND list, const std::string& text);  // index
int list_insert_string(HWND list, int index, const std::string& text);
void list_delete_string(HWND list, int index);
void list_reset(HWND list);
int list_count(HWND list);
int list_get_selection(HWND list);  // -1 when none
void list_set_selection(HWND list, int index);
std::string list_get_text(HWND list, int index);
void list_set_item_data(HWND list, int index, LPARAM data);
LPARAM list_get_item_data(HWND list, int index);
// list_ functions serve list boxes and drop-down lists alike.

void trackbar_set_range(HWND trackbar, int minimum, int maximum, bool redraw);
int trackbar_get_range_max(HWND trackbar);
void trackbar_set_pos(HWND trackbar, int position, bool redraw);
int trackbar_get_pos(HWND trackbar);
void trackbar_set_line_size(HWND trackbar, int size);
void trackbar_set_page_size(HWND trackbar, int size);
void trackbar_set_tick_freq(HWND trackbar, int frequency);
void trackbar_set_selection(HWND trackbar, int start, int end, bool redraw);

// Up-down: the default range is 100 (minimum) .. 0 (maximum), reversed, so
// the up arrow proposes a delta of -1.
void updown_set_range(HWND updown, int minimum, int maximum);
void updown_set_pos(HWND updown, int position);
int updown_get_pos(HWND updown);

// Status bar: created hidden at the bottom of the dialog; parts given by
// their right edges in pixels (-1: to the right end).
HWND create_status_bar(HWND dialog, int id);
void status_set_parts(HWND status, const std::vector<int>& right_edges);
void status_set_text(HWND status, int part, const std::string& text);
std::string status_get_text(HWND status, int part);

// ---------------------------------------------------------------------------
// Menus: items have the ids of the commands they send (on_command with
// notification 0); a top-level item without children is a command itself.

struct menu_item_template {
  std::string text;  // "&Open video file\tAlt+O"; the part after the tab is shown as the key
  int id = 0;
  bool separator = false;
  std::vector<menu_item_template> items;  // a submenu when not empty
};

HMENU create_menu(const std::vector<menu_item_template>& bar);
BOOL SetMenu(HWND dialog, HMENU menu);  // attaches (one dialog per menu)
HMENU GetMenu(HWND dialog);
// Replaces a menu's items (the states and shortcuts of ids kept).
BOOL set_menu_items(HMENU menu, const std::vector<menu_item_template>& bar);
BOOL DestroyMenu(HMENU menu);
// Return the previous state, or -1 when the menu has no such item.
int EnableMenuItem(HMENU menu, int id, bool enable);
int CheckMenuItem(HMENU menu, int id, bool checked);
bool menu_has_item(HMENU menu, int id);
// A key for the item besides its Alt key, active while its window is
// ("Ctrl+O"); the item's text keeps its own key hint.  False without the item.
bool set_menu_shortcut(HMENU menu, int id, const char* keys);
bool menu_item_enabled(HMENU menu, int id);
bool menu_item_checked(HMENU menu, int id);
// Runs the menu item as if the user chose it (tests).
bool menu_trigger(HMENU menu, int id);

// ---------------------------------------------------------------------------
// Timers, keys, cursors, help mode.

UINT_PTR SetTimer(HWND dialog, UINT_PTR id, UINT period_ms);
BOOL KillTimer(HWND dialog, UINT_PTR id);

// Negative (high bit set) while the key is held: VK_SHIFT, VK_CONTROL, VK_MENU.
SHORT GetKeyState(int virtual_key);

enum class cursor_kind { arrow, wait, help };
// The cursor shown over a window and its controls.
void set_window_cursor(HWND window, cursor_kind cursor);

// Context-help mode: the question-mark cursor; the next click on a control
// of `dialog` becomes on_help naming that control; Esc leaves the mode.
void enter_context_help_mode(HWND dialog);
bool in_context_help_mode();
