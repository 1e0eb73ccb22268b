// The application object: one for the whole run of the program.  It owns
// the main window and its handles and is the main window's dialog
// procedure; the settings, the engine state with the filter graph, the
// segment list, the subtitles and the codec list are those of the
// conversion run it is (engine/conversion_run.h), whose window side it
// implements.
//
// Everything here runs on the user-interface thread.  The filter graph's
// streaming threads reach it only through the graph notification message
// (graph_notify_message), which arrives like any other window message; the
// few filter parameters set from here (gain, output size...) are the
// filters' own relaxed stores.
//
// Files: app.cpp (construction, teardown, run, the engine seams),
// main_window.cpp (initialisation, layout, enabling, painting, time
// display), commands.cpp (commands and notifications), segments.cpp (the
// list box and its operations), clip.cpp (opening a clip, clip
// information, subtitles on display), conversion.cpp (the window's side
// of the conversion run and the codec choice), dialogs.cpp (the secondary dialogs), project.cpp
// (the stored list).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/segment_list.h"
#include "engine/config.h"
#include "engine/conversion_run.h"
#include "engine/output_names.h"
#include "engine/preview_graph.h"
#include "foundation/string.h"
#include "platform/com/com.h"
#include "platform/win/ui/gdi.h"
#include "platform/win/ui/window.h"
#include "subtitles/subtitle_file.h"

inline constexpr const char* main_window_title = "Cinnabrook Mobile Video Converter";
inline constexpr const char* startup_caption = "Cinnabrook";
// One time bar step: half a second.
inline constexpr int32_t time_bar_step_ms = 500;
// Longest path the program keeps (the fixed fields that hold paths).
inline constexpr size_t max_path_length = 260;
// The status bar's id among the main window's children.
inline constexpr int status_bar_id = 59393;
// Size of the plain background while no skin picture is loaded.
inline constexpr int plain_background_width = 556;
inline constexpr int plain_background_height = 498;

class C_app : public dialog_handler, public C_conversion_run {
 public:
  explicit C_app(HINSTANCE instance = nullptr);
  ~C_app() override;
  C_app(const C_app&) = delete;
  C_app& operator=(const C_app&) = delete;

  // Settings, destination, main window, start-up drain, last project, the
  // message loop.  False when the window was not made or went away during
  // start-up.
  bool run();
  // run() without the message loop: the window is made and shown (tests
  // and screenshots drive the window themselves).  False as run().
  bool start();

  // ---- Main-window operations -----------------------------------------
  void play();
  void step_frame();
  void show_time(int32_t t = -1);
  void seek(int32_t t, bool move_thumb);
  // False when a running conversion was not cancelled.
  bool close_clip(bool full_reset) override;
  // The window with no clip open: status, title, controls and clip
  // information reset (what close_clip's full reset does after the close).
  void show_no_clip();
  void release_graph();
  void back_to_preview() override;
  void show_conversion_controls(bool on) override;
  void update_controls() override;
  void update_title() override;
  void set_preview_volume(int32_t volume);
  void set_time_range();
  bool apply_output_size();
  void place_video_window() override;
  void show_crop_mode();
  void open_in_shell(const C_string& path);
  // The directory of the program file, with its closing '/'.
  static C_string module_dir();
  void center_window(HWND window);
  // Status bar part 0 (also the engine's reporter).
  void show_status(const C_string& text) override;
  void show_status_part(int part, const C_string& text);

  // ---- Clip opening ----------------------------------------------------
  // Opens `name` for preview; without a subtitle name subtitles are loaded
  // automatically beside the clip (when the setting asks), with one (an
  // empty one included) that file is loaded.
  [[nodiscard]] HRESULT open_clip(const C_string& name, C_string& error_text);
  // subtitle_track above 0: `subtitles` is the clip itself and the
  // subtitles are its text subtitle track of that number (from 1).
  [[nodiscard]] HRESULT open_clip(const C_string& name, const C_string& subtitles, C_string& error_text,
                                  int32_t subtitle_track = 0) override;

  // ---- Segment list ------------------------------------------------------
  // With `failures`, a file that does not open is added there (path and
  // reason) instead of being reported at once.
  void open_files(const std::vector<C_string>& paths, bool replace,
                  std::vector<std::pair<C_string, C_string>>* failures = nullptr);
  // Files handed to the program (its command line, a later start): added
  // after the list, the first of them current; a folder adds its clips; the
  // ones that cannot be opened are named in one message.  Refused with a
  // status line while converting.  Held back until start() has restored the
  // last list, and while earlier handed files are still being opened.
  // False when they are refused (a conversion is running).
  bool open_handed_files(const std::vector<std::string>& paths);
  // Whether files handed over now would be taken: not while a conversion
  // runs (or is being prepared), which the status line says.  Nothing modal:
  // a later start waits for this answer.
  bool takes_handed_files();
  void remove_current();
  void split_current();
  void select(int32_t index);
  void close_all();
  void set_bound(int32_t index, uint32_t t, bool is_start, bool sticky);
  [[nodiscard]] C_string entry_text(int32_t index) const { return segments.entry_text(index); }
  void refill_list();
  void show_segment_range() override;
  // Builds the open clip again at the same position (a source choice changed).
  void reopen_current_clip();

