// Window handles, dialogs, the dialog manager's keys, the context-help
// mode, menus, timers and the message loop.
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QScreen>
#include <QStyleFactory>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/win/ui/text_codec.h"
#include "platform/win/ui/ui_qt.h"

namespace {

constexpr const char* handle_property = "cinna_hwnd";

// Handles are numbers, not pointers, so a stale or foreign handle can only
// miss: they start high and advance in steps that never reach small values.
std::unordered_map<uintptr_t, std::unique_ptr<window_record>>& records() {
  static std::unordered_map<uintptr_t, std::unique_ptr<window_record>> r;
  return r;
}
uintptr_t next_handle = 0x10000;

// The handles that exist, for IsWindow and PostMessageA on any thread.
std::mutex live_mutex;
std::unordered_set<uintptr_t>& live_handles() {
  static std::unordered_set<uintptr_t> s;
  return s;
}

QApplication* owned_app = nullptr;
int private_argc = 1;
char private_arg0[] = "cinnabrook";
char* private_argv[] = {private_arg0, nullptr};
message_box_handler previous_box_handler;
post_message_handler previous_post_handler;
bool started = false;

bool quit_pending = false;
int quit_code = 0;
bool in_message_loop = false;

std::atomic<int> tracked_modifiers{0};

QPointer<dialog_window> help_mode_dialog;
bool help_mode = false;

dialog_window* dialog_of(HWND handle) {
  window_record* r = ui_internal::record_of(handle);
  return r && r->is_dialog ? r->dialog : nullptr;
}

QWidget* widget_of(HWND handle) {
  window_record* r = ui_internal::record_of(handle);
  return r ? r->widget.data() : nullptr;
}

// The control (or dialog) record that a widget, or one of its inner widgets, belongs to.
// Both walks stop at a top-level window that is not one of ours (a message
// box or file dialog owned by a dialog), so that its keys and clicks stay its own.
window_record* owning_record(QObject* object) {
  for (QObject* o = object; o; o = o->parent()) {
    if (auto* w = qobject_cast<QWidget*>(o)) {
      if (window_record* r = ui_internal::record_of(w)) return r;
      if (w->isWindow()) return nullptr;
    }
  }
  return nullptr;
}

dialog_window* dialog_of_object(QObject* object) {
  for (QObject* o = object; o; o = o->parent()) {
    if (auto* d = dynamic_cast<dialog_window*>(o)) return d;
    if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow()) return nullptr;
  }
  return nullptr;
}

int virtual_key(int qt_key) {
  if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) return 'A' + (qt_key - Qt::Key_A);
  if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) return '0' + (qt_key - Qt::Key_0);
  if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F12) return VK_F1 + (qt_key - Qt::Key_F1);
  switch (qt_key) {
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    default: return qt_key & 0xffff;
  }
}

// The mnemonic letter of a text ("S&tep" -> 't'), or 0.
QChar mnemonic_of(const QString& text) {
  for (int i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == QLatin1Char('&')) {
      if (text[i + 1] == QLatin1Char('&')) {
        ++i;
        continue;
      }
      return text[i + 1].toLower();
    }
  }
  return QChar();
}

bool takes_focus(const window_record& r) {
  switch (r.kind) {
    case control_kind::label:
    case control_kind::sunken_label:
    case control_kind::centred_label:
    case control_kind::group_box:
    case control_kind::etched_line:
    case control_kind::icon:
    case control_kind::black_rect:
    case control_kind::status_bar:
    case control_kind::up_down:
      return false;
    default:
      return true;
  }
}

bool usable(const window_record& r) { return r.widget && r.widget->isVisibleTo(r.widget->window()) && r.widget->isEnabled(); }

bool is_push_button(const window_record& r) {
  return r.kind == control_kind::push_button || r.kind == control_kind::default_button ||
         r.kind == control_kind::owner_draw_button || r.kind == control_kind::link_button;
}

// What a mnemonic or BM_CLICK does to a button: the user's click.
void click_button(window_record& r) {
  if (auto* b = dynamic_cast<QAbstractButton*>(r.widget.data())) b->click();
}

