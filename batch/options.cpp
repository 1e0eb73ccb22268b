#include "batch/options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "engine/codecs.h"

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string absolute_path(const std::string& path) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(path, error);
  if (error) return path;
  return full.lexically_normal().string();
}

bool parse_int(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
  value = parsed;
  return true;
}

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string device_label(int row) {
  const C_device_type& device = device_table[row];
  return std::to_string(row) + " (" + device.name + "  -  " + std::to_string(device.screen_width) + "x" +
         std::to_string(device.screen_height) + ")";
}

std::string device_size(int row) {
  return std::to_string(device_table[row].screen_width) + "x" + std::to_string(device_table[row].screen_height);
}

// An index chosen by name (case-insensitive) or by its number.
bool choose_named(const std::string& value, const char* const* names, int count, int32_t& index) {
  for (int i = 0; i < count; ++i) {
    if (lower(value) == lower(names[i])) {
      index = i;
      return true;
    }
  }
  int64_t number = 0;
  if (parse_int(value, number) && number >= 0 && number < count) {
    index = static_cast<int32_t>(number);
    return true;
  }
  return false;
}

std::vector<std::string> quoted_names(const char* const* names, int count) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back(lower(names[i]));
  return list;
}

std::vector<std::string> bitrates(int first, int last) {
  std::vector<std::string> list;
  for (int i = first; i <= last; ++i) list.push_back(std::to_string(bitrate_list[i]));
  return list;
}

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

const char* const script_names[subtitle_script_count] = {
    subtitle_scripts[0].name, subtitle_scripts[1].name, subtitle_scripts[2].name,
    subtitle_scripts[3].name, subtitle_scripts[4].name, subtitle_scripts[5].name,
    subtitle_scripts[6].name, subtitle_scripts[7].name, subtitle_scripts[8].name};

// What the parser needs to know about an option, and the help line it gives.
struct option_entry {
  const char* name;       // without the leading "--"
  const char* argument;   // null: a switch
  const char* help;
  // The value in a settings record, for the help text; null when none.
  std::function<std::string(const C_config&, int32_t)> current;
};

std::string on_off(bool on) { return on ? "on" : "off"; }

