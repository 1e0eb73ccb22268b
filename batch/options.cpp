/*
 * Turns the command line into the options of a run and writes the texts around it: error messages,
 * the help and the device list. One table ties an option's name, help line, shown default and
 * apply function together, so parser and help read the same rows. The parser walks the arguments,
 * looks up the row and calls its apply function with a shared parse_state. Settings go straight
 * into the caller's options, which should already hold the stored settings, while options for a
 * single FILE wait in the state until that FILE comes. Later options override earlier ones; only
 * subtitle packing is settled after the last argument.
 */
#include "batch/options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "engine/codecs.h"
#include "platform/win/translate.h"

namespace {

// Puts the values in place of the % signs, strictly by position; "%%" gives one percent sign.
// Inserted text is not scanned again, so a path that contains % comes out unchanged. Example: "--%
// needs a value (%)" with "crop" and "MODE" gives "--crop needs a value (MODE)". Surplus values
// are dropped.
std::string fill(const char* format, std::initializer_list<std::string> values) {
  std::string text;
  auto next = values.begin();
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      text += *p;
    } else if (p[1] == '%') {
      text += '%';
      // Steps over the second sign, which would otherwise be read as a placeholder on the next
      // turn.
      ++p;
    } else if (next != values.end()) {
      text += *next++;
    } else {
      // More placeholders than values: the sign stays in the text instead of a read past the end
      // of the list.
      text += '%';
    }
  }
  return text;
}

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can give for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Resolves against the current directory and folds "." and ".." by text alone, so the path need
// not exist and symbolic links are not followed. In /home/u, "a/../b.avi" becomes "/home/u/b.avi".
// If the system reports an error, the path stays as typed.
std::string absolute_path(const std::string& path) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(path, error);
  if (error) return path;
  return full.lexically_normal().string();
}

// Accepts the whole text as a decimal number or nothing: "12" passes, "12k", "+12" and " 12" do
// not. The test of the first character is needed because strtoll itself skips leading spaces and
// takes a plus sign. On failure value is left as it was.
bool parse_int(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would make a
  // good number look bad.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
  value = parsed;
  return true;
}

// The comma goes in front of an item, and only once the text holds something, so none is left over
// at the end.
std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The row is used as an index without a check, so callers must pass one from 0 to device_count -
// 1.
std::string device_label(int row) {
  const C_device_type& device = device_table[row];
  return std::to_string(row) + " (" + device.name + "  -  " + std::to_string(device.screen_width) + "x" +
         std::to_string(device.screen_height) + ")";
}

// The form that --device compares with: a screen 320 wide and 240 high gives "320x240".
std::string device_size(int row) {
  return std::to_string(device_table[row].screen_width) + "x" + std::to_string(device_table[row].screen_height);
}

// An index chosen by name (case-insensitive) or by its number.
bool choose_named(const std::string& value, const char* const* names, int count, int32_t& index) {
  // Names are tried before numbers, so a name made of digits would win over the index of the same
  // value.
  for (int i = 0; i < count; ++i) {
    if (lower(value) == lower(names[i])) {
      index = i;
      return true;
    }
  }
  int64_t number = 0;
  // The range is checked on the 64-bit number, before the cast could cut a huge value down to a
  // valid index.
  if (parse_int(value, number) && number >= 0 && number < count) {
    index = static_cast<int32_t>(number);
    return true;
  }
  return false;
}

// Lower-cases the names for the list of valid values in an error message; it adds no quote marks.
std::vector<std::string> quoted_names(const char* const* names, int count) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back(lower(names[i]));
  return list;
}

// Both ends are indexes into bitrate_list and both are included, which is why the table passes
// bitrate_count - 1 as the last one.
std::vector<std::string> bitrates(int first, int last) {
  std::vector<std::string> list;
  for (int i = first; i <= last; ++i) list.push_back(std::to_string(bitrate_list[i]));
  return list;
}

// Turns a rate in kbit/s into its index in bitrate_list, since the settings store the index. Only
// an exact match between first and last counts; there is no rounding to a near rate. On failure
// index is untouched, so callers may pass the setting itself.
bool choose_bitrate(const std::string& value, int first, int last, int32_t& index) {
  int64_t kbps = 0;
  if (!parse_int(value, kbps)) return false;
  for (int i = first; i <= last; ++i) {
    if (bitrate_list[i] == kbps) {
      index = i;
      return true;
    }
  }
  return false;
}

