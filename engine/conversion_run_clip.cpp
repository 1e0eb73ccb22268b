// The conversion run's steps that every open of a clip shares: the
// source's choices and the clip's subtitles (engine/conversion_run.h).
#include "engine/conversion_run.h"

#include <cstdint>
#include <filesystem>

#include "foundation/paths.h"
#include "foundation/xstr.h"
#include "media/ffmpeg_reader.h"
#include "media/ffmpeg_source.h"

// The choice goes into the media layer's current source choice, not to one particular source.
// restore_preview later reads the decode use back from there, so what is set here outlasts the
// open itself.
void C_conversion_run::choose_source() const {
  media::source_choice choice;
  choice.audio_language = preferences.audio_language;
  choice.audio_track = asked_audio_track_;
  choice.remove_black_bars = preferences.remove_black_bars;
  choice.use = shows_preview() ? media::decode_use::preview : media::decode_use::conversion;
  media::set_source_choice(choice);
}

// A non-null subtitle_name is the caller's own choice and rules out the search beside the clip.
// With null, the search runs when automatic loading is on or a track number above zero was asked
// for.
void C_conversion_run::open_clip_subtitles(const C_string& name, const C_string* subtitle_name,
                                           int32_t subtitle_track) {
  // The clip's own path together with a positive number stands for a track inside the clip, the
  // same pair that use_subtitle_track records.
  if (subtitle_name && subtitle_track > 0 && !subtitle_name->empty() && same_file(*subtitle_name, name)) {
    (void)use_subtitle_track(name, subtitle_track);
  } else if (subtitle_name) {
    (void)load_subtitle_file(*subtitle_name);
  } else if ((config.auto_load_subtitles || asked_subtitle_track_ > 0) && !name.empty()) {
    // The old lines go first, so a search that finds nothing leaves the clip without subtitles,
    // not with the previous clip's.
    subtitles.clear();
    subtitles_changed();
    subtitle_path = C_string();
    // A track asked for by number wins over a file beside the clip.
    const std::vector<std::string> beside =
        asked_subtitle_track_ > 0 ? std::vector<std::string>{} : subtitle_candidates(name.c_str());
    // The search is quiet about files that are not there, not about one
    // that is there and cannot be used.
    std::string unused;
    // Null means there is nothing to report. Only the first candidate that exists but fails is
    // kept, and a later one that loads clears it again.
    const char* unused_reason = nullptr;
    for (const std::string& candidate : beside) {
      const subtitle_load_result result = load_subtitles(candidate.c_str(), clip_timing(), subtitles);
      if (result == subtitle_load_result::loaded) {
        subtitle_path = candidate.c_str();
        show_subtitle_source(file_name_part(subtitle_path));
        unused_reason = nullptr;
        break;
      }
      std::error_code error;
      // The error_code form does not throw; a path that cannot be examined counts as absent and
      // stays unreported.
      if (!unused_reason && std::filesystem::exists(candidate, error)) {
        unused = candidate;
        unused_reason =
            result == subtitle_load_result::invalid ? "no subtitles could be read from it" : "it cannot be read";
      }
    }
    if (unused_reason) report_unused_subtitles(C_string(unused.c_str()), unused_reason);
    // A negative asked number turns embedded tracks off and zero leaves the pick to the preferred
    // language. The pick is a zero-based index: index 1 becomes track 2, while -1 becomes 0 and
    // opens nothing.
    if (subtitles.empty() && asked_subtitle_track_ >= 0) {
      const int32_t number =
          asked_subtitle_track_ > 0
              ? asked_subtitle_track_
              : media::choose_subtitle_track(engine.tracks.subtitles, preferences.subtitle_language) + 1;
      if (number > 0) (void)use_subtitle_track(name, number);
    }
  }
}

void C_conversion_run::report_unused_subtitles(const C_string& file, const char* reason) {
  show_status(C_xstr("Subtitle file not used: '%' (%)").feed(file_name_part(file)).feed(reason).result());
}

// Path and track must both match before the reload is skipped: two tracks of one clip share the
// clip's path and differ only in the number.
void C_conversion_run::use_entry_subtitles(const C_segment& entry) {
  if (same_file(entry.subtitles, subtitle_path) && entry.subtitle_track == subtitle_track_in_use) return;
  open_clip_subtitles(entry.file, &entry.subtitles, entry.subtitle_track);
}

