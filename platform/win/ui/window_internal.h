// What the window*.cpp files share: the handle table, finding a handle's
// dialog and widget, the focus rules and the context-help mode.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/win/ui/ui_qt.h"

namespace window_internal {

// window.cpp
std::unordered_map<uintptr_t, std::unique_ptr<window_record>>& records();
dialog_window* dialog_of(HWND handle);
QWidget* widget_of(HWND handle);
window_record* owning_record(QObject* object);

// window_keys.cpp
extern QPointer<dialog_window> help_mode_dialog;
extern bool help_mode;
bool takes_focus(const window_record& r);
bool usable(const window_record& r);
void end_help_mode();
void remove_dialog_manager();
// The Win32 virtual-key code of a Qt key.
int virtual_key(int qt_key);

}  // namespace window_internal
