// Labels, group boxes, the icon, the etched line and the black rectangle.
#include <QApplication>
#include <QGroupBox>
#include <QStyle>
#include <algorithm>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

namespace controls_internal {

QWidget* create_static(QWidget* parent, const control_template& t, const QString& text) {
  QWidget* w = nullptr;
  switch (t.kind) {
    case control_kind::icon: {
      auto* l = new QLabel(parent);
      QIcon icon = QApplication::windowIcon();
      if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
      const QRect r = pixel_rect(t);
      l->setPixmap(icon.pixmap(std::max(16, std::min(r.width(), r.height()))));
      w = l;
      break;
    }
    case control_kind::etched_line: {
      auto* f = new QFrame(parent);
      f->setFrameShape(QFrame::HLine);
      f->setFrameShadow(QFrame::Sunken);
      w = f;
      break;
    }
    case control_kind::group_box:
      w = new QGroupBox(text, parent);
      w->setFocusPolicy(Qt::NoFocus);
      break;
    case control_kind::label:
    case control_kind::sunken_label:
    case control_kind::centred_label: {
      auto* l = new QLabel(parent);
      l->setTextFormat(Qt::PlainText);
      l->setWordWrap(true);
      // Its own buddy: the text's '&' then shows as a mnemonic; the dialog
      // manager moves the focus on.
      l->setBuddy(l);
      l->setText(text);
      l->setAlignment(t.kind == control_kind::centred_label ? Qt::AlignHCenter | Qt::AlignTop
                                                            : Qt::AlignLeft | Qt::AlignTop);
      if (t.kind == control_kind::sunken_label) {
        // One line (a name, a codec) centred in its frame, so that a
        // frame no taller than the font keeps the underscores and descenders.
        l->setFrameShape(QFrame::Panel);
        l->setFrameShadow(QFrame::Sunken);
        l->setIndent(1);
        l->setWordWrap(false);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      }
      w = l;
      break;
    }
    case control_kind::black_rect: {
      auto* f = new QFrame(parent);
      QPalette p = f->palette();
      p.setColor(QPalette::Window, Qt::black);
      f->setPalette(p);
      f->setAutoFillBackground(true);
      w = f;
      break;
    }
    default:
      break;
  }
  return w;
}

void refresh_static_text(window_record& r, QWidget* w, const QString& text) {
  switch (r.kind) {
    case control_kind::label:
    case control_kind::sunken_label:
    case control_kind::centred_label:
      static_cast<QLabel*>(w)->setText(text);
      break;
    case control_kind::group_box:
      static_cast<QGroupBox*>(w)->setTitle(text);
      break;
    default:
      break;
  }
}

}  // namespace controls_internal
