// A window's state: its text, enabling, visibility, focus, check marks,
// geometry, font, pictures and cursor.
#include <QApplication>
#include <QComboBox>
#include <QScreen>
#include <algorithm>

#include "platform/win/ui/ui_qt.h"
#include "platform/win/ui/window_internal.h"

using namespace ui_internal;
using namespace window_internal;

// ---------------------------------------------------------------------------
// Window state.

BOOL SetWindowTextA(HWND window, const char* text) {
  window_record* r = record_of(window);
  if (!r) return FALSE;
  // The record keeps the bytes as given and they are decoded only for display, so GetWindowTextA
  // returns exactly what was set. Null counts as empty.
  r->text = text ? text : "";
  if (r->is_dialog) {
    // A title is decoded with DEFAULT_CHARSET, whatever font the dialog has been given.
    if (r->widget) r->widget->setWindowTitle(display_text(r->text, DEFAULT_CHARSET));
  } else {
    refresh_control_text(*r);
  }
  return TRUE;
}

std::string GetWindowTextA(HWND window) {
  window_record* r = record_of(window);
  return r ? r->text : std::string();
}

BOOL SetDlgItemTextA(HWND dialog, int id, const char* text) { return SetWindowTextA(GetDlgItem(dialog, id), text); }
std::string GetDlgItemTextA(HWND dialog, int id) { return GetWindowTextA(GetDlgItem(dialog, id)); }

std::string get_display_text(HWND window) {
  window_record* r = record_of(window);
  if (!r) return std::string();
  if (r->is_dialog) return display_text(r->text, DEFAULT_CHARSET).toStdString();
  return display_text(*r).toStdString();
}

BOOL EnableWindow(HWND window, BOOL enable) {
  QWidget* w = widget_of(window);
  if (!w) return FALSE;
  // Returns the previous state, TRUE meaning disabled. isEnabled is also false while a parent is
  // disabled.
  const BOOL was_disabled = w->isEnabled() ? FALSE : TRUE;
  w->setEnabled(enable != FALSE);
  return was_disabled;
}

BOOL IsWindowEnabled(HWND window) {
  QWidget* w = widget_of(window);
  return w && w->isEnabled() ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int command) {
  window_record* r = record_of(window);
  if (!r || !r->widget) return FALSE;
  QWidget* w = r->widget;
  // isHidden looks at the widget's own flag, so a control shown inside a hidden window still
  // counts as visible here; IsWindowVisible would say no.
  const BOOL was_visible = w->isHidden() ? FALSE : TRUE;
  w->setVisible(command != SW_HIDE);
  if (r->kind == control_kind::status_bar && !r->is_dialog && r->dialog) {
    // The status bar lies below the client area; the window grows or shrinks with it.
    dialog_window* d = r->dialog;
    // Only a real change resizes the window; otherwise showing the bar twice would add its height
    // twice. With a bar of 20, a window of 300 becomes 320, and hiding the bar brings it back.
    if (was_visible != (command != SW_HIDE)) {
      const int h = w->height();
      d->resize(d->width(), d->height() + (command != SW_HIDE ? h : -h));
    }
    d->lay_out();
  }
  if (r->is_dialog && command != SW_HIDE && QGuiApplication::platformName() != QLatin1String("offscreen")) {
    w->raise();
    w->activateWindow();
  }
  return was_visible;
}

BOOL IsWindowVisible(HWND window) {
  QWidget* w = widget_of(window);
  return w && w->isVisible() ? TRUE : FALSE;
}

HWND SetFocus(HWND window) {
  // Read before the focus moves, as the return value is the previous holder.
  HWND previous = GetFocus();
  QWidget* w = widget_of(window);
  if (w) {
    if (auto* d = dynamic_cast<dialog_window*>(w)) {
      // A dialog passes the focus to its client widget instead of taking it itself.
      d->client->setFocus(Qt::OtherFocusReason);
    } else {
      w->setFocus(Qt::OtherFocusReason);
    }
  }
  return previous;
}

HWND GetFocus() {
  // The focus can lie on an inner widget without a handle of its own, so the record that owns it
  // is looked up.
  window_record* r = owning_record(QApplication::focusWidget());
  return r ? r->handle : nullptr;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  return SendMessageA(GetDlgItem(dialog, id), BM_SETCHECK, check, 0) == 0 ? TRUE : FALSE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  return static_cast<UINT>(SendMessageA(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0));
}

