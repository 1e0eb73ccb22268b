// Shared by the main window's tests: the main window with its real widgets
// (offscreen) on real fixture clips.  Message boxes and file dialogs are
// answered here; the video renderer draws into memory surfaces the test can
// read; the program's own dialogs are recorded and closed, and no program
// is launched.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/test_app.h"
#include "app/dialog_hooks.h"
#include "app/skin.h"
#include "foundation/registry.h"
#include "foundation/xstr.h"
#include "media/registration.h"
#include "media/video_renderer.h"
#include "platform/win/registry.h"
#include "platform/win/time.h"
#include "platform/win/ui/common_dialogs.h"
#include "platform/win/ui/ui_qt.h"
#include "platform/win/video_surface.h"
#include "resources/dialogs.h"
#include "resources/main_dialog.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

namespace ids = main_ids;
namespace fs = std::filesystem;

namespace main_window_test {

inline std::vector<std::shared_ptr<memory_video_surface>> surfaces;
inline std::vector<std::string> launched;
// The program's own dialogs that came up: their template name and, for the
// open-failure dialog, its text.  Each is closed at once.
inline std::vector<std::pair<std::string, std::string>> dialogs;

// The built archive, surfaces the test can read, the program's own dialogs
// recorded and closed, and no program launched.
inline void install_window_seams() {
  set_data_archive_path(C_string(built_archive_path().c_str()));
  set_video_surface_factory([](HWND) {
    auto surface = std::make_shared<memory_video_surface>();
    surfaces.push_back(surface);
    return std::static_pointer_cast<video_surface>(surface);
  });
  set_dialog_observer([](HWND dialog, const std::string& name) {
    dialogs.emplace_back(name, name == "IDD_FAIL_INFO" ? GetDlgItemTextA(dialog, fail_ids::error) : std::string());
    PostMessageA(dialog, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), 0);
  });
  set_process_launcher([](const std::vector<std::string>& argv) {
    launched.push_back(argv.back());
    return true;
  });
}
inline const environment_step window_seams{install_window_seams, [] { set_video_surface_factory({}); }};

// Handles the window's messages until `done` or `ms` milliseconds.
inline bool run_until(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    pump_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

inline void forget_settings() {
  HKEY key = open_key(product_key, 0);
  if (key != invalid_key) {
    delete_value(key, config_value_name);
    delete_value(key, device_type_value_name);
    close_key(key);
  }
  key = open_key("Software\\Dunmarrow\\Cinnabrook", 0);
  if (key != invalid_key) {
    delete_value(key, "Project");
    close_key(key);
  }
}

inline std::string text_of(HWND window, int id) { return GetDlgItemTextA(window, id); }

// The widget behind a handle, for Qt's input simulation.
inline QWidget* widget(HWND handle) {
  window_record* r = ui_internal::record_of(handle);
  return r ? r->widget.data() : nullptr;
}

// The pictures the video renderer took while running: shown, or dropped as
// too late (a loaded machine drops some, and the clock does not wait).
inline uint64_t pictures_played(C_test_app& app) {
  com_ptr<IBaseFilter> filter;
  if (!app.engine.graph || app.engine.graph->FindFilterByName(video_renderer_filter_name, filter.put()) < 0) return 0;
  auto* renderer = dynamic_cast<media::video_renderer*>(filter.get());
  if (!renderer) return 0;
  const media::video_renderer::playback_counts c = renderer->counts();
  return c.presented + c.dropped;
}

inline std::string scratch(const std::string& name) {
  static const std::string dir = fixture_scratch_dir();
  return dir + "/" + name;
}

inline std::string copy_fixture(fixture_kind kind, const std::string& name) {
  const std::string to = scratch(name);
  fs::copy_file(fixture_path(kind), to, fs::copy_options::overwrite_existing);
  return to;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class app_test : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes.clear();
    dialogs.clear();
    forget_settings();
  }
  void TearDown() override { finish(); }

  void start() {
    app = std::make_unique<C_test_app>();
    ASSERT_TRUE(app->start());
  }
  void finish() {
    if (!app) return;
    if (app->window) app->command_exit();
    pump_messages();
    app.reset();
  }
  // Opens the given clips as the Open command does.
  void open(const std::vector<std::string>& paths, bool replace = true) {
    std::vector<C_string> names;
    for (const std::string& p : paths) names.emplace_back(p.c_str());
    app->open_files(names, replace);
  }
  bool enabled(int id) { return IsWindowEnabled(GetDlgItem(app->window, id)) != 0; }

  std::unique_ptr<C_test_app> app;
};

}  // namespace main_window_test
