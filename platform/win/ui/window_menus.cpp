// Menus: the menu bar built from its template, and its items' states and shortcuts.
#include <QKeySequence>
#include <QMenu>

#include "platform/win/translate.h"
#include "platform/win/ui/ui_qt.h"
#include "platform/win/ui/window_internal.h"

using namespace ui_internal;
using namespace window_internal;

namespace {

// A menu's texts in the user's language; a few read differently in a menu.
QString menu_text(const std::string& text) { return QString::fromUtf8(translate_in("menu", text.c_str())); }

void fill_menu(QMenu* menu, HMENU data, const std::vector<menu_item_template>& items, dialog_window* dialog);

// Builds one command item from the states stored by id and registers it there, so later changes
// reach it. When an id occurs twice, the item built last is the registered one. The click handler
// holds the menu as a plain pointer, so the menu must outlive any trigger.
QAction* make_action(QObject* parent, HMENU data, const menu_item_template& item, dialog_window* dialog) {
  auto* action = new QAction(menu_text(item.text), parent);
  const int id = item.id;
  // Looks before indexing, because indexing would add an entry. An id with no entry is enabled,
  // and one with no check entry is not checkable.
  action->setEnabled(data->enabled.count(id) ? data->enabled[id] : true);
  if (data->checked.count(id)) {
    action->setCheckable(true);
    action->setChecked(data->checked[id]);
  }
  QPointer<dialog_window> target(dialog);
  QObject::connect(action, &QAction::triggered, [target, id, data] {
    // The check mark is the program's to set, as on Windows.
    if (data->actions.count(id) && data->actions[id]) {
      // Qt has already flipped a checkable item when this runs. With a stored true the click shows
      // false and this puts true back, before the command lets the program choose the new state.
      data->actions[id]->setChecked(data->checked.count(id) && data->checked[id]);
    }
    if (target) target->send_command(id, 0, nullptr);
  });
  data->actions[id] = action;
  return action;
}

// Recurses into submenus. An item with an empty list becomes a command, and a submenu's own id is
// not registered.
void fill_menu(QMenu* menu, HMENU data, const std::vector<menu_item_template>& items, dialog_window* dialog) {
  for (const auto& item : items) {
    if (item.separator) {
      menu->addSeparator();
    } else if (!item.items.empty()) {
      QMenu* sub = menu->addMenu(menu_text(item.text));
      fill_menu(sub, data, item.items, dialog);
    } else {
      menu->addAction(make_action(menu, data, item, dialog));
    }
  }
}

// Only command items count, at any depth; the id of a submenu or separator is not found.
bool menu_contains(const std::vector<menu_item_template>& items, int id) {
  for (const auto& item : items) {
    if (!item.separator && item.items.empty() && item.id == id) return true;
    if (menu_contains(item.items, id)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Menus.

HMENU create_menu(const std::vector<menu_item_template>& bar) {
  auto* menu = new HMENU__;
  menu->items = bar;
  return menu;
}

// Replaces the bar and changes the dialog's height by the difference, leaving the room for the
// controls as it was: a height of 300 with a 22 bar becomes 318 with a 40 bar, or 278 with none. A
// null menu just removes the bar.
BOOL SetMenu(HWND window, HMENU menu) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog) return FALSE;
  const int old_height = dialog->menu_bar ? dialog->menu_bar->sizeHint().height() : 0;
  if (dialog->menu_bar) {
    dialog->menu_bar->hide();
    // The call may come from a command of this same bar, so its actions must survive until control
    // is back in the event loop.
    dialog->menu_bar->deleteLater();
    dialog->menu_bar = nullptr;
  }
  // Done before the new link is set, because the old and new menu are the same one when
  // set_menu_items rebuilds a bar.
  if (dialog->menu) dialog->menu->dialog = nullptr;
  dialog->menu = menu;
  int new_height = 0;
  if (menu) {
    menu->dialog = window;
    // Drops the old bar's actions, so state changes no longer go to them.
    menu->actions.clear();
    auto* bar = new QMenuBar(dialog);
    // The bar must sit inside the dialog, since its height is added to the dialog's below.
    bar->setNativeMenuBar(false);
    for (const auto& item : menu->items) {
      if (item.separator) continue;
      if (item.items.empty()) {
        bar->addAction(make_action(bar, menu, item, dialog));
      } else {
        QMenu* sub = bar->addMenu(menu_text(item.text));
        fill_menu(sub, menu, item.items, dialog);
      }
    }
    dialog->menu_bar = bar;
    bar->show();
    // Assigns to entries that already exist, so the map can be walked meanwhile. Shortcuts of ids
    // missing from the new items stay stored but are not applied.
    for (const auto& [id, keys] : menu->shortcuts) set_menu_shortcut(menu, id, keys.c_str());
    new_height = bar->sizeHint().height();
  }
  dialog->resize(dialog->width(), dialog->height() - old_height + new_height);
  dialog->lay_out();
  return TRUE;
}

BOOL set_menu_items(HMENU menu, const std::vector<menu_item_template>& bar) {
  if (!menu) return FALSE;
  menu->items = bar;
  // The item states and shortcuts are kept by id; an attached menu bar is built again.
  if (menu->dialog) return SetMenu(menu->dialog, menu);
  return TRUE;
}

HMENU GetMenu(HWND window) {
  dialog_window* dialog = dialog_of(window);
  return dialog ? dialog->menu : nullptr;
}

BOOL DestroyMenu(HMENU menu) {
  if (!menu) return FALSE;
  // Detaches first, since SetMenu still writes to the old menu. The bar is removed only if the
  // dialog still shows this menu and not a later one.
  if (menu->dialog) {
    if (dialog_window* d = dialog_of(menu->dialog)) {
      if (d->menu == menu) SetMenu(menu->dialog, nullptr);
    }
  }
  delete menu;
  return TRUE;
}

// Returns the previous state, 0 for enabled and 1 for disabled, or -1 for an unknown id: disabling
// a fresh item twice gives 0, then 1. The state is stored even without a bar and applied when one
// is built.
int EnableMenuItem(HMENU menu, int id, bool enable) {
  if (!menu || !menu_contains(menu->items, id)) return -1;
  const bool was = menu->enabled.count(id) ? menu->enabled[id] : true;
  menu->enabled[id] = enable;
  if (menu->actions.count(id) && menu->actions[id]) menu->actions[id]->setEnabled(enable);
  return was ? 0 : 1;
}

// Here 1 means it was checked, the opposite sense to EnableMenuItem. Even a first call with false
// makes the item checkable.
int CheckMenuItem(HMENU menu, int id, bool checked) {
  if (!menu || !menu_contains(menu->items, id)) return -1;
  const bool was = menu->checked.count(id) ? menu->checked[id] : false;
  menu->checked[id] = checked;
  if (menu->actions.count(id) && menu->actions[id]) {
    menu->actions[id]->setCheckable(true);
    menu->actions[id]->setChecked(checked);
  }
  return was ? 1 : 0;
}

bool set_menu_shortcut(HMENU menu, int id, const char* keys) {
  if (!menu || !keys || !menu_contains(menu->items, id)) return false;
  const std::string text = keys;  // `keys` may be the stored text itself
  menu->shortcuts[id] = text;
  // The assignment may have replaced the buffer the caller's pointer led to, so the stored copy is
  // used from here on.
  keys = menu->shortcuts[id].c_str();
  if (menu->actions.count(id) && menu->actions[id]) {
    // Portable text reads key names such as "Ctrl+S" the same in every user language.
    menu->actions[id]->setShortcut(QKeySequence(QString::fromUtf8(keys), QKeySequence::PortableText));
    menu->actions[id]->setShortcutContext(Qt::WindowShortcut);
  }
  return true;
}

bool menu_has_item(HMENU menu, int id) { return menu && menu_contains(menu->items, id); }
bool menu_item_enabled(HMENU menu, int id) {
  return menu_has_item(menu, id) && (menu->enabled.count(id) ? menu->enabled[id] : true);
}
bool menu_item_checked(HMENU menu, int id) {
  return menu_has_item(menu, id) && menu->checked.count(id) && menu->checked[id];
}

// Works only once a bar has been built, since it goes through the registered action and so takes
// the same path as a user's click. Disabled items are refused.
bool menu_trigger(HMENU menu, int id) {
  if (!menu || !menu->actions.count(id) || !menu->actions[id]) return false;
  QAction* action = menu->actions[id];
  if (!action->isEnabled()) return false;
  action->trigger();
  return true;
}
