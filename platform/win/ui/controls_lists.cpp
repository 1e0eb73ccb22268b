// List boxes and drop-down lists: their items behind one interface.
#include <QComboBox>
#include <QListWidget>
#include <cstdint>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

namespace {

// Lets list boxes and drop-down lists answer the same set of operations, though Qt has a separate
// widget for each. Every item carries its original bytes and a number for the program in two data
// roles, beside the text shown, so reading an item gives back the bytes and a new charset can
// decode them again. item_list_message wraps the control in a short-lived item_list and maps LB_
// or CB_ messages onto it. The list_ functions at the end pick the message family by the control's
// kind, and connect_item_list_notifications reports the user's choices.
constexpr int raw_text_role = Qt::UserRole + 1;
constexpr int item_data_role = Qt::UserRole;

// Negative, zero or positive as a sorts before, with or after b. Case doesn't count: "abc" and
// "ABC" are equal.
int compare_items(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive);
}

// Item lists of list boxes and drop-down lists, behind one interface.
struct item_list {
  // At most one of the two pointers is set; both stay null when the widget is of neither type, and
  // valid() is then false. Neither is owned.
  QListWidget* list = nullptr;
  QComboBox* combo = nullptr;
  bool sorted = false;
  DWORD charset = DEFAULT_CHARSET;