bool handle_mnemonic(dialog_window* dialog, QChar letter) {
  const std::vector<HWND> controls = dialog->controls;
  for (size_t i = 0; i < controls.size(); ++i) {
    window_record* r = ui_internal::record_of(controls[i]);
    if (!r || !usable(*r)) continue;
    if (mnemonic_of(ui_internal::display_text(*r)) != letter) continue;
    if (takes_focus(*r)) {
      r->widget->setFocus(Qt::ShortcutFocusReason);
      if (dynamic_cast<QAbstractButton*>(r->widget.data())) click_button(*r);
      return true;
    }
    // A label or group box hands the focus to the next control that takes it.
    for (size_t j = i + 1; j < controls.size(); ++j) {
      window_record* next = ui_internal::record_of(controls[j]);
      if (next && usable(*next) && takes_focus(*next)) {
        next->widget->setFocus(Qt::ShortcutFocusReason);
        return true;
      }
    }
    return true;
  }
  if (dialog->menu_bar) {
    for (QAction* action : dialog->menu_bar->actions()) {
      if (!action->isVisible() || !action->isEnabled()) continue;
      if (mnemonic_of(action->text()) != letter) continue;
      if (action->menu()) {
        dialog->menu_bar->setActiveAction(action);
      } else {
        action->trigger();
      }
      return true;
    }
  }
  return false;
}

void end_help_mode() {
  if (!help_mode) return;
  help_mode = false;
  help_mode_dialog = nullptr;
  QApplication::restoreOverrideCursor();
}

// The dialog manager: sees every input event before the widgets do.
class dialog_manager : public QObject {
 public:
  bool swallow_release = false;

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        tracked_modifiers.store(static_cast<int>(static_cast<QInputEvent*>(event)->modifiers()));
        break;
      default:
        return false;
    }
    if (!watched->isWidgetType()) return false;
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
      if (help_mode) return help_click(watched);
      return false;
    }
    if (event->type() == QEvent::MouseButtonRelease && swallow_release) {
      swallow_release = false;
      return true;
    }
    if (event->type() == QEvent::KeyPress) return key_press(watched, static_cast<QKeyEvent*>(event));
    return false;
  }

  bool help_click(QObject* watched) {
    dialog_window* dialog = help_mode_dialog.data();
    end_help_mode();
    swallow_release = true;
    window_record* r = owning_record(watched);
    if (!dialog || !r || r->is_dialog || r->dialog != dialog || !dialog->handler) return true;
    if (r->kind == control_kind::status_bar) return true;
    dialog->handler->on_help(dialog->hwnd, r->id, r->handle);
    return true;
  }

  bool key_press(QObject* watched, QKeyEvent* key) {
    if (help_mode && key->key() == Qt::Key_Escape) {
      end_help_mode();
      return true;
    }
    auto* widget = static_cast<QWidget*>(watched);
    dialog_window* dialog = dialog_of_object(widget);
    if (!dialog || dialog->destroyed || !dialog->handler) return false;
    // Inner dialogs (property pages) leave the keys to their frame.
    if (dialog->style & dlg_child) {
      for (QObject* o = dialog->parent(); o; o = o->parent()) {
        if (auto* outer = dynamic_cast<dialog_window*>(o)) {
          dialog = outer;
          break;
        }
      }
    }
    window_record* focused = owning_record(QApplication::focusWidget() ? QApplication::focusWidget() : widget);
    if (focused && focused->is_dialog) focused = nullptr;
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    switch (key->key()) {
      case Qt::Key_F1:
        if (mods != Qt::NoModifier) return false;
        if (focused && focused->dialog) {
          dialog_window* owner = focused->dialog;
          if (owner->handler) owner->handler->on_help(owner->hwnd, focused->id, focused->handle);
        } else {
          dialog->handler->on_help(dialog->hwnd, 0, dialog->hwnd);
        }
        return true;
      case Qt::Key_Escape:
        if (mods != Qt::NoModifier) return false;
        dialog->send_command(IDCANCEL, BN_CLICKED, nullptr);
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter: {
        if (mods != Qt::NoModifier) return false;
        // Held Enter arrives as repeated presses, each one a command, so
        // holding it on a button repeats that button.
        if (focused && is_push_button(*focused) && usable(*focused)) {
          focused->dialog->send_command(focused->id, BN_CLICKED, focused->handle);
          return true;
        }
        int id = IDOK;
        HWND control = nullptr;
        for (HWND h : dialog->controls) {
          window_record* r = ui_internal::record_of(h);
          if (r && r->kind == control_kind::default_button) {
            if (!usable(*r)) return true;
            id = r->id;
            control = r->handle;
            break;
          }
        }
        dialog->send_command(id, BN_CLICKED, control);
        return true;
      }
      default:
        break;
    }
    if (mods == Qt::AltModifier && !key->text().isEmpty() && key->text()[0].isLetterOrNumber()) {
      return handle_mnemonic(dialog, key->text()[0].toLower());
    }
    if (mods == Qt::AltModifier && key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z) {
      return handle_mnemonic(dialog, QChar('a' + (key->key() - Qt::Key_A)));
    }
    return false;
  }
};

