// The controls: creation from templates, their messages, and the Qt signals
// that become notifications.  Only the user's actions notify; the program's
// own changes run under `programmatic` so that Qt's change signals stay quiet.
#include <QComboBox>
#include <QEvent>
#include <algorithm>
#include <cstring>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

namespace controls_internal {

int programmatic = 0;

// Null when the control has no dialog or the dialog is already marked destroyed. Painting and
// notifications both ask here first, so a late Qt event does not reach a handler whose dialog has
// ended.
dialog_handler* live_handler(const window_record* r) {
  if (!r || !r->dialog || r->dialog->destroyed) return nullptr;
  return r->dialog->handler;
}

// A null buffer asks for the length alone, without the terminating zero. `size` counts that zero:
// "Palette" with size 4 stores "Pal" plus the zero and returns 3. Size 0 sets no limit, so the
// buffer must then hold the whole text and its zero.
LRESULT copy_out(const std::string& text, LPARAM buffer, size_t size) {
  if (!buffer) return static_cast<LRESULT>(text.size());
  auto* out = reinterpret_cast<char*>(buffer);
  const size_t n = size ? std::min(text.size(), size - 1) : text.size();
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<LRESULT>(n);
}

QRect pixel_rect(const control_template& t) {
  return QRect(dialog_x_to_pixels(t.x), dialog_y_to_pixels(t.y), dialog_x_to_pixels(t.cx), dialog_y_to_pixels(t.cy));
}

window_record* rec(HWND h) { return record_of(h); }
// A handle without a record answers 0, so callers need not check whether the control still exists.
LRESULT send(HWND h, UINT m, WPARAM w, LPARAM l) {
  window_record* r = rec(h);
  return r ? control_message(*r, m, w, l) : 0;
}

}  // namespace controls_internal

namespace {

// Colour requests: a control asks its dialog for colours right before it
// paints, on a DC that paints on the control.
class colour_filter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* widget = static_cast<QWidget*>(watched);
    window_record* r = record_of(widget);
    dialog_handler* handler = live_handler(r);
    if (!handler) return false;
    QPainter painter(widget);
    window_dc dc(&painter, widget, r);
    const ctl_color_result result = handler->on_ctl_color(r->dialog->hwnd, dc.get(), r->id, r->handle);
    painter.end();
    QColor wanted;
    if (result.handled && dc.dc.text_color_set) wanted = to_qcolor(dc.dc.text_color);
    const QVariant applied = widget->property("cinna_text_colour");
    const QColor current = applied.isValid() ? applied.value<QColor>() : QColor();
    if (wanted != current && r->kind == control_kind::trackbar) {
      // A trackbar shows no text, only its selection's marks, which it draws
      // in this colour itself: a new palette at every change (enabled and
      // disabled at every run) would leave the style's cache a new set of
      // pictures of the slider each time.
      widget->setProperty("cinna_text_colour", wanted.isValid() ? QVariant(wanted) : QVariant());
      widget->update();
    } else if (wanted != current) {
      // Only a real change touches the palette: a palette change repaints.
      if (wanted.isValid()) {
        QPalette p = widget->palette();
        p.setColor(QPalette::WindowText, wanted);
        p.setColor(QPalette::ButtonText, wanted);
        // A check box's or radio button's mark is drawn in Text on the
        // desktop's Base: it keeps the desktop's pair so that it shows.
        if (r->kind != control_kind::check_box && r->kind != control_kind::radio_button)
          p.setColor(QPalette::Text, wanted);
        widget->setPalette(p);
        widget->setProperty("cinna_text_colour", wanted);
      } else {
        widget->setPalette(QPalette());
        widget->setProperty("cinna_text_colour", QVariant());
      }
    }
    return false;
  }
};

// The filter has no state of its own, so one object serves all the controls. It is made on first
// use and not deleted, so it outlasts the widgets that it watches.
colour_filter* colours() {
  static auto* f = new colour_filter;
  return f;
}

// The widget of the control's family, made from its template.
QWidget* create_family_widget(dialog_window* dialog, const control_template& t, HWND previous) {
  QWidget* parent = dialog->client;
  const QString text = display_text(t.text, DEFAULT_CHARSET);
  switch (t.kind) {
    case control_kind::push_button:
    case control_kind::default_button:
    case control_kind::link_button:
    case control_kind::owner_draw_button:
    case control_kind::check_box:
    case control_kind::radio_button:
      return create_button(dialog, t, text, previous);
    case control_kind::icon:
    case control_kind::etched_line:
    case control_kind::group_box:
    case control_kind::label:
    case control_kind::sunken_label:
    case control_kind::centred_label:
    case control_kind::black_rect:
      return create_static(parent, t, text);
    case control_kind::edit:
      return create_edit(parent, t, text);
    case control_kind::list_box:
    case control_kind::drop_down:
      return create_item_list(parent, t);
    case control_kind::trackbar:
      return create_trackbar(parent, t);
    case control_kind::up_down:
      return create_updown(parent, t);
    case control_kind::status_bar:
      return create_status_bar_widget(dialog, t);
  }
  // Reached for a kind outside the list; create_control then gives up before it registers
  // anything.
  return nullptr;
}

