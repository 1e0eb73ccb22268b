#include "batch/run.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/codecs.h"
#include "engine/conversion_run.h"
#include "engine/graph_helpers.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/xstr.h"
#include "media/ffmpeg_reader.h"
#include "platform/win/messages.h"
#include "platform/win/registry.h"
#include "platform/win/time.h"
#include "platform/win/translate.h"

namespace {

// Longest path the program keeps in its list (its fixed path fields).
constexpr size_t longest_path = 260;

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r') c = ' ';
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\n    ";
    else
      out += c;
  }
  return out;
}

std::string time_text(uint32_t ms) { return C_string(format_time(static_cast<int32_t>(ms))).c_str(); }

// What the run knows about each segment.
struct C_segment_outcome {
  bool converted = false;
  bool exists = false;   // skipped: its files exist (--no-clobber)
  bool emitted = false;  // its JSON object is written
  std::string failure;   // first reason given, empty when none
  std::string last_message;
  std::string output;        // the file written
  uint32_t duration_ms = 0;  // from its start to its finalisation
};

// JSON text of a file name or message; bytes that are not UTF-8 become
// U+FFFD, so that every line is valid JSON whatever the file system holds.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = bytes[i];
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      uint32_t code = c & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) code = (code << 6) | (bytes[i + k] & 0x3F);
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= least[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    i += length;
  }
  return out + "\"";
}

std::string json_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

