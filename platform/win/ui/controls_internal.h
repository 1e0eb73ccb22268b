// What the controls*.cpp files share: the program's own changes, the
// dialog's handler, texts copied out, and each family's part of creating
// a control, its notifications, its text and its messages.
#pragma once

#include <QRect>
#include <QString>
#include <functional>
#include <string>

#include "platform/win/ui/ui_qt.h"

namespace controls_internal {

// Set while the program itself changes a control.
extern int programmatic;
struct program_change {
  program_change() { ++programmatic; }
  ~program_change() { --programmatic; }
};

dialog_handler* live_handler(const window_record* r);
LRESULT copy_out(const std::string& text, LPARAM buffer, size_t size);
QRect pixel_rect(const control_template& t);
window_record* rec(HWND h);
LRESULT send(HWND h, UINT m, WPARAM w, LPARAM l);

// Sends the control's notification code to its dialog (WM_COMMAND).
using notify_command = std::function<void(int)>;

// controls_buttons.cpp
QWidget* create_button(dialog_window* dialog, const control_template& t, const QString& text, HWND previous);
void connect_button_notifications(QWidget* w, HWND handle, const control_template& t, const notify_command& command);
void refresh_button_text(window_record& r, QWidget* w, const QString& text);
LRESULT button_message(window_record& r, QAbstractButton* button, UINT message, WPARAM wparam, LPARAM lparam);

// controls_static.cpp
QWidget* create_static(QWidget* parent, const control_template& t, const QString& text);
void refresh_static_text(window_record& r, QWidget* w, const QString& text);

// controls_edit.cpp
QWidget* create_edit(QWidget* parent, const control_template& t, const QString& text);
void connect_edit_notifications(QWidget* w, HWND handle, const control_template& t, const notify_command& command);
void refresh_edit_text(window_record& r, QWidget* w, const QString& text);

// controls_lists.cpp
QWidget* create_item_list(QWidget* parent, const control_template& t);
void connect_item_list_notifications(QWidget* w, HWND handle, const control_template& t, const notify_command& command);
void refresh_item_list_text(window_record& r, QWidget* w, const QString& text);
LRESULT item_list_message(window_record& r, UINT message, WPARAM wparam, LPARAM lparam);

// controls_trackbar.cpp
QWidget* create_trackbar(QWidget* parent, const control_template& t);
void connect_trackbar_notifications(QWidget* w, HWND handle, const control_template& t, const notify_command& command);
LRESULT trackbar_message(trackbar_widget* slider, UINT message, WPARAM wparam, LPARAM lparam);

// controls_updown.cpp
QWidget* create_updown(QWidget* parent, const control_template& t);
void attach_updown_buddy(QWidget* w, const control_template& t, const QRect& geometry, HWND previous);
LRESULT updown_message(updown_widget* updown, UINT message, LPARAM lparam);

// controls_status_bar.cpp
QWidget* create_status_bar_widget(dialog_window* dialog, const control_template& t);
void refresh_status_bar_text(window_record& r, QWidget* w, const QString& text);
LRESULT status_bar_message(window_record& r, status_bar_widget* status, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace controls_internal
