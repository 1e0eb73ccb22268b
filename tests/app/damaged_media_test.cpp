// Damaged clips through the whole program: copies of the fixture clips cut
// short, with bytes flipped, with the first bytes zeroed, an empty file, a
// text file named .avi and AVI headers claiming 65535 x 65535 pixels or a
// frame rate of 0.  Each one is opened, played briefly, stepped, sought
// and converted on the real main window; every case must end within 60 s
// in working output or in the program's own messages, and an output the
// program reports as converted must be read back by libavformat.
//
// The ten cut points are taken on three clips of different containers
// (AVI, MPEG program stream, Matroska; the MP4, whose index is at its end,
// at two); every other damage is applied to every
// fixture clip but the 1080p one, whose decoding alone would take most of
// the time of this file (its zeroed header is still tried).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/app/test_app.h"
#include "engine/config.h"
#include "foundation/registry.h"
#include "platform/win/ui/power.h"
#include "tests/app/app_fixture.h"
#include "tests/app/fault_support.h"
#include "tests/support/avi_probe.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace fault_test;

message_log messages;

const environment_step watch_messages{[] { messages.install(); }};

enum class damage { none, cut, flip_anywhere, flip_data, zero_header, giant_picture, zero_rate, text, empty };

struct damaged_case {
  fixture_kind kind;
  damage how;
  int amount;  // cut: per mille of the bytes kept; flips: the seed
  std::string name;
};

void put_u32(std::string& bytes, size_t at, uint32_t value) {
  if (at + 4 > bytes.size()) return;
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}
uint32_t get_u32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

// Rewrites the AVI's main header, video stream header and picture format.
void patch_avi(std::string& bytes, bool giant) {
  const size_t avih = bytes.find("avih");
  ASSERT_NE(avih, std::string::npos);
  const size_t main_header = avih + 8;
  if (giant) {
    put_u32(bytes, main_header + 32, 65535);  // dwWidth
    put_u32(bytes, main_header + 36, 65535);  // dwHeight
  } else {
    put_u32(bytes, main_header + 0, 0);  // dwMicroSecPerFrame
  }
  bool patched = false;
  for (size_t strh = bytes.find("strh"); strh != std::string::npos; strh = bytes.find("strh", strh + 4)) {
    if (bytes.compare(strh + 8, 4, "vids") != 0) continue;
    const size_t header = strh + 8;
    const size_t strf = header + ((get_u32(bytes, strh + 4) + 1) & ~1u);
    ASSERT_EQ(bytes.compare(strf, 4, "strf"), 0);
    if (giant) {
      for (size_t at : {header + 52, header + 54}) bytes[at] = bytes[at + 1] = '\xFF';  // rcFrame right, bottom
      put_u32(bytes, strf + 8 + 4, 65535);                                              // biWidth
      put_u32(bytes, strf + 8 + 8, 65535);                                              // biHeight
    } else {
      put_u32(bytes, header + 24, 0);  // dwRate
    }
    patched = true;
  }
  ASSERT_TRUE(patched);
}

std::string damaged_bytes(const damaged_case& c) {
  std::string bytes =
      c.how == damage::text || c.how == damage::empty ? std::string() : read_file_bytes(fixture_path(c.kind));
  switch (c.how) {
    case damage::none:
      break;
    case damage::cut:
      bytes.resize(bytes.size() * static_cast<size_t>(c.amount) / 1000);
      break;
    case damage::flip_anywhere:
    case damage::flip_data: {
      // About one byte in 800 changed; the data variant spares the first
      // tenth so that the clip still opens and its decoders meet the damage.
      std::mt19937 random(static_cast<uint32_t>(c.amount));
      const size_t from = c.how == damage::flip_data ? bytes.size() / 10 : 0;
      const size_t flips = std::max<size_t>(8, bytes.size() / 800);
      std::uniform_int_distribution<size_t> where(from, bytes.size() - 1);
      std::uniform_int_distribution<int> mask(1, 255);
      for (size_t i = 0; i < flips; ++i) bytes[where(random)] ^= static_cast<char>(mask(random));
      break;
    }
    case damage::zero_header:
      std::fill_n(bytes.begin(), std::min<size_t>(4096, bytes.size() / 2), '\0');
      break;
    case damage::giant_picture:
      patch_avi(bytes, true);
      break;
    case damage::zero_rate:
      patch_avi(bytes, false);
      break;
    case damage::text:
      for (int i = 0; i < 40; ++i) bytes += "This is a shopping list, not a video clip. Eggs, flour, milk.\r\n";
      break;
    case damage::empty:
      break;
  }
  return bytes;
}