  // ---- Undo and redo of the list (segments.cpp) ---------------------------
  // The list as it stands, kept before a command changes it (open, add,
  // close, remove, split, a bound set); the redo steps are dropped.
  void remember_list();
  // Back to the list before the last change, and forward again: the
  // current entry's file is reopened when it changed.  False when there is
  // no step to take (or a conversion runs).
  bool undo_list();
  bool redo_list();
  [[nodiscard]] bool can_undo() const;
  [[nodiscard]] bool can_redo() const;
  // Steps kept each way.
  static constexpr size_t undo_steps = 100;

  // ---- Recent files (commands.cpp) ---------------------------------------
  // The last clips opened, most recent first, at most main_ids::recent_count;
  // kept in a registry value of their own.
  [[nodiscard]] std::vector<C_string> recent_files() const;
  void note_recent_file(const C_string& path);
  // The File menu with the recent files in it.
  void show_recent_files();

  // ---- Clip information and size estimate ---------------------------------
  void show_clip_info(const C_string* path);
  // The resolution line: the resizer's source size (the upright picture
  // without the bars cut away); kept when there is no resizer.
  void show_resolution() override;
  [[nodiscard]] uint32_t estimate_kb(int32_t index) const;
  void show_estimate();

  // ---- Subtitles --------------------------------------------------------
  // Brings the subtitle strip up to date with position t (ms).
  void update_subtitle(int32_t t);
  // Loads a subtitle file for the open clip; the displayed entry is reset.
  subtitle_load_result load_subtitle_file(const C_string& path) override;
  // Strip text, list, label 1042 and loaded path cleared.
  void unload_subtitles();
  // The subtitle field (1042) and the shown line of the strip.
  void show_subtitle_source(const C_string& text) override;
  // Kept for the status line the open ends with.
  void report_unused_subtitles(const C_string& file, const char* reason) override;
  C_string unused_subtitles_;
  void subtitles_changed() override { displayed_subtitle = nullptr; }
  // The display font with the subtitle script's character set, given to
  // the window, its status bar and every child.
  void make_window_font();
  // The text the strip shows for an entry: per-line reversed for Hebrew.
  [[nodiscard]] C_string subtitle_display_text(const C_string& text) const;

  // ---- The window's side of the conversion run, codec choice (conversion.cpp)
  HWND box_owner() const override { return window; }
  void select_in_list(int32_t index) override;
  void show_segment_started(int32_t index) override;
  void show_run_started() override;
  // Collects the files each converted segment wrote.
  void segment_finished(int32_t index, segment_result result, const std::vector<C_string>& outputs,
                        const C_string& error) override;
  // The end-of-run line; then, unless the computer is to be switched off, a
  // box nobody waits for names the files written and offers to open the
  // destination folder.
  void show_run_finished(const C_string& line) override;
  void show_preview_picture() override;
  // The line that names the files written (empty when none).
  [[nodiscard]] C_string written_files_text() const;
  void accept_dropped_files() override;
  bool shutdown_asked() override;
  void shutdown_pc() override;
  // The "Cancel conversion?" box.
  bool ask_cancel() override;
  bool keep_waiting(run_wait what) override;
  void waiting_ended() override;
  bool busy_shown_ = false;
  // The window was closed during a wait of the run's own (and the run
  // cancelled): it closes once the wait is over.
  bool close_after_wait_ = false;
  void enumerate_codecs();
  void select_codec(int32_t index);

  // ---- Secondary dialogs (dialogs.cpp) ------------------------------------
  void show_open_failure(const C_string& path, const C_string& error_text, HRESULT hr);
  // The existing-files question; `ask` when cancelled.
  existing_outputs ask_existing_outputs(const std::vector<C_string>& names) override;
  void show_options_dialog();
  void show_about_dialog();
  void show_video_codec_dialog() override;
  void show_audio_codec_about();
  void show_context_help(int control_id, HWND control);

  // ---- Project record (project.cpp) -------------------------------------
  void save_project();
  void load_project();

  // ---- Skin ----------------------------------------------------------
  void load_buttons();
  bool load_background();
  // Subtitle strip and shutdown box under the preview box of the layout.
  void place_subtitle_strip();

