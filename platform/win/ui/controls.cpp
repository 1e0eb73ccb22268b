// The controls: creation from templates, their messages, and the Qt signals
// that become notifications.  Only the user's actions notify; the program's
// own changes run under `programmatic` so that Qt's change signals stay quiet.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionSlider>
#include <cstring>

#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;

namespace {

constexpr int raw_text_role = Qt::UserRole + 1;
constexpr int item_data_role = Qt::UserRole;

// Set while the program itself changes a control.
int programmatic = 0;
struct program_change {
  program_change() { ++programmatic; }
  ~program_change() { --programmatic; }
};

dialog_handler* live_handler(const window_record* r) {
  if (!r || !r->dialog || r->dialog->destroyed) return nullptr;
  return r->dialog->handler;
}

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
    if (wanted != current) {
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

colour_filter* colours() {
  static auto* f = new colour_filter;
  return f;
}

// Up and Down in an up-down's buddy act as its arrows.
class arrow_key_filter : public QObject {
 public:
  explicit arrow_key_filter(updown_widget* updown) : QObject(updown), updown_(updown) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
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

// An edit losing the keyboard focus tells its dialog (EN_KILLFOCUS).
class focus_out_filter : public QObject {
 public:
  focus_out_filter(QObject* owner, std::function<void()> notify) : QObject(owner), notify_(std::move(notify)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FocusOut && !programmatic) notify_();
    return false;
  }

 private:
  std::function<void()> notify_;
};

int compare_items(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive);
}

QString edit_display(const window_record& r) {
  QString text = display_text(r);
  if (r.style & ctl_multiline) text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

// Item lists of list boxes and drop-down lists, behind one interface.
struct item_list {
  QListWidget* list = nullptr;
  QComboBox* combo = nullptr;
  bool sorted = false;
  DWORD charset = DEFAULT_CHARSET;

  explicit item_list(window_record& r) {
    list = dynamic_cast<QListWidget*>(r.widget.data());
    combo = dynamic_cast<QComboBox*>(r.widget.data());
    sorted = (r.style & ctl_sorted) != 0;
    charset = r.charset;
  }
  bool valid() const { return list || combo; }
  int count() const { return list ? list->count() : combo ? combo->count() : 0; }
  std::string raw(int i) const {
    QVariant v = list ? list->item(i)->data(raw_text_role) : combo->itemData(i, raw_text_role);
    return v.toByteArray().toStdString();
  }
  int insert(int index, const std::string& text) {
    const int n = count();
    if (index < 0 || index > n) index = n;
    if (sorted) {
      index = 0;
      while (index < n && compare_items(raw(index), text) <= 0) ++index;
    }
    const QString shown = display_text(text, charset);
    const QByteArray bytes = QByteArray::fromStdString(text);
    if (list) {
      auto* item = new QListWidgetItem(shown);
      item->setData(raw_text_role, bytes);
      item->setData(item_data_role, QVariant::fromValue<qlonglong>(0));
      list->insertItem(index, item);
    } else {
      combo->insertItem(index, shown);
      combo->setItemData(index, bytes, raw_text_role);
      combo->setItemData(index, QVariant::fromValue<qlonglong>(0), item_data_role);
    }
    return index;
  }
  bool remove(int index) {
    if (index < 0 || index >= count()) return false;
    if (list) {
      delete list->takeItem(index);
    } else {
      combo->removeItem(index);
    }
    return true;
  }
  void reset() {
    if (list) list->clear();
    if (combo) combo->clear();
  }
  int selection() const {
    if (list) {
      const auto selected = list->selectedItems();
      return selected.isEmpty() ? -1 : list->row(selected.front());
    }
    return combo->currentIndex();
  }
  bool select(int index) {
    if (index < -1 || index >= count()) index = -1;
    if (list) {
      if (index < 0) {
        list->clearSelection();
        list->setCurrentRow(-1);
      } else {
        list->setCurrentRow(index);
      }
    } else {
      combo->setCurrentIndex(index);
    }
    return index >= 0;
  }
  void set_data(int index, LPARAM data) {
    if (list) list->item(index)->setData(item_data_role, QVariant::fromValue<qlonglong>(data));
    if (combo) combo->setItemData(index, QVariant::fromValue<qlonglong>(data), item_data_role);
  }
  LPARAM data(int index) const {
    QVariant v = list ? list->item(index)->data(item_data_role) : combo->itemData(index, item_data_role);
    return static_cast<LPARAM>(v.toLongLong());
  }
  void redecode() {
    for (int i = 0; i < count(); ++i) {
      const QString shown = display_text(raw(i), charset);
      if (list) list->item(i)->setText(shown);
      if (combo) combo->setItemText(i, shown);
    }
  }
};

LRESULT copy_out(const std::string& text, LPARAM buffer, size_t size) {
  if (!buffer) return static_cast<LRESULT>(text.size());
  auto* out = reinterpret_cast<char*>(buffer);
  const size_t n = size ? std::min(text.size(), size - 1) : text.size();
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<LRESULT>(n);
}

void send_hscroll(window_record* r, int code, int position) {
  dialog_handler* handler = live_handler(r);
  if (!handler) return;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  handler->on_hscroll(r->dialog->hwnd, r->handle, r->id, code, position, shift);
}

int scroll_code(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: return TB_LINEDOWN;
    case QAbstractSlider::SliderSingleStepSub: return TB_LINEUP;
    case QAbstractSlider::SliderPageStepAdd: return TB_PAGEDOWN;
    case QAbstractSlider::SliderPageStepSub: return TB_PAGEUP;
    case QAbstractSlider::SliderToMinimum: return TB_TOP;
    case QAbstractSlider::SliderToMaximum: return TB_BOTTOM;
    case QAbstractSlider::SliderMove: return TB_THUMBTRACK;
    default: return -1;
  }
}

void connect_notifications(QWidget* w, HWND handle, const control_template& t) {
  const int id = t.id;
  auto command = [handle, id](int code) {
    window_record* r = record_of(handle);
    if (r && live_handler(r)) r->dialog->send_command(id, code, handle);
  };
  switch (t.kind) {
    case control_kind::push_button:
    case control_kind::default_button:
    case control_kind::link_button:
    case control_kind::owner_draw_button:
    case control_kind::check_box:
    case control_kind::radio_button:
      QObject::connect(static_cast<QAbstractButton*>(w), &QAbstractButton::clicked, [command] { command(BN_CLICKED); });
      break;
    case control_kind::edit:
      if (auto* line = dynamic_cast<QLineEdit*>(w)) {
        QObject::connect(line, &QLineEdit::textChanged, [handle, command, line] {
          window_record* r = record_of(handle);
          if (!r) return;
          if (!programmatic) r->text = to_bytes(line->text());
          command(EN_CHANGE);
        });
        line->installEventFilter(new focus_out_filter(line, [command] { command(EN_KILLFOCUS); }));
      } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(w)) {
        QObject::connect(multi, &QPlainTextEdit::textChanged, [handle, command, multi] {
          window_record* r = record_of(handle);
          if (!r) return;
          if (!programmatic) {
            QString text = multi->toPlainText();
            text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
            r->text = to_bytes(text);
          }
          command(EN_CHANGE);
        });
      }
      break;
    case control_kind::list_box:
      if (t.style & ctl_notify) {
        auto* list = static_cast<QListWidget*>(w);
        // Not currentRowChanged: a click moves the current row before it
        // selects, so the notification would find the old selection.
        QObject::connect(list, &QListWidget::itemSelectionChanged, [command] {
          if (!programmatic) command(LBN_SELCHANGE);
        });
        QObject::connect(list, &QListWidget::itemDoubleClicked, [command] { command(LBN_DBLCLK); });
      }
      break;
    case control_kind::drop_down:
      // `activated` comes only from the user's choice, also of the same item.
      QObject::connect(static_cast<QComboBox*>(w), &QComboBox::activated, [command] {
        command(CBN_SELCHANGE);
        command(CBN_SELENDOK);
      });
      break;
    case control_kind::trackbar: {
      auto* slider = static_cast<trackbar_widget*>(w);
      // actionTriggered comes only from the user, with the new position
      // already set and the value not yet: Windows' order.
      QObject::connect(slider, &QAbstractSlider::actionTriggered, [handle, slider](int action) {
        const int code = scroll_code(action);
        if (code < 0) return;
        send_hscroll(record_of(handle), code, slider->sliderPosition());
        if (code != TB_THUMBTRACK) send_hscroll(record_of(handle), TB_ENDTRACK, slider->sliderPosition());
      });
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

QRect pixel_rect(const control_template& t) {
  return QRect(dialog_x_to_pixels(t.x), dialog_y_to_pixels(t.y), dialog_x_to_pixels(t.cx), dialog_y_to_pixels(t.cy));
}

}  // namespace

// ---------------------------------------------------------------------------
// Widget classes.

void owner_draw_button::paintEvent(QPaintEvent*) {
  window_record* r = record_of(this);
  dialog_handler* handler = live_handler(r);
  if (!handler) return;
  QPainter painter(this);
  window_dc dc(&painter, this, r);
  handler->on_ctl_color(r->dialog->hwnd, dc.get(), r->id, r->handle);
  draw_item_info info;
  info.control_type = ODT_BUTTON;
  info.control_id = r->id;
  info.item = r->handle;
  info.dc = dc.get();
  info.rect = RECT{0, 0, width(), height()};
  if (isDown()) info.item_state |= ODS_SELECTED;
  if (!isEnabled()) info.item_state |= ODS_DISABLED;
  if (hasFocus()) info.item_state |= ODS_FOCUS;
  handler->on_draw_item(r->dialog->hwnd, info);
}

void trackbar_widget::paintEvent(QPaintEvent* event) {
  QSlider::paintEvent(event);
  if (!show_selection || selection_end < selection_start || maximum() <= minimum()) return;
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  const int span = groove.width() - handle.width();
  auto x_of = [&](int v) {
    return groove.left() + handle.width() / 2 +
           QStyle::sliderPositionFromValue(minimum(), maximum(), std::clamp(v, minimum(), maximum()), span);
  };
  QPainter painter(this);
  const int x0 = x_of(selection_start), x1 = x_of(selection_end);
  const int y = groove.center().y();
  painter.fillRect(QRect(x0, y - 1, std::max(1, x1 - x0), 3), palette().color(QPalette::Highlight));
  // Small marks under the groove at both ends, as the native trackbar draws.
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawLine(x0, groove.bottom() + 1, x0, groove.bottom() + 4);
  painter.drawLine(x1, groove.bottom() + 1, x1, groove.bottom() + 4);
}

updown_widget::updown_widget(QWidget* parent) : QWidget(parent) {
  up = new QToolButton(this);
  down = new QToolButton(this);
  up->setArrowType(Qt::UpArrow);
  down->setArrowType(Qt::DownArrow);
  for (QToolButton* b : {up, down}) {
    b->setAutoRepeat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(false);
  }
  connect(up, &QToolButton::clicked, this, [this] { step(+1); });
  connect(down, &QToolButton::clicked, this, [this] { step(-1); });
}

void updown_widget::resizeEvent(QResizeEvent*) {
  const int half = height() / 2;
  up->setGeometry(0, 0, width(), half);
  down->setGeometry(0, half, width(), height() - half);
}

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
  info.pos = position;
  info.delta = delta;
  LRESULT refused = 0;
  if (dialog_handler* handler = live_handler(r)) refused = handler->on_notify(r->dialog->hwnd, info);
  if (!refused) {
    const int lo = std::min(minimum, maximum), hi = std::max(minimum, maximum);
    position = std::clamp(position + delta, lo, hi);
  }
}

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
    auto* label = new QLabel(this);
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    label->setTextFormat(Qt::PlainText);
    label->setIndent(3);
    label->show();
    labels.push_back(label);
  }
  refresh();
  resizeEvent(nullptr);
}