void connect_notifications(QWidget* w, HWND handle, const control_template& t) {
  const int id = t.id;
  // Captures the handle, not the record, and looks the record up when the signal fires, since the
  // window may be gone by then. The id is copied because `t` need not outlive this call.
  auto command = [handle, id](int code) {
    window_record* r = record_of(handle);
    if (r && live_handler(r)) r->dialog->send_command(id, code, handle);
  };
  connect_button_notifications(w, handle, t, command);
  connect_edit_notifications(w, handle, t, command);
  connect_item_list_notifications(w, handle, t, command);
  connect_trackbar_notifications(w, handle, t, command);
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation.

namespace ui_internal {

QWidget* create_control(dialog_window* dialog, const control_template& t, HWND previous) {
  QWidget* w = create_family_widget(dialog, t, previous);
  if (!w) return nullptr;
  // Registration comes first: the text, the colour filter and the notifications all find the
  // control through this record or its handle.
  const HWND handle = register_window(w, dialog, false, t.id, t.kind, t.style);
  window_record* r = record_of(handle);
  r->text = t.text;
  dialog->controls.push_back(handle);

  QRect geometry = pixel_rect(t);
  if (t.kind == control_kind::drop_down) {
    // The template's height includes the dropped list; the box itself has the font's height.
    geometry.setHeight(std::min(geometry.height(), std::max(20, w->sizeHint().height())));
    static_cast<QComboBox*>(w)->setMaxVisibleItems(std::max(5, (dialog_y_to_pixels(t.cy) - 20) / 16));
  }
  // A thin line can convert to 0 or 1 pixel, so it is raised to 2 to stay visible.
  if (t.kind == control_kind::etched_line) geometry.setHeight(std::max(2, geometry.height()));
  if (t.kind == control_kind::status_bar) {
    // The template's rectangle is ignored: the bar takes the dialog's full width and a height from
    // its font, so a 15-pixel font gives 23.
    geometry = QRect(0, 0, dialog->width(), w->fontMetrics().height() + 8);
  }
  w->setGeometry(geometry);
  // Follows setGeometry because the buddy code is given the final rectangle, together with the
  // control created before this one.
  if (t.kind == control_kind::up_down) attach_updown_buddy(w, t, geometry, previous);
  // Takes the control out of the Tab order but still lets a mouse click focus it.
  if (t.style & ctl_no_tabstop) w->setFocusPolicy(Qt::ClickFocus);
  // These two kinds get no filter, so it does not ask the dialog for their colours.
  if (t.kind != control_kind::owner_draw_button && t.kind != control_kind::black_rect) {
    w->installEventFilter(colours());
  }
  connect_notifications(w, handle, t);
  if (t.style & ctl_disabled) w->setEnabled(false);
  // Qt keeps a child hidden when it is added to a parent already on screen, so show() is called
  // explicitly. A status bar starts hidden whatever its style says.
  if (t.kind == control_kind::status_bar || (t.style & ctl_hidden)) {
    w->hide();
  } else {
    w->show();
  }
  if (t.kind == control_kind::status_bar) dialog->status_bar = w;
  return w;
}

void refresh_control_text(window_record& r) {
  QWidget* w = r.widget;
  if (!w) return;
  // Lives until the function returns, so it covers all five refresh calls and the new text is not
  // reported as the user's typing.
  program_change quiet;
  const QString text = display_text(r);
  refresh_static_text(r, w, text);
  refresh_button_text(r, w, text);
  refresh_edit_text(r, w, text);
  refresh_item_list_text(r, w, text);
  refresh_status_bar_text(r, w, text);
}

// Messages common to all controls are answered first and return at once, so the family handlers
// below do not see them. The rest go by widget class or kind, and a widget that fits no branch
// answers 0.
LRESULT control_message(window_record& r, UINT message, WPARAM wparam, LPARAM lparam) {
  QWidget* w = r.widget;
  if (!w) return 0;
  switch (message) {
    case WM_SETTEXT:
      // The record holds the text and the widget only displays it. WM_GETTEXT reads the record, so
      // it returns the stored bytes rather than their display form. A null lparam clears the text.
      r.text = lparam ? reinterpret_cast<const char*>(lparam) : "";
      refresh_control_text(r);
      return TRUE;
    case WM_GETTEXT:
      return copy_out(r.text, lparam, wparam);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(r.text.size());
    case WM_SETFONT:
      SetWindowFont(r.handle, reinterpret_cast<HFONT>(wparam), lparam != 0);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(r.font);
    case WM_SETFOCUS:
      // Only repaints the control; this message does not move the keyboard focus.
      w->update();
      return 0;
    default:
      break;
  }
  if (auto* button = dynamic_cast<QAbstractButton*>(w)) return button_message(r, button, message, wparam, lparam);
  // Tested by kind, since list boxes and drop-downs share one handler.
  if (r.kind == control_kind::list_box || r.kind == control_kind::drop_down) {
    return item_list_message(r, message, wparam, lparam);
  }
  if (auto* slider = dynamic_cast<trackbar_widget*>(w)) return trackbar_message(slider, message, wparam, lparam);
  if (auto* updown = dynamic_cast<updown_widget*>(w)) return updown_message(updown, message, lparam);
  if (auto* status = dynamic_cast<status_bar_widget*>(w)) {
    return status_bar_message(r, status, message, wparam, lparam);
  }
  return 0;
}

}  // namespace ui_internal
