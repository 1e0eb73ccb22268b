// Dialogs from templates: the dialog window and its client area, building
// and destroying them, modeless and modal dialogs.
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "platform/win/ui/ui_qt.h"
#include "platform/win/ui/window_internal.h"

using namespace ui_internal;
using namespace window_internal;

namespace {

// An owner handle may name a control, so this climbs to the window that holds it. Without an owner
// widget the result is null and the new dialog has no parent.
QWidget* top_level_of(HWND owner) {
  QWidget* w = widget_of(owner);
  return w ? w->window() : nullptr;
}

// Shared teardown for DestroyWindow and the end of DialogBoxIndirect; a second call returns at
// once through `destroyed`. on_destroy runs before the flag is set and the handles are
// unregistered, so the handler can still reach its controls. After that the flag silences the
// events that reach the widget before its deferred deletion.
void destroy_dialog(dialog_window* dialog) {
  if (!dialog || dialog->destroyed) return;
  if (help_mode && help_mode_dialog == dialog) end_help_mode();
  if (dialog->handler) dialog->handler->on_destroy(dialog->hwnd);
  dialog->destroyed = true;
  for (auto& [id, timer] : dialog->timers) {
    timer->stop();
    timer->deleteLater();
  }
  dialog->timers.clear();
  // The menu is only detached, so that it keeps no pointer to a dialog about to be deleted.
  if (dialog->menu) dialog->menu->dialog = nullptr;
  for (HWND h : dialog->controls) ui_internal::unregister_window(h);
  dialog->controls.clear();
  ui_internal::unregister_window(dialog->hwnd);
  dialog->ended = true;
  // Ends a running DialogBoxIndirect. The exit code is ignored there; the dialog's result travels
  // in `result`.
  if (dialog->loop) dialog->loop->exit(0);
  dialog->hide();
  // The widget may be inside one of its own signals: delete it later.
  dialog->deleteLater();
}

// Makes the window and its controls for both modal and modeless dialogs, but neither shows it nor
// calls on_init; the callers do that once everything exists.
dialog_window* build_dialog(HWND owner, const dialog_template& tmpl, dialog_handler& handler, bool modal) {
  QWidget* parent = nullptr;
  Qt::WindowFlags flags = Qt::Window;
  const bool child = (tmpl.style & dlg_child) != 0;
  if (child) {
    // An embedded dialog sits in the owner widget itself, not in the owner's top-level window.
    parent = widget_of(owner);
    flags = Qt::Widget;
  } else {
    parent = top_level_of(owner);
    flags = parent || modal ? Qt::Dialog : Qt::Window;
    if (tmpl.style & dlg_tool_popup) flags = Qt::Tool | Qt::FramelessWindowHint;
    if (tmpl.style & dlg_context_help) flags |= Qt::WindowContextHelpButtonHint;
    if (tmpl.style & dlg_minimize_box) flags |= Qt::WindowMinimizeButtonHint;
    flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    // A plain assignment, not an or: it drops the title, system menu and button hints added above,
    // which leaves a popup without a frame.
    if (tmpl.style & dlg_tool_popup) flags = Qt::Tool | Qt::FramelessWindowHint;
  }
  auto* dialog = new dialog_window(parent, flags);
  dialog->style = tmpl.style;
  dialog->handler = &handler;
  dialog->modal = modal;
  dialog->hwnd = ui_internal::register_window(dialog, dialog, true, 0, control_kind::label, 0);
  // The record keeps the caption's bytes as given, while the title bar gets the decoded text.
  if (window_record* r = ui_internal::record_of(dialog->hwnd)) r->text = tmpl.caption;
  dialog->setWindowTitle(ui_internal::display_text(tmpl.caption, DEFAULT_CHARSET));
  dialog->setAcceptDrops((tmpl.style & dlg_accept_files) != 0);
  if (tmpl.style & dlg_tool_popup) {
    dialog->setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
  // Fractions of a pixel are cut off: 200 x 100 units give 300 x 162 pixels (100 * 13 / 8 is
  // 162.5).
  const int width = dialog_x_to_pixels(tmpl.cx);
  const int height = dialog_y_to_pixels(tmpl.cy);
  dialog->client->resize(width, height);
  dialog->resize(width, height);
  // The last control that was really made. A control that fails leaves it unchanged, so the next
  // one is still handed an existing predecessor.
  HWND previous = nullptr;
  for (const control_template& c : tmpl.controls) {
    QWidget* w = ui_internal::create_control(dialog, c, previous);
    if (w) previous = ui_internal::handle_of(w);
  }
  dialog->lay_out();
  return dialog;
}

// Takes the first control, in creation order, that is usable and reachable by Tab. With none, the
// client area gets the focus, so that keys arrive at on_input.
void focus_first(dialog_window* dialog) {
  for (HWND h : dialog->controls) {
    window_record* r = ui_internal::record_of(h);
    if (r && usable(*r) && takes_focus(*r) && r->widget->focusPolicy() & Qt::TabFocus) {
      r->widget->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  dialog->client->setFocus(Qt::OtherFocusReason);
}

}  // namespace

// ---------------------------------------------------------------------------
// The dialog's widgets.

client_area::client_area(dialog_window* dialog, QWidget* parent) : QWidget(parent), dialog_(dialog) {
  // A click gives the client area the focus, but Tab never stops on it.
  setFocusPolicy(Qt::ClickFocus);
}

void client_area::paintEvent(QPaintEvent*) {
  if (!dialog_->handler || dialog_->destroyed) return;
  dialog_->handler->on_paint(dialog_->hwnd);
  QPainter painter(this);
  window_dc dc(&painter, this, record_of(dialog_->hwnd));
  // The widget has no automatic background, so when the handler declines, the window colour must
  // be filled in here.
  if (!dialog_->handler->on_erase_background(dialog_->hwnd, dc.get())) {
    painter.fillRect(rect(), palette().color(QPalette::Window));
  }
}

namespace {
// Each coordinate is cut to 16 bits: (10, 20) becomes 20 * 65536 + 10 = 1310730. A drag outside
// the window can give -1, stored as 0xFFFF, so readers must sign-extend.
LPARAM point_lparam(const QPoint& p) {
  return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(p.x()), static_cast<WORD>(p.y())));
}
UINT button_message(Qt::MouseButton button, bool press) {
  switch (button) {
    case Qt::RightButton:
      return press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    case Qt::MiddleButton:
      return press ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    // Extra mouse buttons are reported as the left one too.
    default:
      return press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
  }
}
}  // namespace

void client_area::mousePressEvent(QMouseEvent* event) {
  if (dialog_->handler && !dialog_->destroyed) {
    dialog_->handler->on_input(dialog_->hwnd, button_message(event->button(), true), 0,
                               point_lparam(event->position().toPoint()));
  }
}

void client_area::mouseReleaseEvent(QMouseEvent* event) {
  if (dialog_->handler && !dialog_->destroyed) {
    dialog_->handler->on_input(dialog_->hwnd, button_message(event->button(), false), 0,
                               point_lparam(event->position().toPoint()));
  }
}

// One key press becomes WM_KEYDOWN and then, if it produced text, WM_CHAR with the first UTF-16
// unit.
void client_area::keyPressEvent(QKeyEvent* event) {
  if (!dialog_->handler || dialog_->destroyed) return;
  // The WM_KEYDOWN handler may destroy the dialog, so both its existence and its flag are checked
  // before WM_CHAR is sent.
  QPointer<dialog_window> guard(dialog_);
  bool handled = dialog_->handler->on_input(dialog_->hwnd, WM_KEYDOWN, virtual_key(event->key()), 0);
  if (guard && !guard->destroyed && !event->text().isEmpty()) {
    handled |= guard->handler->on_input(guard->hwnd, WM_CHAR, event->text()[0].unicode(), 0);
  }
  if (!handled) QWidget::keyPressEvent(event);
}

dialog_window::dialog_window(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
  client = new client_area(this, this);
  client->setAutoFillBackground(false);
}

void dialog_window::send_command(int id, int notification, HWND control) {
  if (destroyed || !handler) return;
  handler->on_command(hwnd, id, notification, control);
}

// isHidden, unlike isVisible, is false for a status bar that was shown inside a dialog not yet on
// screen, so its height counts in the layout before the first show.
int dialog_window::status_height() const { return status_bar && !status_bar->isHidden() ? status_bar->height() : 0; }

// Stacks menu bar, client area and status bar. With a height of 400, a menu of 22 and a status bar
// of 20, the client starts at 22 and is 358 high; bars taller than the window leave it 0 high.
void dialog_window::lay_out() {
  int top = 0;
  if (menu_bar) {
    const int h = menu_bar->sizeHint().height();
    menu_bar->setGeometry(0, 0, width(), h);
    top = h;
  }
  const int bottom = status_height();
  client->setGeometry(0, top, width(), std::max(0, height() - top - bottom));
  if (status_bar && !status_bar->isHidden()) {
    status_bar->setGeometry(0, height() - bottom, width(), bottom);
    status_bar->raise();
  }
}

void dialog_window::closeEvent(QCloseEvent* event) {
  // The window closes only when the program destroys it.
  event->ignore();
  if (!destroyed && handler) handler->on_close(hwnd);
}

namespace {

// Moves a top-level window, its frame included, into the work area of its
// screen when it reaches past it (a window grown or scaled on a small screen).
void keep_on_screen(QWidget* w) {
  if (!w || !w->isWindow() || !w->isVisible()) return;
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = w->frameGeometry();
  int x = frame.left(), y = frame.top();
  // QRect's right edge is left + width - 1, hence the + 1. With a work area of 0 to 1919, a frame
  // 800 wide at 1300 moves to 1120.
  if (frame.right() > area.right()) x = area.right() - frame.width() + 1;
  if (frame.bottom() > area.bottom()) y = area.bottom() - frame.height() + 1;
  // The left and top limits come last and so win: a window larger than the work area keeps its
  // top-left corner, and with it the title bar, on screen.
  x = std::max(x, area.left());
  y = std::max(y, area.top());
  if (x != frame.left() || y != frame.top()) w->move(x, y);
}

}  // namespace

void dialog_window::resizeEvent(QResizeEvent*) {
  lay_out();
  // Owned and embedded dialogs have a parent and are left where they are.
  if (!parentWidget()) keep_on_screen(this);
}

void dialog_window::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (parentWidget()) return;
  keep_on_screen(this);
  // The window manager's frame is known once the window is mapped.
  QTimer::singleShot(0, this, [this] { keep_on_screen(this); });
}

