// The conversion run: the engine, the segment list and the run that
// converts the list from its first entry to its last, one output file per
// segment, without a window.
//
// start_segment names the output and has the engine rebuild the open
// clip's graph for it; update_progress (every main_timer_period_ms while
// converting) and on_graph_event (when the graph posts
// graph_notify_message) watch it; segment_done finalises the file and goes
// on with the next segment, reopening the clip when the next one is
// another file.  What a window shows of it comes through the virtual
// operations below, which do nothing here: the program's main window
// implements them, the batch converter has its own.  What a front end
// learns of the run is typed (segment_finished, show_progress, the
// questions ask_existing_outputs and ask_cancel): the texts of status
// lines and message boxes are only shown, never read back.  Message boxes
// go through MessageBoxA (platform/win/messages.h).
//
// Ownership: the front end derives from the run and keeps its state (the
// protected fields); everyone else sees the read-only views.
//
// Threads: the user-interface thread only, as the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/config.h"
#include "engine/output_names.h"
#include "engine/preview_graph.h"
#include "engine/segment_list.h"
#include "foundation/string.h"
#include "platform/com/com.h"
#include "platform/win/file.h"
#include "platform/win/translate.h"
#include "media/embedded_subtitles.h"
#include "subtitles/subtitle_file.h"

inline constexpr UINT_PTR main_timer_id = 1;
inline constexpr UINT main_timer_period_ms = 100;

// The question a front end asks before a running conversion is cancelled.
inline constexpr const char* cancel_question_caption = N_("Cancel conversion?");
inline constexpr const char* cancel_question_text =
    N_("Movie conversion is in progress. Are you sure you want to break conversion?");

// How a segment of the run ended.
enum class segment_result {
  converted,   // its files are written under their names
  exists,      // passed over: its file exists and the policy keeps it
  no_picture,  // passed over: it holds no video frame, no file is made
  failed,      // nothing of it is left
  cancelled,   // the user stopped it; nothing of it is left
};

// What the run waits for on its own thread (C_conversion_run::keep_waiting).
enum class run_wait {
  black_bars,      // the source's black-bar search, before the conversion graph is built
  subtitle_track,  // the clip's subtitle track read to its end, before a segment is finished
};

class C_conversion_run : public C_engine_reporter {
 public:
  C_conversion_run() = default;
  ~C_conversion_run() override = default;
  C_conversion_run(const C_conversion_run&) = delete;
  C_conversion_run& operator=(const C_conversion_run&) = delete;

  // ---- The run ---------------------------------------------------------
  // Starts at the first segment (the Convert command), opening its clip
  // when another one is open.
  void convert();
  // Chooses the output names of every segment (output_plan) before the
  // run starts, asking once (ask_existing_outputs) when files of earlier
  // runs have them and the policy is `ask`.  False when the user
  // cancelled: nothing is converted.
  [[nodiscard]] bool plan_run();
  // Destination, clip title and numbering of segment `index`.
  [[nodiscard]] C_string wanted_output_base(int32_t index) const;
  void start_segment();
  void update_progress();
  void on_graph_event();
  void segment_done();
  // Completes the segment being written: its subtitles, its packing, its
  // files under their names.  converted, no_picture or failed (error_text).
  [[nodiscard]] segment_result finalize_segment(C_string& error_text);
  // Deletes the files of the segment being written (its temporary names);
  // call after the writer has been released.
  void discard_output();
  // The position shown (ms): the graph's, or the segment's start plus
  // the resizer's position while converting.
  [[nodiscard]] int32_t current_time();
  // Frame count, length and frame rate of the open clip, for subtitle files.
  [[nodiscard]] C_clip_timing clip_timing() const;
  // Pauses a playing preview; cancels a conversion when the user agrees
  // (confirm_cancel), deleting its partial file.
  void stop();
  // Pauses the conversion and asks (ask_cancel); false when the user goes
  // on, and the graph runs again.
  [[nodiscard]] bool confirm_cancel();
  // Inside a wait of the run's own (keep_waiting): the window is served, but
  // nothing but a cancel may touch the clip or the graph.
  [[nodiscard]] bool in_run_wait() const { return waiting_; }
  // Inside such a wait: a cancel has been agreed to, the wait ends with it.
  [[nodiscard]] bool run_wait_cancelled() const { return waiting_ && wait_cancelled_; }
  // "File cannot be opened: %\n%" titled "Error".
  void show_reopen_failure(const C_string& path, const C_string& error_text);