// Both ends belong to the range. With first 10, last 12 and check 11, buttons 10 and 12 are
// cleared and then 11 is set. The result is that of the last step alone.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  for (int id = first; id <= last; ++id) {
    if (id != check) CheckDlgButton(dialog, id, BST_UNCHECKED);
  }
  return CheckDlgButton(dialog, check, BST_CHECKED);
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
  window_record* r = record_of(window);
  if (!r || !r->widget) return FALSE;
  if (r->is_dialog) {
    r->widget->setGeometry(x, y, width, height);
  } else if (r->kind == control_kind::drop_down) {
    // As on Windows, a drop-down's height is that of its dropped list; the
    // box itself keeps the height of its font.
    auto* box = static_cast<QComboBox*>(r->widget.data());
    // With a size hint of 22, a height of 150 gives a box of 22 and a list of (150 - 22) / 16 = 8
    // rows; a height of 60 would give 2 rows and is raised to 5.
    const int box_height = std::min(std::max(0, height), std::max(20, box->sizeHint().height()));
    box->setMaxVisibleItems(std::max(5, (height - box_height) / 16));
    box->setGeometry(x, y, std::max(0, width), box_height);
  } else {
    r->widget->setGeometry(x, y, std::max(0, width), std::max(0, height));
  }
  if (repaint) r->widget->update();
  return TRUE;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  QWidget* w = widget_of(window);
  if (!w || !rect) return FALSE;
  // A top-level window is measured with its frame, a control from its corner mapped to the screen.
  // Right and bottom lie one past the last pixel: left 10 and width 100 give 110, where
  // QRect::right() would give 109.
  QRect g = w->isWindow() ? w->frameGeometry() : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
  *rect = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  return TRUE;
}

BOOL GetClientRect(HWND window, RECT* rect) {
  window_record* r = record_of(window);
  if (!r || !r->widget || !rect) return FALSE;
  QWidget* w = r->is_dialog ? static_cast<QWidget*>(r->dialog->client) : r->widget.data();
  *rect = RECT{0, 0, w->width(), w->height()};
  return TRUE;
}

namespace {
// Picks the widget whose corner is the origin of client coordinates: a dialog's client widget, or
// the control itself. GetClientRect makes the same choice, so its sizes fit the points converted
// here.
QWidget* coordinate_widget(HWND window) {
  window_record* r = record_of(window);
  if (!r || !r->widget) return nullptr;
  return r->is_dialog ? static_cast<QWidget*>(r->dialog->client) : r->widget.data();
}
}  // namespace

BOOL ScreenToClient(HWND window, POINT* point) {
  QWidget* w = coordinate_widget(window);
  if (!w || !point) return FALSE;
  const QPoint p = w->mapFromGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
  return TRUE;
}

BOOL ClientToScreen(HWND window, POINT* point) {
  QWidget* w = coordinate_widget(window);
  if (!w || !point) return FALSE;
  const QPoint p = w->mapToGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
  return TRUE;
}

void set_client_size(HWND window, int width, int height) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog) return;
  const int menu = dialog->menu_bar ? dialog->menu_bar->sizeHint().height() : 0;
  // The menu bar and status bar lie outside the client area and are added to it: a height of 300
  // with bars of 22 and 18 gives a window of 340.
  dialog->resize(width, height + menu + dialog->status_height());
  dialog->lay_out();
}

void set_window_position(HWND window, int x, int y) {
  QWidget* w = widget_of(window);
  // For a top-level window this places the corner of the frame; for a control the position is
  // relative to its parent.
  if (w) w->move(x, y);
}

RECT get_work_area() {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect a = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  return RECT{a.left(), a.top(), a.left() + a.width(), a.top() + a.height()};
}

double screen_fit_factor(int width, int height) {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Sizes of zero or less return before the divisions below.
  if (!screen || width <= 0 || height <= 0) return 1.0;
  const QRect a = screen->availableGeometry();
  // Capped at 1.0, so a window that fits is never enlarged. In a work area of 1024 by 768, a size
  // of 2048 by 768 gives min(1, 0.5, 1) = 0.5.
  return std::min({1.0, static_cast<double>(a.width()) / width, static_cast<double>(a.height()) / height});
}

// Measures the whole screen, including the space for panels that get_work_area leaves out.
SIZE get_screen_size() {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect a = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
  return SIZE{a.width(), a.height()};
}

void center_window(HWND window) {
  QWidget* w = widget_of(window);
  if (!w) return;
  // A control's handle centres the window it sits in.
  w = w->window();
  const RECT area = get_work_area();
  const QSize size = w->frameGeometry().size();
  const int x = area.left + ((area.right - area.left) - size.width()) / 2;
  const int y = area.top + ((area.bottom - area.top) - size.height()) / 2;
  // A window larger than the work area would start outside it: 1200 in a width of 1024 gives an
  // offset of -88, which is raised to the left edge so that the title stays in reach.
  w->move(std::max<int>(area.left, x), std::max<int>(area.top, y));
}