void status_bar_widget::refresh() {
  window_record* r = record_of(this);
  const DWORD charset = r ? r->charset : DEFAULT_CHARSET;
  for (size_t i = 0; i < labels.size(); ++i) labels[i]->setText(display_text(texts[i], charset));
}

void status_bar_widget::resizeEvent(QResizeEvent*) {
  int left = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    int right = edges[i] < 0 ? width() : std::min(edges[i], width());
    if (i + 1 == labels.size() && edges[i] < 0) right = width();
    labels[i]->setGeometry(left, 2, std::max(0, right - left - 2), std::max(0, height() - 3));
    left = right;
  }
}

// ---------------------------------------------------------------------------
// Creation.

namespace ui_internal {

QWidget* create_control(dialog_window* dialog, const control_template& t, HWND previous) {
  QWidget* parent = dialog->client;
  QWidget* w = nullptr;
  const QString text = display_text(t.text, DEFAULT_CHARSET);
  switch (t.kind) {
    case control_kind::push_button:
    case control_kind::default_button: {
      auto* b = new QPushButton(text, parent);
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
      b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; color: palette(link);"
                                      " text-decoration: underline; padding: 0 1px; }"));
      w = b;
      break;
    }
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
    case control_kind::owner_draw_button: {
      auto* b = new owner_draw_button(parent);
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
      b->setAutoExclusive(false);
      QButtonGroup* group = nullptr;
      window_record* prev = record_of(previous);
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
    case control_kind::edit:
      if (t.style & ctl_multiline) {
        auto* e = new QPlainTextEdit(parent);
        e->setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        e->setReadOnly(t.style & ctl_read_only);
        e->setTabChangesFocus(true);
        e->setAcceptDrops(false);
        w = e;
      } else {
        auto* e = new QLineEdit(text, parent);
        e->setReadOnly(t.style & ctl_read_only);
        if (t.style & ctl_number) {
          e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
        }
        e->setAcceptDrops(false);
        w = e;
      }
      break;
    case control_kind::list_box: {
      auto* l = new QListWidget(parent);
      l->setSelectionMode(QAbstractItemView::SingleSelection);
      l->setAcceptDrops(false);
      w = l;
      break;
    }
    case control_kind::drop_down: {
      auto* c = new QComboBox(parent);
      c->setEditable(false);
      w = c;
      break;
    }
    case control_kind::trackbar: {
      auto* s = new trackbar_widget(parent);
      s->setRange(0, 100);
      s->setPageStep(20);
      s->setSingleStep(1);
      s->setTickPosition((t.style & ctl_ticks) ? QSlider::TicksBelow : QSlider::NoTicks);
      s->setTickInterval(1);
      s->show_selection = (t.style & ctl_sel_range) != 0;
      s->setFocusPolicy(Qt::StrongFocus);
      w = s;
      break;
    }
    case control_kind::up_down: {
      auto* u = new updown_widget(parent);
      w = u;
      break;
    }
    case control_kind::status_bar: {
      auto* s = new status_bar_widget(dialog);
      w = s;
      break;
    }
  }
  if (!w) return nullptr;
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
  if (t.kind == control_kind::etched_line) geometry.setHeight(std::max(2, geometry.height()));
  if (t.kind == control_kind::status_bar) {
    geometry = QRect(0, 0, dialog->width(), w->fontMetrics().height() + 8);
  }
  w->setGeometry(geometry);
  if (t.kind == control_kind::up_down) {
    auto* u = static_cast<updown_widget*>(w);
    window_record* buddy = (t.style & ctl_auto_buddy) ? record_of(previous) : nullptr;
    if (buddy && buddy->kind == control_kind::edit && buddy->widget) {
      u->buddy = buddy->handle;
      if (t.style & ctl_align_right) {
        // Placed at the buddy's right edge; the buddy gives up the room.
        QRect b = buddy->widget->geometry();
        const int width = std::max(geometry.width(), 12);
        u->setGeometry(b.right() + 1 - width, b.top(), width, b.height());
        buddy->widget->setGeometry(b.left(), b.top(), std::max(0, b.width() - width), b.height());
      }
      if (t.style & ctl_arrow_keys) buddy->widget->installEventFilter(new arrow_key_filter(u));
    }
  }
  if (t.style & ctl_no_tabstop) w->setFocusPolicy(Qt::ClickFocus);
  if (t.kind != control_kind::owner_draw_button && t.kind != control_kind::black_rect) {
    w->installEventFilter(colours());
  }
  connect_notifications(w, handle, t);
  if (t.style & ctl_disabled) w->setEnabled(false);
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
  program_change quiet;
  const QString text = display_text(r);
  switch (r.kind) {
    case control_kind::label:
    case control_kind::sunken_label:
    case control_kind::centred_label:
      static_cast<QLabel*>(w)->setText(text);
      break;
    case control_kind::group_box:
      static_cast<QGroupBox*>(w)->setTitle(text);
      break;
    case control_kind::push_button:
    case control_kind::default_button:
    case control_kind::link_button:
    case control_kind::owner_draw_button:
    case control_kind::check_box:
    case control_kind::radio_button:
      static_cast<QAbstractButton*>(w)->setText(text);
      w->update();
      break;
    case control_kind::edit:
      if (auto* line = dynamic_cast<QLineEdit*>(w)) {
        if (line->text() != text) {
          line->setText(text);
        } else {
          // Windows notifies even when the text stays the same.
          if (live_handler(&r)) r.dialog->send_command(r.id, EN_CHANGE, r.handle);
        }
      } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(w)) {
        multi->setPlainText(edit_display(r));
      }
      break;
    case control_kind::list_box:
    case control_kind::drop_down: {
      item_list items(r);
      items.redecode();
      break;
    }
    case control_kind::status_bar: {
      auto* s = static_cast<status_bar_widget*>(w);
      s->texts[0] = r.text;
      s->refresh();
      break;
    }
    default:
      break;
  }
}