const std::vector<option_entry>& option_table() {
  static const std::vector<option_entry> options = {
      {"destination", "DIR", "directory that receives the converted files (-d)",
       [](const C_config& c, int32_t) {
         return c.destination_dir[0] ? std::string(c.destination_dir) : std::string("the desktop's \"") +
                                                                             converted_files_folder + "\"";
       }},
      {"device", "DEVICE", "target device: 0, 1 or 2, or its screen size (see --list-devices)",
       [](const C_config&, int32_t d) { return device_label(d); }},
      {"landscape", nullptr, "landscape layout (devices that rotate)",
       [](const C_config& c, int32_t) { return c.landscape ? std::string("landscape") : std::string("portrait"); }},
      {"portrait", nullptr, "portrait layout", nullptr},
      {"crop", "MODE", "crop mode: no, medium or full",
       [](const C_config& c, int32_t) { return lower(crop_mode_names[c.crop_mode]); }},
      {"video-bitrate", "KBPS", "video bit rate, one of 32 ... 1024 kbit/s",
       [](const C_config& c, int32_t) { return std::to_string(bitrate_list[c.video_bitrate_index]); }},
      {"codec", "NAME", "video compressor by name (see --list-codecs)",
       [](const C_config& c, int32_t) { return std::string(c.video_codec_name); }},
      {"audio", nullptr, "converted files carry MP3 audio",
       [](const C_config& c, int32_t) { return on_off(c.audio_enabled); }},
      {"no-audio", nullptr, "video only", nullptr},
      {"frequency", "HZ", "audio sample rate: 8000, 16000, 22050, 24000, 32000 or 44100",
       [](const C_config& c, int32_t) { return std::to_string(frequency_list[c.audio_frequency_index]); }},
      {"audio-bitrate", "KBPS", "MP3 bit rate, one of 8 ... 128 kbit/s",
       [](const C_config& c, int32_t) { return std::to_string(bitrate_list[c.audio_bitrate_index]); }},
      {"mono", nullptr, "audio always has one channel",
       [](const C_config& c, int32_t) { return on_off(c.force_mono); }},
      {"no-mono", nullptr, "keep stereo sources stereo", nullptr},
      {"channel", "CHANNEL", "how mono is made from more channels: mix, left or right",
       [](const C_config& c, int32_t) { return lower(audio_channel_names[c.audio_channel]); }},
      {"reduce-frames", nullptr, "only every other frame: half the frame rate",
       [](const C_config& c, int32_t) { return on_off(c.reduce_frames); }},
      {"no-reduce-frames", nullptr, "every frame", nullptr},
      {"volume-boost", "PERCENT", "loudness of the converted audio, 100 ... 2000 %",
       [](const C_config& c, int32_t) { return std::to_string(c.volume_boost); }},
      {"pdb", nullptr, "pack each file into a Palm database (.pdb); also packs subtitles",
       [](const C_config& c, int32_t) { return on_off(c.make_pdb); }},
      {"no-pdb", nullptr, "plain AVI files", nullptr},
      {"pack-subtitles", nullptr, "append the subtitles to the output instead of a .sub file",
       [](const C_config& c, int32_t) { return on_off(c.pack_subtitles); }},
      {"no-pack-subtitles", nullptr, "write subtitles as a .sub file beside the output", nullptr},
      {"auto-subtitles", nullptr, "use a subtitle file with the clip's name found beside it",
       [](const C_config& c, int32_t) { return on_off(c.auto_load_subtitles); }},
      {"no-auto-subtitles", nullptr, "no subtitles unless --subtitles names them", nullptr},
      {"subtitle-script", "SCRIPT", "subtitle font script: western, cyrillic, hebrew ... (or 0 ... 8)",
       [](const C_config& c, int32_t) { return lower(subtitle_scripts[c.subtitle_script].name); }},
      {"remove-black-bars", nullptr, "cut away black bars burnt into the picture (stored with --save)", nullptr},
      {"no-remove-black-bars", nullptr, "keep the whole picture", nullptr},
      {"audio-language", "LANG", "preferred audio track language: en, eng ... (stored with --save)", nullptr},
      {"subtitle-language", "LANG", "preferred subtitle track language: de, deu, ger ... (stored with --save)",
       nullptr},
      {"audio-track", "N", "the clip's audio track N (from 1) instead of the preferred one", nullptr},
      {"subtitle-track", "N|none", "the clip's subtitle track N (from 1), or none", nullptr},
      {"sticky-segments", nullptr, "(program setting, stored with --save) trimming moves the neighbour",
       [](const C_config& c, int32_t) { return on_off(c.sticky_segments); }},
      {"no-sticky-segments", nullptr, "", nullptr},
      {"load-last-project", nullptr, "(program setting, stored with --save) restore the list at start",
       [](const C_config& c, int32_t) { return on_off(c.load_last_project); }},
      {"no-load-last-project", nullptr, "", nullptr},
      {"start", "TIME", "for the next FILE: where its segment starts",
       [](const C_config&, int32_t) { return std::string("0"); }},
      {"end", "TIME", "for the next FILE: where its segment ends",
       [](const C_config&, int32_t) { return std::string("the clip's end"); }},
      {"split", "N", "for the next FILE: cut it into N equal segments",
       [](const C_config&, int32_t) { return std::string("1"); }},
      {"subtitles", "SUBFILE", "for the next FILE: its subtitle file",
       [](const C_config& c, int32_t) {
         return c.auto_load_subtitles ? std::string("found beside the clip") : std::string("none");
       }},
      {"no-clobber", nullptr, "keep existing files: such a segment is skipped (\"skipped: exists\") (-n)", nullptr},
      {"keep-both", nullptr, "keep existing files: the new file takes a free name (name-2.avi)", nullptr},
      {"quiet", nullptr, "print only errors (-q)", nullptr},
      {"json", nullptr, "one JSON object per segment on stdout as it ends, then a summary", nullptr},
      {"save", nullptr, "store this run's settings as the program's settings", nullptr},
      {"list-devices", nullptr, "list the target devices", nullptr},
      {"list-codecs", nullptr, "list the installed video compressors", nullptr},
      {"help", nullptr, "this text (-h)", nullptr},
      {"version", nullptr, "the version (-V)", nullptr},
  };
  return options;
}

