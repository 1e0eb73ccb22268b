// Shared by the conversion run's tests: the main window with its real
// widgets (offscreen) converting fixture clips into a folder of the test's
// own.  Message boxes are answered here; the power-off request is replaced
// and counted, so no test reaches the real one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/test_app.h"
#include "engine/codecs.h"
#include "filters/picture_scale.h"
#include "foundation/registry.h"
#include "media/registration.h"
#include "platform/win/errors.h"
#include "platform/win/file.h"
#include "platform/win/time.h"
#include "platform/win/ui/power.h"
#include "resources/main_dialog.h"
#include "tests/app/app_fixture.h"
#include "tests/support/avi_probe.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace conversion_test {

namespace ids = main_ids;
namespace fs = std::filesystem;

// A copy of a fixture under a name of the test's choosing.
inline std::string clip_named(fixture_kind kind, const std::string& name) {
  const std::string path = fixture_scratch_dir() + "/clips/" + name;
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(fixture_path(kind), path, fs::copy_options::overwrite_existing);
  return path;
}

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes.clear();
    box_answer = 0;
    power_offs = 0;
    HKEY key = open_key(product_key, 0);
    if (key != invalid_key) {
      delete_value(key, config_value_name);
      delete_value(key, video_codec_value_name);
      close_key(key);
    }
    app_ = std::make_unique<started_app>();
    ASSERT_TRUE(app_->started);
    out_ = fixture_scratch_dir() + "/out-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(out_);
    ASSERT_TRUE((*app_)->config.set_destination_dir(out_.c_str()));
    ASSERT_EQ((*app_)->codec_index, 1);  // "XviD encoder"
    // Runs again into the same folder replace their own files; the
    // question itself has its tests.
    (*app_)->set_existing_policy(existing_outputs::replace);
  }
  void TearDown() override {
    set_file_fault_hook({});
    app_.reset();
  }

  C_test_app& app() { return **app_; }
  std::string status() { return status_get_text(app().status_bar, 0); }
  void open(const std::vector<std::string>& paths, bool replace = true) {
    std::vector<C_string> list;
    for (const std::string& p : paths) list.emplace_back(p.c_str());
    app().open_files(list, replace);
  }
  // Convert, then handle the window's messages until the run is over.
  void run_conversion() {
    app().convert();
    ASSERT_TRUE(wait_until([&] { return app().engine.state != state_converting; }, pump_messages)) << status();
  }
  std::vector<std::string> outputs() { return file_names_in(out_); }
  // The program's own temporaries in the destination.
  std::vector<std::string> temporaries() {
    std::vector<std::string> names;
    for (const std::string& name : outputs())
      if (is_own_temporary_name(name)) names.push_back(name);
    return names;
  }

  std::unique_ptr<started_app> app_;
  std::string out_;
};

}  // namespace conversion_test