  // ---- Opening a clip: the steps every open shares ---------------------
  // Before the clip is built: the source's choices (the audio track asked
  // for or of the preferred language, black bars cut away or not).
  void choose_source() const;
  // After the clip `name` is open, its subtitles: with subtitle_track above
  // 0 and `subtitle_name` the clip, that text subtitle track; with a
  // subtitle name, that file; without one (automatic loading, or a track
  // asked for by number) a file beside the clip, else a text subtitle
  // track inside it (the one asked for, else the preferred language's,
  // else the forced or default one, else the first).  Failures are silent.
  void open_clip_subtitles(const C_string& name, const C_string* subtitle_name, int32_t subtitle_track);
  // Another entry of the open clip becomes current: its own subtitles (file,
  // track or none) replace those loaded when they differ; the clip stays open.
  void use_entry_subtitles(const C_segment& entry);
  // Loads a subtitle file for the open clip (a track in use is dropped);
  // on failure none is loaded.
  virtual subtitle_load_result load_subtitle_file(const C_string& path);
  // Uses the open clip's text subtitle track `number` (from 1): its pass
  // starts, the field shows "film.mkv [2: eng]"; false when there is none.
  bool use_subtitle_track(const C_string& clip, int32_t number);
  // Takes the cues the track's pass has found so far into the list: sorted
  // by their start and clipped to the clip (text kept as UTF-8).
  void absorb_track_subtitles();
  // Waits for the track's pass to end and takes every cue (the conversion);
  // false when the wait was cancelled (keep_waiting).
  [[nodiscard]] bool finish_track_subtitles();
  // No text subtitle track in use.
  void drop_track_subtitles();

  // ---- What a window does with the run (nothing here) ------------------
  // Opens `name` for preview with the subtitle file `subtitles` (an empty
  // one: none); subtitle_track above 0: `subtitles` is the clip itself and
  // the subtitles are its text subtitle track of that number (from 1).
  [[nodiscard]] virtual HRESULT open_clip(const C_string& name, const C_string& subtitles, C_string& error_text,
                                          int32_t subtitle_track) = 0;
  // False when a running conversion was not cancelled.
  virtual bool close_clip(bool full_reset) = 0;
  // The conversion graph turned back into the preview (closed when that fails).
  virtual void back_to_preview() = 0;
  // The existing-files question; `ask` when cancelled.
  virtual existing_outputs ask_existing_outputs(const std::vector<C_string>& names) = 0;
  // The cancel question (cancel_question_caption) while the conversion is
  // paused: true when the user agrees to cancel.
  [[nodiscard]] virtual bool ask_cancel() = 0;
  // Called about every 100 ms while the run waits on its own thread for a
  // pass of its own (`what`): the front end shows that it is busy (and may
  // serve its window); false cancels the wait.  A cancel asked for meanwhile
  // (stop, confirm_cancel) cancels it too.
  [[nodiscard]] virtual bool keep_waiting(run_wait /*what*/) { return true; }
  // The wait keep_waiting was called in is over.
  virtual void waiting_ended() {}
  // Segment `index` is over (its status line, when it has one, is shown
  // just before): `outputs` are its files, the video file first (written
  // when converted; for exists and no_picture the name it would have had);
  // `error` is the line that says why it failed or was passed over.
  virtual void segment_finished(int32_t /*index*/, segment_result /*result*/, const std::vector<C_string>& /*outputs*/,
                                const C_string& /*error*/) {}
  // The progress line of the segment being converted, `percent` (0..100) done.
  virtual void show_progress(int32_t /*percent*/, const C_string& line) { show_status(line); }
  // A step of the segment's finalisation ("Finalizing conversion...").
  virtual void show_finalizing(const C_string& line) { show_status(line); }
  // The run is over; `line` names what did not go as asked.
  virtual void show_run_finished(const C_string& line) { show_status(line); }
  // The run ended on the preview graph (no segment was converted): the
  // window shows the open clip's picture again.
  virtual void show_preview_picture() {}
  // Owner of the run's message boxes.
  [[nodiscard]] virtual HWND box_owner() const { return nullptr; }
  // False for a front end that shows no preview (the batch converter): its
  // clips are decoded for the conversion from the open on.
  [[nodiscard]] virtual bool shows_preview() const { return true; }
  virtual void show_video_codec_dialog() {}
  virtual void update_controls() {}
  virtual void update_title() {}
  virtual void show_segment_range() {}
  virtual void show_conversion_controls(bool) {}
  virtual void place_video_window() {}
  // The source's picture size changed (black bars cut away).
  virtual void show_resolution() {}
  // The subtitle field shows `text` (the file's name, or the clip's with its track).
  virtual void show_subtitle_source(const C_string&) {}
  // A subtitle file found beside the clip exists but is not used, for
  // `reason`; the status line says so.
  virtual void report_unused_subtitles(const C_string& file, const char* reason);
  // The subtitle list got new lines: the line shown is looked up again.
  virtual void subtitles_changed() {}
  // Segment `index` is selected in the list.
  virtual void select_in_list(int32_t) {}
  // The segment being converted is shown (its subtitle strip cleared).
  virtual void show_segment_started(int32_t) {}
  // The graph runs: dropped files are refused, the shutdown box offered.
  virtual void show_run_started() {}
  // Dropped files are taken again.
  virtual void accept_dropped_files() {}
  // The run is over: whether the user asked to switch the computer off.
  [[nodiscard]] virtual bool shutdown_asked() { return false; }
  virtual void shutdown_pc() {}