void dialog_window::dragEnterEvent(QDragEnterEvent* event) {
  if (acceptDrops() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void dialog_window::dragMoveEvent(QDragMoveEvent* event) {
  if (acceptDrops() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// Links that are not local files are skipped; if nothing remains, the handler is not called.
void dialog_window::dropEvent(QDropEvent* event) {
  if (!acceptDrops() || destroyed || !handler) return;
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  event->acceptProposedAction();
  if (!paths.empty()) handler->on_drop_files(hwnd, paths);
}

void dialog_window::changeEvent(QEvent* event) {
  // The event comes for gaining and for losing activation; only the loss is passed on.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow() && !destroyed && handler && isVisible()) {
    handler->on_input(hwnd, WM_KILLFOCUS, 0, 0);
  }
  QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------
// Dialogs.

HWND CreateDialogIndirect(HWND owner, const dialog_template& tmpl, dialog_handler& handler) {
  dialog_window* dialog = build_dialog(owner, tmpl, handler, false);
  QPointer<dialog_window> guard(dialog);
  const HWND hwnd = dialog->hwnd;
  const bool focus = handler.on_init(hwnd);
  // on_init may have destroyed the dialog, in which case its handle must not be returned.
  if (!guard || dialog->destroyed) return nullptr;
  if (focus) focus_first(dialog);
  // Only embedded dialogs appear at once; others wait for ShowWindow.
  if (dialog->style & dlg_child) dialog->show();
  return hwnd;
}

INT_PTR DialogBoxIndirect(HWND owner, const dialog_template& tmpl, dialog_handler& handler) {
  dialog_window* dialog = build_dialog(owner, tmpl, handler, true);
  QPointer<dialog_window> guard(dialog);
  dialog->setWindowModality(Qt::ApplicationModal);
  const bool focus = handler.on_init(dialog->hwnd);
  if (!guard) return -1;
  // EndDialog called from on_init sets `ended` before any loop exists; the dialog is then never
  // shown and its result is returned directly.
  if (!dialog->ended) {
    dialog->show();
    dialog->activateWindow();
    if (focus) focus_first(dialog);
    QEventLoop loop;
    // Lets EndDialog and destroy_dialog stop the loop. The loop lives on this stack frame, so the
    // pointer is cleared as soon as exec returns.
    dialog->loop = &loop;
    loop.exec(QEventLoop::DialogExec);
    if (guard) dialog->loop = nullptr;
  }
  if (!guard) return -1;
  const INT_PTR result = dialog->result;
  destroy_dialog(dialog);
  return result;
}

// Only records the result and stops the loop; DialogBoxIndirect does the destroying. A modeless
// dialog is merely hidden and still needs DestroyWindow.
BOOL EndDialog(HWND window, INT_PTR result) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog) return FALSE;
  dialog->result = result;
  dialog->ended = true;
  if (dialog->loop) {
    dialog->loop->exit(0);
  } else if (!dialog->modal) {
    dialog->hide();
  }
  return TRUE;
}

BOOL DestroyWindow(HWND window) {
  window_record* r = record_of(window);
  if (!r) return FALSE;
  if (r->is_dialog) {
    destroy_dialog(r->dialog);
    return TRUE;
  }
  // The widget and dialog are copied out first, because the record must not be read after
  // unregister_window.
  QPointer<QWidget> w = r->widget;
  dialog_window* dialog = r->dialog;
  if (dialog) {
    auto& c = dialog->controls;
    c.erase(std::remove(c.begin(), c.end(), window), c.end());
    // Cleared so that the lay_out call below does not place a dying status bar and gives its space
    // to the client area.
    if (dialog->status_bar == w) dialog->status_bar = nullptr;
  }
  unregister_window(window);
  if (w) {
    w->hide();
    w->deleteLater();
  }
  if (dialog) dialog->lay_out();
  return TRUE;
}
