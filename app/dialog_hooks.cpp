/*
 * Holds one observer for the whole process, empty until set_dialog_observer() swaps one in;
 * notify_dialog_shown() calls it, or does nothing while it is empty.
 */
#include "app/dialog_hooks.h"

#include <utility>

namespace {
dialog_observer& current_observer() {
  static dialog_observer observer;
  return observer;
}
}  // namespace

dialog_observer set_dialog_observer(dialog_observer observer) {
  return std::exchange(current_observer(), std::move(observer));
}

void notify_dialog_shown(HWND dialog, const std::string& template_name) {
  // A copy: the watcher may replace itself.
  dialog_observer observer = current_observer();
  if (observer) observer(dialog, template_name);
}