// choose_named wants a plain array of names, so the pointers are gathered from the script records
// here. The list must have as many entries as subtitle_script_count: a larger count would leave
// null pointers at the end, and choose_named builds a string from each entry it tries.
const char* const script_names[subtitle_script_count] = {
    subtitle_scripts[0].name, subtitle_scripts[1].name, subtitle_scripts[2].name,
    subtitle_scripts[3].name, subtitle_scripts[4].name, subtitle_scripts[5].name,
    subtitle_scripts[6].name, subtitle_scripts[7].name, subtitle_scripts[8].name};

// What the parser gathers while it reads the command line.
struct parse_state {
  explicit parse_state(C_batch_options& run) : options(run) {}

  // The caller's object, written as each option is read. After a failed parse it therefore holds
  // the options that came before the bad one.
  C_batch_options& options;
  C_batch_file next;                 // the per-file options for the FILE that follows
  std::vector<std::string> pending;  // names of those options, for the error
  // Empty until the command line says something about packing. It is kept apart from the settings
  // so that the explicit choice beats what --pdb implies, whichever comes first.
  std::optional<bool> pack_subtitles;
  // Set by --pdb on this command line only, and cleared by a later --no-pdb. A PDB setting that
  // was merely loaded does not count.
  bool make_pdb_turned_on = false;
  std::string name;  // the option being read, without "--"
  std::string error;

  // Always returns false, so an apply function can set the message and fail in one return
  // statement. The message names the option through name, which must be set before apply is
  // called.
  bool bad_value(const std::string& value, const std::string& valid) {
    error = valid.empty() ? batch_text("invalid value '%' for --%", {value, name})
                          : batch_text("invalid value '%' for --%; valid: %", {value, name, valid});
    return false;
  }
};

// Applies an option's value (empty for a switch); false with the error set.
using option_apply = std::function<bool(parse_state&, const std::string&)>;

// What the parser needs to know about an option, and the help line it gives.
struct option_entry {
  const char* name;      // without the leading "--"
  const char* argument;  // null: a switch
  // Kept untranslated in the table and passed to translate when the help is printed. A row with
  // neither help text nor a current value is printed as "the opposite" of the row above it.
  const char* help;
  // The value in a settings record, for the help text; null when none.
  std::function<std::string(const C_config&, int32_t)> current;
  char letter;  // its short form ("-d"), 0 when none
  option_apply apply;
};

// A switch's stored state as the help shows it.
std::string on_off(bool on) { return translate(on ? N_("on") : N_("off")); }

// A switch that sets a check box of the settings.
option_apply set_setting(uint8_t C_config::*field, bool on) {
  // The captures are copies because the function outlives this call: it is stored in the static
  // option table.
  return [field, on](parse_state& s, const std::string&) {
    s.options.config.*field = on;
    return true;
  };
}

// A switch of the run itself.
option_apply set_run_flag(bool C_batch_options::*field) {
  // Such a flag can only be turned on; repeating the option changes nothing.
  return [field](parse_state& s, const std::string&) {
    s.options.*field = true;
    return true;
  };
}

// A setting chosen from a list of names (or by its number).
option_apply choose_setting(int32_t C_config::*field, const char* const* names, int count) {
  // A refused value lists the names only, though the index number is accepted as well. The setting
  // is written only after a match.
  return [field, names, count](parse_state& s, const std::string& v) {
    int32_t index = 0;
    if (!choose_named(v, names, count, index)) return s.bad_value(v, join(quoted_names(names, count)));
    s.options.config.*field = index;
    return true;
  };
}

// Serves both the video and the audio rate; first and last limit each to its own part of
// bitrate_list.
option_apply choose_bitrate_setting(int32_t C_config::*field, int first, int last) {
  return [field, first, last](parse_state& s, const std::string& v) {
    if (!choose_bitrate(v, first, last, s.options.config.*field)) return s.bad_value(v, join(bitrates(first, last)));
    return true;
  };
}

// --no-clobber and --keep-both write the same field, so the last one given decides.
option_apply set_existing(C_batch_options::existing policy) {
  return [policy](parse_state& s, const std::string&) {
    s.options.existing_files = policy;
    return true;
  };
}

