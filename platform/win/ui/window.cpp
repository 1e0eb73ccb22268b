// Window handles: the table of records behind them, and finding a window,
// its dialog and its controls.
#include <QCoreApplication>
#include <QThread>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/win/text_codec.h"
#include "platform/win/translate.h"
#include "platform/win/ui/ui_qt.h"
#include "platform/win/ui/window_internal.h"

namespace {

constexpr const char* handle_property = "cinna_hwnd";

uintptr_t next_handle = 0x10000;

// The handles that exist, for IsWindow and PostMessageA on any thread.
std::mutex live_mutex;
std::unordered_set<uintptr_t>& live_handles() {
  static std::unordered_set<uintptr_t> s;
  return s;
}

}  // namespace

namespace window_internal {

// Handles are numbers, not pointers, so a stale or foreign handle can only
// miss: they start high and advance in steps that never reach small values.
std::unordered_map<uintptr_t, std::unique_ptr<window_record>>& records() {
  static std::unordered_map<uintptr_t, std::unique_ptr<window_record>> r;
  return r;
}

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

}  // namespace window_internal

using namespace window_internal;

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

// The program's texts are shown in the user's language (the English text is
// the catalog key, the translation UTF-8 whatever the control's code page);
// any other text is decoded from the control's code page.
QString display_text(const std::string& bytes, DWORD charset) {
  const char* shown = translate(bytes.c_str());
  if (shown != bytes.c_str()) return QString::fromUtf8(shown);
  return untranslated_text(bytes, charset);
}
QString untranslated_text(const std::string& bytes, DWORD charset) {
  return QString::fromStdString(display_utf8(bytes, charset));
}
QString display_text(const window_record& record) { return display_text(record.text, record.charset); }
std::string to_bytes(const QString& text) { return text.toStdString(); }
QColor to_qcolor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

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

using namespace window_internal;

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
