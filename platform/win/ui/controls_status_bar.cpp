// The status bar: parts with texts, below the client area.
#include <algorithm>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

// Shows a status bar as a row of sunken labels, one per part, and answers the SB_ messages that
// set and read them. A part's index links its right edge, its text and its label, so the three
// vectors must keep the same length; rebuild() sees to that after SB_SETPARTS replaces the edges.
// Texts stay in their 8-bit form and are decoded only for display, in refresh(). Part 0 is
// mirrored in the control's window record, and a change on either side is copied to the other.
status_bar_widget::status_bar_widget(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(true);
  rebuild();
}

void status_bar_widget::rebuild() {
  for (QLabel* l : labels) delete l;
  labels.clear();
  texts.resize(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    auto* label = new fit_label(this);
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    label->setTextFormat(Qt::PlainText);
    label->setIndent(3);
    // Status texts keep their size; long names lose their middle, and the
    // whole text is the tooltip.
    label->one_line = true;
    label->smallest_font = 1.0;
    label->always_tooltip = true;
    // A child added to a parent that is already visible stays hidden until it is shown.
    label->show();
    labels.push_back(label);
  }
  refresh();
  // New labels cause no resize event on the bar, so they are placed here; the handler ignores its
  // argument, so null will do.
  resizeEvent(nullptr);
}

void status_bar_widget::refresh() {
  window_record* r = record_of(this);
  const DWORD charset = r ? r->charset : DEFAULT_CHARSET;
  for (size_t i = 0; i < labels.size(); ++i) labels[i]->set_full_text(display_text(texts[i], charset));
}

void status_bar_widget::resizeEvent(QResizeEvent*) {
  int left = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    // A negative edge means the bar's right end. With edges 100, 200, -1 and a width of 300 the
    // labels start at 0, 100 and 200, each 98 wide with a gap of 2. An edge beyond the width is
    // cut to it, and a part left without room gets width 0.
    int right = edges[i] < 0 ? width() : std::min(edges[i], width());
    if (i + 1 == labels.size() && edges[i] < 0) right = width();
    labels[i]->setGeometry(left, 2, std::max(0, right - left - 2), std::max(0, height() - 3));
    left = right;
  }
}

namespace controls_internal {

QWidget* create_status_bar_widget(dialog_window* dialog, const control_template& t) {
  QWidget* w = nullptr;
  switch (t.kind) {
    case control_kind::status_bar: {
      auto* s = new status_bar_widget(dialog);
      w = s;
      break;
    }
    default:
      break;
  }
  return w;
}

void refresh_status_bar_text(window_record& r, QWidget* w, const QString& text) {
  switch (r.kind) {
    case control_kind::status_bar: {
      auto* s = static_cast<status_bar_widget*>(w);
      // Part 0 takes the record's 8-bit text, not `text`, because refresh() does the decoding.
      s->texts[0] = r.text;
      s->refresh();
      break;
    }
    default:
      break;
  }
}

LRESULT status_bar_message(window_record& r, status_bar_widget* status, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case SB_SETPARTS: {
      const int n = static_cast<int>(wparam);
      const auto* edges = reinterpret_cast<const int*>(lparam);
      if (n <= 0 || !edges) return FALSE;
      const std::vector<std::string> old = status->texts;
      status->edges.assign(edges, edges + n);
      status->rebuild();
      for (size_t i = 0; i < status->texts.size() && i < old.size(); ++i) status->texts[i] = old[i];
      status->refresh();
      return TRUE;
    }
    case SB_SETTEXTA: {
      // The low byte is the part; the bits above it, drawing styles in Win32, are ignored: 0x0101
      // means part 1.
      const size_t part = wparam & 0xff;
      if (part >= status->texts.size()) return FALSE;
      status->texts[part] = lparam ? reinterpret_cast<const char*>(lparam) : "";
      if (part == 0) r.text = status->texts[0];
      status->refresh();
      return TRUE;
    }
    case SB_GETTEXTA: {
      const size_t part = wparam & 0xff;
      if (part >= status->texts.size()) return 0;
      return copy_out(status->texts[part], lparam, 0);
    }
    default:
      return 0;
  }
}

}  // namespace controls_internal

HWND create_status_bar(HWND dialog_handle, int id) {
  window_record* d = rec(dialog_handle);
  if (!d || !d->is_dialog) return nullptr;
  control_template t;
  t.id = id;
  t.kind = control_kind::status_bar;
  QWidget* w = create_control(d->dialog, t, nullptr);
  return w ? handle_of(w) : nullptr;
}

void status_set_parts(HWND status, const std::vector<int>& right_edges) {
  send(status, SB_SETPARTS, right_edges.size(), reinterpret_cast<LPARAM>(right_edges.data()));
}
void status_set_text(HWND status, int part, const std::string& text) {
  send(status, SB_SETTEXTA, static_cast<WPARAM>(part), reinterpret_cast<LPARAM>(text.c_str()));
}
std::string status_get_text(HWND status, int part) {
  window_record* r = rec(status);
  auto* s = r ? dynamic_cast<status_bar_widget*>(r->widget.data()) : nullptr;
  // A control of another kind fails the cast and gives an empty string, as does a part out of
  // range.
  if (!s || part < 0 || static_cast<size_t>(part) >= s->texts.size()) return std::string();
  return s->texts[static_cast<size_t>(part)];
}