bool apply_destination(parse_state& s, const std::string& v) {
  if (v.empty()) return s.bad_value(v, translate("a directory"));
  // It is the absolute form that has to fit, so a short relative name can be refused inside a deep
  // directory. The message still quotes the name as typed.
  if (!s.options.config.set_destination_dir(absolute_path(v).c_str())) {
    s.error = batch_text("the destination path is too long (at most % characters): '%'",
                         {std::to_string(destination_dir_size - 2), v});
    return false;
  }
  // Lets the run tell a destination from the command line from one that came with the stored
  // settings.
  s.options.destination_given = true;
  return true;
}

// Takes a row number first and a screen size second. A number outside the table is not an error
// yet: it falls through to the size comparison, matches nothing there and ends in the list of
// valid devices.
bool apply_device(parse_state& s, const std::string& v) {
  int32_t row = -1;
  int64_t number = 0;
  if (parse_int(v, number) && number >= 0 && number < device_count) row = static_cast<int32_t>(number);
  // The test of row skips the search when a number was accepted and stops it at the first match,
  // so of two devices with the same screen size the lower row is chosen.
  for (int r = 0; r < device_count && row < 0; ++r)
    if (lower(v) == device_size(r)) row = r;
  if (row < 0) {
    std::vector<std::string> valid;
    for (int r = 0; r < device_count; ++r) valid.push_back(device_label(r));
    return s.bad_value(v, batch_text("%, or the screen size", {join(valid)}));
  }
  s.options.device_index = row;
  return true;
}

bool apply_codec(parse_state& s, const std::string& v) {
  if (!s.options.config.set_video_codec_name(v.c_str()) || v.empty())
    return s.bad_value(v, translate("a name from --list-codecs"));
  s.options.codec_given = true;
  return true;
}

// Compares in hertz but stores the index in frequency_list. Text that is no number and a rate that
// is not listed both end at the same message.
bool apply_frequency(parse_state& s, const std::string& v) {
  int64_t hz = 0;
  if (parse_int(v, hz)) {
    for (int f = 0; f < frequency_count; ++f) {
      if (frequency_list[f] == hz) {
        s.options.config.audio_frequency_index = f;
        return true;
      }
    }
  }
  std::vector<std::string> valid;
  for (int f = 0; f < frequency_count; ++f) valid.push_back(std::to_string(frequency_list[f]));
  return s.bad_value(v, join(valid));
}

bool apply_volume_boost(parse_state& s, const std::string& v) {
  int64_t percent = 0;
  // Both limits are allowed values. Checking them before the cast keeps a large number from
  // wrapping into the range.
  if (!parse_int(v, percent) || percent < volume_boost_min || percent > volume_boost_max)
    return s.bad_value(v, std::to_string(volume_boost_min) + " ... " + std::to_string(volume_boost_max));
  s.options.config.volume_boost = static_cast<int32_t>(percent);
  return true;
}

// Records the choice twice: in the settings, and in the state for the packing rule at the end of
// parse_batch_options. With "--pdb --no-pdb" both end up off.
option_apply set_pdb(bool on) {
  return [on](parse_state& s, const std::string&) {
    s.options.config.make_pdb = on;
    s.make_pdb_turned_on = on;
    return true;
  };
}

// Leaves the settings alone; parse_batch_options copies the choice once all arguments are read.
option_apply set_pack_subtitles(bool on) {
  return [on](parse_state& s, const std::string&) {
    s.pack_subtitles = on;
    return true;
  };
}

// The field lives in the preferences, not in C_config, so set_setting cannot reach it and the help
// needs a case of its own for it.
option_apply set_remove_black_bars(bool on) {
  return [on](parse_state& s, const std::string&) {
    s.options.preferences.remove_black_bars = on;
    return true;
  };
}

// --audio-language and --subtitle-language: a clip preference.
bool apply_language(parse_state& s, const std::string& v) {
  std::string code;
  // What is stored is the code that normal_language_setting gives back, not the text as typed.
  if (!normal_language_setting(v, code))
    return s.bad_value(v, translate("an ISO 639 language code (de, deu or ger), or empty for none"));
  (s.name == "audio-language" ? s.options.preferences.audio_language : s.options.preferences.subtitle_language) = code;
  return true;
}

