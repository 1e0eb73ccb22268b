/*
 * Routes message boxes and posted messages to replaceable handlers, with fixed fallbacks when none
 * is installed. The three handler slots share one mutex: setters swap a slot under it, and callers
 * copy the handler out and run it unlocked. Button texts bypass the handler's arguments for
 * blocking boxes and travel in a per-thread variable instead.
 */
#include "platform/win/messages.h"

#include <cstdio>
#include <mutex>

namespace {

// Built on first use, like the slots below, so a handler can be installed even during another
// file's static initialization.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
message_box_handler& box_handler() {
  static message_box_handler h;
  return h;
}
thread_local std::vector<std::string> shown_button_texts;
message_box_later_handler& later_handler() {
  static message_box_later_handler h;
  return h;
}
post_message_handler& post_handler() {
  static post_message_handler h;
  return h;
}

}  // namespace

// MB_YESNO | MB_DEFBUTTON2 is 0x104: the mask leaves 4, the 0x100 bit is set, so the answer is
// IDNO (7).
int default_message_box_answer(UINT flags) {
  const UINT type = flags & MB_TYPEMASK;
  const bool second = (flags & MB_DEFBUTTON2) != 0;
  switch (type) {
    case MB_OKCANCEL:
      return second ? IDCANCEL : IDOK;
    case MB_YESNO:
    case MB_YESNOCANCEL:
      return second ? IDNO : IDYES;
    default:
      return IDOK;
  }
}

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT flags) {
  message_box_handler handler;
  {
    // The lock covers only the copy: a handler that shows another box or installs a handler would
    // otherwise deadlock on this non-recursive mutex.
    std::lock_guard lock(hook_mutex());
    handler = box_handler();
  }
  if (handler) return handler(owner, text ? text : "", caption ? caption : "", flags);
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  return default_message_box_answer(flags);
}

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT flags,
                const std::vector<std::string>& button_texts) {
  // Boxes can nest on one thread, so the outer box's texts are put back once the inner one is
  // answered.
  std::vector<std::string> previous = std::move(shown_button_texts);
  shown_button_texts = button_texts;
  const int answer = MessageBoxA(owner, text, caption, flags);
  shown_button_texts = std::move(previous);
  return answer;
}

const std::vector<std::string>& message_box_button_texts() { return shown_button_texts; }

void MessageBoxLaterA(HWND owner, const char* text, const char* caption, UINT flags,
                      const std::vector<std::string>& button_texts, std::function<void(int answer)> answered) {
  message_box_later_handler handler;
  {
    std::lock_guard lock(hook_mutex());
    handler = later_handler();
  }
  if (handler) {
    handler(owner, text ? text : "", caption ? caption : "", flags, button_texts, std::move(answered));
    return;
  }
  // Runs on the caller's thread before this function returns.
  if (answered) answered(default_message_box_answer(flags));
}

message_box_later_handler set_message_box_later_handler(message_box_later_handler handler) {
  std::lock_guard lock(hook_mutex());
  auto previous = std::move(later_handler());
  later_handler() = std::move(handler);
  return previous;
}

message_box_handler set_message_box_handler(message_box_handler handler) {
  std::lock_guard lock(hook_mutex());
  auto previous = std::move(box_handler());
  box_handler() = std::move(handler);
  return previous;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  post_message_handler handler;
  {
    std::lock_guard lock(hook_mutex());
    handler = post_handler();
  }
  if (!handler) return FALSE;
  return handler(window, message, wparam, lparam);
}

// A post that copied the old handler before the swap may still be running it after this returns,
// so whatever it captured must outlive such calls.
post_message_handler set_post_message_handler(post_message_handler handler) {
  std::lock_guard lock(hook_mutex());
  auto previous = std::move(post_handler());
  post_handler() = std::move(handler);
  return previous;
}