  // Copies style and charset from the record, so an item_list is made anew for each use and must
  // be built after a charset change, not before.
  explicit item_list(window_record& r) {
    list = dynamic_cast<QListWidget*>(r.widget.data());
    combo = dynamic_cast<QComboBox*>(r.widget.data());
    sorted = (r.style & ctl_sorted) != 0;
    charset = r.charset;
  }
  bool valid() const { return list || combo; }
  int count() const { return list ? list->count() : combo ? combo->count() : 0; }
  // The index must be in range: QListWidget::item gives null otherwise. The callers check it
  // first.
  std::string raw(int i) const {
    QVariant v = list ? list->item(i)->data(raw_text_role) : combo->itemData(i, raw_text_role);
    return v.toByteArray().toStdString();
  }
  // Returns the index where the item really landed, which may differ from the one asked for.
  int insert(int index, const std::string& text) {
    const int n = count();
    // A negative index, or one past the end, appends.
    if (index < 0 || index > n) index = n;
    // A sorted list ignores the index and puts the new text after its equals. With "Bach" and
    // "mozart" present, "MOZART" passes both and lands at 2.
    if (sorted) {
      index = 0;
      while (index < n && compare_items(raw(index), text) <= 0) ++index;
    }
    const QString shown = display_text(text, charset);
    const QByteArray bytes = QByteArray::fromStdString(text);
    if (list) {
      auto* item = new QListWidgetItem(shown);
      item->setData(raw_text_role, bytes);
      // Every item starts with data 0, so a later read finds a number even if the program never
      // set one.
      item->setData(item_data_role, QVariant::fromValue<qlonglong>(0));
      // The list widget owns the item from here on.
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
      // takeItem gives the ownership back, so the item has to be deleted here.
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
      // Reads the selected items, not the current row, because the two can differ in a
      // QListWidget.
      const auto selected = list->selectedItems();
      return selected.isEmpty() ? -1 : list->row(selected.front());
    }
    return combo->currentIndex();
  }
  // An index out of range clears the selection and returns false. With three items, select(5)
  // behaves like select(-1).
  bool select(int index) {
    if (index < -1 || index >= count()) index = -1;
    if (list) {
      if (index < 0) {
        // Selection and current row are separate in Qt, so both are cleared.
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
    // Stored as a 64-bit number, wide enough for a pointer passed in an LPARAM.
    if (list) list->item(index)->setData(item_data_role, QVariant::fromValue<qlonglong>(data));
    if (combo) combo->setItemData(index, QVariant::fromValue<qlonglong>(data), item_data_role);
  }
  LPARAM data(int index) const {
    QVariant v = list ? list->item(index)->data(item_data_role) : combo->itemData(index, item_data_role);
    return static_cast<LPARAM>(v.toLongLong());
  }
  // Builds the shown texts again from the raw bytes; the order, the selection and the item data
  // stay as they are.
  void redecode() {
    for (int i = 0; i < count(); ++i) {
      const QString shown = display_text(raw(i), charset);
      if (list) list->item(i)->setText(shown);
      if (combo) combo->setItemText(i, shown);
    }
  }
};

// Also false for a handle without a record, in which case the callers choose the CB_ message.
bool is_list(HWND h) {
  window_record* r = rec(h);
  return r && r->kind == control_kind::list_box;
}

}  // namespace

namespace controls_internal {

QWidget* create_item_list(QWidget* parent, const control_template& t) {
  QWidget* w = nullptr;
  switch (t.kind) {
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
    default:
      break;
  }
  return w;
}

void connect_item_list_notifications(QWidget* w, HWND handle, const control_template& t,
                                     const notify_command& command) {
  switch (t.kind) {
    case control_kind::list_box:
      // A list box without ctl_notify reports neither selections nor double clicks.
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
    default:
      break;
  }
}

// A list has no single text to show, so the text passed in is unused and the items are decoded
// again instead.
void refresh_item_list_text(window_record& r, QWidget* w, const QString& text) {
  switch (r.kind) {
    case control_kind::list_box:
    case control_kind::drop_down: {
      item_list items(r);
      items.redecode();
      break;
    }
    default:
      break;
  }
}

LRESULT item_list_message(window_record& r, UINT message, WPARAM wparam, LPARAM lparam) {
  item_list items(r);
  const bool list = r.kind == control_kind::list_box;
  // The signed cast brings back a negative index: -1 sent as a WPARAM arrives as -1 again.
  const int index = static_cast<int>(static_cast<intptr_t>(wparam));
  const UINT m = message;
  // Keeps LBN_SELCHANGE from being sent while the messages below insert, delete or select items.
  program_change quiet;
  if (m == (list ? LB_ADDSTRING : CB_ADDSTRING)) {
    return items.insert(-1, lparam ? reinterpret_cast<const char*>(lparam) : "");
  }
  if (m == (list ? LB_INSERTSTRING : CB_INSERTSTRING)) {
    return items.insert(index, lparam ? reinterpret_cast<const char*>(lparam) : "");
  }
  if (m == (list ? LB_DELETESTRING : CB_DELETESTRING)) {
    // Success returns the number of items left. LB_ERR and CB_ERR have the same value, so LB_ERR
    // serves both families here.
    return items.remove(index) ? items.count() : LB_ERR;
  }
  if (m == (list ? LB_RESETCONTENT : CB_RESETCONTENT)) {
    items.reset();
    return 0;
  }
  if (m == (list ? LB_GETCOUNT : CB_GETCOUNT)) return items.count();
  if (m == (list ? LB_GETCURSEL : CB_GETCURSEL)) return items.selection();
  // Selecting -1 clears the selection and still returns LB_ERR, as Windows does.
  if (m == (list ? LB_SETCURSEL : CB_SETCURSEL)) return items.select(index) ? index : LB_ERR;
  if (m == (list ? LB_GETTEXTLEN : CB_GETLBTEXTLEN)) {
    // The length counts the raw bytes, not the characters shown, so it matches what LB_GETTEXT
    // copies.
    return index >= 0 && index < items.count() ? static_cast<LRESULT>(items.raw(index).size()) : LB_ERR;
  }
  if (m == (list ? LB_GETTEXT : CB_GETLBTEXT)) {
    return index >= 0 && index < items.count() ? copy_out(items.raw(index), lparam, 0) : LB_ERR;
  }
  if (m == (list ? LB_GETITEMDATA : CB_GETITEMDATA)) {
    // A stored value of -1 can't be told from LB_ERR by the caller.
    return index >= 0 && index < items.count() ? items.data(index) : LB_ERR;
  }
  if (m == (list ? LB_SETITEMDATA : CB_SETITEMDATA)) {
    if (index < 0 || index >= items.count()) return LB_ERR;
    items.set_data(index, lparam);
    return 0;
  }
  return 0;
}

}  // namespace controls_internal

// The text goes as a C string, so it ends at its first zero byte.
int list_add_string(HWND list, const std::string& text) {
  return static_cast<int>(
      send(list, is_list(list) ? LB_ADDSTRING : CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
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
  // An unknown handle reads as "nothing selected".
  if (!r) return -1;
  return static_cast<int>(send(list, is_list(list) ? LB_GETCURSEL : CB_GETCURSEL, 0, 0));
}
void list_set_selection(HWND list, int index) {
  send(list, is_list(list) ? LB_SETCURSEL : CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}
// Reads the item directly instead of by message, so no buffer has to be sized; a bad handle or
// index gives an empty string.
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
