/*
 * Checks the settings record, from its byte layout through loading and saving to the values
 * derived from it, such as screen sizes and volume limits. The record is stored as one block of
 * raw memory, so several tests compare bytes or write altered blocks for it to load. The device
 * type and the clip preferences are stored as separate values under the same key. The fixture
 * points HOME and the configuration folder at scratch space and collects message boxes in a list
 * instead of showing them.
 */
#include "engine/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/registry.h"
#include "platform/win/messages.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

struct shown_box {
  // Copies of the texts, because the handler's pointers need not outlive its call.
  std::string text, caption;
  UINT flags;
  bool owner;
};

class config : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must exist before the tests that write user-dirs.dirs into it; an ofstream does not create
    // folders.
    fs::create_directories(dir_ + "/home/.config");
    previous_ = set_message_box_handler([this](HWND owner, const char* text, const char* caption, UINT flags) {
      boxes_.push_back({text, caption, flags, owner != nullptr});
      return IDOK;
    });
  }
  void TearDown() override {
    set_message_box_handler(previous_);
    // Runs while the environment members still exist, so HOME and XDG_CONFIG_HOME still name the
    // scratch folder.
    registry_flush();
  }

  // Writes raw bytes past C_config::save, so that tests can store records that are shortened, too
  // long or damaged.
  static void store(const void* bytes, uint32_t n) {
    HKEY key = create_key(product_key, 0);
    ASSERT_NE(key, invalid_key);
    ASSERT_TRUE(write_binary(key, config_value_name, bytes, n));
    close_key(key);
  }
  static std::vector<uint8_t> stored_config() {
    HKEY key = open_key(product_key, 0);
    // A missing key gives an empty vector, which no test can mistake for a stored record.
    if (key == invalid_key) return {};
    std::vector<uint8_t> bytes(value_size(key, config_value_name) > 0 ? value_size(key, config_value_name) : 0);
    read_value(key, config_value_name, bytes.data(), static_cast<uint32_t>(bytes.size()));
    close_key(key);
    return bytes;
  }
  // Copies the object's memory including its padding, because that is the form in which the record
  // is stored.
  static std::vector<uint8_t> image(const C_config& c) {
    const auto* p = reinterpret_cast<const uint8_t*>(&c);
    return std::vector<uint8_t>(p, p + sizeof c);
  }

  // The order of these members matters. They are built from top to bottom, so the folder exists
  // before its path is read and before the environment points there, and they are destroyed in
  // reverse, the environment objects before the folder.
  scratch_folder scratch_{"cinna_config"};
  const std::string dir_ = scratch_.path();
  scoped_env home_{"HOME", dir_ + "/home"};
  scoped_env config_home_{"XDG_CONFIG_HOME", dir_ + "/home/.config"};
  std::vector<shown_box> boxes_;
  message_box_handler previous_;
};

