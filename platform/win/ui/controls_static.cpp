// Labels, group boxes, the icon, the etched line and the black rectangle.
#include <QApplication>
#include <QEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QPainter>
#include <QStringList>
#include <QStyle>
#include <algorithm>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

// Static controls are built from their templates here, and one-line labels are made to fit their
// width. Fitting first shrinks the font, then cuts long words in the middle, then cuts the whole
// line, and leaves the result in shown_, shown_font_ and cut_ for paintEvent to draw. QLabel keeps
// the full text and the original font, so each new text, size or font starts the fitting afresh.
QString ui_internal::without_mnemonics(const QString& text) {
  QString plain;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // The '&' is skipped and the character after it is copied unseen: "&Open" gives "Open" and
    // "&&" gives "&". A lone '&' at the end stays.
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    plain += text[i];
  }
  return plain;
}

// Text has to be set through here: plain setText() would leave shown_ with the old text on a
// one-line label.
void fit_label::set_full_text(const QString& text) {
  setText(text);
  fit();
}

void fit_label::fit() {
  const QString full = text();
  shown_ = full;
  shown_font_ = font();
  cut_ = false;
  if (one_line) {
    const int indent_px = indent() > 0 ? indent() : 0;
    const int width = contentsRect().width() - indent_px;
    // Mnemonic marks take no room when drawn, so they are removed before measuring.
    const bool mnemonic = buddy() && full.contains(QLatin1Char('&'));
    QString measured = mnemonic ? without_mnemonics(full) : full;
    QFont f = font();
    const int own = QFontInfo(f).pixelSize();
    // The size is rounded to the nearest pixel and kept at 1 or more; with a factor of 0.7, a 12
    // pixel font could go down to 8.
    const int smallest = std::max(1, static_cast<int>(own * smallest_font + 0.5));
    int size = own;
    while (QFontMetrics(f).horizontalAdvance(measured) > width && size > smallest) {
      f.setPixelSize(--size);
    }
    shown_font_ = f;
    const QFontMetrics fm(f);
    // A label without any width yet is left uncut; resizeEvent fits it again once it has one.
    if (fm.horizontalAdvance(measured) > width && width > 0) {
      // Words cut in their middle, the longest first, while that is enough.
      QStringList words = measured.split(QLatin1Char(' '));
      for (;;) {
        int longest = -1;
        for (int i = 0; i < words.size(); ++i)
          if (words[i].size() > 12 && (longest < 0 || words[i].size() > words[longest].size())) longest = i;
        if (longest < 0) break;
        const QString word = words[longest];
        // Each pass takes the longest word of more than 12 characters down to about three quarters
        // of its width, 100 pixels to 75, so short words stay readable.
        words[longest] = fm.elidedText(word, Qt::ElideMiddle, fm.horizontalAdvance(word) * 3 / 4);
        // If eliding no longer shortens the word, the same one would be picked forever.
        if (words[longest].size() >= word.size()) break;
        if (fm.horizontalAdvance(words.join(QLatin1Char(' '))) <= width) break;
      }
      measured = words.join(QLatin1Char(' '));
      if (fm.horizontalAdvance(measured) > width) measured = fm.elidedText(measured, Qt::ElideMiddle, width);
      shown_ = measured;
      cut_ = true;
    }
  }
  // The tooltip shows no mnemonics, so the marks are taken out of the full text.
  const QString whole = buddy() ? without_mnemonics(full) : full;
  setToolTip(cut_ || (always_tooltip && !full.isEmpty()) ? whole : QString());
  update();
}

void fit_label::paintEvent(QPaintEvent* event) {
  if (!one_line) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  // QLabel's own painting is bypassed for one line, so the frame has to be drawn here.
  drawFrame(&painter);
  QRect r = contentsRect();
  // This must match the indent that fit() took off the width, or fitted text would run past the
  // edge.
  if (indent() > 0) r.adjust(indent(), 0, 0, 0);
  painter.setFont(shown_font_);
  // Cut text has already lost its '&' marks; reading mnemonics in it again would swallow a literal
  // '&' that came from "&&".
  const int flags = static_cast<int>(alignment()) | Qt::TextSingleLine | (!cut_ && buddy() ? Qt::TextShowMnemonic : 0);
  style()->drawItemText(&painter, r, flags, palette(), isEnabled(), shown_, foregroundRole());
}

void fit_label::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void fit_label::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // fit() shrinks a copy of the font and doesn't call setFont(), so it can't set off this event
  // itself.
  if (event->type() == QEvent::FontChange) fit();
}

namespace controls_internal {

QWidget* create_static(QWidget* parent, const control_template& t, const QString& text) {
  QWidget* w = nullptr;
  switch (t.kind) {
    case control_kind::icon: {
      auto* l = new QLabel(parent);
      QIcon icon = QApplication::windowIcon();
      if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
      const QRect r = pixel_rect(t);
      // The shorter side decides, with a minimum of 16: a 32 by 30 area asks for 30, a 10 by 12
      // one for 16.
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
      auto* l = new fit_label(parent);
      l->setTextFormat(Qt::PlainText);
      // A label of one line's height keeps its text on that line.
      l->one_line = t.kind != control_kind::centred_label && pixel_rect(t).height() < 20 && !text.contains('\n');
      l->setWordWrap(!l->one_line);
      // Its own buddy: the text's '&' then shows as a mnemonic; the dialog
      // manager moves the focus on.
      l->setBuddy(l);
      // fit() reads one_line and the buddy, so both are set before the text.
      l->set_full_text(text);
      l->setAlignment(t.kind == control_kind::centred_label ? Qt::AlignHCenter | Qt::AlignTop
                                                            : Qt::AlignLeft | Qt::AlignTop);
      if (t.kind == control_kind::sunken_label) {
        // One line (a name, a codec) centred in its frame, so that a
        // frame no taller than the font keeps the underscores and descenders.
        l->setFrameShape(QFrame::Panel);
        l->setFrameShadow(QFrame::Sunken);
        // fit() and paintEvent count an indent only when it is positive. The text was fitted
        // before this and the frame were set; the resize that gives the label its place fits it
        // again.
        l->setIndent(1);
        l->one_line = true;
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
      // Without this the frame would not paint its black Window colour.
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
      // The cast relies on create_static making a fit_label for exactly these three kinds; a new
      // label kind has to be added in both places.
      static_cast<fit_label*>(w)->set_full_text(text);
      break;
    case control_kind::group_box:
      static_cast<QGroupBox*>(w)->setTitle(text);
      break;
    default:
      break;
  }
}

}  // namespace controls_internal
