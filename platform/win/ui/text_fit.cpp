// text_overflow: whether a control's text fits the rectangle its template
// gives it, measured with the control's own font and the style's margins.
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <algorithm>

#include "platform/win/ui/ui_qt.h"
#include "platform/win/ui/window.h"

using namespace ui_internal;

namespace {

int widest_line(const QFontMetrics& fm, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
  return widest;
}

int widest_word(const QFontMetrics& fm, const QString& text) {
  int widest = 0;
  for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    // Text without blanks (Japanese) wraps between any two characters.
    if (word.size() > 1 && word.front().script() == QChar::Script_Han) continue;
    if (word.size() > 1 &&
        (word.front().script() == QChar::Script_Hiragana || word.front().script() == QChar::Script_Katakana))
      continue;
    widest = std::max(widest, fm.horizontalAdvance(word));
  }
  return widest;
}

int label_overflow(const QLabel* l) {
  const QString text = without_mnemonics(l->text());
  if (text.isEmpty()) return 0;
  const QFontMetrics fm(l->font());
  const QRect area = l->contentsRect().adjusted(l->indent() > 0 ? l->indent() : 0, 0, 0, 0);
  if (!l->wordWrap()) return std::max(0, widest_line(fm, text) - area.width());
  const int wide = std::max(0, widest_word(fm, text) - area.width());
  // Counted in lines of the text's own height (the Japanese fonts' run
  // taller than a line of the template): a label always shows its first
  // line, and a line three quarters there counts as shown.
  QString one_line = text;
  one_line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  const int line = std::max(1, fm.boundingRect(QRect(0, 0, 1000000, 1000), Qt::AlignLeft, one_line).height());
  const QRect needed = fm.boundingRect(QRect(0, 0, area.width(), 100000), Qt::TextWordWrap | l->alignment(), text);
  const int lines_needed = (needed.height() + line / 2) / line;
  const int lines_shown = std::max(1, (area.height() + line / 4) / line);
  return std::max(wide, (lines_needed - lines_shown) * line);
}

int button_overflow(const QAbstractButton* b) {
  const QString text = without_mnemonics(b->text());
  if (text.isEmpty()) return 0;
  const QFontMetrics fm(b->font());
  const QStyle* style = b->style();
  int needed = widest_line(fm, text);
  if (qobject_cast<const QCheckBox*>(b)) {
    needed += style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, b) +
              style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, b);
  } else if (qobject_cast<const QRadioButton*>(b)) {
    needed += style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, b) +
              style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, b);
  } else if (const auto* p = qobject_cast<const QPushButton*>(b); p && !p->isFlat()) {
    needed += 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b) + 2;
  }
  return std::max(0, needed - b->width());
}

int combo_overflow(const QComboBox* c) {
  QStyleOptionComboBox option;
  option.initFrom(c);
  option.editable = c->isEditable();
  const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c);
  const QFontMetrics fm(c->font());
  int widest = 0;
  for (int i = 0; i < c->count(); ++i) widest = std::max(widest, fm.horizontalAdvance(c->itemText(i)));
  return std::max(0, widest - field.width());
}

int measured_overflow(HWND control) {
  window_record* r = record_of(control);
  QWidget* w = r ? r->widget.data() : nullptr;
  if (!w || r->is_dialog) return 0;
  switch (r->kind) {
    case control_kind::label:
    case control_kind::sunken_label:
    case control_kind::centred_label:
      return label_overflow(static_cast<QLabel*>(w));
    case control_kind::group_box: {
      auto* g = static_cast<QGroupBox*>(w);
      const QString text = without_mnemonics(g->title());
      return text.isEmpty() ? 0 : std::max(0, QFontMetrics(g->font()).horizontalAdvance(text) + 12 - g->width());
    }
    case control_kind::push_button:
    case control_kind::default_button:
    case control_kind::owner_draw_button:
    case control_kind::check_box:
    case control_kind::radio_button:
      return button_overflow(static_cast<QAbstractButton*>(w));
    case control_kind::drop_down:
      if (auto* c = qobject_cast<QComboBox*>(w)) return combo_overflow(c);
      return 0;
    default:
      return 0;  // edits, lists, link buttons: the user's or scrolled texts
  }
}

}  // namespace

int text_overflow(HWND control) {
  // An advance width counts a glyph's spacing too: one pixel is not cut.
  return std::max(0, measured_overflow(control) - 1);
}
