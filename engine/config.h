// The conversion settings: the 572-byte record C_config stored whole as the
// registry value "Config", the device type index stored beside it as
// "Device type", and the constant tables that give the record's index
// fields their meaning.
//
// The record is kept in memory exactly as it is stored (little-endian,
// explicit padding written as zero), so load and save copy bytes.
// Booleans are bytes holding 0 or 1.  Text fields are NUL-terminated inside
// their field; the setters refuse a text that does not fit (nothing is cut).
//
// Threads: the user-interface thread only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/types.h"

// Registry location of the settings (HKEY_CURRENT_USER).
inline constexpr const char* product_key = "Software\\Dunmarrow\\Cinnabrook\\Palm";
inline constexpr const char* config_value_name = "Config";
inline constexpr const char* device_type_value_name = "Device type";
inline constexpr const char* video_codec_value_name = "Video codec";
// The settings kept beside the record (C_clip_preferences).
inline constexpr const char* remove_black_bars_value_name = "Remove black bars";
inline constexpr const char* audio_language_value_name = "Audio language";
inline constexpr const char* subtitle_language_value_name = "Subtitle language";

inline constexpr uint32_t config_version = 14;
inline constexpr uint32_t config_record_size = 572;
inline constexpr size_t destination_dir_size = 260;
inline constexpr size_t video_codec_name_size = 128;
inline constexpr const char* default_video_codec_name = "XviD encoder";
inline constexpr const char* uncompressed_codec_name = "<uncompressed>";
// Appended to the desktop folder for the default destination.
inline constexpr const char* converted_files_folder = "Cinnabrook converted files/";

inline constexpr int32_t volume_boost_min = 100;
inline constexpr int32_t volume_boost_max = 2000;
inline constexpr int32_t preview_volume_max = 64;

static_assert(std::endian::native == std::endian::little,
              "the settings record is stored as a little-endian byte image");

struct C_config {
  uint32_t version;
  int32_t preview_volume;         // 0..64
  int32_t audio_frequency_index;  // into frequency_list
  int32_t audio_bitrate_index;    // into bitrate_list, 0..11
  uint8_t audio_enabled;
  uint8_t force_mono;
  uint8_t reduce_frames;
  uint8_t landscape;
  uint8_t auto_load_subtitles;
  uint8_t padding_21[3];
  int32_t video_bitrate_index;                 // into bitrate_list, 3..25
  char destination_dir[destination_dir_size];  // ends with '/' once set
  uint8_t pack_subtitles;
  uint8_t load_last_project;
  uint8_t sticky_segments;
  uint8_t padding_291;
  int32_t subtitle_script;  // into subtitle_scripts, 0..8
  int32_t volume_boost;     // percent, 100..2000
  int32_t crop_mode;        // 0 No, 1 Medium, 2 Full
  char video_codec_name[video_codec_name_size];
  char reserved_text[128];  // unused, zero
  uint8_t make_pdb;
  uint8_t padding_561[3];
  int32_t audio_channel;  // 0 Mix, 1 Left, 2 Right
  uint8_t draw_subtitles;
  uint8_t padding_569[3];

  // A new record holds the defaults.
  C_config() { reset(); }

  // Every field to its default: version 14, volume 64, 22050 Hz, 32 kbit/s
  // audio, 144 kbit/s video, boost 150, "XviD encoder", empty destination...
  void reset();

  // Reads the record and device_index from the registry (at start, before
  // the main window exists).  A missing key keeps everything; a "Config" of
  // another version is ignored; a shorter one fills only the beginning; a
  // longer one gives its first 572 bytes.  device_index above 2 becomes 0,
  // and a choice field (an index, the volume, the boost) outside its range
  // gets its default.
  // Silent on every failure.
  void load(int32_t& device_index);
  // Writes the whole record as "Config" (REG_BINARY), creating the key;
  // false (and nothing reported) when that fails.
  bool save() const;

  // At start, after load: a destination that is no directory is reported
  // ("Target directory not found: '...'.\nIt will be set to default
  // directory.", caption "Cinnabrook", no owner) and emptied; an empty one
  // becomes the desktop folder + "Cinnabrook converted files/", which is
  // created, and the record is saved.
  void set_default_destination();

  // Text setters: false (field unchanged) when the text with its NUL does
  // not fit the field.  set_destination_dir adds the closing '/' when missing.
  bool set_destination_dir(const char* path);
  bool set_video_codec_name(const char* name);

  // Makes every text field NUL-terminated inside its field; a field without
  // a NUL (a damaged stored record) is emptied.
  void terminate_texts();
};

