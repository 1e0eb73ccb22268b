// The up-down control: two arrows beside a buddy edit.
#include <QKeyEvent>
#include <algorithm>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

namespace {

// Up and Down in an up-down's buddy act as its arrows.
class arrow_key_filter : public QObject {
 public:
  // The up-down is also the filter's QObject parent, so the filter is deleted along with it and
  // updown_ stays valid for as long as the filter can be called.
  explicit arrow_key_filter(updown_widget* updown) : QObject(updown), updown_(updown) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Returning true consumes the key press, so the edit doesn't also act on it. Every other key
    // falls through to false and reaches the edit as usual.
    if (key->key() == Qt::Key_Up) {
      updown_->step(+1);
      return true;
    }
    if (key->key() == Qt::Key_Down) {
      updown_->step(-1);
      return true;
    }
    return false;
  }

 private:
  updown_widget* updown_;
};

}  // namespace

updown_widget::updown_widget(QWidget* parent) : QWidget(parent) {
  up = new QToolButton(this);
  down = new QToolButton(this);
  up->setArrowType(Qt::UpArrow);
  down->setArrowType(Qt::DownArrow);
  for (QToolButton* b : {up, down}) {
    // A held arrow emits clicked repeatedly, and each one runs a full step with its own
    // notification.
    b->setAutoRepeat(true);
    // Clicking an arrow leaves the keyboard focus where it was, for instance in the buddy edit.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(false);
  }
  connect(up, &QToolButton::clicked, this, [this] { step(+1); });
  connect(down, &QToolButton::clicked, this, [this] { step(-1); });
}

void updown_widget::resizeEvent(QResizeEvent*) {
  // The down arrow takes the odd pixel: a height of 21 gives 10 to the up arrow and 11 to the down
  // arrow.
  const int half = height() / 2;
  up->setGeometry(0, 0, width(), half);
  down->setGeometry(0, half, width(), height() - half);
}

// Offers one step to the dialog's handler and applies it unless the handler returns nonzero. With
// no live handler the step is applied; with no window record nothing happens at all.
void updown_widget::step(int direction) {
  // The up arrow moves toward the maximum: with the default reversed range
  // (100 .. 0) that is a delta of -1.
  const int toward_max = maximum >= minimum ? +1 : -1;
  const int delta = direction > 0 ? toward_max : -toward_max;
  window_record* r = record_of(this);
  if (!r) return;
  notify_info info;
  info.from = r->handle;
  info.id_from = r->id;
  info.code = UDN_DELTAPOS;
  // The handler gets the position before the step and the unclamped delta, so it is notified even
  // when the position is already at a limit.
  info.pos = position;
  info.delta = delta;
  LRESULT refused = 0;
  if (dialog_handler* handler = live_handler(r)) refused = handler->on_notify(r->dialog->hwnd, info);
  if (!refused) {
    const int lo = std::min(minimum, maximum), hi = std::max(minimum, maximum);
    // The position is read again after the handler returns, so if the handler has set a new one,
    // the delta is added to that.
    position = std::clamp(position + delta, lo, hi);
  }
}

namespace controls_internal {

QWidget* create_updown(QWidget* parent, const control_template& t) {
  QWidget* w = nullptr;
  switch (t.kind) {
    case control_kind::up_down: {
      auto* u = new updown_widget(parent);
      w = u;
      break;
    }
    default:
      break;
  }
  return w;
}

void attach_updown_buddy(QWidget* w, const control_template& t, const QRect& geometry, HWND previous) {
  auto* u = static_cast<updown_widget*>(w);
  window_record* buddy = (t.style & ctl_auto_buddy) ? record_of(previous) : nullptr;
  // Only an edit whose widget exists can become the buddy; otherwise the up-down keeps its own
  // geometry and no keys are filtered.
  if (buddy && buddy->kind == control_kind::edit && buddy->widget) {
    u->buddy = buddy->handle;
    if (t.style & ctl_align_right) {
      // Placed at the buddy's right edge; the buddy gives up the room.
      QRect b = buddy->widget->geometry();
      const int width = std::max(geometry.width(), 12);
      // QRect::right() is the last column inside, hence the + 1. A buddy at left 10, 50 wide, with
      // a 12-wide up-down: right() is 59, the arrows start at 48 and the edit shrinks to 38,
      // ending at 47.
      u->setGeometry(b.right() + 1 - width, b.top(), width, b.height());
      buddy->widget->setGeometry(b.left(), b.top(), std::max(0, b.width() - width), b.height());
    }
    if (t.style & ctl_arrow_keys) buddy->widget->installEventFilter(new arrow_key_filter(u));
  }
}

LRESULT updown_message(updown_widget* updown, UINT message, LPARAM lparam) {
  switch (message) {
    case UDM_SETRANGE:
      // The maximum travels in the low word and the minimum in the high one. The SHORT cast
      // restores the sign: 0xFFFB becomes -5, not 65531. The position isn't touched here; the next
      // UDM_SETPOS or accepted step clamps it to the new range.
      updown->maximum = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)));
      updown->minimum = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam)));
      return 0;
    case UDM_GETRANGE:
      return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(updown->maximum), static_cast<WORD>(updown->minimum)));
    case UDM_SETPOS: {
      const int old = updown->position;
      // The range may be reversed, and std::clamp requires its lower bound first.
      const int lo = std::min(updown->minimum, updown->maximum), hi = std::max(updown->minimum, updown->maximum);
      updown->position =
          std::clamp(static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)))), lo, hi);
      return old;
    }
    case UDM_GETPOS:
      return updown->position;
    default:
      return 0;
  }
}

}  // namespace controls_internal

void updown_set_range(HWND u, int minimum, int maximum) {
  // Each limit is cut to 16 bits, so both must lie in -32768..32767 to survive the trip through
  // updown_message.
  send(u, UDM_SETRANGE, 0, static_cast<LPARAM>(MAKELONG(static_cast<WORD>(maximum), static_cast<WORD>(minimum))));
}
void updown_set_pos(HWND u, int position) { send(u, UDM_SETPOS, 0, static_cast<LPARAM>(static_cast<WORD>(position))); }
int updown_get_pos(HWND u) { return static_cast<int>(send(u, UDM_GETPOS, 0, 0)); }