// --audio-track and --subtitle-track, for every FILE.
bool apply_track(parse_state& s, const std::string& v) {
  // One function serves two options and tells them apart by the name in the state, so renaming a
  // row in the table means changing the comparison here too. The same holds for apply_language and
  // apply_bound.
  const bool audio = s.name == "audio-track";
  if (!audio && lower(v) == "none") {
    // Typed track numbers start at 1, so -1 cannot be mistaken for one of them.
    s.options.subtitle_track = -1;
    return true;
  }
  int64_t track = 0;
  if (!parse_int(v, track) || track < 1 || track > 10000)
    return s.bad_value(v, translate(audio ? N_("a track number from 1") : N_("a track number from 1, or none")));
  (audio ? s.options.audio_track : s.options.subtitle_track) = static_cast<int32_t>(track);
  return true;
}

// --start and --end, for the next FILE.
bool apply_bound(parse_state& s, const std::string& v) {
  uint32_t ms = 0;
  if (!parse_batch_time(v, ms)) return s.bad_value(v, translate("seconds, M:SS or H:MM:SS, with up to 3 decimals"));
  (s.name == "start" ? s.next.start_ms : s.next.end_ms) = ms;
  s.pending.push_back(s.name);
  // Runs after either option, so the order of --start and --end does not matter. A missing start
  // counts as 0, so "--end 0" fails at once as an empty segment. With start 30 and end 20 the
  // comparison is 30000 >= 20000, and the first message is chosen; equal bounds give the second.
  if (s.next.end_ms && s.next.start_ms.value_or(0) >= *s.next.end_ms) {
    s.error = s.next.start_ms && *s.next.start_ms > *s.next.end_ms
                  ? translate("--start is after --end")
                  : translate("--end must be after --start (the segment is empty)");
    return false;
  }
  return true;
}

bool apply_split(parse_state& s, const std::string& v) {
  int64_t pieces = 0;
  if (!parse_int(v, pieces) || pieces < 1 || pieces > 1000) return s.bad_value(v, "1 ... 1000");
  s.next.pieces = static_cast<int32_t>(pieces);
  // Noted so that the parser can complain if no FILE follows.
  s.pending.push_back(s.name);
  return true;
}

bool apply_subtitles(parse_state& s, const std::string& v) {
  if (v.empty()) return s.bad_value(v, "a subtitle file");
  // Only the path is worked out; whether the file exists is not looked at here.
  s.next.subtitles = absolute_path(v);
  s.pending.push_back(s.name);
  return true;
}

