// Push, link, owner-drawn, check and radio buttons.
#include <QButtonGroup>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

// Makes Qt buttons behave like Win32 button controls. create_button builds the widget for a
// template's kind and puts radio buttons into groups; connect_button_notifications then turns Qt's
// clicked signal into BN_CLICKED. After that, refresh_button_text passes on new texts and
// button_message answers the BM_ messages. An owner-drawn button leaves its painting to the
// dialog's handler, so it draws nothing while there is no live handler.
void owner_draw_button::paintEvent(QPaintEvent*) {
  window_record* r = record_of(this);
  dialog_handler* handler = live_handler(r);
  if (!handler) return;
  QPainter painter(this);
  window_dc dc(&painter, this, r);
  // Comes before on_draw_item and with the same DC, so that the handler can prepare colours there
  // first; its result isn't used.
  handler->on_ctl_color(r->dialog->hwnd, dc.get(), r->id, r->handle);
  draw_item_info info;
  info.control_type = ODT_BUTTON;
  info.control_id = r->id;
  info.item = r->handle;
  info.dc = dc.get();
  info.rect = RECT{0, 0, width(), height()};
  // The states are bits that add up: a pressed button with the focus gives ODS_SELECTED |
  // ODS_FOCUS.
  if (isDown()) info.item_state |= ODS_SELECTED;
  if (!isEnabled()) info.item_state |= ODS_DISABLED;
  if (hasFocus()) info.item_state |= ODS_FOCUS;
  handler->on_draw_item(r->dialog->hwnd, info);
}

namespace controls_internal {

// Returns null for a kind that is no button. The widget belongs to the dialog's client area, but a
// new radio group belongs to the dialog itself.
QWidget* create_button(dialog_window* dialog, const control_template& t, const QString& text, HWND previous) {
  QWidget* parent = dialog->client;
  QWidget* w = nullptr;
  switch (t.kind) {
    case control_kind::push_button:
    case control_kind::default_button: {
      auto* b = new QPushButton(text, parent);
      // Qt can make a focused auto-default button the default one; with this off, the template's
      // kind alone decides.
      b->setAutoDefault(false);
      b->setDefault(t.kind == control_kind::default_button);
      w = b;
      break;
    }
    case control_kind::link_button: {
      auto* b = new QPushButton(text, parent);
      b->setFlat(true);
      b->setCursor(Qt::PointingHandCursor);
      // A web address reads from its start; a narrow button cuts its end.
      b->setStyleSheet(
          QStringLiteral("QPushButton { text-align: left; border: none; color: palette(link);"
                         " text-decoration: underline; padding: 0 1px; }"));
      w = b;
      break;
    }
    case control_kind::owner_draw_button: {
      auto* b = new owner_draw_button(parent);
      // The handler paints the text, but Qt still takes the keyboard shortcut from its '&'.
      b->setText(text);
      b->setFocusPolicy(Qt::StrongFocus);
      w = b;
      break;
    }
    case control_kind::check_box:
      w = new QCheckBox(text, parent);
      break;
    case control_kind::radio_button: {
      auto* b = new QRadioButton(text, parent);
      // Exclusivity comes from the QButtonGroup alone, not from sharing a parent with other radio
      // buttons.
      b->setAutoExclusive(false);
      QButtonGroup* group = nullptr;
      window_record* prev = record_of(previous);
      // Joins the group of the control just before, unless ctl_group starts a new one. With radios
      // A (ctl_group), B, C, D (ctl_group), A to C share a group and D opens the next. Any other
      // kind in between also ends the group.
      if (prev && prev->kind == control_kind::radio_button && !(t.style & ctl_group)) {
        if (auto* pb = dynamic_cast<QAbstractButton*>(prev->widget.data())) group = pb->group();
      }
      if (!group) {
        group = new QButtonGroup(dialog);
        group->setExclusive(true);
      }
      group->addButton(b);
      w = b;
      break;
    }
    default:
      break;
  }
  return w;
}

void connect_button_notifications(QWidget* w, HWND handle, const control_template& t, const notify_command& command) {
  switch (t.kind) {
    case control_kind::push_button:
    case control_kind::default_button:
    case control_kind::link_button:
    case control_kind::owner_draw_button:
    case control_kind::check_box:
    case control_kind::radio_button:
      // setChecked doesn't emit clicked, so BM_SETCHECK stays silent, while BM_CLICK notifies just
      // as the user's click does.
      QObject::connect(static_cast<QAbstractButton*>(w), &QAbstractButton::clicked, [command] { command(BN_CLICKED); });
      break;
    default:
      break;
  }
}

void refresh_button_text(window_record& r, QWidget* w, const QString& text) {
  switch (r.kind) {
    case control_kind::push_button:
    case control_kind::default_button:
    case control_kind::link_button:
    case control_kind::owner_draw_button:
    case control_kind::check_box:
    case control_kind::radio_button:
      static_cast<QAbstractButton*>(w)->setText(text);
      w->update();
      break;
    default:
      break;
  }
}

LRESULT button_message(window_record& r, QAbstractButton* button, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case BM_GETCHECK:
      return button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK: {
      program_change quiet;
      // Any value other than BST_CHECKED unchecks the button.
      const bool check = wparam == BST_CHECKED;
      QButtonGroup* group = button->group();
      if (!check && group && group->exclusive() && button->isChecked()) {
        // An exclusive group keeps one button checked; Windows lets the program clear them all.
        group->setExclusive(false);
        button->setChecked(false);
        group->setExclusive(true);
      } else {
        // Qt ignores setChecked on a button that isn't checkable, so a push button keeps reporting
        // BST_UNCHECKED.
        button->setCheckable(r.kind == control_kind::check_box || r.kind == control_kind::radio_button);
        button->setChecked(check);
      }
      return 0;
    }
    case BM_CLICK:
      if (button->isEnabled()) button->click();
      return 0;
    default:
      break;
  }
  return 0;
}

}  // namespace controls_internal