  // ---- Read-only views of the run's state ------------------------------
  [[nodiscard]] const C_engine& engine_state() const { return engine; }
  [[nodiscard]] const C_config& settings() const { return config; }
  [[nodiscard]] int32_t device() const { return device_index; }
  [[nodiscard]] const C_segment_list& segment_list() const { return segments; }
  [[nodiscard]] const C_subtitle_list& subtitle_list() const { return subtitles; }
  // The loaded subtitle file (the clip itself for a track), null when none.
  [[nodiscard]] const C_string& subtitle_source() const { return subtitle_path; }
  // The clip's text subtitle track in use (from 1), 0 when none.
  [[nodiscard]] int32_t subtitle_track() const { return subtitle_track_in_use; }
  [[nodiscard]] const C_clip_preferences& clip_preferences() const { return preferences; }
  [[nodiscard]] const std::vector<com_ptr<IMoniker>>& codecs() const { return codec_list; }
  [[nodiscard]] int32_t selected_codec() const { return codec_index; }
  // The file names that took a free name in this run.
  [[nodiscard]] const std::vector<C_string>& renamed_outputs() const { return renamed_outputs_; }
  // Whether the run's names are chosen (false after the destination could
  // not be looked at, or the question was cancelled).
  [[nodiscard]] bool planned() const { return !output_plan_.empty(); }
  // 0..100 while converting.
  [[nodiscard]] int32_t conversion_percent() const { return conversion_percent_; }
  // When the segment being converted started (timeGetTime).
  [[nodiscard]] DWORD segment_start_tick() const { return start_tick_; }

  // ---- Choices of the front end that start no operation ------------------
  // What a run does with outputs of earlier runs (the program asks; the
  // batch converter has its own policy).
  void set_existing_policy(existing_outputs policy) { existing_policy_ = policy; }
  // Track numbers for every clip opened from now on: 1.. among the clip's
  // tracks of that kind; 0 chooses by the preferences; subtitle -1: none.
  void ask_for_tracks(int32_t audio, int32_t subtitle) {
    asked_audio_track_ = audio;
    asked_subtitle_track_ = subtitle;
  }
  // The progress of the segment being converted starts again, as begun at
  // `tick`: the next update_progress shows its line and percent.
  void restart_progress(DWORD tick);