// Keeps Qt's own shortcuts (button mnemonics, the menu bar's Alt keys) from
// taking keys that the dialog manager decides: accepting the override makes
// the key arrive as an ordinary key press.
class shortcut_override_filter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    const bool dialog_key = key->key() == Qt::Key_F1 || key->key() == Qt::Key_Escape ||
                            key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
                            (mods == Qt::AltModifier && key->key() >= Qt::Key_0 && key->key() <= Qt::Key_Z);
    if (dialog_key && dialog_of_object(watched)) event->accept();
    return false;
  }
};

dialog_manager* manager = nullptr;
shortcut_override_filter* override_filter = nullptr;

QWidget* top_level_of(HWND owner) {
  QWidget* w = widget_of(owner);
  return w ? w->window() : nullptr;
}

void fill_menu(QMenu* menu, HMENU data, const std::vector<menu_item_template>& items, dialog_window* dialog);

QAction* make_action(QObject* parent, HMENU data, const menu_item_template& item, dialog_window* dialog) {
  auto* action = new QAction(QString::fromUtf8(item.text.c_str()), parent);
  const int id = item.id;
  action->setEnabled(data->enabled.count(id) ? data->enabled[id] : true);
  if (data->checked.count(id)) {
    action->setCheckable(true);
    action->setChecked(data->checked[id]);
  }
  QPointer<dialog_window> target(dialog);
  QObject::connect(action, &QAction::triggered, [target, id, data] {
    // The check mark is the program's to set, as on Windows.
    if (data->actions.count(id) && data->actions[id]) {
      data->actions[id]->setChecked(data->checked.count(id) && data->checked[id]);
    }
    if (target) target->send_command(id, 0, nullptr);
  });
  data->actions[id] = action;
  return action;
}

void fill_menu(QMenu* menu, HMENU data, const std::vector<menu_item_template>& items, dialog_window* dialog) {
  for (const auto& item : items) {
    if (item.separator) {
      menu->addSeparator();
    } else if (!item.items.empty()) {
      QMenu* sub = menu->addMenu(QString::fromUtf8(item.text.c_str()));
      fill_menu(sub, data, item.items, dialog);
    } else {
      menu->addAction(make_action(menu, data, item, dialog));
    }
  }
}

bool menu_contains(const std::vector<menu_item_template>& items, int id) {
  for (const auto& item : items) {
    if (!item.separator && item.items.empty() && item.id == id) return true;
    if (menu_contains(item.items, id)) return true;
  }
  return false;
}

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
  if (dialog->menu) dialog->menu->dialog = nullptr;
  for (HWND h : dialog->controls) ui_internal::unregister_window(h);
  dialog->controls.clear();
  ui_internal::unregister_window(dialog->hwnd);
  dialog->ended = true;
  if (dialog->loop) dialog->loop->exit(0);
  dialog->hide();
  // The widget may be inside one of its own signals: delete it later.
  dialog->deleteLater();
}