// The embedded track's reader goes first, so absorb_track_subtitles cannot mix its late cues into
// the file's lines.
subtitle_load_result C_conversion_run::load_subtitle_file(const C_string& path) {
  drop_track_subtitles();
  const subtitle_load_result result = load_subtitles(path, clip_timing(), subtitles);
  subtitles_changed();
  if (result == subtitle_load_result::loaded) {
    subtitle_path = path;
  } else {
    subtitles.clear();
    subtitle_path = C_string();
  }
  return result;
}

// Numbers count from 1 and are checked before anything changes, so a refused number leaves the
// current subtitles alone. True means only that the reader was started; its cues arrive through
// absorb_track_subtitles.
bool C_conversion_run::use_subtitle_track(const C_string& clip, int32_t number) {
  if (number <= 0 || number > static_cast<int32_t>(engine.tracks.subtitles.size())) return false;
  subtitles.clear();
  subtitles_changed();
  const media::clip_track& track = engine.tracks.subtitles[static_cast<size_t>(number - 1)];
  track_subtitles = std::make_unique<media::embedded_subtitle_reader>();
  track_subtitles->start(clip.c_str(), track.stream_index);
  subtitle_path = clip;
  subtitle_track_in_use = number;
  // Track 2 in "eng" of clip.mkv is shown as "clip.mkv [2: eng]"; with no language, or "und", it
  // is "clip.mkv [2]".
  std::string field = file_name_part(clip).c_str();
  field += " [" + std::to_string(number);
  if (!track.language.empty() && track.language != "und") field += ": " + track.language;
  field += "]";
  show_subtitle_source(C_string(field.c_str()));
  return true;
}

void C_conversion_run::absorb_track_subtitles() {
  if (!track_subtitles) return;
  std::vector<media::subtitle_cue> cues;
  (void)track_subtitles->take(cues);
  // As a file's lines: on the clip's time line, none before its start or past its end.
  const int64_t length = engine.clip_length > 0 ? engine.clip_length : INT64_MAX;
  for (const media::subtitle_cue& cue : cues) {
    // With a length of 10000, a cue from 9500 to 12000 ends at 10000, and one from 10500 to 11000
    // shrinks to nothing and is dropped below.
    const int64_t start = std::clamp<int64_t>(cue.start_ms, 0, length);
    const int64_t end = std::clamp<int64_t>(cue.end_ms, 0, length);
    if (end <= start || start >= UINT32_MAX) continue;
    // Lines are keyed by their start, so a later cue with the same start replaces the earlier one.
    subtitles[static_cast<DWORD>(start)] = C_subtitle{static_cast<DWORD>(end), C_string(cue.text.c_str())};
  }
  if (!cues.empty()) subtitles_changed();
}

bool C_conversion_run::run_own_wait(run_wait what, const std::function<bool(const std::function<bool()>& keep)>& wait) {
  waiting_ = true;
  wait_cancelled_ = false;
  const bool ended = wait([&] { return keep_waiting(what) && !wait_cancelled_; });
  // Read before the flags are cleared: a cancel that arrives after the last keep call still makes
  // the result false, even if the wait itself finished.
  const bool cancelled = wait_cancelled_;
  waiting_ = false;
  wait_cancelled_ = false;
  waiting_ended();
  return ended && !cancelled;
}

// Polls the reader in steps of 100 and asks keep after each miss. A cancelled wait returns false
// before absorbing anything; without a reader there is nothing to wait for and the answer is true.
bool C_conversion_run::finish_track_subtitles() {
  if (!track_subtitles) return true;
  const bool ended = run_own_wait(run_wait::subtitle_track, [&](const std::function<bool()>& keep) {
    while (!track_subtitles->wait_for(100))
      if (!keep()) return false;
    return true;
  });
  if (!ended) return false;
  absorb_track_subtitles();
  return true;
}

// Lines already absorbed stay in subtitles; only the reader and the track number go, 0 meaning
// that no embedded track is in use.
void C_conversion_run::drop_track_subtitles() {
  track_subtitles.reset();
  subtitle_track_in_use = 0;
}