void bring_to_front(HWND window) {
  QWidget* w = widget_of(window);
  if (!w) return;
  w = w->window();
  // Raising alone does not bring back a minimized window, so it is restored first.
  if (w->isMinimized()) w->showNormal();
  w->raise();
  w->activateWindow();
}

// Only marks the area for a later paint; UpdateWindow delivers it at once. The third argument has
// no effect. The rectangle is in client coordinates, and its edges become a width and height: left
// 10 and right 30 give 20.
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL) {
  QWidget* w = coordinate_widget(window);
  if (!w) return FALSE;
  if (rect) {
    w->update(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top));
  } else {
    w->update();
  }
  return TRUE;
}

BOOL UpdateWindow(HWND window) {
  QWidget* w = widget_of(window);
  if (!w) return FALSE;
  // Qt gathers what was marked for painting into one request to the
  // top-level window; delivering it now paints just those areas (nothing
  // when none is pending), where a repaint would paint the whole window.
  if (w->isVisible()) QCoreApplication::sendPostedEvents(w->window(), QEvent::UpdateRequest);
  return TRUE;
}

void redraw_window(HWND window, bool all_children) {
  window_record* r = record_of(window);
  // repaint draws at once instead of queueing, and a window that is not visible has nothing to
  // draw.
  if (!r || !r->widget || !r->widget->isVisible()) return;
  // A widget's repaint paints its children too; without them only the
  // window itself is painted.
  QWidget* w = r->is_dialog ? static_cast<QWidget*>(r->dialog->client) : r->widget.data();
  if (all_children) {
    r->widget->repaint();
  } else {
    w->repaint(w->rect());
  }
}

void SetWindowFont(HWND window, HFONT font, bool redraw) {
  window_record* r = record_of(window);
  if (!r || !r->widget) return;
  r->font = font;
  // Set before the text is refreshed, so that the refresh finds the new charset in the record. A
  // null font resets the charset but leaves the widget's present font in place.
  r->charset = font ? font->charset : DEFAULT_CHARSET;
  if (font) r->widget->setFont(font->font);
  if (!r->is_dialog) refresh_control_text(*r);
  if (redraw) r->widget->update();
}

HFONT GetWindowFont(HWND window) {
  window_record* r = record_of(window);
  return r ? r->font : nullptr;
}

void set_window_icon(HWND window, HBITMAP picture) {
  QWidget* w = widget_of(window);
  // The icon belongs to the top-level window, even when a control's handle is given. The pixmap is
  // a copy, so it does not depend on the picture afterwards.
  if (w && picture) w->window()->setWindowIcon(QIcon(QPixmap::fromImage(picture->image)));
}

void set_control_bitmap(HWND icon_control, HBITMAP picture) {
  window_record* r = record_of(icon_control);
  if (!r || !picture) return;
  // Controls that are not labels are passed over. The picture is scaled to the label's present
  // size, so the label should have its size first; 64 by 32 in a label of 32 by 32 becomes 32 by
  // 16.
  if (auto* label = dynamic_cast<QLabel*>(r->widget.data())) {
    label->setPixmap(
        QPixmap::fromImage(picture->image).scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
}

// The caller owns the returned bitmap. The widget is rendered together with its children, so
// windows covering it on the screen do not show up in the picture.
HBITMAP grab_window(HWND window) {
  QWidget* w = widget_of(window);
  if (!w || w->width() <= 0 || w->height() <= 0) return nullptr;
  auto* bitmap = new HBITMAP__;
  bitmap->image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
  return bitmap;
}

void DragAcceptFiles(HWND window, BOOL accept) {
  QWidget* w = widget_of(window);
  if (w) w->setAcceptDrops(accept != FALSE);
}

void set_window_cursor(HWND window, cursor_kind cursor) {
  QWidget* w = widget_of(window);
  if (!w) return;
  Qt::CursorShape shape = Qt::ArrowCursor;
  if (cursor == cursor_kind::wait) shape = Qt::WaitCursor;
  if (cursor == cursor_kind::help) shape = Qt::WhatsThisCursor;
  if (shape == Qt::ArrowCursor) {
    // Unsetting lets the widget follow its parent's cursor again, where setting an arrow would
    // override it. A kind other than wait or help ends up here.
    w->unsetCursor();
  } else {
    w->setCursor(shape);
  }
}
