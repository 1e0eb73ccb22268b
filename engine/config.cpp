/*
 * Keeps the conversion settings, stores them in the registry and answers questions that depend on
 * them, such as the screen size for the chosen device. The main settings form one fixed-size
 * record written as raw bytes and accepted on loading only if its version matches; the device
 * index and the clip preferences are separate values under the same key. Choices are stored as
 * positions in the constant tables, and loaded ones are checked before they reach the live object.
 * The object must already carry its version, as reset gives it, before load is called. Choosing a
 * default destination also creates the folder and saves the record.
 */
#include "engine/config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/paths.h"
#include "foundation/registry.h"
#include "media/languages.h"
#include "foundation/xstr.h"
#include "platform/win/file.h"
#include "platform/win/messages.h"
#include "platform/win/translate.h"

// The row number is what the registry keeps, so the order must stay. The first two rows share both
// names and only the index tells them apart; only the first can be turned to landscape.
const C_device_type device_table[device_count] = {
    {"Palm high-res", "Palm", {219, 210}, {173, 245}, 160, 240, 320, 480, true},
    {"Palm high-res", "Palm", {219, 210}, {253, 245}, 160, 160, 320, 320, false},
    {"Palm low-res", "Palm_lores", {210, 250}, {210, 250}, 160, 160, 160, 160, false},
};

// The settings hold an index into this list, so inserting a value would change what stored records
// mean. The default index 2 is 22050.
const int32_t frequency_list[frequency_count] = {8000, 16000, 22050, 24000, 32000, 44100};

// One list for sound and video, each limited to its own part: audio indexes end at
// audio_bitrate_last, video indexes begin at video_bitrate_first. The defaults 3 and 12 select 32
// and 144.
const int32_t bitrate_list[bitrate_count] = {8,   16,  24,  32,  40,  48,  56,  64,  80,  96,  112, 128, 144,
                                             160, 192, 224, 256, 288, 320, 384, 448, 512, 640, 768, 896, 1024};

// N_ only marks the names for the message catalog; the array keeps the English text, and
// translation is left to the point of use.
const char* const audio_channel_names[audio_channel_count] = {N_("Mix"), N_("Left"), N_("Right")};

// The settings store the row number, not the number in the second column, so new rows belong at
// the end.
const C_subtitle_script subtitle_scripts[subtitle_script_count] = {
    {N_("Western"), 0},
    {N_("Central European"), 238},
    {N_("Cyrillic"), 204},
    {N_("Turkish"), 162},
    {N_("Hebrew"), 177},
    {N_("Greek"), 161},
    {N_("Japanese ShiftJIS"), 128},
    {N_("Chinese GB2312"), 134},
    {N_("Chinese Big5"), 136},
};

// Indexed by the stored crop mode; the default 0 is "No".
const char* const crop_mode_names[crop_mode_count] = {"No", "Medium", "Full"};

namespace {

// The strict comparison leaves room for the closing NUL: a field of 8 bytes takes at most 7
// characters. A null text does not fit.
bool fits(const char* text, size_t field_size) { return text && std::strlen(text) < field_size; }

// A field without a NUL is emptied, not cut, since a shortened path or codec name could denote
// something else.
void terminate_field(char* field, size_t size) {
  if (!std::memchr(field, 0, size)) std::memset(field, 0, size);
}

// A field outside its range gets its default.
void keep_in_range(int32_t& field, int32_t low, int32_t high, int32_t fallback) {
  // Replaces a bad value by the default, not by the nearest limit as clamp_volume_boost does.
  if (field < low || field > high) field = fallback;
}

// The choice fields index the constant tables and set the audio gain, so a
// damaged or hand-edited record must not carry them out of range; the
// program itself only ever stores values inside.
void bring_into_range(C_config& c) {
  // A freshly constructed object supplies the fallbacks, so they are not repeated here.
  const C_config defaults;
  keep_in_range(c.preview_volume, 0, preview_volume_max, defaults.preview_volume);
  keep_in_range(c.audio_frequency_index, 0, frequency_count - 1, defaults.audio_frequency_index);
  keep_in_range(c.audio_bitrate_index, 0, audio_bitrate_last, defaults.audio_bitrate_index);
  keep_in_range(c.video_bitrate_index, video_bitrate_first, bitrate_count - 1, defaults.video_bitrate_index);
  keep_in_range(c.subtitle_script, 0, subtitle_script_count - 1, defaults.subtitle_script);
  keep_in_range(c.volume_boost, volume_boost_min, volume_boost_max, defaults.volume_boost);
  keep_in_range(c.crop_mode, 0, crop_mode_count - 1, defaults.crop_mode);
  keep_in_range(c.audio_channel, 0, audio_channel_count - 1, defaults.audio_channel);
}

// An unset or empty HOME gives /tmp, so that paths built from the result stay absolute.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) : std::string("/tmp");
}