const option_entry* find_option(const std::string& name) {
  for (const option_entry& option : option_table())
    if (name == option.name) return &option;
  return nullptr;
}

}  // namespace

bool parse_batch_time(const std::string& text, uint32_t& ms) {
  if (text.empty()) return false;
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ':')) parts.push_back(part);
  if (text.back() == ':' || parts.empty() || parts.size() > 3) return false;
  uint64_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    const size_t dot = p.find('.');
    if (dot != std::string::npos && !last) return false;
    const std::string whole = p.substr(0, dot);
    if (whole.empty() || !std::all_of(whole.begin(), whole.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    if (whole.size() > 9) return false;
    const uint64_t number = std::stoull(whole);
    if (i > 0 && number >= 60) return false;
    total = total * 60 + number;
    if (last) {
      total *= 1000;
      if (dot != std::string::npos) {
        std::string fraction = p.substr(dot + 1);
        if (fraction.empty() || fraction.size() > 3 ||
            !std::all_of(fraction.begin(), fraction.end(), [](unsigned char c) { return std::isdigit(c); }))
          return false;
        fraction.resize(3, '0');
        total += std::stoull(fraction);
      }
    }
  }
  if (total > 0xFFFFFFFFull) return false;
  ms = static_cast<uint32_t>(total);
  return true;
}

uint32_t piece_bound(uint32_t start, uint32_t end, int32_t pieces, int32_t k) {
  const uint64_t length = end - start;
  const uint64_t rest = length * static_cast<uint64_t>(pieces - k) / static_cast<uint64_t>(pieces);
  return static_cast<uint32_t>(start + length - rest);
}