// Built on the first call and shared afterwards. The row order is the order of the help, and names
// and letters must be unique because a search returns the first match. A switch with an on and an
// off form takes two rows, and usually only the first shows the current value. The texts inside N_
// are translated on printing, not when the table is built.
const std::vector<option_entry>& option_table() {
  static const std::vector<option_entry> options = {
      {"destination", "DIR", N_("directory that receives the converted files (-d)"),
       [](const C_config& c, int32_t) {
         return c.destination_dir[0] ? std::string(c.destination_dir)
                                     : batch_text("the desktop's \"%\"", {converted_files_folder});
       },
       'd', apply_destination},
      {"device", "DEVICE", N_("target device: 0, 1 or 2, or its screen size (see --list-devices)"),
       [](const C_config&, int32_t d) { return device_label(d); }, 0, apply_device},
      {"landscape", nullptr, N_("landscape layout (devices that rotate)"),
       [](const C_config& c, int32_t) { return c.landscape ? std::string("landscape") : std::string("portrait"); }, 0,
       set_setting(&C_config::landscape, true)},
      {"portrait", nullptr, N_("portrait layout"), nullptr, 0, set_setting(&C_config::landscape, false)},
      {"crop", "MODE", N_("crop mode: no, medium or full"),
       [](const C_config& c, int32_t) { return lower(crop_mode_names[c.crop_mode]); }, 0,
       choose_setting(&C_config::crop_mode, crop_mode_names, crop_mode_count)},
      {"video-bitrate", "KBPS", N_("video bit rate, one of 32 ... 1024 kbit/s"),
       [](const C_config& c, int32_t) { return std::to_string(bitrate_list[c.video_bitrate_index]); }, 0,
       choose_bitrate_setting(&C_config::video_bitrate_index, video_bitrate_first, bitrate_count - 1)},
      {"codec", "NAME", N_("video compressor by name (see --list-codecs)"),
       [](const C_config& c, int32_t) { return std::string(c.video_codec_name); }, 0, apply_codec},
      {"audio", nullptr, N_("converted files carry MP3 audio"),
       [](const C_config& c, int32_t) { return on_off(c.audio_enabled); }, 0,
       set_setting(&C_config::audio_enabled, true)},
      {"no-audio", nullptr, N_("video only"), nullptr, 0, set_setting(&C_config::audio_enabled, false)},
      {"frequency", "HZ", N_("audio sample rate: 8000, 16000, 22050, 24000, 32000 or 44100"),
       [](const C_config& c, int32_t) { return std::to_string(frequency_list[c.audio_frequency_index]); }, 0,
       apply_frequency},
      {"audio-bitrate", "KBPS", N_("MP3 bit rate, one of 8 ... 128 kbit/s"),
       [](const C_config& c, int32_t) { return std::to_string(bitrate_list[c.audio_bitrate_index]); }, 0,
       choose_bitrate_setting(&C_config::audio_bitrate_index, 0, audio_bitrate_last)},
      {"mono", nullptr, N_("audio always has one channel"),
       [](const C_config& c, int32_t) { return on_off(c.force_mono); }, 0, set_setting(&C_config::force_mono, true)},
      {"no-mono", nullptr, N_("keep stereo sources stereo"), nullptr, 0, set_setting(&C_config::force_mono, false)},
      {"channel", "CHANNEL", N_("how mono is made from more channels: mix, left or right"),
       [](const C_config& c, int32_t) { return lower(audio_channel_names[c.audio_channel]); }, 0,
       choose_setting(&C_config::audio_channel, audio_channel_names, audio_channel_count)},
      {"reduce-frames", nullptr, N_("only every other frame: half the frame rate"),
       [](const C_config& c, int32_t) { return on_off(c.reduce_frames); }, 0,
       set_setting(&C_config::reduce_frames, true)},
      {"no-reduce-frames", nullptr, N_("every frame"), nullptr, 0, set_setting(&C_config::reduce_frames, false)},
      {"volume-boost", "PERCENT", N_("loudness of the converted audio, 100 ... 2000 %"),
       [](const C_config& c, int32_t) { return std::to_string(c.volume_boost); }, 0, apply_volume_boost},
      {"pdb", nullptr, N_("pack each file into a Palm database (.pdb); also packs subtitles"),
       [](const C_config& c, int32_t) { return on_off(c.make_pdb); }, 0, set_pdb(true)},
      {"no-pdb", nullptr, N_("plain AVI files"), nullptr, 0, set_pdb(false)},
      {"pack-subtitles", nullptr, N_("append the subtitles to the output instead of a .sub file"),
       [](const C_config& c, int32_t) { return on_off(c.pack_subtitles); }, 0, set_pack_subtitles(true)},
      {"no-pack-subtitles", nullptr, N_("write subtitles as a .sub file beside the output"), nullptr, 0,
       set_pack_subtitles(false)},
      {"auto-subtitles", nullptr, N_("use a subtitle file with the clip's name found beside it"),
       [](const C_config& c, int32_t) { return on_off(c.auto_load_subtitles); }, 0,
       set_setting(&C_config::auto_load_subtitles, true)},
      {"no-auto-subtitles", nullptr, N_("no subtitles unless --subtitles names them"), nullptr, 0,
       set_setting(&C_config::auto_load_subtitles, false)},
      {"subtitle-script", "SCRIPT", N_("subtitle font script: western, cyrillic, hebrew ... (or 0 ... 8)"),
       [](const C_config& c, int32_t) { return lower(subtitle_scripts[c.subtitle_script].name); }, 0,
       choose_setting(&C_config::subtitle_script, script_names, subtitle_script_count)},
      {"remove-black-bars", nullptr, N_("cut away black bars burnt into the picture (stored with --save)"), nullptr, 0,
       set_remove_black_bars(true)},
      {"no-remove-black-bars", nullptr, N_("keep the whole picture"), nullptr, 0, set_remove_black_bars(false)},
      {"audio-language", "LANG", N_("preferred audio track language: en, eng ... (stored with --save)"), nullptr, 0,
       apply_language},
      {"subtitle-language", "LANG", N_("preferred subtitle track language: de, deu, ger ... (stored with --save)"),
       nullptr, 0, apply_language},
      {"audio-track", "N", N_("the clip's audio track N (from 1) instead of the preferred one"), nullptr, 0,
       apply_track},
      {"subtitle-track", "N|none", N_("the clip's subtitle track N (from 1), or none"), nullptr, 0, apply_track},
      {"sticky-segments", nullptr, N_("(program setting, stored with --save) trimming moves the neighbour"),
       [](const C_config& c, int32_t) { return on_off(c.sticky_segments); }, 0,
       set_setting(&C_config::sticky_segments, true)},
      {"no-sticky-segments", nullptr, "", nullptr, 0, set_setting(&C_config::sticky_segments, false)},
      {"load-last-project", nullptr, N_("(program setting, stored with --save) restore the list at start"),
       [](const C_config& c, int32_t) { return on_off(c.load_last_project); }, 0,
       set_setting(&C_config::load_last_project, true)},
      {"no-load-last-project", nullptr, "", nullptr, 0, set_setting(&C_config::load_last_project, false)},
      {"start", "TIME", N_("for the next FILE: where its segment starts"),
       [](const C_config&, int32_t) { return std::string("0"); }, 0, apply_bound},
      {"end", "TIME", N_("for the next FILE: where its segment ends"),
       [](const C_config&, int32_t) { return std::string(translate("the clip's end")); }, 0, apply_bound},
      {"split", "N", N_("for the next FILE: cut it into N equal segments"),
       [](const C_config&, int32_t) { return std::string("1"); }, 0, apply_split},
      {"subtitles", "SUBFILE", N_("for the next FILE: its subtitle file"),
       [](const C_config& c, int32_t) {
         // Without --subtitles the automatic search decides, so the default shown follows that
         // setting.
         return c.auto_load_subtitles ? std::string(translate("found beside the clip")) : std::string("none");
       },
       0, apply_subtitles},
      {"no-clobber", nullptr, N_("keep existing files: such a segment is skipped (\"skipped: exists\") (-n)"), nullptr,
       'n', set_existing(C_batch_options::existing::skip)},
      {"keep-both", nullptr, N_("keep existing files: the new file takes a free name (name-2.avi)"), nullptr, 0,
       set_existing(C_batch_options::existing::keep_both)},
      {"quiet", nullptr, N_("print only errors (-q)"), nullptr, 'q', set_run_flag(&C_batch_options::quiet)},
      {"json", nullptr, N_("one JSON object per segment on stdout as it ends, then a summary"), nullptr, 0,
       set_run_flag(&C_batch_options::json)},
      {"save", nullptr, N_("store this run's settings as the program's settings"), nullptr, 0,
       set_run_flag(&C_batch_options::save)},
      {"list-devices", nullptr, N_("list the target devices"), nullptr, 0,
       set_run_flag(&C_batch_options::list_devices)},
      {"list-codecs", nullptr, N_("list the installed video compressors"), nullptr, 0,
       set_run_flag(&C_batch_options::list_codecs)},
      {"help", nullptr, N_("this text (-h)"), nullptr, 'h', set_run_flag(&C_batch_options::help)},
      {"version", nullptr, N_("the version (-V)"), nullptr, 'V', set_run_flag(&C_batch_options::version)},
  };
  return options;
}