 protected:
  // ---- The state a front end keeps (the window, the batch converter) ----
  // Written by the front end that derives from the run, as its user
  // chooses, and by the run's own operations; others see the views above.
  C_engine engine;  // the engine state with the graph and the clip facts
  C_config config;
  int32_t device_index = 0;
  C_segment_list segments;    // with segments.current, the current index
  C_subtitle_list subtitles;  // of the open clip
  C_string subtitle_path;     // the loaded subtitle file, null when none
  // The text subtitle track of the open clip in use (from 1; subtitle_path
  // is then the clip), 0 when the subtitles come from a file or there are none.
  int32_t subtitle_track_in_use = 0;
  std::unique_ptr<media::embedded_subtitle_reader> track_subtitles;
  C_clip_preferences preferences;             // stored beside the record (remove black bars, preferred languages)
  std::vector<com_ptr<IMoniker>> codec_list;  // entry 0: "<uncompressed>" (null)
  int32_t codec_index = -1;                   // -1: not selected

 private:
  // Runs `wait` (given the hook to call about every 100 ms: false to give
  // up) inside a wait of the run's own; false when it was cancelled.
  bool run_own_wait(run_wait what, const std::function<bool(const std::function<bool()>& keep)>& wait);
  // Inside a wait of the run's own: a cancel agreed to is kept for it.
  bool waiting_ = false;
  bool wait_cancelled_ = false;
  // Why segment `index` makes no file (exists, no_picture), converted when it does.
  segment_result skip_reason(int32_t index) const;
  // Makes the next segment current, its clip open; false when the run is
  // over (its end shown).  from_conversion: the graph is the conversion graph.
  bool next_segment(bool from_conversion);
  void finish_run(bool from_conversion, bool may_shut_down);
  // The conversion graph gives way to the preview, the segment's files go
  // and the run ends cancelled at segment `index`.
  void end_cancelled_segment(int32_t index);
  // The steps of finalize_segment, each false (error_text) when it failed.
  // The segment's subtitles as its ".sub" under a temporary name, appended
  // to the video file when they are packed.
  [[nodiscard]] bool write_subtitles(const C_segment& segment, C_string& error_text);
  // The video file packed into a Palm database (make_pdb), which becomes
  // the file to commit.
  [[nodiscard]] bool pack_database(C_string& error_text);
  // The finished files renamed to their names, together: a name taken
  // during the run sends them to the next free base.
  [[nodiscard]] bool commit_outputs(C_string& error_text);
  // Renames `temp` to `final_name`; `planned`: the name is the plan's own,
  // which may replace a file of an earlier run when the plan says so.
  // False with the last error (ERROR_ALREADY_EXISTS: the name is taken).
  [[nodiscard]] bool commit_file(own_temporary& temp, const C_string& final_name, bool planned, C_string& error_text);

  int32_t asked_audio_track_ = 0;
  int32_t asked_subtitle_track_ = 0;
  C_string output_base_;  // file being written by a conversion, without extension
  existing_outputs existing_policy_ = existing_outputs::ask;
  std::vector<C_output_choice> output_plan_;  // one per segment, from plan_run
  // The current segment's files under their temporary names (the
  // program's own, platform/win/file.h), none when not held.
  own_temporary output_temp_;                // the AVI (with make_pdb, the data of the database)
  own_temporary subtitle_temp_;              // its ".sub"
  own_temporary packing_file_;               // the database while it is written
  std::vector<C_string> renamed_outputs_;    // file names that took a free name in this run
  std::vector<C_string> skipped_outputs_;    // "name (why)" of the segments this run did not convert
  std::vector<C_string> committed_outputs_;  // the files finalize_segment put under their names

  int32_t conversion_percent_ = 0;
  // Progress memory of the segment being converted.
  int32_t last_percent_ = -1;
  int32_t last_line_position_ = -10000;
  DWORD start_tick_ = 0;
};
