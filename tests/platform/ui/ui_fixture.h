// Shared by the user-interface tests: the application for the whole test
// program, and a dialog handler that records what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/ui/ui_qt.h"
#include "platform/win/ui/window.h"
#include "tests/support/environment.h"
#include "tests/support/wait.h"

// The user interface, for the whole test program.
inline const environment_step ui_step{[] { ui_startup(); }, [] { ui_shutdown(); }};

// One callback as the recorder saw it. The meaning of the numbers depends on kind: for "command"
// and "notify" they are the control id and the notification code, while for "user" and "input" id
// holds the message and code holds wparam.
struct ui_event {
  std::string kind;  // "command", "hscroll", "notify", "help", "timer", "drop", "user", "input", "close", "destroy"
  int id = 0;
  int code = 0;
  int position = 0;
  bool shift = false;
  // Filled in for "user" events only; the others keep the default id, which stands for no thread.
  std::thread::id thread;
  std::vector<std::string> paths;
};

// A dialog handler that appends each recorded callback to events in order of arrival and then
// calls the matching hook, if a test has set one. The hooks are optional: without them init
// succeeds, erase reports nothing erased and notify returns 0.
class recorder : public dialog_handler {
 public:
  std::vector<ui_event> events;
  std::function<bool(HWND)> init;
  std::function<void(HWND, int, int)> command_hook;
  std::function<bool(HWND, HDC)> erase;
  std::function<ctl_color_result(HWND, HDC, int, HWND)> colour;
  std::function<void(HWND, const draw_item_info&)> draw;
  std::function<LRESULT(const notify_info&)> notify;

  bool on_init(HWND d) override { return init ? init(d) : true; }
  void on_command(HWND d, int id, int code, HWND) override {
    // Recorded before the hook runs, so the hook already finds its own event in the list, even if
    // it opens a loop that adds more.
    events.push_back({"command", id, code});
    if (command_hook) command_hook(d, id, code);
  }
  void on_timer(HWND, UINT_PTR id) override { events.push_back({"timer", static_cast<int>(id)}); }
  void on_hscroll(HWND, HWND, int id, int code, int position, bool shift) override {
    events.push_back({"hscroll", id, code, position, shift});
  }
  LRESULT on_notify(HWND, const notify_info& info) override {
    events.push_back({"notify", info.id_from, info.code, info.pos});
    events.back().shift = false;
    last_delta = info.delta;
    return notify ? notify(info) : 0;
  }
  void on_help(HWND, int id, HWND) override { events.push_back({"help", id}); }
  void on_drop_files(HWND, const std::vector<std::string>& paths) override {
    ui_event e{"drop"};
    e.paths = paths;
    events.push_back(e);
  }
  void on_close(HWND) override { events.push_back({"close"}); }
  void on_destroy(HWND) override { events.push_back({"destroy"}); }
  bool on_erase_background(HWND d, HDC dc) override { return erase ? erase(d, dc) : false; }
  ctl_color_result on_ctl_color(HWND d, HDC dc, int id, HWND c) override {
    return colour ? colour(d, dc, id, c) : ctl_color_result{};
  }
  void on_draw_item(HWND d, const draw_item_info& item) override {
    if (draw) draw(d, item);
  }
  LRESULT on_user_message(HWND, UINT message, WPARAM wparam, LPARAM) override {
    ui_event e{"user", static_cast<int>(message), static_cast<int>(wparam)};
    // Lets a test check on which thread a message was handled, whichever thread sent it.
    e.thread = std::this_thread::get_id();
    events.push_back(e);
    return 0;
  }
  bool on_input(HWND, UINT message, WPARAM wparam, LPARAM lparam) override {
    ui_event e{"input", static_cast<int>(message), static_cast<int>(wparam)};
    // Mouse messages pack two 16-bit coordinates into lparam, so narrowing it to int keeps both;
    // tests take them apart with LOWORD and HIWORD.
    e.position = static_cast<int>(lparam);
    events.push_back(e);
    return false;
  }

  // A negative id or code matches anything, so filtering works only for values of zero or more.
  // BN_CLICKED, which is 0, is still a real filter.
  int count(const std::string& kind, int id = -1, int code = -1) const {
    int n = 0;
    for (const auto& e : events) {
      if (e.kind == kind && (id < 0 || e.id == id) && (code < 0 || e.code == code)) ++n;
    }
    return n;
  }
  // Returns copies, so the result does not change when later events arrive.
  std::vector<ui_event> of(const std::string& kind) const {
    std::vector<ui_event> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The delta of the latest "notify" event only; it is not kept per event.
  int last_delta = 0;
};

// Gives null for a handle without a record.
inline QWidget* widget(HWND h) {
  window_record* r = ui_internal::record_of(h);
  return r ? r->widget.data() : nullptr;
}

// Handles the events that are queued, for wait_until(done, handle_events);
// QTest's wait runs a loop of its own, so that posted events arrive inside
// a handler that waits too.
inline void handle_events() {
  // The limit of 5 milliseconds lets wait_until get back to its condition even if new events keep
  // coming.
  QApplication::processEvents(QEventLoop::AllEvents, 5);
  QTest::qWait(1);
}
