// The batch converter's command line: which files become which segments,
// and which settings this run uses instead of the stored ones.
//
// Parsing starts from the stored settings (C_config and device_index as the
// program loads them) and changes only what an option names, so the run
// converts exactly as the program would with the same settings.  Nothing
// here touches the store or the user interface.
//
//   C_batch_options options;
//   options.config.load(options.device_index);
//   options.preferences.load();
//   std::string error;
//   if (!parse_batch_options(args, options, error)) { usage error: exit 2 }
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.h"

inline constexpr const char* batch_program_name = "cinnabrook-convert";

// `format` in the user's language with each '%' replaced by the next of
// `values` ("%%" gives a '%'); a '%' without a value stays as it is.
std::string batch_text(const char* format, std::initializer_list<std::string> values = {});
// The same without the look-up: `format` as it stands.
std::string batch_fill(const char* format, std::initializer_list<std::string> values);
// The same for a text that counts `n` things: the form the language uses
// for `n` (English: `singular` for 1, else `plural`).
std::string batch_count_text(const char* singular, const char* plural, long n,
                             std::initializer_list<std::string> values);

// Exit statuses.
inline constexpr int batch_exit_converted = 0;  // every segment converted
inline constexpr int batch_exit_failed = 1;     // a segment or a file failed
inline constexpr int batch_exit_usage = 2;      // bad option or value
// 128 + the signal's number when a conversion was cancelled by SIGINT or SIGTERM.
inline constexpr int batch_exit_signal_base = 128;

// One FILE of the command line and the options written before it.
struct C_batch_file {
  std::string path;                      // absolute
  std::optional<uint32_t> start_ms;      // default: the clip's start
  std::optional<uint32_t> end_ms;        // default: the clip's end
  int32_t pieces = 1;                    // cut [start, end] into this many equal segments
  std::optional<std::string> subtitles;  // absolute; default: found beside the clip (setting)
};

struct C_batch_options {
  // In: the stored settings.  Out: the settings of this run.
  C_config config;
  int32_t device_index = 0;
  C_clip_preferences preferences;  // in: the stored ones; out: this run's

  // Tracks for every FILE, counted from 1 among the clip's tracks of that
  // kind; 0 chooses by the preferred language.  subtitle_track -1: none.
  int32_t audio_track = 0;
  int32_t subtitle_track = 0;

  std::vector<C_batch_file> files;
  // Outputs of earlier runs at a segment's names: replaced (the default),
  // the segment skipped (--no-clobber) or a free name taken (--keep-both).
  enum class existing { replace, skip, keep_both } existing_files = existing::replace;
  bool quiet = false;  // only errors on stderr
  bool json = false;   // one JSON object per segment on stdout, then a summary
  bool destination_given = false;
  bool codec_given = false;
  bool save = false;
  bool list_devices = false;
  bool list_codecs = false;
  bool help = false;
  bool version = false;
};

// False with `error` set (one line, with the valid values where there is a
// list of them) for an unknown option, a missing or bad value, or an option
// for a FILE that no FILE follows.  Relative paths are made absolute
// against the current directory.
bool parse_batch_options(const std::vector<std::string>& args, C_batch_options& options, std::string& error);

// "Usage: ..." with every option and its value in `stored` (the defaults of
// a run), one option a line.
// The clip preferences' options show `preferences` the same way.
std::string batch_help_text(const C_config& stored, int32_t device_index,
                            const C_clip_preferences& preferences = C_clip_preferences{});

// One line per device row: "0  Palm high-res  -  320x480", the current one
// marked with '*'.
std::string batch_device_list(int32_t device_index);

// Times on the command line: seconds ("90", "12.5"), minutes:seconds
// ("1:30") or hours:minutes:seconds ("1:02:03.250"); false when not one.
bool parse_batch_time(const std::string& text, uint32_t& ms);

// The bounds of piece k (0-based) of `pieces` equal pieces of [start, end]:
// earlier pieces get the odd milliseconds, as halving a segment does.
uint32_t piece_bound(uint32_t start, uint32_t end, int32_t pieces, int32_t k);