LRESULT control_message(window_record& r, UINT message, WPARAM wparam, LPARAM lparam) {
  QWidget* w = r.widget;
  if (!w) return 0;
  switch (message) {
    case WM_SETTEXT:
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
      w->update();
      return 0;
    default:
      break;
  }
  if (auto* button = dynamic_cast<QAbstractButton*>(w)) {
    switch (message) {
      case BM_GETCHECK:
        return button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
      case BM_SETCHECK: {
        program_change quiet;
        const bool check = wparam == BST_CHECKED;
        QButtonGroup* group = button->group();
        if (!check && group && group->exclusive() && button->isChecked()) {
          // An exclusive group keeps one button checked; Windows lets the program clear them all.
          group->setExclusive(false);
          button->setChecked(false);
          group->setExclusive(true);
        } else {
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
  }
  if (r.kind == control_kind::list_box || r.kind == control_kind::drop_down) {
    item_list items(r);
    const bool list = r.kind == control_kind::list_box;
    const int index = static_cast<int>(static_cast<intptr_t>(wparam));
    const UINT m = message;
    program_change quiet;
    if (m == (list ? LB_ADDSTRING : CB_ADDSTRING)) {
      return items.insert(-1, lparam ? reinterpret_cast<const char*>(lparam) : "");
    }
    if (m == (list ? LB_INSERTSTRING : CB_INSERTSTRING)) {
      return items.insert(index, lparam ? reinterpret_cast<const char*>(lparam) : "");
    }
    if (m == (list ? LB_DELETESTRING : CB_DELETESTRING)) {
      return items.remove(index) ? items.count() : LB_ERR;
    }
    if (m == (list ? LB_RESETCONTENT : CB_RESETCONTENT)) {
      items.reset();
      return 0;
    }
    if (m == (list ? LB_GETCOUNT : CB_GETCOUNT)) return items.count();
    if (m == (list ? LB_GETCURSEL : CB_GETCURSEL)) return items.selection();
    if (m == (list ? LB_SETCURSEL : CB_SETCURSEL)) return items.select(index) ? index : LB_ERR;
    if (m == (list ? LB_GETTEXTLEN : CB_GETLBTEXTLEN)) {
      return index >= 0 && index < items.count() ? static_cast<LRESULT>(items.raw(index).size()) : LB_ERR;
    }
    if (m == (list ? LB_GETTEXT : CB_GETLBTEXT)) {
      return index >= 0 && index < items.count() ? copy_out(items.raw(index), lparam, 0) : LB_ERR;
    }
    if (m == (list ? LB_GETITEMDATA : CB_GETITEMDATA)) {
      return index >= 0 && index < items.count() ? items.data(index) : LB_ERR;
    }
    if (m == (list ? LB_SETITEMDATA : CB_SETITEMDATA)) {
      if (index < 0 || index >= items.count()) return LB_ERR;
      items.set_data(index, lparam);
      return 0;
    }
    return 0;
  }
  if (auto* slider = dynamic_cast<trackbar_widget*>(w)) {
    program_change quiet;
    const int value = static_cast<int>(lparam);
    switch (message) {
      case TBM_GETPOS: return slider->sliderPosition();
      case TBM_GETRANGEMIN: return slider->minimum();
      case TBM_GETRANGEMAX: return slider->maximum();
      case TBM_SETPOS: slider->setValue(value); return 0;
      case TBM_SETRANGE:
        slider->setRange(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam))),
                         static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam))));
        return 0;
      case TBM_SETRANGEMIN: slider->setMinimum(value); return 0;
      case TBM_SETRANGEMAX: slider->setMaximum(value); return 0;
      case TBM_SETLINESIZE: {
        const int old = slider->singleStep();
        slider->setSingleStep(value);
        return old;
      }
      case TBM_GETLINESIZE: return slider->singleStep();
      case TBM_SETPAGESIZE: {
        const int old = slider->pageStep();
        slider->setPageStep(value);
        return old;
      }
      case TBM_GETPAGESIZE: return slider->pageStep();
      case TBM_SETTICFREQ: slider->setTickInterval(static_cast<int>(wparam)); return 0;
      case TBM_SETSEL:
        slider->selection_start = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)));
        slider->selection_end = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam)));
        if (wparam) slider->update();
        return 0;
      case TBM_SETSELSTART: slider->selection_start = value; if (wparam) slider->update(); return 0;
      case TBM_SETSELEND: slider->selection_end = value; if (wparam) slider->update(); return 0;
      case TBM_GETSELSTART: return slider->selection_start;
      case TBM_GETSELEND: return slider->selection_end;
      case TBM_CLEARSEL:
        slider->selection_start = slider->selection_end = 0;
        if (wparam) slider->update();
        return 0;
      default: return 0;
    }
  }
  if (auto* updown = dynamic_cast<updown_widget*>(w)) {
    switch (message) {
      case UDM_SETRANGE:
        updown->maximum = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)));
        updown->minimum = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam)));
        return 0;
      case UDM_GETRANGE:
        return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(updown->maximum), static_cast<WORD>(updown->minimum)));
      case UDM_SETPOS: {
        const int old = updown->position;
        const int lo = std::min(updown->minimum, updown->maximum), hi = std::max(updown->minimum, updown->maximum);
        updown->position = std::clamp(static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)))), lo, hi);
        return old;
      }
      case UDM_GETPOS: return updown->position;
      default: return 0;
    }
  }
  if (auto* status = dynamic_cast<status_bar_widget*>(w)) {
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
      default: return 0;
    }
  }
  return 0;
}

}  // namespace ui_internal

