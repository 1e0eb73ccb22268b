// Message boxes and posted window messages: the two ways the lower layers
// reach the user interface.  Both are replaceable functions, so the
// system works (and is tested) without a user interface; the Qt layer
// installs the real ones at start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win/types.h"

// MessageBox flags and answers (Win32 values).
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONHAND = MB_ICONERROR;
constexpr UINT MB_ICONSTOP = MB_ICONERROR;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONEXCLAMATION = MB_ICONWARNING;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_ICONASTERISK = MB_ICONINFORMATION;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_TOPMOST = 0x00040000;
constexpr UINT MB_TYPEMASK = 0x0000000f;
constexpr UINT MB_ICONMASK = 0x000000f0;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

constexpr UINT WM_USER = 0x0400;

// Shows a message box and returns the answer.  Without a handler it writes
// "caption: text" to stderr and returns the default answer (the first
// button, or the second with MB_DEFBUTTON2).
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT flags);

// The same box with its buttons named by the program (for MB_OKCANCEL,
// MB_YESNO and MB_YESNOCANCEL, in the buttons' order); the answers stay
// those of the type (IDYES for the first of three...).
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT flags,
                const std::vector<std::string>& button_texts);
// The button texts of the box being shown on this thread (empty for the
// plain form), for a handler.
const std::vector<std::string>& message_box_button_texts();

// A box the program does not wait for: `answered` gets the answer when
// the user gives one.  Without a handler (no user interface, tests) no box
// is shown and the default answer comes at once.  A window has one such
// box at a time: a new one replaces its earlier one still open, which then
// gets no answer.
void MessageBoxLaterA(HWND owner, const char* text, const char* caption, UINT flags,
                      const std::vector<std::string>& button_texts, std::function<void(int answer)> answered);
using message_box_later_handler =
    std::function<void(HWND owner, const std::string& text, const std::string& caption, UINT flags,
                       const std::vector<std::string>& button_texts, std::function<void(int answer)> answered)>;
message_box_later_handler set_message_box_later_handler(message_box_later_handler handler);

using message_box_handler = std::function<int(HWND owner, const char* text, const char* caption, UINT flags)>;
// Installs a handler (an empty one restores the default); returns the previous one.
message_box_handler set_message_box_handler(message_box_handler handler);
// The answer MessageBoxA gives without a handler.
int default_message_box_answer(UINT flags);

// Posts a message to a window's queue; callable from any thread, never
// waits for the receiver.  Returns FALSE when no receiver takes it.
BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

using post_message_handler = std::function<BOOL(HWND window, UINT message, WPARAM wparam, LPARAM lparam)>;
// Installs the receiver of posted messages (the user interface, or a test);
// returns the previous one.  The handler itself must be thread-safe.
post_message_handler set_post_message_handler(post_message_handler handler);