// The name must match exactly, including case; shortened names are not recognised. Returns null
// when there is no such row.
const option_entry* find_option(const std::string& name) {
  for (const option_entry& option : option_table())
    if (name == option.name) return &option;
  return nullptr;
}

const option_entry* find_letter(char letter) {
  // Rows without a short form hold 0, so a letter of 0 must not match them.
  for (const option_entry& option : option_table())
    if (letter != 0 && option.letter == letter) return &option;
  return nullptr;
}

}  // namespace

// The format is looked up before it is filled, so the text with its bare % signs is the key of the
// translation. Values go in by position, so a translation must keep the placeholders in the same
// order.
std::string batch_text(const char* format, std::initializer_list<std::string> values) {
  return fill(translate(format), values);
}

// The same filling without the look-up, for a format that is to be used as it stands.
std::string batch_fill(const char* format, std::initializer_list<std::string> values) { return fill(format, values); }

// n only chooses between the singular and plural form, by its size without the sign. It is not
// inserted, so a caller that wants the number shown must pass it among the values.
std::string batch_count_text(const char* singular, const char* plural, long n,
                             std::initializer_list<std::string> values) {
  return fill(translate_count(singular, plural, static_cast<unsigned long>(n < 0 ? -n : n)), values);
}

// Reads seconds, M:SS or H:MM:SS into milliseconds, and writes ms only on success. For "1:02:03.5"
// the total goes 1, then 1 * 60 + 2 = 62, then 62 * 60 + 3 = 3723, which becomes 3723000 and with
// the fraction 3723500.
bool parse_batch_time(const std::string& text, uint32_t& ms) {
  if (text.empty()) return false;
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ':')) parts.push_back(part);
  // getline gives no empty part after a final colon, so "1:" would pass as one second without the
  // test of the last character.
  if (text.back() == ':' || parts.empty() || parts.size() > 3) return false;
  uint64_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    const size_t dot = p.find('.');
    if (dot != std::string::npos && !last) return false;
    // Without a dot, find returns npos and substr takes the whole part. An empty result, as in
    // ".5" or "1::2", is refused below.
    const std::string whole = p.substr(0, dot);
    if (whole.empty() || !std::all_of(whole.begin(), whole.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    // Nine digits keep stoull from throwing and the sums below far inside 64 bits.
    if (whole.size() > 9) return false;
    const uint64_t number = std::stoull(whole);
    // Only the parts after the first are held below 60: "90" and "90:00" are valid, "1:60" is not.
    if (i > 0 && number >= 60) return false;
    total = total * 60 + number;
    if (last) {
      total *= 1000;
      if (dot != std::string::npos) {
        std::string fraction = p.substr(dot + 1);
        if (fraction.empty() || fraction.size() > 3 ||
            !std::all_of(fraction.begin(), fraction.end(), [](unsigned char c) { return std::isdigit(c); }))
          return false;
        // Pads on the right so the digits count as thousandths: "5" becomes 500 ms and "05"
        // becomes 50 ms. Unpadded, ".5" would add only 5 ms.
        fraction.resize(3, '0');
        total += std::stoull(fraction);
      }
    }
  }
  // The largest time that fits is 4294967295 ms, or 1193:02:47.295.
  if (total > 0xFFFFFFFFull) return false;
  ms = static_cast<uint32_t>(total);
  return true;
}

