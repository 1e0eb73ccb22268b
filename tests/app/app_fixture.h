// Shared by the application tests that need the user interface: the UI,
// COM and the system filters for the whole test program, message boxes
// answered and recorded, the power-off request replaced and counted (no test
// reaches the real one), a started application object with its main window,
// and the data archive the build packs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/test_app.h"
#include "app/skin.h"
#include "platform/com/com.h"
#include "media/registration.h"
#include "platform/win/ui/power.h"
#include "platform/win/ui/window.h"
#include "tests/support/environment.h"
#include "tests/support/own_program.h"
#include "tests/support/wait.h"

// The message boxes the program showed, each answered with box_answer, or
// with its default while that is 0; and the power-off requests it made.  A
// test file that watches the boxes in a way of its own adds an
// environment_step that installs its handler.
struct shown_box {
  std::string text, caption;
  UINT flags;
};
inline std::vector<shown_box> boxes;
inline int box_answer = 0;
inline int power_offs = 0;

inline const environment_step app_step{
    [] {
      ui_startup();
      CoInitialize(nullptr);
      register_system_filters();
      set_message_box_handler([](HWND, const char* text, const char* caption, UINT flags) {
        boxes.push_back({text, caption, flags});
        return box_answer ? box_answer : default_message_box_answer(flags);
      });
      set_power_off_handler([] {
        ++power_offs;
        return true;
      });
    },
    [] {
      set_power_off_handler({});
      CoUninitialize();
      ui_shutdown();
    }};

// The archive the build packs beside the program.
inline std::string built_archive_path() {
  if (const char* binary = std::getenv("CINNA_BINARY_DIR")) return std::string(binary) + "/app/Cinnabrook_Palm.dta";
  // Run by hand from <build>/tests/app.
  return own_program_folder() + "/../../app/Cinnabrook_Palm.dta";
}

// A started application with its main window, on the built archive.
struct started_app {
  std::unique_ptr<C_test_app> app;
  C_string previous_archive;

  explicit started_app(const std::function<void(C_test_app&)>& before_start = {}) {
    previous_archive = set_data_archive_path(C_string(built_archive_path().c_str()));
    app = std::make_unique<C_test_app>();
    if (before_start) before_start(*app);
    started = app->start();
  }
  ~started_app() {
    if (app->window && IsWindow(app->window)) DestroyWindow(app->window);
    pump_messages();
    app.reset();
    set_data_archive_path(previous_archive);
  }
  started_app(const started_app&) = delete;
  started_app& operator=(const started_app&) = delete;
  C_test_app* operator->() { return app.get(); }
  C_test_app& operator*() { return *app; }
  bool started = false;
};