template <typename T>
T field_at(const std::vector<uint8_t>& bytes, size_t offset) {
  T v;
  // Copying avoids reading through a pointer that may be misaligned for T.
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

TEST_F(config, DefaultsByteForByte) {
  C_config c;
  std::vector<uint8_t> b = image(c);
  // The size and the offsets below are a storage format. Moving, adding or resizing a field
  // changes how records saved earlier are read, so such a change needs a new version number.
  ASSERT_EQ(b.size(), 572u);
  struct {
    size_t offset;
    int32_t value;
  } words[] = {{0, 14}, {4, 64}, {8, 2}, {12, 3}, {24, 12}, {292, 0}, {296, 150}, {300, 0}, {564, 0}};
  for (const auto& w : words) EXPECT_EQ(field_at<int32_t>(b, w.offset), w.value) << "offset " << w.offset;
  struct {
    size_t offset;
    uint8_t value;
  } bytes[] = {{16, 1},
               {17, 1},
               {18, 0},
               {19, 1},
               {20, 1},
               {288, 1},
               {289, 1},
               {290, 1},
               {560, 0},
               {568, 1},
               // padding is zero
               {21, 0},
               {22, 0},
               {23, 0},
               {291, 0},
               {561, 0},
               {562, 0},
               {563, 0},
               {569, 0},
               {570, 0},
               {571, 0}};
  for (const auto& x : bytes) EXPECT_EQ(b[x.offset], x.value) << "offset " << x.offset;
  // The codec name occupies the 128 bytes from 304 to 431. Its 12 characters are followed by zeros
  // alone, as are the empty destination, 260 bytes from 28, and the block from 432 to 559.
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[304]), "XviD encoder");
  for (size_t i = 304 + 12; i < 432; ++i) ASSERT_EQ(b[i], 0) << i;
  for (size_t i = 28; i < 288; ++i) ASSERT_EQ(b[i], 0) << i;
  for (size_t i = 432; i < 560; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(config, FirstStartWithoutKeyKeepsDefaults) {
  C_config c;
  // Differs from the default of 150, so a load that reset the record would be noticed.
  c.volume_boost = 777;
  int32_t device = 2;
  c.load(device);
  EXPECT_EQ(c.volume_boost, 777);  // nothing stored: the record stays as it was
  EXPECT_EQ(device, 2);
}

TEST_F(config, LoadTable) {
  C_config stored_record;
  stored_record.volume_boost = 900;  // offset 296, inside 300 bytes
  stored_record.crop_mode = 2;       // offset 300, outside 300 bytes
  stored_record.make_pdb = 1;
  std::vector<uint8_t> full = image(stored_record);
  std::vector<uint8_t> old_version = full;
  // The version is the first word of the record, and 14 fits in its lowest byte, so changing this
  // byte alone makes it 13.
  old_version[0] = 13;
  std::vector<uint8_t> long_value = full;
  // The 28 bytes behind the record's 572 are filler that must not reach any field.
  long_value.resize(600, 0x5A);
  // The cut at 300 falls right behind volume_boost, which takes up bytes 296 to 299. What lies
  // further on, crop_mode and make_pdb included, must keep its default.
  std::vector<uint8_t> short_value(full.begin(), full.begin() + 300);

  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t volume_boost, crop_mode;
    uint8_t make_pdb;
  } cases[] = {
      {"whole record", full, 900, 2, 1},
      {"version 13 ignored", old_version, 150, 0, 0},
      {"600 bytes: first 572 used", long_value, 900, 2, 1},
      {"300 bytes: the rest keeps defaults", short_value, 900, 0, 0},
  };
  for (const auto& c : cases) {
    store(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    // A fresh record in each round, so that ignored bytes show up as defaults instead of values
    // from the row before.
    C_config loaded;
    int32_t device = 0;
    loaded.load(device);
    EXPECT_EQ(loaded.volume_boost, c.volume_boost) << c.what;
    EXPECT_EQ(loaded.crop_mode, c.crop_mode) << c.what;
    EXPECT_EQ(loaded.make_pdb, c.make_pdb) << c.what;
  }
}

TEST_F(config, DeviceTypeLoadAndSave) {
  struct {
    uint32_t stored;
    // Values outside 0 to 2 load as device 0. The stored 0xFFFFFFFF is -1 as a signed number and
    // is caught as well, so an upper limit alone would not do.
    int32_t loaded;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {7, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(save_device_type(static_cast<int32_t>(c.stored)));
    C_config loaded;
    // Starts at 1 so that a result of 0 proves the variable was written; when nothing is stored it
    // would keep its value.
    int32_t device = 1;
    loaded.load(device);
    EXPECT_EQ(device, c.loaded) << c.stored;
  }
  HKEY key = open_key(product_key, 0);
  DWORD type = 0, size = 0;
  // With a null data pointer the call returns just the type and size of the value.
  EXPECT_EQ(RegQueryValueExA(key, device_type_value_name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  close_key(key);
}

TEST_F(config, SaveWritesTheWholeRecord) {
  C_config c;
  c.preview_volume = 10;
  ASSERT_TRUE(c.set_video_codec_name("Motion JPEG"));
  ASSERT_TRUE(c.save());
  std::vector<uint8_t> stored = stored_config();
  EXPECT_EQ(stored, image(c));
  C_config loaded;
  int32_t device = 0;
  loaded.load(device);
  // Comparing whole images covers every field, not merely the two changed above.
  EXPECT_EQ(image(loaded), image(c));
}

TEST_F(config, ClipPreferencesLiveBesideTheRecordAndLeaveItAlone) {
  C_config c;
  ASSERT_TRUE(c.save());
  const std::vector<uint8_t> record = stored_config();
  C_clip_preferences missing;
  missing.load();  // nothing stored yet: the defaults
  EXPECT_FALSE(missing.remove_black_bars);
  EXPECT_EQ(missing.audio_language, "");

  C_clip_preferences p;
  p.remove_black_bars = true;
  p.audio_language = "deu";
  p.subtitle_language = "en";
  ASSERT_TRUE(p.save());
  // Saving the preferences must not alter a single byte of the record, whose layout has no room
  // for them.
  EXPECT_EQ(stored_config(), record);
  C_clip_preferences back;
  back.load();
  EXPECT_TRUE(back.remove_black_bars);
  EXPECT_EQ(back.audio_language, "deu");
  EXPECT_EQ(back.subtitle_language, "en");

  // A stored code that is no language is none.
  HKEY key = create_key(product_key, 0);
  ASSERT_NE(key, invalid_key);
  // Stored directly, past the checks of the class, so that load itself has to judge the text. The
  // length of 7 leaves out the terminating NUL.
  ASSERT_TRUE(write_binary(key, audio_language_value_name, "k1ingon", 7));
  close_key(key);
  C_clip_preferences damaged;
  damaged.load();
  EXPECT_EQ(damaged.audio_language, "");
  // One damaged value does not cost the user the others.
  EXPECT_EQ(damaged.subtitle_language, "en");

  std::string stored;
  // Surrounding blanks are dropped and capitals made small before the code is looked up. An empty
  // text is accepted as no preference, an unknown code is refused.
  EXPECT_TRUE(normal_language_setting(" GER ", stored));
  EXPECT_EQ(stored, "ger");
  EXPECT_TRUE(normal_language_setting("", stored));
  EXPECT_EQ(stored, "");
  EXPECT_FALSE(normal_language_setting("xx", stored));
}

TEST_F(config, DamagedTextFieldsAreNotReadPastTheirEnd) {
  C_config c;
  std::vector<uint8_t> bytes = image(c);
  // 260 bytes fill the field to its last byte, so reading it as a C string would run on into the
  // fields behind it. Load empties such a field instead of cutting it short.
  std::memset(bytes.data() + 28, 'x', 260);   // destination without NUL
  std::memset(bytes.data() + 304, 'y', 128);  // codec name without NUL
  store(bytes.data(), 572);
  C_config loaded;
  int32_t device = 0;
  loaded.load(device);
  EXPECT_EQ(loaded.destination_dir[0], 0);
  EXPECT_EQ(loaded.video_codec_name[0], 0);
}

TEST_F(config, TextSettersRefuseWhatDoesNotFit) {
  C_config c;
  std::string long_path = "/" + std::string(258, 'p');  // 259 + '/' = 260: no room for the NUL
  // The closing slash that the setter adds counts towards the limit, so a path may be refused that
  // would fit as typed. A refusal leaves the field as it was.
  EXPECT_FALSE(c.set_destination_dir(long_path.c_str()));
  EXPECT_EQ(c.destination_dir[0], 0);
  std::string fitting = "/" + std::string(257, 'p');  // 258 + '/' + NUL = 260
  EXPECT_TRUE(c.set_destination_dir(fitting.c_str()));
  EXPECT_EQ(std::string(c.destination_dir), fitting + "/");
  EXPECT_TRUE(c.set_destination_dir("/out/"));
  EXPECT_STREQ(c.destination_dir, "/out/");
  EXPECT_EQ(c.destination_dir[6], 0);  // the old longer text is gone, not left behind
  EXPECT_EQ(c.destination_dir[200], 0);

  EXPECT_TRUE(c.set_video_codec_name(std::string(127, 'c').c_str()));
  // The field has 128 bytes and one is for the NUL, so 127 characters are the most. The next check
  // shows that the refused name did not replace the earlier one.
  EXPECT_FALSE(c.set_video_codec_name(std::string(128, 'c').c_str()));
  EXPECT_EQ(std::string(c.video_codec_name), std::string(127, 'c'));
  EXPECT_FALSE(c.set_video_codec_name(nullptr));
}

TEST_F(config, DefaultDestinationOnFirstStart) {
  C_config c;
  int32_t device = 0;
  c.load(device);
  // An empty destination is the normal first start, so the folder is created without a message.
  c.set_default_destination();
  std::string expected = dir_ + "/home/Desktop/Cinnabrook converted files/";
  EXPECT_EQ(std::string(c.destination_dir), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_TRUE(boxes_.empty());
  // Nothing was saved explicitly in this test, so choosing the default destination must itself
  // have stored the record.
  EXPECT_EQ(stored_config().size(), 572u);
}

TEST_F(config, DefaultDestinationFollowsUserDirs) {
  // The temporary stream is destroyed at the end of the statement, which closes the file, so the
  // text is complete before desktop_folder reads it. Opening it again below discards the earlier
  // content.
  std::ofstream(dir_ + "/home/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                       << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch/\"\n";
  // $HOME is replaced by the home folder and the closing slash is dropped.
  EXPECT_EQ(desktop_folder(), dir_ + "/home/Schreibtisch");
  C_config c;
  c.set_default_destination();
  EXPECT_EQ(std::string(c.destination_dir), dir_ + "/home/Schreibtisch/Cinnabrook converted files/");
  EXPECT_TRUE(fs::is_directory(c.destination_dir));

  std::ofstream(dir_ + "/home/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << dir_ << "/elsewhere\"\n";
  // An absolute path is taken as it stands, even though this folder was not created.
  EXPECT_EQ(desktop_folder(), dir_ + "/elsewhere");
  std::ofstream(dir_ + "/home/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"relative/path\"\n";
  // A relative path is ignored and the Desktop folder in HOME is used instead.
  EXPECT_EQ(desktop_folder(), dir_ + "/home/Desktop");
}

TEST_F(config, MissingTargetDirectoryIsReportedAndReplaced) {
  C_config c;
  // The setter checks the length and not whether the folder exists; that is found out by
  // set_default_destination.
  ASSERT_TRUE(c.set_destination_dir((dir_ + "/gone").c_str()));
  c.set_default_destination();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, "Cinnabrook");
  // The message shows the path as stored, with the slash that the setter added.
  EXPECT_EQ(boxes_[0].text, "Target directory not found: '" + dir_ + "/gone/'.\nIt will be set to default directory.");
  EXPECT_FALSE(boxes_[0].owner);
  EXPECT_EQ(std::string(c.destination_dir), dir_ + "/home/Desktop/Cinnabrook converted files/");

  // An existing destination is kept and nothing is shown.
  boxes_.clear();
  fs::create_directories(dir_ + "/kept");
  ASSERT_TRUE(c.set_destination_dir((dir_ + "/kept").c_str()));
  c.set_default_destination();
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(std::string(c.destination_dir), dir_ + "/kept/");
}

TEST_F(config, DeviceTableAndGeometry) {
  struct {
    int32_t device;
    bool landscape;
    SIZE screen, preview;
    POINT origin;
  } cases[] = {
      {0, true, {480, 320}, {240, 160}, {173, 245}}, {0, false, {320, 480}, {160, 240}, {219, 210}},
      {1, true, {320, 320}, {160, 160}, {219, 210}}, {1, false, {320, 320}, {160, 160}, {219, 210}},
      {2, true, {160, 160}, {160, 160}, {210, 250}}, {2, false, {160, 160}, {160, 160}, {210, 250}},
  };
  for (const auto& c : cases) {
    C_config settings;
    settings.landscape = c.landscape;
    SIZE screen = screen_size(settings, c.device), preview = preview_size(settings, c.device);
    POINT origin = preview_origin(settings, c.device);
    EXPECT_EQ(screen.cx, c.screen.cx) << c.device << c.landscape;
    EXPECT_EQ(screen.cy, c.screen.cy) << c.device << c.landscape;
    EXPECT_EQ(preview.cx, c.preview.cx) << c.device << c.landscape;
    EXPECT_EQ(preview.cy, c.preview.cy) << c.device << c.landscape;
    EXPECT_EQ(origin.x, c.origin.x) << c.device << c.landscape;
    EXPECT_EQ(origin.y, c.origin.y) << c.device << c.landscape;
  }
  EXPECT_STREQ(device_table[0].name, "Palm high-res");
  EXPECT_STREQ(device_table[1].skin_name, "Palm");
  EXPECT_STREQ(device_table[2].name, "Palm low-res");
  EXPECT_STREQ(device_table[2].skin_name, "Palm_lores");
  // Device 1 has a landscape origin in its table, yet the cases above give x = 219 for it in both
  // orientations: this entry is not what preview_origin returns for a square screen.
  EXPECT_EQ(device_table[1].landscape_origin.x, 253);
}

TEST_F(config, ConstantLists) {
  EXPECT_EQ(std::vector<int32_t>(frequency_list, frequency_list + frequency_count),
            (std::vector<int32_t>{8000, 16000, 22050, 24000, 32000, 44100}));
  EXPECT_EQ(std::vector<int32_t>(bitrate_list, bitrate_list + bitrate_count),
            (std::vector<int32_t>{8,   16,  24,  32,  40,  48,  56,  64,  80,  96,  112, 128, 144,
                                  160, 192, 224, 256, 288, 320, 384, 448, 512, 640, 768, 896, 1024}));
  // The defaults are indexes too: 2 stands for 22050, 3 for 32 and 12 for 144. Inserting a rate
  // into a list would shift what stored records mean.
  C_config defaults;
  EXPECT_EQ(frequency_list[defaults.audio_frequency_index], 22050);
  EXPECT_EQ(bitrate_list[defaults.audio_bitrate_index], 32);
  EXPECT_EQ(bitrate_list[defaults.video_bitrate_index], 144);
  // One list serves both kinds of stream: audio uses it from the start up to 128, video from 32 to
  // the end.
  EXPECT_EQ(bitrate_list[audio_bitrate_last], 128);
  EXPECT_EQ(bitrate_list[video_bitrate_first], 32);
  EXPECT_STREQ(audio_channel_names[2], "Right");
  EXPECT_STREQ(crop_mode_names[1], "Medium");
  struct {
    const char* name;
    uint8_t charset;
  } scripts[] = {
      {"Western", 0}, {"Central European", 238},  {"Cyrillic", 204},       {"Turkish", 162},     {"Hebrew", 177},
      {"Greek", 161}, {"Japanese ShiftJIS", 128}, {"Chinese GB2312", 134}, {"Chinese Big5", 136}};
  // The position in this table is what the record stores, Hebrew being 4 for example, so the order
  // has to stay fixed.
  for (int i = 0; i < subtitle_script_count; ++i) {
    EXPECT_STREQ(subtitle_scripts[i].name, scripts[i].name);
    EXPECT_EQ(subtitle_scripts[i].charset, scripts[i].charset) << i;
  }
}

TEST_F(config, VolumeBoostBounds) {
  struct {
    int32_t value;
    int32_t expected;
  } typed[] = {{50, 100}, {5000, 2000}, {150, 150}, {100, 100}, {2000, 2000}, {-7, 100}};
  // Values beyond a limit become that limit: 50 turns into 100 and 5000 into 2000.
  for (const auto& t : typed) EXPECT_EQ(clamp_volume_boost(t.value), t.expected) << t.value;
  // The direction is reversed, as with the Windows up-down control: -1 raises the value and 1
  // lowers it, by 10 each time. Two steps up lead from 150 to 170.
  EXPECT_EQ(spin_volume_boost(spin_volume_boost(150, -1), -1), 170);
  // The step is taken first and limited afterwards: 105 - 10 = 95 becomes 100, and 1995 + 10 =
  // 2005 becomes 2000.
  EXPECT_EQ(spin_volume_boost(105, 1), 100);
  EXPECT_EQ(spin_volume_boost(1995, -1), 2000);
}