// The failure value has every bit set, the directory bit included, so it must be ruled out before
// that bit is tested.
bool is_directory(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void C_config::reset() {
  // Clears padding and unused text too, because the object's raw bytes are what save writes. This
  // allows only plain members, none that own memory.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  version = config_version;
  preview_volume = preview_volume_max;
  audio_frequency_index = 2;
  audio_bitrate_index = 3;
  audio_enabled = 1;
  force_mono = 1;
  reduce_frames = 0;
  landscape = 1;
  auto_load_subtitles = 1;
  video_bitrate_index = 12;
  pack_subtitles = 1;
  load_last_project = 1;
  sticky_segments = 1;
  subtitle_script = 0;
  volume_boost = 150;
  crop_mode = 0;
  // Copied without a length check: the default name and its NUL must fit the field.
  std::strcpy(video_codec_name, default_video_codec_name);
  make_pdb = 0;
  audio_channel = 0;
  draw_subtitles = 1;
}

void C_config::terminate_texts() {
  terminate_field(destination_dir, sizeof destination_dir);
  terminate_field(video_codec_name, sizeof video_codec_name);
  terminate_field(reserved_text, sizeof reserved_text);
}

// Without the product key both the settings and device_index stay as they were; with it,
// device_index always ends up as a valid row.
void C_config::load(int32_t& device_index) {
  HKEY key = open_key(product_key, 0);
  if (key == invalid_key) return;
  // Reading goes into a separate object, so a record of another version leaves the current
  // settings untouched.
  C_config scratch;
  read_value(key, config_value_name, &scratch, config_record_size);
  if (scratch.version == version) {
    // A stored text without its NUL would be read past its field.
    scratch.terminate_texts();
    bring_into_range(scratch);
    *this = scratch;
  }
  close_key(key);

  key = open_key(product_key, 0);
  if (key == invalid_key) return;
  // Set before the read, so that a value that is not there means the first device.
  device_index = 0;
  read_value(key, device_type_value_name, &device_index, 4);
  close_key(key);
  // The cast turns negative numbers into huge ones, so one comparison rejects both ends: -1
  // becomes 4294967295. The 2 is the last row of device_table and must follow its length.
  if (static_cast<uint32_t>(device_index) > 2) device_index = 0;
}

// The memory layout is the stored format, so moving or resizing a field calls for a new
// config_version.
bool C_config::save() const {
  HKEY key = create_key(product_key, 0);
  if (key == invalid_key) return false;
  bool stored = write_binary(key, config_value_name, this, config_record_size);
  close_key(key);
  return stored;
}

// Removes blanks and lowers the case, so " DE " becomes "de" if valid_language accepts it. On a
// refusal `stored` is unchanged.
bool normal_language_setting(const std::string& typed, std::string& stored) {
  if (!media::valid_language(typed)) return false;
  std::string kept;
  // The result is built apart from the arguments, so a caller may pass the same string for both.
  for (char c : typed)
    if (c != ' ' && c != '\t') kept.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  stored = kept;
  return true;
}

namespace {

constexpr uint32_t longest_language_code = 8;

// Gives an empty string when the value is absent, empty or not a valid language. Text from the
// registry passes the same check as typed text.
std::string read_language(HKEY key, const char* name) {
  // The extra zero byte ends the text even when all 8 bytes are filled.
  char text[longest_language_code + 1] = {};
  const int32_t read = read_value(key, name, text, longest_language_code);
  if (read <= 0) return std::string();
  std::string stored;
  // Going through c_str() stops at the first NUL, so a value stored as "de" plus a NUL still reads
  // as "de".
  if (!normal_language_setting(std::string(text, static_cast<size_t>(read)).c_str(), stored)) return std::string();
  return stored;
}

}  // namespace

void C_clip_preferences::load() {
  HKEY key = open_key(product_key, 0);
  if (key == invalid_key) return;
  uint32_t bars = 0;
  // Only a full 4-byte value counts; otherwise the present setting stays. The languages below
  // differ: they become empty when they cannot be read.
  if (read_value(key, remove_black_bars_value_name, &bars, 4) == 4) remove_black_bars = bars != 0;
  audio_language = read_language(key, audio_language_value_name);
  subtitle_language = read_language(key, subtitle_language_value_name);
  close_key(key);
}

bool C_clip_preferences::save() const {
  HKEY key = create_key(product_key, 0);
  if (key == invalid_key) return false;
  bool stored = write_dword(key, remove_black_bars_value_name, remove_black_bars ? 1 : 0);
  // The write stands before "&& stored", so each value is still attempted after an earlier one
  // failed, and the result is true only if all succeeded.
  stored = write_binary(key, audio_language_value_name, audio_language.data(),
                        static_cast<uint32_t>(audio_language.size())) &&
           stored;
  stored = write_binary(key, subtitle_language_value_name, subtitle_language.data(),
                        static_cast<uint32_t>(subtitle_language.size())) &&
           stored;
  close_key(key);
  return stored;
}

// Stores the index unchecked; the range test is made in C_config::load.
bool save_device_type(int32_t device_index) {
  HKEY key = create_key(product_key, 0);
  if (key == invalid_key) return false;
  bool stored = write_dword(key, device_type_value_name, static_cast<uint32_t>(device_index));
  close_key(key);
  return stored;
}

// Stores the path with a closing slash, "/tmp/out" as "/tmp/out/", and the slash counts towards
// the length. An empty path clears the field; a null or too long one changes nothing.
bool C_config::set_destination_dir(const char* path) {
  if (!path) return false;
  // Copied first, so the path may even be the field itself, which is cleared below.
  std::string text(path);
  if (!text.empty() && text.back() != '/') text.push_back('/');
  if (!fits(text.c_str(), sizeof destination_dir)) return false;
  std::memset(destination_dir, 0, sizeof destination_dir);
  std::memcpy(destination_dir, text.data(), text.size());
  return true;
}

bool C_config::set_video_codec_name(const char* name) {
  if (!fits(name, sizeof video_codec_name)) return false;
  // Zeroing the whole field keeps the tail of a longer old name out of the stored record. `name`
  // must therefore not point into this field.
  std::memset(video_codec_name, 0, sizeof video_codec_name);
  std::memcpy(video_codec_name, name, std::strlen(name));
  return true;
}

// Looks up the desktop folder in the XDG user-dirs.dirs settings; the last valid entry wins.
// Without one, or without the settings, it is Desktop in the home folder. The result has no
// closing slash unless it is "/".
std::string desktop_folder() {
  std::string home = home_folder();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of .config in the home folder.
  std::string dirs_file = (config && *config == '/' ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(dirs_file);
  std::string line, found;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // 16 is the length of the key with its equals sign; the value begins right after it.
    if (line.compare(start, 16, "XDG_DESKTOP_DIR=") != 0) continue;
    std::string value = line.substr(start + 16);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    // With the quotes gone, "$HOME/Desk" becomes the home folder plus "/Desk". "$HOMER/x" is
    // ignored, because $HOME must be followed by a slash or the end.
    value = value.substr(1, value.size() - 2);
    // The file holds "$HOME/..." or an absolute path; anything else is not valid.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
      found = home + value.substr(5);
    else if (!value.empty() && value.front() == '/')
      found = value;
  }
  if (found.empty()) found = home + "/Desktop";
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

// Keeps a destination that exists. One that has vanished is reported and cleared, then replaced
// like an empty one.
void C_config::set_default_destination() {
  if (destination_dir[0] && !is_directory(destination_dir)) {
    MessageBoxA(
        nullptr,
        C_xstr("Target directory not found: '%'.\nIt will be set to default directory.").feed(destination_dir).text(),
        "Cinnabrook", MB_OK);
    std::memset(destination_dir, 0, sizeof destination_dir);
  }
  if (destination_dir[0]) return;
  std::string desktop = desktop_folder();
  if (desktop.empty() || desktop.back() != '/') desktop.push_back('/');
  create_directory_tree(desktop.c_str());  // the desktop folder itself, when missing
  std::string target = desktop + converted_files_folder;
  // A desktop path too long for the field leaves the destination empty
  // rather than cut to a folder the user never chose.
  if (!set_destination_dir(target.c_str())) return;
  create_directory_tree(destination_dir);
  // Writes the whole record, so other unsaved changes in this object are stored as well.
  save();
}

// An index outside the table gives the first row, so callers need no check of their own.
const C_device_type& device_row(int32_t device_index) {
  if (device_index < 0 || device_index >= device_count) return device_table[0];
  return device_table[device_index];
}

// Landscape swaps width and height, 320x480 becoming 480x320, but only for a device that can
// rotate; others ignore the setting.
SIZE screen_size(const C_config& config, int32_t device_index) {
  const C_device_type& row = device_row(device_index);
  if (config.landscape && row.can_rotate) return {row.screen_height, row.screen_width};
  return {row.screen_width, row.screen_height};
}

// Uses the same condition as screen_size and preview_origin; the three must agree or the preview
// would be misplaced or misshapen.
SIZE preview_size(const C_config& config, int32_t device_index) {
  const C_device_type& row = device_row(device_index);
  if (config.landscape && row.can_rotate) return {row.preview_height, row.preview_width};
  return {row.preview_width, row.preview_height};
}

POINT preview_origin(const C_config& config, int32_t device_index) {
  const C_device_type& row = device_row(device_index);
  return config.landscape && row.can_rotate ? row.landscape_origin : row.portrait_origin;
}

int32_t clamp_volume_boost(int32_t value) {
  if (value < volume_boost_min) return volume_boost_min;
  if (value > volume_boost_max) return volume_boost_max;
  return value;
}

// A positive delta lowers the value: from 150, delta 1 gives 140 and delta -1 gives 160, before
// the limits apply.
int32_t spin_volume_boost(int32_t value, int32_t delta) { return clamp_volume_boost(value - 10 * delta); }
