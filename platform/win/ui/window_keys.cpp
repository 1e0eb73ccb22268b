// The dialog manager's keys (Enter, Esc, F1, mnemonics), the context-help
// mode and the keyboard state.
#include <QApplication>
#include <QKeyEvent>
#include <atomic>

#include "platform/win/ui/ui_qt.h"
#include "platform/win/ui/window_internal.h"

using namespace ui_internal;
using namespace window_internal;

namespace {

// Filters the input events of the whole application so that dialogs answer keys the Win32 way, and
// keeps the context-help state. One filter accepts Qt's shortcut overrides inside dialogs, so
// those keys arrive as plain presses; the other offers each press to the dialog's handler first
// and only then applies F1, Esc, Enter and the mnemonics. In help mode the next click is taken as
// a request for help and never reaches the widget. The modifiers noted from input events feed
// GetKeyState. Both filters are installed after the QApplication exists and are created and
// deleted as a pair.
std::atomic<int> tracked_modifiers{0};

// Climbs the parents to the nearest dialog. The dialog test comes before the window test because a
// dialog can itself be a window; any other window on the way, such as a popup menu, ends the
// search, so its keys are not taken for the dialog below.
dialog_window* dialog_of_object(QObject* object) {
  for (QObject* o = object; o; o = o->parent()) {
    if (auto* d = dynamic_cast<dialog_window*>(o)) return d;
    if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow()) return nullptr;
  }
  return nullptr;
}

// The mnemonic letter of a text ("S&tep" -> 't'), or 0.
QChar mnemonic_of(const QString& text) {
  // A doubled ampersand is literal text: in "A&&B &C" the pair at 1 and 2 is skipped and the one
  // at 5 gives 'c'. An ampersand at the very end marks nothing. The null result matches no key,
  // since callers look up only letters and digits.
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

// The kinds on which Enter presses the focused control itself; on other kinds it goes to the
// dialog's default button.
bool is_push_button(const window_record& r) {
  return r.kind == control_kind::push_button || r.kind == control_kind::default_button ||
         r.kind == control_kind::owner_draw_button || r.kind == control_kind::link_button;
}

// What a mnemonic or BM_CLICK does to a button: the user's click.
void click_button(window_record& r) {
  if (auto* b = dynamic_cast<QAbstractButton*>(r.widget.data())) b->click();
}

// Tries the controls in their order in the dialog, then the top level of the menu bar, and stops
// at the first match. A true result means the key is used up. The letter must be lower case, as
// mnemonic_of returns it.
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
    // The label matched but nothing after it can take the focus: the key still counts as used, so
    // neither later controls nor the menu bar get it.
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

// The dialog manager: sees every input event before the widgets do.
class dialog_manager : public QObject {
 public:
  // Set when a help click eats a mouse press, so that the matching release is eaten too and no
  // widget sees half a click.
  bool swallow_release = false;

  // Returning true stops the event here. Modifiers are noted before the widget test, so events on
  // other objects update them as well.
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
    // Qt delivers input to the native window object and then to the widget; acting on both would
    // handle one key twice.
    if (!watched->isWidgetType()) return false;
    // Qt sends a double click in place of the second press, so it has to count as a press here.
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

  // Ends help mode whatever was clicked, but asks for help only for a control of the dialog that
  // started the mode. The dialog is fetched first because end_help_mode clears it.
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
    // Comes before the handler and the Esc case, so leaving help mode does not also cancel the
    // dialog.
    if (help_mode && key->key() == Qt::Key_Escape) {
      end_help_mode();
      return true;
    }
    auto* widget = static_cast<QWidget*>(watched);
    dialog_window* dialog = dialog_of_object(widget);
    if (!dialog || dialog->destroyed || !dialog->handler) return false;
    // Inner dialogs (property pages) leave the keys to their frame.
    if (dialog->style & dlg_child) {
      // Takes the nearest enclosing dialog; without one the inner dialog keeps the keys.
      for (QObject* o = dialog->parent(); o; o = o->parent()) {
        if (auto* outer = dynamic_cast<dialog_window*>(o)) {
          dialog = outer;
          break;
        }
      }
    }
    window_record* focused = owning_record(QApplication::focusWidget() ? QApplication::focusWidget() : widget);
    // Focus on the dialog itself counts as no control, so the handler gets no focus handle and F1
    // asks about the dialog.
    if (focused && focused->is_dialog) focused = nullptr;
    // Keypad Enter carries the keypad modifier; left in, it would fail the no-modifier test below.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    {
      key_info info;
      info.virtual_key = virtual_key(key->key());
      info.shift = (mods & Qt::ShiftModifier) != 0;
      info.control = (mods & Qt::ControlModifier) != 0;
      info.alt = (mods & Qt::AltModifier) != 0;
      if (focused) {
        info.focus = focused->handle;
        info.focus_kind = focused->kind;
      }
      // The handler may destroy the dialog while it handles the key. The guard notices, and the
      // key is reported as used without touching the dialog again.
      QPointer<dialog_window> guard(dialog);
      if (dialog->handler->on_key(dialog->hwnd, info)) return true;
      if (!guard || guard->destroyed || !guard->handler) return true;
    }
    switch (key->key()) {
      case Qt::Key_F1:
        if (mods != Qt::NoModifier) return false;
        // Help goes to the dialog that owns the focused control, which may be an inner page and
        // not the frame chosen above. With no focused control the id is 0 and the handle is the
        // dialog's own.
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
          // Sent to the button's own dialog, so a button on an inner page reports to that page and
          // not to the frame.
          focused->dialog->send_command(focused->id, BN_CLICKED, focused->handle);
          return true;
        }
        // Without a default button the command is IDOK with no control. If the first default
        // button found has id 7, the command is 7 with that button's handle.
        int id = IDOK;
        HWND control = nullptr;
        for (HWND h : dialog->controls) {
          window_record* r = ui_internal::record_of(h);
          if (r && r->kind == control_kind::default_button) {
            // A hidden or disabled default button blocks Enter altogether; falling back to IDOK
            // would get round the disabled state.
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
    // The typed text is preferred because it follows the keyboard layout and covers digits and
    // letters outside A to Z.
    if (mods == Qt::AltModifier && !key->text().isEmpty() && key->text()[0].isLetterOrNumber()) {
      return handle_mnemonic(dialog, key->text()[0].toLower());
    }
    // Used when Alt leaves no usable text: Key_S is 18 past Key_A, and 'a' + 18 is 's'.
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
    const bool dialog_key = key->key() == Qt::Key_F1 || key->key() == Qt::Key_Escape || key->key() == Qt::Key_Return ||
                            key->key() == Qt::Key_Enter ||
                            (mods == Qt::AltModifier && key->key() >= Qt::Key_0 && key->key() <= Qt::Key_Z);
    // Only accepted, not filtered out: the event still travels on, and keys outside dialogs keep
    // Qt's handling.
    if (dialog_key && dialog_of_object(watched)) event->accept();
    return false;
  }
};

dialog_manager* manager = nullptr;
shortcut_override_filter* override_filter = nullptr;

}  // namespace