  // ---- Dialog procedure ------------------------------------------------
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;
  void on_timer(HWND dialog, UINT_PTR timer_id) override;
  void on_hscroll(HWND dialog, HWND control, int id, int code, int position, bool shift) override;
  LRESULT on_notify(HWND dialog, const notify_info& info) override;
  void on_help(HWND dialog, int control_id, HWND control) override;
  void on_drop_files(HWND dialog, const std::vector<std::string>& paths) override;
  void on_close(HWND dialog) override;
  void on_destroy(HWND dialog) override;
  void on_paint(HWND dialog) override;
  bool on_erase_background(HWND dialog, HDC dc) override;
  ctl_color_result on_ctl_color(HWND dialog, HDC dc, int control_id, HWND control) override;
  void on_draw_item(HWND dialog, const draw_item_info& item) override;
  // Space plays and pauses, Delete removes the selected entry.
  bool on_key(HWND dialog, const key_info& key) override;
  LRESULT on_user_message(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) override;

  // ---- Commands (commands.cpp) -------------------------------------------
  void command_open(bool replace);
  // Opens chosen or dropped files: when the list holds entries, asks once
  // whether they replace it or are added to it.
  void open_chosen_files(const std::vector<C_string>& paths, bool replace);
  // Play when paused, pause when playing.
  void toggle_play();
  // Loads a subtitle file as the current entry's subtitles (the Load command
  // after its file dialog).
  void load_entry_subtitles(const std::string& name);
  void command_exit();
  void command_load_subtitles();
  void command_unload_subtitles();
  void command_make_pdb();
  void command_orientation();
  void command_crop_mode(int32_t mode);
  void command_volume_boost_changed(bool editing_ended);
  void command_set_bound(bool is_start);
  // Pauses the stopped preview graph again (after a change of the output size).
  void cue_preview();
  // The video file dialog: paths to open (empty when cancelled or refused).
  std::vector<C_string> video_file_dialog();

  // ---- State (public: the engine operations and the dialogs use it) ------
  HINSTANCE instance = nullptr;
  HWND window = nullptr;  // the main dialog
  HWND status_bar = nullptr;
  HWND video_host = nullptr;      // 1058, hosts the preview video window
  HWND time_bar = nullptr;        // 1002
  HWND volume_slider = nullptr;   // 1012
  HWND list_box = nullptr;        // 1014
  HWND subtitle_strip = nullptr;  // 1040
  HMENU menu = nullptr;
  HFONT font = nullptr;
  HBITMAP background = nullptr;
  HBITMAP buttons = nullptr;
  int32_t background_width = plain_background_width;
  int32_t background_height = plain_background_height;

  // Facts of the chosen video compressor (the codec choice sets them).
  bool can_set_bitrate = false;
  bool has_config_dialog = false;
  bool has_about_dialog = false;

  const C_subtitle_list::value_type* displayed_subtitle = nullptr;

 private:
  // The window's dialogs change the settings and the codec choice it keeps
  // for the run.
  friend class C_options_dialog;
  friend class C_video_codec_dialog;

  void layout_controls();
  void fill_lists();
  void draw_image_button(const draw_item_info& item, int row);
  void draw_subtitle_area(const draw_item_info& item);
  void blit_background_under(HWND control, HDC dc, int offset);
  // subtitle_name null: none given (automatic loading).
  HRESULT open_clip_with(const C_string& name, const C_string* subtitle_name, C_string& error_text,
                         int32_t subtitle_track);
  bool running_message_loop_ = false;
  bool accepting_handed_files_ = false;
  bool opening_handed_files_ = false;
  std::vector<std::string> pending_handed_files_;
  bool compressor_dialogs_installed_ = false;
  // Opens an entry's clip with its subtitles; false when that failed, after
  // the failure has been shown.
  bool open_entry(const C_segment& entry);
  struct list_state {
    std::vector<C_segment> entries;
    int32_t current = 0;
  };
  [[nodiscard]] list_state list_now() const { return {segments.entries(), segments.current}; }
  bool restore_list(const list_state& state);
  // Whether `steps` holds a list other than the one standing (undo and redo
  // alike), and the step itself: the newest such list in `from` is
  // restored, the one it replaced goes onto `to`.
  [[nodiscard]] bool can_step(const std::vector<list_state>& steps) const;
  bool step_list(std::vector<list_state>& from, std::vector<list_state>& to);
  std::vector<list_state> undo_stack_, redo_stack_;
  // A Shift-drag of the time bar is one undo step however many bounds it sets.
  bool dragging_bound_ = false;
  // The video files the running conversion wrote, in order.
  std::vector<C_string> written_outputs_;
};

// Reverses each line (the parts between line feeds) of UTF-8 text by
// characters; the line order stays.
std::string reverse_lines_by_characters(const std::string& text);