dialog_window* build_dialog(HWND owner, const dialog_template& tmpl, dialog_handler& handler, bool modal) {
  QWidget* parent = nullptr;
  Qt::WindowFlags flags = Qt::Window;
  const bool child = (tmpl.style & dlg_child) != 0;
  if (child) {
    parent = widget_of(owner);
    flags = Qt::Widget;
  } else {
    parent = top_level_of(owner);
    flags = parent || modal ? Qt::Dialog : Qt::Window;
    if (tmpl.style & dlg_tool_popup) flags = Qt::Tool | Qt::FramelessWindowHint;
    if (tmpl.style & dlg_context_help) flags |= Qt::WindowContextHelpButtonHint;
    if (tmpl.style & dlg_minimize_box) flags |= Qt::WindowMinimizeButtonHint;
    flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tmpl.style & dlg_tool_popup) flags = Qt::Tool | Qt::FramelessWindowHint;
  }
  auto* dialog = new dialog_window(parent, flags);
  dialog->style = tmpl.style;
  dialog->handler = &handler;
  dialog->modal = modal;
  dialog->hwnd = ui_internal::register_window(dialog, dialog, true, 0, control_kind::label, 0);
  if (window_record* r = ui_internal::record_of(dialog->hwnd)) r->text = tmpl.caption;
  dialog->setWindowTitle(ui_internal::display_text(tmpl.caption, DEFAULT_CHARSET));
  dialog->setAcceptDrops((tmpl.style & dlg_accept_files) != 0);
  if (tmpl.style & dlg_tool_popup) {
    dialog->setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
  const int width = dialog_x_to_pixels(tmpl.cx);
  const int height = dialog_y_to_pixels(tmpl.cy);
  dialog->client->resize(width, height);
  dialog->resize(width, height);
  HWND previous = nullptr;
  for (const control_template& c : tmpl.controls) {
    QWidget* w = ui_internal::create_control(dialog, c, previous);
    if (w) previous = ui_internal::handle_of(w);
  }
  dialog->lay_out();
  return dialog;
}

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

BOOL qt_post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!IsWindow(window)) return FALSE;
  return ui_internal::post_to_ui_thread([window, message, wparam, lparam] {
           if (ui_internal::record_of(window)) SendMessageA(window, message, wparam, lparam);
         })
             ? TRUE
             : FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal helpers.

namespace ui_internal {

bool on_ui_thread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

window_record* record_of(HWND handle) {
  auto it = records().find(reinterpret_cast<uintptr_t>(handle));
  return it == records().end() ? nullptr : it->second.get();
}

window_record* record_of(const QWidget* widget) {
  if (!widget) return nullptr;
  const QVariant v = widget->property(handle_property);
  if (!v.isValid()) return nullptr;
  return record_of(reinterpret_cast<HWND>(static_cast<uintptr_t>(v.toULongLong())));
}

HWND handle_of(const QWidget* widget) {
  window_record* r = record_of(widget);
  return r ? r->handle : nullptr;
}

HWND register_window(QWidget* widget, dialog_window* dialog, bool is_dialog, int id, control_kind kind, DWORD style) {
  const uintptr_t value = next_handle;
  next_handle += 0x10;
  auto record = std::make_unique<window_record>();
  record->handle = reinterpret_cast<HWND>(value);
  record->widget = widget;
  record->dialog = dialog;
  record->is_dialog = is_dialog;
  record->id = id;
  record->kind = kind;
  record->style = style;
  widget->setProperty(handle_property, QVariant::fromValue<qulonglong>(value));
  HWND h = record->handle;
  records()[value] = std::move(record);
  std::lock_guard lock(live_mutex);
  live_handles().insert(value);
  return h;
}

void unregister_window(HWND handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  auto it = records().find(value);
  if (it == records().end()) return;
  if (it->second->widget) it->second->widget->setProperty(handle_property, QVariant());
  records().erase(it);
  std::lock_guard lock(live_mutex);
  live_handles().erase(value);
}

QString display_text(const std::string& bytes, DWORD charset) {
  return QString::fromStdString(display_utf8(bytes, charset));
}
QString display_text(const window_record& record) { return display_text(record.text, record.charset); }
std::string to_bytes(const QString& text) { return text.toStdString(); }
QColor to_qcolor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

void install_dialog_manager() {
  if (!manager) {
    manager = new dialog_manager;
    override_filter = new shortcut_override_filter;
    qApp->installEventFilter(manager);
    qApp->installEventFilter(override_filter);
  }
}

window_dc::window_dc(QPainter* painter, const QWidget* widget, const window_record* record) {
  dc.painter = painter;
  dc.base_font = widget->font();
  dc.base_charset = record ? record->charset : DEFAULT_CHARSET;
  dc.font = record ? record->font : nullptr;
  dc.text_color = RGB(0, 0, 0);
  const QColor text = widget->palette().color(QPalette::WindowText);
  dc.text_color = RGB(text.red(), text.green(), text.blue());
  const QColor back = widget->palette().color(QPalette::Window);
  dc.bk_color = RGB(back.red(), back.green(), back.blue());
  if (painter) painter->setFont(dc.font ? dc.font->font : dc.base_font);
}

}  // namespace ui_internal

using namespace ui_internal;