namespace window_internal {

int virtual_key(int qt_key) {
  // Win32 codes of letters and digits equal their ASCII capitals and digits, and the function keys
  // are consecutive, so an offset is enough: Key_F5 gives VK_F1 + 4.
  if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) return 'A' + (qt_key - Qt::Key_A);
  if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) return '0' + (qt_key - Qt::Key_0);
  if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F12) return VK_F1 + (qt_key - Qt::Key_F1);
  switch (qt_key) {
    case Qt::Key_Tab:
      return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Shift:
      return VK_SHIFT;
    case Qt::Key_Control:
      return VK_CONTROL;
    case Qt::Key_Alt:
      return VK_MENU;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Down:
      return VK_DOWN;
    case Qt::Key_Delete:
      return VK_DELETE;
    default:
      return qt_key & 0xffff;
  }
}

QPointer<dialog_window> help_mode_dialog;
// Kept apart from the dialog pointer, which clears itself when the dialog is deleted; the mode
// then still ends on the next click or Esc and the cursor is restored.
bool help_mode = false;

// Decided by kind alone. Kinds not listed take the focus, so a new passive kind must be added here
// or mnemonics will stop at it.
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

// Visibility is asked relative to the window, so a control in a window not yet shown can be usable
// while one on a hidden page is not. A record whose widget is gone is unusable.
bool usable(const window_record& r) {
  return r.widget && r.widget->isVisibleTo(r.widget->window()) && r.widget->isEnabled();
}

void end_help_mode() {
  // Override cursors form a stack; restoring without a matching set would pop another caller's
  // cursor.
  if (!help_mode) return;
  help_mode = false;
  help_mode_dialog = nullptr;
  QApplication::restoreOverrideCursor();
}

// Deleting a filter detaches it from the application. The cleared pointers let
// install_dialog_manager create a new pair later.
void remove_dialog_manager() {
  delete manager;
  delete override_filter;
  manager = nullptr;
  override_filter = nullptr;
}

}  // namespace window_internal

namespace ui_internal {

void install_dialog_manager() {
  if (!manager) {
    manager = new dialog_manager;
    override_filter = new shortcut_override_filter;
    qApp->installEventFilter(manager);
    qApp->installEventFilter(override_filter);
  }
}

}  // namespace ui_internal

// Knows only Shift, Control and Alt; other keys read as up. Down sets the top bit, which makes the
// SHORT -32768, so tests for a negative value work.
SHORT GetKeyState(int key) {
  const auto mods = Qt::KeyboardModifiers(tracked_modifiers.load()) | QGuiApplication::keyboardModifiers();
  bool down = false;
  switch (key) {
    case VK_SHIFT:
      down = mods & Qt::ShiftModifier;
      break;
    case VK_CONTROL:
      down = mods & Qt::ControlModifier;
      break;
    case VK_MENU:
      down = mods & Qt::AltModifier;
      break;
    default:
      break;
  }
  return down ? static_cast<SHORT>(0x8000) : 0;
}

void enter_context_help_mode(HWND window) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog) return;
  // Entering again while the mode is on only changes the dialog; a second cursor would outlast the
  // single restore.
  if (!help_mode) QApplication::setOverrideCursor(Qt::WhatsThisCursor);
  help_mode = true;
  help_mode_dialog = dialog;
}

bool in_context_help_mode() { return help_mode; }
