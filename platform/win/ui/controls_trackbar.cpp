// The trackbar: a slider that can show a selection range.
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <algorithm>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

namespace {

// Gives a QSlider the behaviour of a Win32 trackbar. User input goes from the slider's signals, or
// from the channel click callback, through send_hscroll to the dialog's handler as TB_ codes.
// Program input comes the other way: the trackbar_ functions send TBM_ messages, which
// trackbar_message turns into slider properties. The selection range is separate from the slider's
// value; it is only stored and painted. A program_change is held wherever this code moves the
// slider itself.
void send_hscroll(window_record* r, int code, int position) {
  dialog_handler* handler = live_handler(r);
  if (!handler) return;
  // GetKeyState sets the top bit of its 16-bit result while the key is down, which makes it
  // negative.
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  handler->on_hscroll(r->dialog->hwnd, r->handle, r->id, code, position, shift);
}

// Steps that raise the value are "down" and those that lower it "up", as in Win32. -1 marks an
// action without a code, which the caller drops.
int scroll_code(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
      return TB_LINEDOWN;
    case QAbstractSlider::SliderSingleStepSub:
      return TB_LINEUP;
    case QAbstractSlider::SliderPageStepAdd:
      return TB_PAGEDOWN;
    case QAbstractSlider::SliderPageStepSub:
      return TB_PAGEUP;
    case QAbstractSlider::SliderToMinimum:
      return TB_TOP;
    case QAbstractSlider::SliderToMaximum:
      return TB_BOTTOM;
    case QAbstractSlider::SliderMove:
      return TB_THUMBTRACK;
    default:
      return -1;
  }
}

}  // namespace

void trackbar_widget::paintEvent(QPaintEvent* event) {
  QSlider::paintEvent(event);
  // A selection whose end lies before its start is not drawn, nor is one on an empty range, where
  // values have no distinct places.
  if (!show_selection || selection_end < selection_start || maximum() <= minimum()) return;
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  const int span = groove.width() - handle.width();
  // Gives the x where the handle's centre stands for a value, so marks line up with the thumb.
  // With a groove from 0, 210 wide, and a handle 10 wide, the span is 200; in a range of 0 to 100
  // the value 50 lands at 0 + 5 + 100 = 105. Values outside the range go to its ends.
  auto x_of = [&](int v) {
    return groove.left() + handle.width() / 2 +
           QStyle::sliderPositionFromValue(minimum(), maximum(), std::clamp(v, minimum(), maximum()), span);
  };
  QPainter painter(this);
  const int x0 = x_of(selection_start), x1 = x_of(selection_end);
  const int y = groove.center().y();
  // At least 1 pixel wide, so that a selection with equal ends still shows.
  painter.fillRect(QRect(x0, y - 1, std::max(1, x1 - x0), 3), palette().color(QPalette::Highlight));
  // Small marks under the groove at both ends, as the native trackbar draws.
  // (In the dialog's text colour, where it asks for one.)
  const QVariant asked = property("cinna_text_colour");
  painter.setPen(asked.isValid() ? asked.value<QColor>() : palette().color(QPalette::WindowText));
  painter.drawLine(x0, groove.bottom() + 1, x0, groove.bottom() + 4);
  painter.drawLine(x1, groove.bottom() + 1, x1, groove.bottom() + 4);
}

void trackbar_widget::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || maximum() <= minimum()) {
    QSlider::mousePressEvent(event);
    return;
  }
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  const QPoint at = event->position().toPoint();
  // A press on the thumb stays with QSlider, which starts the drag; only a press elsewhere jumps.
  if (handle.contains(at)) {
    QSlider::mousePressEvent(event);
    return;
  }
  const int span = groove.width() - handle.width();
  // Half a handle is taken off so that the thumb's centre lands under the pointer: in a groove
  // from 0 with a handle 10 wide, a click at 105 gives 100, half of a span of 200.
  const int x = at.x() - groove.left() - handle.width() / 2;
  const int value = QStyle::sliderValueFromPosition(minimum(), maximum(), std::clamp(x, 0, std::max(0, span)),
                                                    std::max(1, span), option.upsideDown);
  setFocus(Qt::MouseFocusReason);
  {
    // The guard covers only the move; it ends with this block, before on_channel_click reports the
    // position.
    program_change quiet;
    setSliderPosition(value);
  }
  event->accept();
  if (on_channel_click) on_channel_click(sliderPosition());
}