// ---------------------------------------------------------------------------
// The dialog's widgets.

client_area::client_area(dialog_window* dialog, QWidget* parent) : QWidget(parent), dialog_(dialog) {
  setFocusPolicy(Qt::ClickFocus);
}

void client_area::paintEvent(QPaintEvent*) {
  if (!dialog_->handler || dialog_->destroyed) return;
  dialog_->handler->on_paint(dialog_->hwnd);
  QPainter painter(this);
  window_dc dc(&painter, this, record_of(dialog_->hwnd));
  if (!dialog_->handler->on_erase_background(dialog_->hwnd, dc.get())) {
    painter.fillRect(rect(), palette().color(QPalette::Window));
  }
}

namespace {
LPARAM point_lparam(const QPoint& p) {
  return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(p.x()), static_cast<WORD>(p.y())));
}
UINT button_message(Qt::MouseButton button, bool press) {
  switch (button) {
    case Qt::RightButton: return press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    case Qt::MiddleButton: return press ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    default: return press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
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

void client_area::keyPressEvent(QKeyEvent* event) {
  if (!dialog_->handler || dialog_->destroyed) return;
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

int dialog_window::status_height() const {
  return status_bar && !status_bar->isHidden() ? status_bar->height() : 0;
}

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

void dialog_window::resizeEvent(QResizeEvent*) { lay_out(); }

void dialog_window::dragEnterEvent(QDragEnterEvent* event) {
  if (acceptDrops() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void dialog_window::dragMoveEvent(QDragMoveEvent* event) {
  if (acceptDrops() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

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
  if (event->type() == QEvent::ActivationChange && !isActiveWindow() && !destroyed && handler && isVisible()) {
    handler->on_input(hwnd, WM_KILLFOCUS, 0, 0);
  }
  QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------
// Start-up and the loop.

void prefer_x11_platform() {
  const char* current = std::getenv("QT_QPA_PLATFORM");
  if (!current || !*current) setenv("QT_QPA_PLATFORM", "xcb", 1);
}

void ui_startup(int* argc, char** argv) {
  if (started) return;
  started = true;
  if (!QApplication::instance()) {
    if (!argc || !argv) {
      argc = &private_argc;
      argv = private_argv;
    }
    owned_app = new QApplication(*argc, argv);
  }
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // The templates' dialog font ("MS Sans Serif" 8) does not exist here; a
  // sans face of the same size keeps the controls' texts inside their units.
  QFont font(QStringLiteral("Liberation Sans"));
  font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("Noto Sans CJK JP")});
  font.setPixelSize(11);
  QApplication::setFont(font);
  install_dialog_manager();
  ui_internal::start_ui_queue();
  previous_box_handler = set_message_box_handler(&qt_message_box);
  previous_post_handler = set_post_message_handler(&qt_post_message);
  install_video_surface_factory();
}

void ui_shutdown() {
  if (!started) return;
  started = false;
  end_help_mode();
  set_message_box_handler(std::move(previous_box_handler));
  set_post_message_handler(std::move(previous_post_handler));
  remove_video_surface_factory();
  std::vector<HWND> dialogs;
  for (auto& [value, record] : records()) {
    if (record->is_dialog) dialogs.push_back(record->handle);
  }
  for (HWND h : dialogs) DestroyWindow(h);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  if (owned_app) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  ui_internal::stop_ui_queue();
  if (owned_app) {
    delete manager;
    delete override_filter;
    manager = nullptr;
    override_filter = nullptr;
    delete owned_app;
    owned_app = nullptr;
  }
}

int run_message_loop() {
  if (quit_pending) {
    quit_pending = false;
    return quit_code;
  }
  in_message_loop = true;
  const int code = QApplication::exec();
  in_message_loop = false;
  quit_pending = false;
  return code;
}

void PostQuitMessage(int exit_code) {
  quit_pending = true;
  quit_code = exit_code;
  // Outside the loop Qt would remember the quit and end every nested loop
  // (modal dialogs, message boxes) at once; the loop takes it when it starts.
  if (in_message_loop) QCoreApplication::exit(exit_code);
}

void pump_messages() { QApplication::processEvents(QEventLoop::AllEvents); }

// ---------------------------------------------------------------------------
// Dialogs.

HWND CreateDialogIndirect(HWND owner, const dialog_template& tmpl, dialog_handler& handler) {
  dialog_window* dialog = build_dialog(owner, tmpl, handler, false);
  QPointer<dialog_window> guard(dialog);
  const HWND hwnd = dialog->hwnd;
  const bool focus = handler.on_init(hwnd);
  if (!guard || dialog->destroyed) return nullptr;
  if (focus) focus_first(dialog);
  if (dialog->style & dlg_child) dialog->show();
  return hwnd;
}

INT_PTR DialogBoxIndirect(HWND owner, const dialog_template& tmpl, dialog_handler& handler) {
  dialog_window* dialog = build_dialog(owner, tmpl, handler, true);
  QPointer<dialog_window> guard(dialog);
  dialog->setWindowModality(Qt::ApplicationModal);
  const bool focus = handler.on_init(dialog->hwnd);
  if (!guard) return -1;
  if (!dialog->ended) {
    dialog->show();
    dialog->activateWindow();
    if (focus) focus_first(dialog);
    QEventLoop loop;
    dialog->loop = &loop;
    loop.exec(QEventLoop::DialogExec);
    if (guard) dialog->loop = nullptr;
  }
  if (!guard) return -1;
  const INT_PTR result = dialog->result;
  destroy_dialog(dialog);
  return result;
}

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
  QPointer<QWidget> w = r->widget;
  dialog_window* dialog = r->dialog;
  if (dialog) {
    auto& c = dialog->controls;
    c.erase(std::remove(c.begin(), c.end(), window), c.end());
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

BOOL IsWindow(HWND window) {
  std::lock_guard lock(live_mutex);
  return live_handles().count(reinterpret_cast<uintptr_t>(window)) ? TRUE : FALSE;
}

HWND GetDlgItem(HWND dialog_handle, int id) {
  dialog_window* dialog = dialog_of(dialog_handle);
  if (!dialog) return nullptr;
  for (HWND h : dialog->controls) {
    window_record* r = record_of(h);
    if (r && r->id == id) return h;
  }
  return nullptr;
}

int GetDlgCtrlID(HWND control) {
  window_record* r = record_of(control);
  return r && !r->is_dialog ? r->id : 0;
}

HWND GetParent(HWND window) {
  window_record* r = record_of(window);
  if (!r) return nullptr;
  if (!r->is_dialog) return r->dialog ? r->dialog->hwnd : nullptr;
  QWidget* parent = r->widget ? r->widget->parentWidget() : nullptr;
  for (QWidget* w = parent; w; w = w->parentWidget()) {
    if (window_record* p = record_of(w)) return p->is_dialog ? p->handle : (p->dialog ? p->dialog->hwnd : nullptr);
  }
  return nullptr;
}

std::vector<HWND> EnumChildWindows(HWND dialog_handle) {
  dialog_window* dialog = dialog_of(dialog_handle);
  return dialog ? dialog->controls : std::vector<HWND>();
}

// ---------------------------------------------------------------------------
// Window state.

BOOL SetWindowTextA(HWND window, const char* text) {
  window_record* r = record_of(window);
  if (!r) return FALSE;
  r->text = text ? text : "";
  if (r->is_dialog) {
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
  const BOOL was_visible = w->isHidden() ? FALSE : TRUE;
  w->setVisible(command != SW_HIDE);
  if (r->kind == control_kind::status_bar && !r->is_dialog && r->dialog) {
    // The status bar lies below the client area; the window grows or shrinks with it.
    dialog_window* d = r->dialog;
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
  HWND previous = GetFocus();
  QWidget* w = widget_of(window);
  if (w) {
    if (auto* d = dynamic_cast<dialog_window*>(w)) {
      d->client->setFocus(Qt::OtherFocusReason);
    } else {
      w->setFocus(Qt::OtherFocusReason);
    }
  }
  return previous;
}

HWND GetFocus() {
  window_record* r = owning_record(QApplication::focusWidget());
  return r ? r->handle : nullptr;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  return SendMessageA(GetDlgItem(dialog, id), BM_SETCHECK, check, 0) == 0 ? TRUE : FALSE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  return static_cast<UINT>(SendMessageA(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0));
}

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
  dialog->resize(width, height + menu + dialog->status_height());
  dialog->lay_out();
}

void set_window_position(HWND window, int x, int y) {
  QWidget* w = widget_of(window);
  if (w) w->move(x, y);
}

RECT get_work_area() {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect a = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  return RECT{a.left(), a.top(), a.left() + a.width(), a.top() + a.height()};
}

double screen_fit_factor(int width, int height) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || width <= 0 || height <= 0) return 1.0;
  const QRect a = screen->availableGeometry();
  return std::min({1.0, static_cast<double>(a.width()) / width, static_cast<double>(a.height()) / height});
}

SIZE get_screen_size() {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect a = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
  return SIZE{a.width(), a.height()};
}

void center_window(HWND window) {
  QWidget* w = widget_of(window);
  if (!w) return;
  w = w->window();
  const RECT area = get_work_area();
  const QSize size = w->frameGeometry().size();
  const int x = area.left + ((area.right - area.left) - size.width()) / 2;
  const int y = area.top + ((area.bottom - area.top) - size.height()) / 2;
  w->move(std::max<int>(area.left, x), std::max<int>(area.top, y));
}

void bring_to_front(HWND window) {
  QWidget* w = widget_of(window);
  if (!w) return;
  w = w->window();
  if (w->isMinimized()) w->showNormal();
  w->raise();
  w->activateWindow();
}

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
  if (w && picture) w->window()->setWindowIcon(QIcon(QPixmap::fromImage(picture->image)));
}

void set_control_bitmap(HWND icon_control, HBITMAP picture) {
  window_record* r = record_of(icon_control);
  if (!r || !picture) return;
  if (auto* label = dynamic_cast<QLabel*>(r->widget.data())) {
    label->setPixmap(QPixmap::fromImage(picture->image).scaled(label->size(), Qt::KeepAspectRatio,
                                                              Qt::SmoothTransformation));
  }
}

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

LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  window_record* r = record_of(window);
  if (!r) return 0;
  if (!r->is_dialog) return control_message(*r, message, wparam, lparam);
  dialog_window* dialog = r->dialog;
  if (dialog->destroyed || !dialog->handler) return 0;
  switch (message) {
    case WM_COMMAND:
      dialog->send_command(LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam));
      return 0;
    case WM_CLOSE:
      dialog->handler->on_close(window);
      return 0;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == SC_CONTEXTHELP) enter_context_help_mode(window);
      return 0;
    case WM_TIMER:
      dialog->handler->on_timer(window, wparam);
      return 0;
    case WM_SETTEXT:
      return SetWindowTextA(window, reinterpret_cast<const char*>(lparam));
    case WM_DESTROY:
      return 0;
    default:
      if (message >= WM_USER) return dialog->handler->on_user_message(window, message, wparam, lparam);
      return dialog->handler->on_input(window, message, wparam, lparam) ? 1 : 0;
  }
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  return SendMessageA(GetDlgItem(dialog, id), message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Menus.

HMENU create_menu(const std::vector<menu_item_template>& bar) {
  auto* menu = new HMENU__;
  menu->items = bar;
  return menu;
}

BOOL SetMenu(HWND window, HMENU menu) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog) return FALSE;
  const int old_height = dialog->menu_bar ? dialog->menu_bar->sizeHint().height() : 0;
  if (dialog->menu_bar) {
    dialog->menu_bar->deleteLater();
    dialog->menu_bar = nullptr;
  }
  if (dialog->menu) dialog->menu->dialog = nullptr;
  dialog->menu = menu;
  int new_height = 0;
  if (menu) {
    menu->dialog = window;
    menu->actions.clear();
    auto* bar = new QMenuBar(dialog);
    bar->setNativeMenuBar(false);
    for (const auto& item : menu->items) {
      if (item.separator) continue;
      if (item.items.empty()) {
        bar->addAction(make_action(bar, menu, item, dialog));
      } else {
        QMenu* sub = bar->addMenu(QString::fromUtf8(item.text.c_str()));
        fill_menu(sub, menu, item.items, dialog);
      }
    }
    dialog->menu_bar = bar;
    bar->show();
    for (const auto& [id, keys] : menu->shortcuts) set_menu_shortcut(menu, id, keys.c_str());
    new_height = bar->sizeHint().height();
  }
  dialog->resize(dialog->width(), dialog->height() - old_height + new_height);
  dialog->lay_out();
  return TRUE;
}

HMENU GetMenu(HWND window) {
  dialog_window* dialog = dialog_of(window);
  return dialog ? dialog->menu : nullptr;
}

BOOL DestroyMenu(HMENU menu) {
  if (!menu) return FALSE;
  if (menu->dialog) {
    if (dialog_window* d = dialog_of(menu->dialog)) {
      if (d->menu == menu) SetMenu(menu->dialog, nullptr);
    }
  }
  delete menu;
  return TRUE;
}

int EnableMenuItem(HMENU menu, int id, bool enable) {
  if (!menu || !menu_contains(menu->items, id)) return -1;
  const bool was = menu->enabled.count(id) ? menu->enabled[id] : true;
  menu->enabled[id] = enable;
  if (menu->actions.count(id) && menu->actions[id]) menu->actions[id]->setEnabled(enable);
  return was ? 0 : 1;
}

int CheckMenuItem(HMENU menu, int id, bool checked) {
  if (!menu || !menu_contains(menu->items, id)) return -1;
  const bool was = menu->checked.count(id) ? menu->checked[id] : false;
  menu->checked[id] = checked;
  if (menu->actions.count(id) && menu->actions[id]) {
    menu->actions[id]->setCheckable(true);
    menu->actions[id]->setChecked(checked);
  }
  return was ? 1 : 0;
}

bool set_menu_shortcut(HMENU menu, int id, const char* keys) {
  if (!menu || !keys || !menu_contains(menu->items, id)) return false;
  const std::string text = keys;  // `keys` may be the stored text itself
  menu->shortcuts[id] = text;
  keys = menu->shortcuts[id].c_str();
  if (menu->actions.count(id) && menu->actions[id]) {
    menu->actions[id]->setShortcut(QKeySequence(QString::fromUtf8(keys), QKeySequence::PortableText));
    menu->actions[id]->setShortcutContext(Qt::WindowShortcut);
  }
  return true;
}

bool menu_has_item(HMENU menu, int id) { return menu && menu_contains(menu->items, id); }
bool menu_item_enabled(HMENU menu, int id) {
  return menu_has_item(menu, id) && (menu->enabled.count(id) ? menu->enabled[id] : true);
}
bool menu_item_checked(HMENU menu, int id) {
  return menu_has_item(menu, id) && menu->checked.count(id) && menu->checked[id];
}

bool menu_trigger(HMENU menu, int id) {
  if (!menu || !menu->actions.count(id) || !menu->actions[id]) return false;
  QAction* action = menu->actions[id];
  if (!action->isEnabled()) return false;
  action->trigger();
  return true;
}

// ---------------------------------------------------------------------------
// Timers, keys, cursors, help mode.

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT period_ms) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog || dialog->destroyed) return 0;
  QTimer*& timer = dialog->timers[id];
  if (!timer) {
    timer = new QTimer(dialog);
    QPointer<dialog_window> target(dialog);
    QObject::connect(timer, &QTimer::timeout, [target, id] {
      if (target && !target->destroyed && target->handler) target->handler->on_timer(target->hwnd, id);
    });
  }
  timer->start(static_cast<int>(period_ms));
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog) return FALSE;
  auto it = dialog->timers.find(id);
  if (it == dialog->timers.end()) return FALSE;
  it->second->stop();
  it->second->deleteLater();
  dialog->timers.erase(it);
  return TRUE;
}

SHORT GetKeyState(int key) {
  const auto mods = Qt::KeyboardModifiers(tracked_modifiers.load()) | QGuiApplication::keyboardModifiers();
  bool down = false;
  switch (key) {
    case VK_SHIFT: down = mods & Qt::ShiftModifier; break;
    case VK_CONTROL: down = mods & Qt::ControlModifier; break;
    case VK_MENU: down = mods & Qt::AltModifier; break;
    default: break;
  }
  return down ? static_cast<SHORT>(0x8000) : 0;
}

void set_window_cursor(HWND window, cursor_kind cursor) {
  QWidget* w = widget_of(window);
  if (!w) return;
  Qt::CursorShape shape = Qt::ArrowCursor;
  if (cursor == cursor_kind::wait) shape = Qt::WaitCursor;
  if (cursor == cursor_kind::help) shape = Qt::WhatsThisCursor;
  if (shape == Qt::ArrowCursor) {
    w->unsetCursor();
  } else {
    w->setCursor(shape);
  }
}

void enter_context_help_mode(HWND window) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog) return;
  if (!help_mode) QApplication::setOverrideCursor(Qt::WhatsThisCursor);
  help_mode = true;
  help_mode_dialog = dialog;
}

bool in_context_help_mode() { return help_mode; }