// ---------------------------------------------------------------------------
// Typed operations.

namespace {
window_record* rec(HWND h) { return record_of(h); }
LRESULT send(HWND h, UINT m, WPARAM w, LPARAM l) {
  window_record* r = rec(h);
  return r ? control_message(*r, m, w, l) : 0;
}
bool is_list(HWND h) {
  window_record* r = rec(h);
  return r && r->kind == control_kind::list_box;
}
}  // namespace

int list_add_string(HWND list, const std::string& text) {
  return static_cast<int>(send(list, is_list(list) ? LB_ADDSTRING : CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
}
int list_insert_string(HWND list, int index, const std::string& text) {
  return static_cast<int>(send(list, is_list(list) ? LB_INSERTSTRING : CB_INSERTSTRING, static_cast<WPARAM>(index),
                               reinterpret_cast<LPARAM>(text.c_str())));
}
void list_delete_string(HWND list, int index) {
  send(list, is_list(list) ? LB_DELETESTRING : CB_DELETESTRING, static_cast<WPARAM>(index), 0);
}
void list_reset(HWND list) { send(list, is_list(list) ? LB_RESETCONTENT : CB_RESETCONTENT, 0, 0); }
int list_count(HWND list) { return static_cast<int>(send(list, is_list(list) ? LB_GETCOUNT : CB_GETCOUNT, 0, 0)); }
int list_get_selection(HWND list) {
  window_record* r = rec(list);
  if (!r) return -1;
  return static_cast<int>(send(list, is_list(list) ? LB_GETCURSEL : CB_GETCURSEL, 0, 0));
}
void list_set_selection(HWND list, int index) {
  send(list, is_list(list) ? LB_SETCURSEL : CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}
std::string list_get_text(HWND list, int index) {
  window_record* r = rec(list);
  if (!r) return std::string();
  item_list items(*r);
  if (!items.valid() || index < 0 || index >= items.count()) return std::string();
  return items.raw(index);
}
void list_set_item_data(HWND list, int index, LPARAM data) {
  send(list, is_list(list) ? LB_SETITEMDATA : CB_SETITEMDATA, static_cast<WPARAM>(index), data);
}
LPARAM list_get_item_data(HWND list, int index) {
  return send(list, is_list(list) ? LB_GETITEMDATA : CB_GETITEMDATA, static_cast<WPARAM>(index), 0);
}

void trackbar_set_range(HWND t, int minimum, int maximum, bool redraw) {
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
  send(t, TBM_SETSELSTART, 0, start);
  send(t, TBM_SETSELEND, redraw, end);
}

void updown_set_range(HWND u, int minimum, int maximum) {
  send(u, UDM_SETRANGE, 0, static_cast<LPARAM>(MAKELONG(static_cast<WORD>(maximum), static_cast<WORD>(minimum))));
}
void updown_set_pos(HWND u, int position) { send(u, UDM_SETPOS, 0, static_cast<LPARAM>(static_cast<WORD>(position))); }
int updown_get_pos(HWND u) { return static_cast<int>(send(u, UDM_GETPOS, 0, 0)); }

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
  if (!s || part < 0 || static_cast<size_t>(part) >= s->texts.size()) return std::string();
  return s->texts[static_cast<size_t>(part)];
}