uint64_t file_bytes(const std::string& path) {
  std::error_code error;
  const uintmax_t size = path.empty() ? 0 : std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

// One segment's JSON object.
std::string json_segment(const std::string& source, const std::string& output, const std::string& start_ms,
                         const std::string& end_ms, uint64_t bytes, uint32_t duration_ms, const char* status,
                         const std::string& error) {
  return "{\"source\":" + json_string(source) + ",\"output\":" + json_or_null(output) + ",\"start_ms\":" + start_ms +
         ",\"end_ms\":" + end_ms + ",\"bytes\":" + std::to_string(bytes) +
         ",\"duration_ms\":" + std::to_string(duration_ms) + ",\"status\":\"" + status +
         "\",\"error\":" + json_or_null(error) + "}\n";
}

// The program's conversion run without its window, watched: its status
// lines and progress go to stderr, and what each segment did (its
// segment_finished) to the record of the run.  The graph's notifications
// (posted from its streaming threads) and the 100 ms timer are served by
// wait_for_run's own loop.
class C_batch_run;
// The batch converter's steps over its run (below), which keep its list.
bool shape_segments(C_batch_run& app, const C_batch_file& file, std::string& error);
std::vector<std::string> open_files(C_batch_run& app, const std::vector<C_batch_file>& files,
                                    const volatile std::sig_atomic_t* cancel, bool json, std::ostream& out);
bool start_at(C_batch_run& app, int32_t index);
void convert_segments(C_batch_run& app, const volatile std::sig_atomic_t* cancel);

class C_batch_run : public C_conversion_run {
 public:
  C_batch_run(C_batch_streams streams, const volatile std::sig_atomic_t* cancel, const C_batch_options& options)
      : streams_(streams), cancel_(cancel), quiet_(options.quiet), json_(options.json) {
    set_existing_policy(options.existing_files == C_batch_options::existing::skip        ? existing_outputs::skip
                        : options.existing_files == C_batch_options::existing::keep_both ? existing_outputs::keep_both
                                                                                         : existing_outputs::replace);
    config = options.config;
    device_index = options.device_index;
    preferences = options.preferences;
    ask_for_tracks(options.audio_track, options.subtitle_track);
    previous_posts_ = set_post_message_handler([this](HWND window, UINT message, WPARAM, LPARAM) -> BOOL {
      if (window != notify_window() || message != graph_notify_message) return FALSE;
      std::lock_guard<std::mutex> lock(notify_mutex_);
      ++notifications_;
      notified_.notify_one();
      return TRUE;
    });
  }
  ~C_batch_run() override {
    if (engine.media_control) engine.media_control->Stop();
    release_graph(engine);
    set_post_message_handler(previous_posts_);
  }
  C_batch_run(const C_batch_run&) = delete;
  C_batch_run& operator=(const C_batch_run&) = delete;

  std::vector<C_segment_outcome> outcomes;
  // The file being opened before the run (failures are that file's).
  std::string opening;
  std::vector<std::string> open_failures;
  bool cancelling = false;
  bool finished = false;

  [[nodiscard]] bool shows_preview() const override { return false; }
  void show_status(const C_string& text) override {
    if (!opening.empty()) return;  // opening the files: the outcome is counted there
    end_progress_line();
    const int32_t current = segments.current;
    emit_until(current);
    if (!quiet_) streams_.err << text.c_str() << "\n";
    if (segments.valid(current)) outcome(current).last_message = text.c_str();
  }

  void show_progress(int32_t percent, const C_string& line) override {
    emit_until(segments.current);
    if (!quiet_) show_progress_line(line.c_str(), percent);
  }

  // The finalisation's steps are not shown.
  void show_finalizing(const C_string&) override {
    end_progress_line();
    emit_until(segments.current);
  }

  // The run's own summary is shown in its place (report_run).
  void show_run_finished(const C_string&) override {
    end_progress_line();
    finished = true;
  }

  void segment_finished(int32_t index, segment_result result, const std::vector<C_string>& outputs,
                        const C_string& error) override {
    if (!segments.valid(index)) return;
    end_progress_line();
    C_segment_outcome& o = outcome(index);
    // A quiet run still names every segment that made no file.
    if (quiet_ && result != segment_result::converted && result != segment_result::cancelled && !error.empty())
      streams_.err << error.c_str() << "\n";
    const std::string file = outputs.empty() ? std::string() : std::string(outputs.front().c_str());
    switch (result) {
      case segment_result::converted:
        if (!o.failure.empty() || o.converted) break;
        o.converted = true;
        o.output = file;
        o.duration_ms = timeGetTime() - segment_start_tick();
        if (!quiet_) streams_.err << batch_text("Converted: %", {o.output}) << "\n";
        break;
      case segment_result::exists:
        o.exists = true;
        fail(index, "skipped: exists");
        break;
      case segment_result::no_picture:
        fail(index, "no video frame, no file made" + (file.empty() ? std::string() : " (" + file + ")"));
        break;
      case segment_result::failed:
        fail(index, error.c_str());
        break;
      case segment_result::cancelled:
        break;
    }
    emit_until(index + 1);
  }

  // Writes the JSON objects of the segments before `limit` that are over.
  void emit_until(int32_t limit) {
    if (!json_) return;
    const int32_t count = segments.count();
    if (limit > count) limit = count;
    for (int32_t i = 0; i < limit; ++i) {
      C_segment_outcome& o = outcome(i);
      if (o.emitted) continue;
      o.emitted = true;
      const C_segment& s = segments.entries()[static_cast<size_t>(i)];
      const char* status = o.converted                                     ? "converted"
                           : o.exists                                      ? "skipped"
                           : (cancelling || *cancel_) && o.failure.empty() ? "cancelled"
                                                                           : "failed";
      const std::string error = o.converted                             ? std::string()
                                : !o.failure.empty()                    ? o.failure
                                : std::strcmp(status, "cancelled") == 0 ? std::string("cancelled")
                                : !o.last_message.empty()               ? o.last_message
                                                                        : std::string("not converted");
      streams_.out << json_segment(s.file.c_str(), o.converted ? o.output : std::string(), std::to_string(s.start),
                                   std::to_string(s.end), o.converted ? file_bytes(o.output) : 0,
                                   o.converted ? o.duration_ms : 0, status, error);
      streams_.out.flush();
    }
  }

  // The window's open without a window: the preview graph (its video
  // shown nowhere), the clip's facts and its subtitles, with the same
  // source choices and subtitle steps (open_clip_subtitles).
  HRESULT open_clip_with(const C_string& name, const C_string* subtitle_name, C_string& error_text,
                         int32_t subtitle_track) {
    error_text = C_string();
    if (!close_clip(false)) return E_FAIL;
    choose_source();
    HRESULT hr;
    {
      C_ligos_overlay_guard ligos;
      hr = build_preview_graph(engine, config, device_index, name, error_text, *this);
    }
    if (hr < 0) return hr;
    hr = read_clip_facts(engine, notify_window(), !name.empty());
    if (hr < 0) return hr;
    if (engine.audio_convert) engine.audio_convert->SetPreviewVolume(static_cast<DWORD>(config.preview_volume));
    engine.state = state_ready;
    open_clip_subtitles(name, subtitle_name, subtitle_track);
    // The file is open: what came before it is over.
    if (opening.empty()) {
      end_progress_line();
      emit_until(segments.current);
    }
    return hr;
  }

  // Appends `path` as one segment, the whole clip with the subtitles found
  // for it, as the program's open does; a file that cannot be opened is
  // reported (its box) and adds nothing.
  void open_file(const C_string& path) {
    // The program keeps its list in fixed path fields, and refuses longer paths.
    if (path.byte_length() >= longest_path) {
      MessageBoxA(nullptr,
                  C_xstr("The path is too long (at most % characters): '%'")
                      .feed(static_cast<int32_t>(longest_path - 1))
                      .feed(path)
                      .text(),
                  "Invalid path", MB_OK | MB_ICONERROR);
      return;
    }
    C_string error;
    const HRESULT hr = open_clip_with(path, nullptr, error, 0);
    if (hr < 0) {
      report("File open error", std::string(error.c_str()) + "\r\n(" + ::error_text(hr).c_str() + ")");
      segments.current = -1;
      return;
    }
    C_segment entry;
    entry.file = path;
    entry.subtitles = subtitle_path;
    entry.subtitle_track = subtitle_track_in_use;
    entry.end = static_cast<uint32_t>(engine.clip_length);
    segments.entries().push_back(entry);
    segments.current = segments.count() - 1;
    // As the program's open, the clip shows its first frame: the source
    // settles its picture (the black bars cut away) before the run.
    stop();
    if (engine.frame_step) engine.frame_step->Step(1, nullptr);
  }

  HRESULT open_clip(const C_string& name, const C_string& subtitle_name, C_string& error_text,
                    int32_t subtitle_track) override {
    return open_clip_with(name, &subtitle_name, error_text, subtitle_track);
  }

  bool close_clip(bool) override {
    const bool was_converting = engine.state == state_converting;
    if (was_converting && !confirm_cancel()) return false;
    if (engine.media_control) engine.media_control->Stop();
    release_graph(engine);
    if (was_converting) discard_output();
    engine.state = state_closed;
    drop_track_subtitles();
    subtitles.clear();
    subtitle_path = C_string();
    return true;
  }

  void back_to_preview() override {
    if (restore_preview(engine, config, device_index) < 0) close_clip(true);
  }

  // A wait of the run's own: a cancel request (the signal) ends it; the
  // subtitle track read to its end before a segment is finished is said once.
  bool keep_waiting(run_wait what) override {
    if (*cancel_) {
      cancelling = true;
      return false;
    }
    if (what == run_wait::subtitle_track && !quiet_ && !told_waiting_) {
      end_progress_line();
      streams_.err << "Reading the clip's subtitle track to its end...\n";
      told_waiting_ = true;
    }
    return true;
  }

  // Said while the file opens (when the status line is not watched).
  void report_unused_subtitles(const C_string& file, const char* reason) override {
    if (quiet_) return;
    end_progress_line();
    streams_.err << "Subtitle file not used: '" << file.c_str() << "' (" << reason << ")\n";
  }

  // The policy is never `ask`: nothing is asked.
  existing_outputs ask_existing_outputs(const std::vector<C_string>&) override { return existing_outputs::ask; }

  // Yes only when the user asked to cancel (the signal); the question is
  // shown with its answer.
  bool ask_cancel() override {
    end_progress_line();
    if (!quiet_)
      streams_.err << cancel_question_caption << ": "
                   << one_line(std::string(cancel_question_text) + (cancelling ? " [Yes]" : " [No]")) << "\n";
    return cancelling;
  }

  // Runs the graph's notifications and the 100 ms timer until the
  // conversion run is no longer converting; a cancel request (the signal)
  // stops the run at the next tick, as the Stop button does.
  void wait_for_run() {
    using clock = std::chrono::steady_clock;
    auto tick = clock::now() + std::chrono::milliseconds(main_timer_period_ms);
    while (engine.state == state_converting) {
      bool notified = false;
      {
        std::unique_lock<std::mutex> lock(notify_mutex_);
        notified_.wait_until(lock, tick, [this] { return notifications_ > 0; });
        if (notifications_ > 0) {
          --notifications_;
          notified = true;
        }
      }
      if (notified) on_graph_event();
      if (clock::now() < tick) continue;
      tick = clock::now() + std::chrono::milliseconds(main_timer_period_ms);
      if (engine.state == state_converting) update_progress();
      if (*cancel_ && engine.state == state_converting && !cancelling) {
        end_progress_line();
        cancelling = true;
        stop();
      }
    }
    end_progress_line();
  }

  // A box or dialog's message: failures of the file being opened or of
  // the segment being converted.
  void report(const std::string& caption, const std::string& text) {
    end_progress_line();
    // Captions are fixed texts: shown in the user's language, as the
    // window shows them (never in --json output).
    const std::string shown_caption = formats_translated() ? translate(caption.c_str()) : caption.c_str();
    streams_.err << shown_caption << ": " << one_line(text) << "\n";
    const std::string message = shown_caption + ": " + one_line(text);
    if (!opening.empty()) {
      open_failures.push_back(message);
    } else if (segments.valid(segments.current)) {
      fail(segments.current, message);
    }
  }

  void fail(int32_t index, const std::string& message) {
    C_segment_outcome& o = outcome(index);
    if (o.failure.empty()) o.failure = message;
  }

  C_segment_outcome& outcome(int32_t index) {
    if (outcomes.size() < static_cast<size_t>(segments.count())) outcomes.resize(static_cast<size_t>(segments.count()));
    return outcomes[static_cast<size_t>(index)];
  }

  // The run's video compressor, the stored one: false when it is not installed.
  bool probe_codec() { return probe_codecs(config.video_codec_name, codec_list, codec_index) && codec_index >= 0; }

  void end_progress_line() {
    if (progress_shown_ && streams_.terminal) streams_.err << "\n";
    progress_shown_ = false;
    streams_.err.flush();
  }

 private:
  friend bool shape_segments(C_batch_run& app, const C_batch_file& file, std::string& error);
  friend std::vector<std::string> open_files(C_batch_run& app, const std::vector<C_batch_file>& files,
                                             const volatile std::sig_atomic_t* cancel, bool json, std::ostream& out);
  friend bool start_at(C_batch_run& app, int32_t index);
  friend void convert_segments(C_batch_run& app, const volatile std::sig_atomic_t* cancel);

  void show_progress_line(const std::string& line, int percent) {
    if (streams_.terminal) {
      streams_.err << "\r" << line << "\x1b[K";
      streams_.err.flush();
      progress_shown_ = true;
      return;
    }
    // In a log: a line at every tenth.
    const int32_t current = segments.current;
    if (current != progress_segment_) {
      progress_segment_ = current;
      progress_decile_ = -1;
    }
    if (percent / 10 > progress_decile_) {
      progress_decile_ = percent / 10;
      streams_.err << line << "\n";
      streams_.err.flush();
    }
  }

  C_batch_streams streams_;
  const volatile std::sig_atomic_t* cancel_;
  const bool quiet_;
  const bool json_;
  // The graph's notifications are posted to this (no window).
  HWND notify_window() const { return reinterpret_cast<HWND>(const_cast<C_batch_run*>(this)); }

  post_message_handler previous_posts_;
  std::mutex notify_mutex_;
  std::condition_variable notified_;
  int notifications_ = 0;  // posted and not yet served
  bool progress_shown_ = false;
  bool told_waiting_ = false;
  int32_t progress_segment_ = -1;
  int progress_decile_ = -1;
};

// The destination as the program finds it at start, but not saved: a
// stored one that is gone is reported and replaced by the default folder
// on the desktop, which is created.
void find_destination(C_config& config) {
  std::error_code error;
  if (config.destination_dir[0] && !std::filesystem::is_directory(config.destination_dir, error)) {
    MessageBoxA(nullptr,
                (std::string("Target directory not found: '") + config.destination_dir +
                 "'.\nIt will be set to default directory.")
                    .c_str(),
                "Cinnabrook", MB_OK);
    std::memset(config.destination_dir, 0, sizeof config.destination_dir);
  }
  if (config.destination_dir[0]) return;
  std::string desktop = desktop_folder();
  if (desktop.empty() || desktop.back() != '/') desktop.push_back('/');
  create_directory_tree(desktop.c_str());
  if (!config.set_destination_dir((desktop + converted_files_folder).c_str())) return;
  create_directory_tree(config.destination_dir);
}

std::vector<std::string> codec_names(const codec_list& list) {
  std::vector<std::string> names;
  for (const com_ptr<IMoniker>& entry : list) {
    C_string name;
    if (SUCCEEDED(codec_name(entry, name))) names.push_back(name.c_str());
  }
  return names;
}

std::string codec_choice_text(const codec_list& list) {
  std::string text;
  for (const std::string& name : codec_names(list)) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

// Builds the segments of one opened file (the last entry of the list).
bool shape_segments(C_batch_run& app, const C_batch_file& file, std::string& error) {
  std::vector<C_segment>& entries = app.segments.entries();
  C_segment whole = entries.back();
  const uint32_t length = whole.end;
  const uint32_t start = file.start_ms.value_or(0);
  uint32_t end = file.end_ms.value_or(length);
  if (end > length) end = length;
  if (start >= length && length > 0) {
    error = "--start " + time_text(start) + " is not before the clip's end (" + time_text(length) + ")";
    return false;
  }
  if (file.subtitles) {
    if (app.load_subtitle_file(C_string(file.subtitles->c_str())) != subtitle_load_result::loaded) {
      error = "Cannot read the subtitle file '" + *file.subtitles + "'";
      return false;
    }
    whole.subtitles = C_string(file.subtitles->c_str());
  }
  entries.pop_back();
  for (int32_t k = 0; k < file.pieces; ++k) {
    C_segment piece = whole;
    piece.start = piece_bound(start, end, file.pieces, k);
    piece.end = piece_bound(start, end, file.pieces, k + 1);
    entries.push_back(piece);
  }
  app.segments.current = app.segments.count() - 1;
  return true;
}

// Opens every file; those that do not open (or are cut wrongly) are named
// and left out.  Returns the failures.
std::vector<std::string> open_files(C_batch_run& app, const std::vector<C_batch_file>& files,
                                    const volatile std::sig_atomic_t* cancel, bool json, std::ostream& out) {
  std::vector<std::string> failures;
  for (const C_batch_file& file : files) {
    if (*cancel) break;
    app.opening = file.path;
    app.open_failures.clear();
    const int32_t before = app.segments.count();
    app.open_file(C_string(file.path.c_str()));
    std::string error;
    if (app.segments.count() == before + 1) {
      if (!shape_segments(app, file, error)) app.segments.entries().pop_back();
    } else {
      error = app.open_failures.empty() ? std::string("cannot be opened") : app.open_failures.front();
    }
    if (!error.empty()) {
      if (app.open_failures.empty()) app.report("Error", file.path + ": " + error);
      failures.push_back(file.path + ": " + error);
      if (json)
        out << json_segment(file.path, std::string(), file.start_ms ? std::to_string(*file.start_ms) : "null",
                            file.end_ms ? std::to_string(*file.end_ms) : "null", 0, 0, "failed", error);
    }
    app.opening.clear();
  }
  return failures;
}

// "1 eng, 2 deu, 3" for a kind of track.
std::string track_list_text(const std::vector<media::clip_track>& tracks) {
  std::string text;
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(i + 1);
    if (!tracks[i].language.empty()) text += " " + tracks[i].language;
  }
  return text.empty() ? std::string("none") : text;
}

// A track number beyond a FILE's tracks of that kind is a usage error that lists them.
bool check_track_numbers(const C_batch_options& options, std::string& error) {
  if (options.audio_track <= 0 && options.subtitle_track <= 0) return true;
  for (const C_batch_file& file : options.files) {
    media::clip_tracks tracks;
    if (!media::list_clip_tracks(file.path, tracks)) continue;  // reported when it fails to open
    if (options.audio_track > static_cast<int32_t>(tracks.audio.size())) {
      error = batch_text("--audio-track %: '%' has the audio tracks %",
                         {std::to_string(options.audio_track), file.path, track_list_text(tracks.audio)});
      return false;
    }
    if (options.subtitle_track > static_cast<int32_t>(tracks.subtitles.size())) {
      error = batch_text("--subtitle-track %: '%' has the subtitle tracks %",
                         {std::to_string(options.subtitle_track), file.path, track_list_text(tracks.subtitles)});
      return false;
    }
  }
  return true;
}

// Starts the run at segment `index`: the first as the Convert command does,
// a later one the same way (its clip opened when another one is open).
bool start_at(C_batch_run& app, int32_t index) {
  if (index == 0) {
    app.convert();
    return true;
  }
  const int32_t previous = app.segments.current;
  app.segments.current = index;
  app.select_in_list(index);
  const C_segment entry = app.segments.entries()[static_cast<size_t>(index)];
  if (app.engine.state == state_closed || !app.segments.valid(previous) ||
      !same_file(app.segments.entries()[static_cast<size_t>(previous)].file, entry.file)) {
    C_string error;
    const HRESULT hr = app.open_clip(entry.file, entry.subtitles, error, entry.subtitle_track);
    app.show_segment_range();
    if (FAILED(hr)) {
      app.show_reopen_failure(entry.file, error);
      return false;
    }
  }
  app.start_segment();
  return true;
}

// Every message the program shows goes to stderr with its caption; a
// question is answered no (the cancel question is the run's ask_cancel).
// The previous handler comes back when the run is over.
class C_batch_handlers {
 public:
  explicit C_batch_handlers(std::ostream& err) {
    previous_boxes_ = set_message_box_handler([this, &err](HWND, const char* text, const char* caption, UINT flags) {
      const int answer = answer_box(flags);
      // A fixed text is a catalog key, as in the window's boxes.
      std::string shown = formats_translated() ? translate(text) : text;
      // A question is shown with the answer it was given.
      if ((flags & MB_TYPEMASK) != MB_OK)
        shown += answer == IDYES ? " [Yes]" : answer == IDNO ? " [No]" : answer == IDCANCEL ? " [Cancel]" : " [OK]";
      if (watched) {
        watched->report(caption, shown);
      } else {
        err << (formats_translated() ? translate(caption) : caption) << ": " << one_line(shown) << "\n";
      }
      return answer;
    });
  }
  ~C_batch_handlers() { set_message_box_handler(previous_boxes_); }
  C_batch_handlers(const C_batch_handlers&) = delete;
  C_batch_handlers& operator=(const C_batch_handlers&) = delete;

  // The run whose outcomes the messages go to, null before it is made.
  C_batch_run* watched = nullptr;

 private:
  static int answer_box(UINT flags) {
    if ((flags & MB_TYPEMASK) == MB_YESNO || (flags & MB_TYPEMASK) == MB_YESNOCANCEL) return IDNO;
    if ((flags & MB_TYPEMASK) == MB_OKCANCEL) return IDCANCEL;
    return default_message_box_answer(flags);
  }

  message_box_handler previous_boxes_;
};

// --help, --version and --list-devices: true when one was asked for.
bool print_information(const C_batch_options& options, std::ostream& out) {
  if (options.help) {
    out << batch_help_text(options.config, options.device_index, options.preferences);
  } else if (options.version) {
    out << batch_program_name << " (Cinnabrook Converter) " << CINNA_VERSION << "\n";
  } else if (options.list_devices) {
    out << batch_device_list(options.device_index);
  } else {
    return false;
  }
  return true;
}

// The video compressor of the run: --list-codecs lists them, and one that
// is not installed or cannot convert ends the run.  The exit status when
// the run ends here, nothing when it goes on.
std::optional<int> check_codec(const C_batch_options& options, C_batch_streams streams) {
  codec_list codecs;
  int32_t codec = -1;
  const bool probed = probe_codecs(options.config.video_codec_name, codecs, codec);
  if (options.list_codecs) {
    for (size_t i = 0; i < codecs.size(); ++i) {
      C_string name;
      if (FAILED(codec_name(codecs[i], name))) continue;
      streams.out << (static_cast<int32_t>(i) == codec ? "* " : "  ") << name.c_str() << "\n";
    }
    return batch_exit_converted;
  }
  if (!probed || codec < 0) {
    streams.err << batch_program_name << ": "
                << batch_text(options.codec_given ? N_("unknown video compressor '%'; valid: %")
                                                  : N_("the stored video compressor '%' is not installed; valid: %"),
                              {options.config.video_codec_name, codec_choice_text(codecs)})
                << "\n";
    return options.codec_given ? batch_exit_usage : batch_exit_failed;
  }
  if (codec == 0) {
    // The empty entry makes no video the handheld can play, and no
    // conversion starts with it: refused before any file is touched.
    streams.err << batch_program_name << ": "
                << batch_text(
                       "the video compressor '%' cannot convert: the handheld plays MPEG-4 video only; "
                       "choose one from --list-codecs",
                       {options.config.video_codec_name})
                << "\n";
    return options.codec_given ? batch_exit_usage : batch_exit_failed;
  }
  return std::nullopt;
}

// The destination and --save; the exit status when the run ends here (a
// store that cannot be written, no FILE), nothing when it goes on.
std::optional<int> settle_settings(C_batch_options& options, C_batch_streams streams) {
  if (!options.destination_given) find_destination(options.config);
  if (options.save) {
    if (!options.config.save() || !save_device_type(options.device_index) || !options.preferences.save()) {
      streams.err << batch_program_name << ": "
                  << batch_text("the settings cannot be stored in %", {registry_store_folder()}) << "\n";
      return batch_exit_failed;
    }
    registry_flush();
    if (!options.quiet) streams.err << translate("Settings stored.") << "\n";
  }
  if (options.files.empty()) {
    if (options.save) return batch_exit_converted;
    streams.err << batch_program_name << ": " << translate("no FILE given (--help shows how to call it)") << "\n";
    return batch_exit_usage;
  }
  return std::nullopt;
}

// Converts from the first segment to the last; a segment that fails ends
// the program's run, and the next one starts a new run after it.
void convert_segments(C_batch_run& app, const volatile std::sig_atomic_t* cancel) {
  int32_t next = 0;
  while (!*cancel && app.segments.valid(next)) {
    app.finished = false;
    app.outcome(next);
    if (start_at(app, next)) app.wait_for_run();
    if (app.cancelling || app.finished) break;
    // A destination that cannot be looked at is said once, and is every
    // segment's reason.
    if (!app.planned()) {
      std::string reason;
      for (int32_t i = 0; i < app.segments.count() && reason.empty(); ++i) reason = app.outcome(i).failure;
      for (int32_t i = 0; i < app.segments.count() && !reason.empty(); ++i) app.fail(i, reason);
      break;
    }
    // The run stopped at its current segment (or the next could not start).
    const int32_t stopped = app.segments.valid(app.segments.current) ? app.segments.current : next;
    next = (stopped < next ? next : stopped) + 1;
  }
}

// What the run did, on stderr (and as the JSON summary); `failures` holds
// the files that did not open and gets the segments that were not
// converted.  Returns the exit status.
int report_run(C_batch_run& app, const C_batch_options& options, std::vector<std::string> failures, int status,
               C_batch_streams streams, const volatile std::sig_atomic_t* cancel) {
  const int32_t unopened = static_cast<int32_t>(failures.size());
  app.emit_until(app.segment_list().count());
  const bool cancelled_run = app.cancelling || *cancel;
  const int32_t count = app.segment_list().count();
  int32_t converted = 0, skipped = 0, cancelled = 0;
  for (int32_t i = 0; i < count; ++i) {
    C_segment_outcome& o = app.outcome(i);
    if (o.converted) {
      ++converted;
      continue;
    }
    const C_segment& s = app.segment_list().entries()[static_cast<size_t>(i)];
    if (o.exists)
      ++skipped;
    else if (cancelled_run && o.failure.empty())
      ++cancelled;
    std::string reason = o.exists                  ? std::string(translate("skipped: exists"))
                         : !o.failure.empty()      ? o.failure
                         : cancelled_run           ? std::string(translate("cancelled"))
                         : !o.last_message.empty() ? o.last_message
                                                   : std::string(translate("not converted"));
    failures.push_back(std::string(s.file.c_str()) + " (" + time_text(s.start) + " - " + time_text(s.end) +
                       "): " + reason);
  }
  // Every FILE given counts: one that did not open is one segment not converted.
  const int32_t total = count + unopened;
  const int32_t failed = total - converted - skipped - cancelled - unopened;
  // The summary in the user's language on stderr, in English in the JSON
  // record.
  std::string summary, shown;
  // A part counts `n` things; `values` fill its '%'s.
  const auto count_part = [&](const char* english, const char* english_plural, int32_t n,
                              std::initializer_list<std::string> values) {
    if (!summary.empty()) {
      summary += ", ";
      shown += translate(", ");
    }
    summary += batch_fill(n == 1 ? english : english_plural, values);
    shown += batch_count_text(english, english_plural, n, values);
  };
  count_part("% of % segment converted", "% of % segments converted", total,
             {std::to_string(converted), std::to_string(total)});
  if (unopened > 0)
    count_part("% file could not be opened", "% files could not be opened", unopened, {std::to_string(unopened)});
  if (failed > 0) count_part("% failed", "% failed", failed, {std::to_string(failed)});
  if (skipped > 0) count_part("% skipped: exists", "% skipped: exists", skipped, {std::to_string(skipped)});
  if (cancelled > 0) count_part("% cancelled", "% cancelled", cancelled, {std::to_string(cancelled)});
  if (!options.quiet) streams.err << shown << "\n";
  for (const std::string& failure : failures) streams.err << batch_text("failed: %", {failure}) << "\n";
  if (!app.renamed_outputs().empty() && !options.quiet) {
    streams.err << translate("Saved under new names (the wanted ones were taken):");
    for (const C_string& name : app.renamed_outputs()) streams.err << " " << name.c_str();
    streams.err << "\n";
  }
  const int exit_status = *cancel                          ? batch_exit_signal_base + static_cast<int>(*cancel)
                          : status != batch_exit_converted ? status
                          : failures.empty()               ? batch_exit_converted
                                                           : batch_exit_failed;
  if (options.json) {
    streams.out << "{\"summary\":" << json_string(summary) << ",\"segments\":" << total
                << ",\"converted\":" << converted << ",\"failed\":" << failed << ",\"not_opened\":" << unopened
                << ",\"skipped\":" << skipped << ",\"cancelled\":" << cancelled << ",\"exit_status\":" << exit_status
                << "}\n";
    streams.out.flush();
  }
  return exit_status;
}

}  // namespace

int run_batch(C_batch_options& options, C_batch_streams streams, const volatile std::sig_atomic_t* cancel) {
  if (print_information(options, streams.out)) return batch_exit_converted;
  C_batch_handlers handlers(streams.err);
  if (const std::optional<int> ended = check_codec(options, streams)) return *ended;
  if (const std::optional<int> ended = settle_settings(options, streams)) return *ended;
  if (std::string error; !check_track_numbers(options, error)) {
    streams.err << batch_program_name << ": " << error << "\n";
    return batch_exit_usage;
  }

  auto app = std::make_unique<C_batch_run>(streams, cancel, options);
  handlers.watched = app.get();
  int status = batch_exit_converted;
  if (!app->probe_codec()) {
    streams.err << batch_program_name << ": no video compressor is selected\n";
    status = batch_exit_failed;
  }

  std::vector<std::string> failures;
  if (status == batch_exit_converted) {
    failures = open_files(*app, options.files, cancel, options.json, streams.out);
    convert_segments(*app, cancel);
  }
  const int exit_status = report_run(*app, options, std::move(failures), status, streams, cancel);
  handlers.watched = nullptr;
  app.reset();
  return exit_status;
}