static_assert(sizeof(C_config) == config_record_size);
static_assert(offsetof(C_config, version) == 0);
static_assert(offsetof(C_config, preview_volume) == 4);
static_assert(offsetof(C_config, audio_frequency_index) == 8);
static_assert(offsetof(C_config, audio_bitrate_index) == 12);
static_assert(offsetof(C_config, audio_enabled) == 16);
static_assert(offsetof(C_config, force_mono) == 17);
static_assert(offsetof(C_config, reduce_frames) == 18);
static_assert(offsetof(C_config, landscape) == 19);
static_assert(offsetof(C_config, auto_load_subtitles) == 20);
static_assert(offsetof(C_config, video_bitrate_index) == 24);
static_assert(offsetof(C_config, destination_dir) == 28);
static_assert(offsetof(C_config, pack_subtitles) == 288);
static_assert(offsetof(C_config, load_last_project) == 289);
static_assert(offsetof(C_config, sticky_segments) == 290);
static_assert(offsetof(C_config, subtitle_script) == 292);
static_assert(offsetof(C_config, volume_boost) == 296);
static_assert(offsetof(C_config, crop_mode) == 300);
static_assert(offsetof(C_config, video_codec_name) == 304);
static_assert(offsetof(C_config, reserved_text) == 432);
static_assert(offsetof(C_config, make_pdb) == 560);
static_assert(offsetof(C_config, audio_channel) == 564);
static_assert(offsetof(C_config, draw_subtitles) == 568);

// The clip settings stored as values of their own beside "Config", so that
// the record and the stores written before them stay as they are:
// "Remove black bars" (REG_DWORD 0 or 1) and the preferred languages
// "Audio language" and "Subtitle language" (the code's bytes, REG_BINARY).
struct C_clip_preferences {
  bool remove_black_bars = false;
  std::string audio_language;  // ISO 639-1 or 639-2 (either form), lower case; empty: none
  std::string subtitle_language;

  // Missing values keep the defaults; a stored code that is no language is
  // taken as none.  Silent on every failure.
  void load();
  // Writes the three values; false when that fails.
  bool save() const;
};

// A language code as typed brought to the stored form (trimmed, lower
// case); false when it is no language code (empty is one: none).
bool normal_language_setting(const std::string& typed, std::string& stored);

// Writes device_index as "Device type" (REG_DWORD); false when that fails.
bool save_device_type(int32_t device_index);

// One row of the device table.  Sizes are for the portrait layout.
struct C_device_type {
  const char* name;
  const char* skin_name;
  POINT portrait_origin;  // top-left of the preview box in the main window
  POINT landscape_origin;
  int32_t preview_width, preview_height;
  int32_t screen_width, screen_height;
  bool can_rotate;
};

inline constexpr int device_count = 3;
extern const C_device_type device_table[device_count];

// The device row for an index (out-of-range indexes give row 0).
const C_device_type& device_row(int32_t device_index);
// Converted video size: the row's screen size, width and height exchanged
// when `landscape` is set and the row can rotate.
SIZE screen_size(const C_config& config, int32_t device_index);
// Preview box size, exchanged the same way.
SIZE preview_size(const C_config& config, int32_t device_index);
// Where the preview box sits for the current layout.
POINT preview_origin(const C_config& config, int32_t device_index);

// Hz, shown as "%i Hz".
inline constexpr int frequency_count = 6;
extern const int32_t frequency_list[frequency_count];
// kbit/s, shown as "%i kbps".  Audio offers 0..11, video 3..25 (its list
// box shows entry video_bitrate_index - 3).
inline constexpr int bitrate_count = 26;
inline constexpr int audio_bitrate_last = 11;
inline constexpr int video_bitrate_first = 3;
extern const int32_t bitrate_list[bitrate_count];

inline constexpr int audio_channel_count = 3;
extern const char* const audio_channel_names[audio_channel_count];  // "Mix", "Left", "Right"

struct C_subtitle_script {
  const char* name;
  uint8_t charset;  // the Windows character set of the subtitle font
};
inline constexpr int subtitle_script_count = 9;
extern const C_subtitle_script subtitle_scripts[subtitle_script_count];

inline constexpr int crop_mode_count = 3;
extern const char* const crop_mode_names[crop_mode_count];  // "No", "Medium", "Full"

// A typed volume boost brought into 100..2000.
int32_t clamp_volume_boost(int32_t value);
// One spin notification: the value minus 10 x its step delta, then clamped.
int32_t spin_volume_boost(int32_t value, int32_t delta);

// The user's desktop folder: XDG_DESKTOP_DIR from
// ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs, else ~/Desktop; without the
// closing '/'.
std::string desktop_folder();