bool parse_batch_options(const std::vector<std::string>& args, C_batch_options& options, std::string& error) {
  C_batch_file next;  // the per-file options gathered for the FILE that follows
  std::vector<std::string> pending;  // names of those options, for the error
  std::optional<bool> pack_subtitles;
  bool make_pdb_turned_on = false;
  bool only_files = false;

  auto bad_value = [&](const std::string& name, const std::string& value, const std::string& valid) {
    error = "invalid value '" + value + "' for --" + name + (valid.empty() ? "" : "; valid: " + valid);
    return false;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      next.path = absolute_path(arg);
      options.files.push_back(next);
      next = C_batch_file();
      pending.clear();
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg == "-d") arg = "--destination";
    else if (arg == "-h") arg = "--help";
    else if (arg == "-V") arg = "--version";
    else if (arg == "-n") arg = "--no-clobber";
    else if (arg == "-q") arg = "--quiet";
    if (arg.compare(0, 2, "--") != 0) {
      error = "unknown option '" + arg + "' (--help lists them)";
      return false;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const option_entry* option = find_option(name);
    if (!option) {
      error = "unknown option '--" + name + "' (--help lists them)";
      return false;
    }
    if (option->argument && !value) {
      if (i + 1 >= args.size()) {
        error = "--" + name + " needs a value (" + option->argument + ")";
        return false;
      }
      value = args[++i];
    }
    if (!option->argument && value) {
      error = "--" + name + " takes no value";
      return false;
    }

    C_config& c = options.config;
    const std::string v = value.value_or("");
    if (name == "destination") {
      if (v.empty()) return bad_value(name, v, "a directory");
      if (!c.set_destination_dir(absolute_path(v).c_str())) {
        error = "the destination path is too long (at most " + std::to_string(destination_dir_size - 2) +
                " characters): '" + v + "'";
        return false;
      }
      options.destination_given = true;
    } else if (name == "device") {
      int32_t row = -1;
      int64_t number = 0;
      if (parse_int(v, number) && number >= 0 && number < device_count) row = static_cast<int32_t>(number);
      for (int r = 0; r < device_count && row < 0; ++r)
        if (lower(v) == device_size(r)) row = r;
      if (row < 0) {
        std::vector<std::string> valid;
        for (int r = 0; r < device_count; ++r) valid.push_back(device_label(r));
        return bad_value(name, v, join(valid) + ", or the screen size");
      }
      options.device_index = row;
    } else if (name == "landscape" || name == "portrait") {
      c.landscape = name == "landscape";
    } else if (name == "crop") {
      int32_t mode = 0;
      if (!choose_named(v, crop_mode_names, crop_mode_count, mode))
        return bad_value(name, v, join(quoted_names(crop_mode_names, crop_mode_count)));
      c.crop_mode = mode;
    } else if (name == "video-bitrate") {
      if (!choose_bitrate(v, video_bitrate_first, bitrate_count - 1, c.video_bitrate_index))
        return bad_value(name, v, join(bitrates(video_bitrate_first, bitrate_count - 1)));
    } else if (name == "audio-bitrate") {
      if (!choose_bitrate(v, 0, audio_bitrate_last, c.audio_bitrate_index))
        return bad_value(name, v, join(bitrates(0, audio_bitrate_last)));
    } else if (name == "codec") {
      if (!c.set_video_codec_name(v.c_str()) || v.empty()) return bad_value(name, v, "a name from --list-codecs");
      options.codec_given = true;
    } else if (name == "audio" || name == "no-audio") {
      c.audio_enabled = name == "audio";
    } else if (name == "frequency") {
      int64_t hz = 0;
      bool found = false;
      if (parse_int(v, hz)) {
        for (int f = 0; f < frequency_count && !found; ++f) {
          if (frequency_list[f] == hz) {
            c.audio_frequency_index = f;
            found = true;
          }
        }
      }
      if (!found) {
        std::vector<std::string> valid;
        for (int f = 0; f < frequency_count; ++f) valid.push_back(std::to_string(frequency_list[f]));
        return bad_value(name, v, join(valid));
      }
    } else if (name == "mono" || name == "no-mono") {
      c.force_mono = name == "mono";
    } else if (name == "channel") {
      int32_t channel = 0;
      if (!choose_named(v, audio_channel_names, audio_channel_count, channel))
        return bad_value(name, v, join(quoted_names(audio_channel_names, audio_channel_count)));
      c.audio_channel = channel;
    } else if (name == "reduce-frames" || name == "no-reduce-frames") {
      c.reduce_frames = name == "reduce-frames";
    } else if (name == "volume-boost") {
      int64_t percent = 0;
      if (!parse_int(v, percent) || percent < volume_boost_min || percent > volume_boost_max)
        return bad_value(name, v, std::to_string(volume_boost_min) + " ... " + std::to_string(volume_boost_max));
      c.volume_boost = static_cast<int32_t>(percent);
    } else if (name == "pdb" || name == "no-pdb") {
      c.make_pdb = name == "pdb";
      make_pdb_turned_on = name == "pdb";
    } else if (name == "pack-subtitles" || name == "no-pack-subtitles") {
      pack_subtitles = name == "pack-subtitles";
    } else if (name == "auto-subtitles" || name == "no-auto-subtitles") {
      c.auto_load_subtitles = name == "auto-subtitles";
    } else if (name == "subtitle-script") {
      int32_t script = 0;
      if (!choose_named(v, script_names, subtitle_script_count, script))
        return bad_value(name, v, join(quoted_names(script_names, subtitle_script_count)));
      c.subtitle_script = script;
    } else if (name == "remove-black-bars" || name == "no-remove-black-bars") {
      options.preferences.remove_black_bars = name == "remove-black-bars";
    } else if (name == "audio-language" || name == "subtitle-language") {
      std::string code;
      if (!normal_language_setting(v, code))
        return bad_value(name, v, "an ISO 639 language code (de, deu or ger), or empty for none");
      (name == "audio-language" ? options.preferences.audio_language : options.preferences.subtitle_language) = code;
    } else if (name == "audio-track" || name == "subtitle-track") {
      int64_t track = 0;
      if (name == "subtitle-track" && lower(v) == "none") {
        options.subtitle_track = -1;
      } else {
        if (!parse_int(v, track) || track < 1 || track > 10000)
          return bad_value(name, v, name == "audio-track" ? "a track number from 1" : "a track number from 1, or none");
        (name == "audio-track" ? options.audio_track : options.subtitle_track) = static_cast<int32_t>(track);
      }
    } else if (name == "sticky-segments" || name == "no-sticky-segments") {
      c.sticky_segments = name == "sticky-segments";
    } else if (name == "load-last-project" || name == "no-load-last-project") {
      c.load_last_project = name == "load-last-project";
    } else if (name == "start" || name == "end") {
      uint32_t ms = 0;
      if (!parse_batch_time(v, ms)) return bad_value(name, v, "seconds, M:SS or H:MM:SS, with up to 3 decimals");
      (name == "start" ? next.start_ms : next.end_ms) = ms;
      pending.push_back(name);
    } else if (name == "split") {
      int64_t pieces = 0;
      if (!parse_int(v, pieces) || pieces < 1 || pieces > 1000) return bad_value(name, v, "1 ... 1000");
      next.pieces = static_cast<int32_t>(pieces);
      pending.push_back(name);
    } else if (name == "subtitles") {
      if (v.empty()) return bad_value(name, v, "a subtitle file");
      next.subtitles = absolute_path(v);
      pending.push_back(name);
    } else if (name == "no-clobber" || name == "keep-both") {
      options.existing_files =
          name == "no-clobber" ? C_batch_options::existing::skip : C_batch_options::existing::keep_both;
    } else if (name == "quiet") {
      options.quiet = true;
    } else if (name == "json") {
      options.json = true;
    } else if (name == "save") {
      options.save = true;
    } else if (name == "list-devices") {
      options.list_devices = true;
    } else if (name == "list-codecs") {
      options.list_codecs = true;
    } else if (name == "help") {
      options.help = true;
    } else if (name == "version") {
      options.version = true;
    }
    if (next.end_ms && next.start_ms.value_or(0) >= *next.end_ms) {
      error = next.start_ms && *next.start_ms > *next.end_ms ? "--start is after --end"
                                                              : "--end must be after --start (the segment is empty)";
      return false;
    }
  }
  if (!pending.empty()) {
    error = "--" + pending.front() + " applies to the FILE after it, and no FILE follows";
    return false;
  }
  // As the "Make PDB file" check box: turning it on packs the subtitles too,
  // unless this command line says otherwise.
  if (make_pdb_turned_on && options.config.make_pdb) options.config.pack_subtitles = 1;
  if (pack_subtitles) options.config.pack_subtitles = *pack_subtitles;
  return true;
}