// Gives the start of piece k, which is also the end of piece k - 1, so neighbours meet without gap
// or overlap. k runs from 0, which gives start, to pieces, which gives exactly end. pieces must be
// at least 1 and end not before start. Cutting 0 to 10 into 3 leaves rests of 10, 6, 3 and 0, so
// the bounds are 0, 4, 7 and 10.
uint32_t piece_bound(uint32_t start, uint32_t end, int32_t pieces, int32_t k) {
  const uint64_t length = end - start;
  // The product needs 64 bits: a length near the 32-bit limit times up to 1000 pieces would
  // overflow 32.
  const uint64_t rest = length * static_cast<uint64_t>(pieces - k) / static_cast<uint64_t>(pieces);
  return static_cast<uint32_t>(start + length - rest);
}

// Stops at the first fault and returns false with its message in error. Files are appended to
// options.files in the order given.
bool parse_batch_options(const std::vector<std::string>& args, C_batch_options& options, std::string& error) {
  parse_state state(options);
  bool only_files = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A FILE is anything after "--", anything that does not begin with a dash, a single "-" and an
    // empty argument.
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      state.next.path = absolute_path(arg);
      options.files.push_back(state.next);
      // The FILE took a copy of the gathered options, and the reset keeps them from the next one.
      // In "--start 5 a.avi b.avi" only a.avi starts at 5 seconds.
      state.next = C_batch_file();
      state.pending.clear();
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    // Short options stand alone: the value of -d is the next argument, and joined forms such as
    // "-nq" end as unknown options.
    const option_entry* option = arg.size() == 2 ? find_letter(arg[1]) : nullptr;
    // Separates "no value" from an empty one: "--audio-language=" has a value, the empty text, and
    // does not consume the next argument.
    std::optional<std::string> value;
    if (option) {
      // The long name is stored even for a short option, because the apply functions and the error
      // messages rely on it.
      state.name = option->name;
    } else if (arg.compare(0, 2, "--") != 0) {
      error = batch_text("unknown option '%' (--help lists them)", {arg});
      return false;
    } else {
      state.name = arg.substr(2);
      // Splits at the first equals sign only, so "--destination=/a=b" gives the value "/a=b". The
      // value is copied out before the name is cut.
      if (const size_t equals = state.name.find('='); equals != std::string::npos) {
        value = state.name.substr(equals + 1);
        state.name.resize(equals);
      }
      option = find_option(state.name);
    }
    if (!option) {
      error = batch_text("unknown option '%' (--help lists them)", {"--" + state.name});
      return false;
    }
    if (option->argument && !value) {
      if (i + 1 >= args.size()) {
        error = batch_text("--% needs a value (%)", {state.name, option->argument});
        return false;
      }
      // The next argument is taken whatever it looks like: in "--split --quiet" the text "--quiet"
      // becomes the value and is refused as a number.
      value = args[++i];
    }
    if (!option->argument && value) {
      error = batch_text("--% takes no value", {state.name});
      return false;
    }
    if (!option->apply(state, value.value_or(""))) {
      error = state.error;
      return false;
    }
  }
  // Per-file options after the last FILE would have no effect, so they are an error; the first of
  // them is named.
  if (!state.pending.empty()) {
    error = batch_text("--% applies to the FILE after it, and no FILE follows", {state.pending.front()});
    return false;
  }
  // As the "Make PDB file" check box: turning it on packs the subtitles too,
  // unless this command line says otherwise.
  if (state.make_pdb_turned_on && options.config.make_pdb) options.config.pack_subtitles = 1;
  // Must come after the PDB rule: "--pdb --no-pack-subtitles" leaves packing off in either order.
  if (state.pack_subtitles) options.config.pack_subtitles = *state.pack_subtitles;
  return true;
}