std::vector<damaged_case> all_cases() {
  std::vector<damaged_case> cases;
  auto add = [&](fixture_kind kind, damage how, int amount, const std::string& what) {
    cases.push_back({kind, how, amount, std::string(fixture_name(kind)) + "_" + what});
  };
  for (fixture_kind kind : {fixture_kind::avi_mpeg4_mp3, fixture_kind::mpeg_ps_mpeg2_mp2, fixture_kind::mkv_float_51})
    for (int per_mille : {2, 20, 60, 150, 300, 450, 600, 750, 900, 995})
      add(kind, damage::cut, per_mille, "cut_at_" + std::to_string(per_mille) + "_per_mille");
  // An MP4 keeps its index at the end: every cut loses it.
  for (int per_mille : {500, 995})
    add(fixture_kind::mp4_h264_aac, damage::cut, per_mille, "cut_at_" + std::to_string(per_mille) + "_per_mille");
  for (fixture_kind kind : all_fixture_kinds()) {
    const fixture_facts facts = fixture_info(kind);
    if (kind == fixture_kind::empty) continue;
    if (facts.damaged) {
      add(kind, damage::none, 0, "as_made");
      continue;
    }
    add(kind, damage::zero_header, 0, "zeroed_header");
    if (kind == fixture_kind::h264_1080p) continue;
    add(kind, damage::flip_anywhere, 11, "flipped_anywhere");
    add(kind, damage::flip_data, 23, "flipped_in_data");
  }
  for (fixture_kind kind : {fixture_kind::avi_mpeg4_mp3, fixture_kind::video_only}) {
    add(kind, damage::giant_picture, 0, "claiming_65535x65535");
    add(kind, damage::zero_rate, 0, "claiming_frame_rate_0");
  }
  add(fixture_kind::avi_mpeg4_mp3, damage::text, 0, "text_file_named_avi");
  add(fixture_kind::avi_mpeg4_mp3, damage::empty, 0, "empty_file");
  return cases;
}

class damaged_media : public ::testing::TestWithParam<damaged_case> {
 protected:
  void SetUp() override {
    messages.clear();
    HKEY key = open_key(product_key, 0);
    if (key != invalid_key) {
      delete_value(key, config_value_name);
      close_key(key);
    }
  }
};

// What happened, one line per case: shown after each case so that a run
// reads as a table of what the user meets.
std::string outcome;

TEST_P(damaged_media, ends_in_working_output_or_a_message) {
  const damaged_case& c = GetParam();
  const std::string dir = fixture_scratch_dir() + "/damaged/" + c.name;
  fs::remove_all(dir);
  fs::create_directories(dir + "/out");
  const std::string extension =
      c.how == damage::text || c.how == damage::empty ? ".avi" : fixture_info(c.kind).extension;
  const std::string clip = dir + "/clip" + extension;
  {
    const std::string bytes = damaged_bytes(c);
    if (HasFatalFailure()) return;
    std::ofstream(clip, std::ios::binary) << bytes;
  }

  const watchdog guard("damaged clip " + c.name, std::chrono::seconds(60));
  started_app app;
  ASSERT_TRUE(app.started);
  ASSERT_TRUE(app->config.set_destination_dir((dir + "/out").c_str()));
  messages.clear();

  app->open_files({C_string(clip.c_str())}, true);
  pump_messages();
  if (app->segments.empty()) {
    EXPECT_EQ(app->engine.state, state_closed);
    const std::vector<shown_message> dialogs = messages.dialogs();
    ASSERT_EQ(dialogs.size(), 1u) << messages.all();
    EXPECT_EQ(dialogs[0].caption, "IDD_FAIL_INFO");
    EXPECT_FALSE(dialogs[0].text.empty());
    EXPECT_TRUE(fs::is_empty(dir + "/out"));
    outcome = "not opened: " + dialogs[0].text.substr(0, dialogs[0].text.find('\n'));
    return;
  }
  ASSERT_EQ(app->engine.state, state_ready) << messages.all();

  // Preview: a little playing, a pause, a step, a seek into the middle.
  app->play();
  ASSERT_TRUE(wait_until([&] { return app->current_time() > 0 || app->engine.state != state_playing; }, pump_messages))
      << messages.all();
  app->stop();
  EXPECT_NE(app->engine.state, state_converting);
  app->step_frame();
  app->seek(app->engine.clip_length / 2, true);
  app->step_frame();
  pump_messages();
  ASSERT_EQ(app->engine.state, state_ready) << messages.all();

  messages.clear();
  app->convert();
  ASSERT_TRUE(wait_until([&] { return app->engine.state != state_converting; }, pump_messages))
      << "conversion still running: " << status_get_text(app->status_bar, 0);
  const std::string status = status_get_text(app->status_bar, 0);
  std::vector<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(dir + "/out")) outputs.push_back(entry.path().filename().string());

  if (status == "Conversion finished!") {
    EXPECT_EQ(outputs, std::vector<std::string>{"clip.avi"}) << messages.all();
    const avi_probe probe = probe_avi(dir + "/out/clip.avi");
    ASSERT_TRUE(probe.opened) << "reported as converted, but libavformat cannot read it";
    EXPECT_TRUE(probe.has_video);
    EXPECT_EQ(probe.decode_errors, 0);
    outcome = "converted: " + std::to_string(probe.video_frames) + " frames" +
              (probe.has_audio ? ", " + std::to_string(probe.audio_samples) + " audio samples" : "");
  } else {
    // Not converted: the user was told, in a message or, for a clip
    // without a single picture, in the status line naming the file.
    EXPECT_FALSE(messages.boxes().empty() && messages.dialogs().empty() &&
                 status.find("Not converted: clip.avi (no video frame)") == std::string::npos)
        << status;
    EXPECT_TRUE(outputs.empty()) << status;
    outcome = "not converted: " + status;
  }
  app->close_all();
  fs::remove_all(dir);
}

std::string case_name(const ::testing::TestParamInfo<damaged_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(clips, damaged_media, ::testing::ValuesIn(all_cases()), case_name);

// The outcome line of each case, after its result.
class outcome_printer : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { outcome.clear(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!outcome.empty()) std::cout << "    " << info.name() << ": " << outcome << "\n";
  }
};
const bool printer_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new outcome_printer);
  return true;
}();

}  // namespace