std::string batch_help_text(const C_config& stored, int32_t device_index, const C_clip_preferences& preferences) {
  std::ostringstream text;
  text << "Usage: " << batch_program_name << " [OPTION]... [[--start TIME] [--end TIME] [--split N] "
       << "[--subtitles SUBFILE] FILE]...\n"
       << "Converts every FILE into a video for a Palm handheld, one segment each (or N with --split),\n"
       << "with the settings of Cinnabrook Converter; options change them for this run only.\n\n";
  for (const option_entry& option : option_table()) {
    std::string head = std::string("  --") + option.name + (option.argument ? std::string(" ") + option.argument : "");
    if (head.size() < 28) head.resize(28, ' ');
    else head += "  ";
    std::string line = head + option.help;
    if (option.current) line += " [" + option.current(stored, device_index) + "]";
    const std::string name = option.name;
    if (name == "remove-black-bars") line += " [" + on_off(preferences.remove_black_bars) + "]";
    if (name == "audio-language" || name == "subtitle-language") {
      const std::string& code = name == "audio-language" ? preferences.audio_language : preferences.subtitle_language;
      line += " [" + (code.empty() ? std::string("none") : code) + "]";
    }
    if (!option.help[0] && !option.current) line = head + "the opposite";
    text << line << "\n";
  }
  text << "\nValues in brackets are this run's defaults: the stored settings.\n"
       << "Files that exist are replaced unless --no-clobber or --keep-both is given; a source, its\n"
       << "subtitle file or another output of the run is never replaced (the output takes name-2.avi).\n"
       << "Exit status: 0 every segment converted, 1 a segment failed or was skipped, 2 usage error,\n"
       << "128 + signal number when cancelled (Ctrl+C: 130).\n";
  return text.str();
}

std::string batch_device_list(int32_t device_index) {
  std::ostringstream text;
  for (int row = 0; row < device_count; ++row) {
    const C_device_type& device = device_table[row];
    text << (row == device_index ? "* " : "  ") << row << "  " << device.name << "  -  " << device.screen_width << "x"
         << device.screen_height << (device.can_rotate ? "  (landscape or portrait)" : "") << "\n";
  }
  return text.str();
}