// Builds one line per table row, with the default in brackets taken from the settings, device and
// preferences passed in.
std::string batch_help_text(const C_config& stored, int32_t device_index, const C_clip_preferences& preferences) {
  std::ostringstream text;
  text << batch_text("Usage: % [OPTION]... [[--start TIME] [--end TIME] [--split N] [--subtitles SUBFILE] FILE]...",
                     {batch_program_name})
       << "\n"
       << translate(
              "Converts every FILE into a video for a Palm handheld, one segment each (or N with --split),\n"
              "with the settings of Cinnabrook Converter; options change them for this run only.\n")
       << "\n";
  for (const option_entry& option : option_table()) {
    std::string head = std::string("  --") + option.name + (option.argument ? std::string(" ") + option.argument : "");
    // Help texts start at column 28. "  --destination DIR" is 19 characters long and gets 9
    // spaces; a head of 28 or more gets two spaces instead, so it never touches its text.
    if (head.size() < 28)
      head.resize(28, ' ');
    else
      head += "  ";
    std::string line = head + translate(option.help);
    if (option.current) line += " [" + option.current(stored, device_index) + "]";
    const std::string name = option.name;
    // A row's current function sees only C_config and the device, so the defaults held in the
    // preferences are added here by option name. These names must match the table.
    if (name == "remove-black-bars") line += " [" + on_off(preferences.remove_black_bars) + "]";
    if (name == "audio-language" || name == "subtitle-language") {
      const std::string& code = name == "audio-language" ? preferences.audio_language : preferences.subtitle_language;
      line += " [" + (code.empty() ? std::string("none") : code) + "]";
    }
    // Starts again from head, so whatever translate gave for the missing help text is dropped.
    if (!option.help[0] && !option.current) line = head + translate("the opposite");
    text << line << "\n";
  }
  text << "\n"
       << translate(
              "Values in brackets are this run's defaults: the stored settings.\n"
              "Files that exist are replaced unless --no-clobber or --keep-both is given; a source, its\n"
              "subtitle file or another output of the run is never replaced (the output takes name-2.avi).\n"
              "Exit status: 0 every segment converted, 1 a segment failed or was skipped, 2 usage error,\n"
              "128 + signal number when cancelled (Ctrl+C: 130).\n");
  return text.str();
}

// The star marks the chosen row; an index outside the table marks none. The number in front of
// each name is the one --device accepts.
std::string batch_device_list(int32_t device_index) {
  std::ostringstream text;
  for (int row = 0; row < device_count; ++row) {
    const C_device_type& device = device_table[row];
    text << (row == device_index ? "* " : "  ") << row << "  " << device.name << "  -  " << device.screen_width << "x"
         << device.screen_height << (device.can_rotate ? "  (landscape or portrait)" : "") << "\n";
  }
  return text.str();
}