namespace controls_internal {

QWidget* create_trackbar(QWidget* parent, const control_template& t) {
  QWidget* w = nullptr;
  switch (t.kind) {
    case control_kind::trackbar: {
      auto* s = new trackbar_widget(parent);
      s->setRange(0, 100);
      // A fifth of the initial range; a later change of range leaves the page size as it is.
      s->setPageStep(20);
      s->setSingleStep(1);
      s->setTickPosition((t.style & ctl_ticks) ? QSlider::TicksBelow : QSlider::NoTicks);
      s->setTickInterval(1);
      s->show_selection = (t.style & ctl_sel_range) != 0;
      s->setFocusPolicy(Qt::StrongFocus);
      w = s;
      break;
    }
    default:
      break;
  }
  return w;
}

void connect_trackbar_notifications(QWidget* w, HWND handle, const control_template& t, const notify_command& command) {
  switch (t.kind) {
    case control_kind::trackbar: {
      auto* slider = static_cast<trackbar_widget*>(w);
      // actionTriggered comes only from the user, with the new position
      // already set and the value not yet: Windows' order.
      QObject::connect(slider, &QAbstractSlider::actionTriggered, [handle, slider](int action) {
        const int code = scroll_code(action);
        if (code < 0) return;
        send_hscroll(record_of(handle), code, slider->sliderPosition());
        // A step or page is finished at once, so its end follows directly. A drag goes on sending
        // TB_THUMBTRACK, and its end comes from sliderReleased below.
        if (code != TB_THUMBTRACK) send_hscroll(record_of(handle), TB_ENDTRACK, slider->sliderPosition());
      });
      // A click on the channel moves there: the thumb's final position, as at the end of a drag.
      slider->on_channel_click = [handle](int position) {
        send_hscroll(record_of(handle), TB_THUMBPOSITION, position);
        send_hscroll(record_of(handle), TB_ENDTRACK, position);
      };
      QObject::connect(slider, &QAbstractSlider::sliderReleased, [handle, slider] {
        send_hscroll(record_of(handle), TB_THUMBPOSITION, slider->sliderPosition());
        send_hscroll(record_of(handle), TB_ENDTRACK, slider->sliderPosition());
      });
      break;
    }
    default:
      break;
  }
}

LRESULT trackbar_message(trackbar_widget* slider, UINT message, WPARAM wparam, LPARAM lparam) {
  program_change quiet;
  const int value = static_cast<int>(lparam);
  switch (message) {
    case TBM_GETPOS:
      // The slider position, not the value: a handler that asks during actionTriggered must get
      // the new position, and the value is still the old one then.
      return slider->sliderPosition();
    case TBM_GETRANGEMIN:
      return slider->minimum();
    case TBM_GETRANGEMAX:
      return slider->maximum();
    case TBM_SETPOS:
      slider->setValue(value);
      return 0;
    case TBM_SETRANGE:
      // The low half is the minimum and the high half the maximum, both signed 16-bit: 0x0064FFF6
      // gives -10 to 100. Without the SHORT casts -10 would read as 65526.
      slider->setRange(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam))),
                       static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam))));
      return 0;
    case TBM_SETRANGEMIN:
      slider->setMinimum(value);
      return 0;
    case TBM_SETRANGEMAX:
      slider->setMaximum(value);
      return 0;
    case TBM_SETLINESIZE: {
      const int old = slider->singleStep();
      slider->setSingleStep(value);
      return old;
    }
    case TBM_GETLINESIZE:
      return slider->singleStep();
    case TBM_SETPAGESIZE: {
      const int old = slider->pageStep();
      slider->setPageStep(value);
      return old;
    }
    case TBM_GETPAGESIZE:
      return slider->pageStep();
    case TBM_SETTICFREQ:
      slider->setTickInterval(static_cast<int>(wparam));
      return 0;
    case TBM_SETSEL:
      slider->selection_start = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)));
      slider->selection_end = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam)));
      // The selection is held in plain fields, so Qt does not repaint for it; with wparam 0 the
      // change shows at the next repaint.
      if (wparam) slider->update();
      return 0;
    case TBM_SETSELSTART:
      slider->selection_start = value;
      if (wparam) slider->update();
      return 0;
    case TBM_SETSELEND:
      slider->selection_end = value;
      if (wparam) slider->update();
      return 0;
    case TBM_GETSELSTART:
      return slider->selection_start;
    case TBM_GETSELEND:
      return slider->selection_end;
    case TBM_CLEARSEL:
      slider->selection_start = slider->selection_end = 0;
      if (wparam) slider->update();
      return 0;
    default:
      return 0;
  }
}

}  // namespace controls_internal

void trackbar_set_range(HWND t, int minimum, int maximum, bool redraw) {
  // Qt keeps the range valid between the two messages by moving the other end when needed: from
  // 0..100 to 200..300 it passes through 200..200. The 32-bit messages also carry limits that
  // TBM_SETRANGE's 16-bit halves cannot.
  send(t, TBM_SETRANGEMIN, redraw, minimum);
  send(t, TBM_SETRANGEMAX, redraw, maximum);
}
int trackbar_get_range_max(HWND t) { return static_cast<int>(send(t, TBM_GETRANGEMAX, 0, 0)); }
void trackbar_set_pos(HWND t, int position, bool redraw) { send(t, TBM_SETPOS, redraw, position); }
int trackbar_get_pos(HWND t) { return static_cast<int>(send(t, TBM_GETPOS, 0, 0)); }
void trackbar_set_line_size(HWND t, int size) { send(t, TBM_SETLINESIZE, 0, size); }
void trackbar_set_page_size(HWND t, int size) { send(t, TBM_SETPAGESIZE, 0, size); }
void trackbar_set_tick_freq(HWND t, int frequency) { send(t, TBM_SETTICFREQ, static_cast<WPARAM>(frequency), 0); }
void trackbar_set_selection(HWND t, int start, int end, bool redraw) {
  // Sent without redraw, as the selection is only half set: going from 10..20 to 50..60 it is
  // 50..20 for a moment.
  send(t, TBM_SETSELSTART, 0, start);
  send(t, TBM_SETSELEND, redraw, end);
}
