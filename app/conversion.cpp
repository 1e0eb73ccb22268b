// The main window's side of the conversion run (engine/conversion_run.h)
// and the choice of video compressor.
#include "app/app.h"
#include "engine/codecs.h"
#include "foundation/paths.h"
#include "foundation/xstr.h"
#include "platform/win/messages.h"
#include "platform/win/ui/power.h"
#include "resources/main_dialog.h"

// The window operations here test their handles first, so they do nothing while the window or list
// does not exist.
void C_app::select_in_list(int32_t index) {
  if (list_box) list_set_selection(list_box, index);
}

void C_app::show_segment_started(int32_t index) {
  if (window) SetDlgItemTextA(window, main_ids::subtitle_strip, "");
  select_in_list(index);
  show_segment_range();
}

// Dropped files are refused from here until accept_dropped_files() turns them on again. The
// shutdown box is cleared so that a tick left from an earlier run does not carry over.
void C_app::show_run_started() {
  if (window) {
    DragAcceptFiles(window, FALSE);
    CheckDlgButton(window, main_ids::shutdown, BST_UNCHECKED);
  }
  show_conversion_controls(true);
}

void C_app::segment_finished(int32_t, segment_result result, const std::vector<C_string>& outputs, const C_string&) {
  if (result == segment_result::converted && !outputs.empty()) written_outputs_.push_back(outputs.front());
  // A cancelled run names nothing at the next one's end.
  if (result == segment_result::cancelled) written_outputs_.clear();
}

C_string C_app::written_files_text() const {
  // A few files by name; more as a count with their folder.
  constexpr size_t named = 3;
  if (written_outputs_.empty()) return C_string();
  if (written_outputs_.size() > named)
    return C_xstr("\nWritten: % files in %")
        .feed(static_cast<uint32_t>(written_outputs_.size()))
        .feed(config.destination_dir)
        .result();
  std::string names;
  for (const C_string& file : written_outputs_) {
    if (!names.empty()) names += ", ";
    names += file_name_part(file).c_str();
  }
  return C_xstr("\nWritten: %").feed(names.c_str()).result();
}

void C_app::show_run_finished(const C_string& line) {
  show_status(line);
  // The files written, and the folder they are in a click away; a box
  // nobody waits for, and none when the computer is to be switched off.
  const C_string written = written_files_text();
  written_outputs_.clear();
  if (written.empty() || shutdown_asked() || !window) return;
  const C_string folder(config.destination_dir);
  HWND owner = window;
  MessageBoxLaterA(owner, C_xstr("%\nOpen the destination folder?").feed(line + written).text(), main_window_title,
                   MB_YESNO | MB_DEFBUTTON2 | MB_ICONINFORMATION,
                   {C_xstr("Open folder").text(), C_xstr("Close").text()}, [this, owner, folder](int answer) {
                     if (answer == IDYES && window == owner) open_in_shell(folder);
                   });
}

void C_app::show_preview_picture() {
  if (engine.state != state_ready) return;
  step_frame();
}

void C_app::accept_dropped_files() {
  if (window) DragAcceptFiles(window, TRUE);
}

bool C_app::shutdown_asked() { return window && IsDlgButtonChecked(window, main_ids::shutdown) == BST_CHECKED; }

void C_app::shutdown_pc() { request_power_off(); }

bool C_app::ask_cancel() {
  return MessageBoxA(window, cancel_question_text, cancel_question_caption, MB_ICONWARNING | MB_YESNO) == IDYES;
}

// The window stays served while the run waits (Stop, Esc or closing the
// window asks as ever; a Yes ends the wait, and the run with it), with the
// busy cursor.
bool C_app::keep_waiting(run_wait what) {
  if (!busy_shown_ && window) {
    set_window_cursor(window, cursor_kind::wait);
    if (what == run_wait::black_bars)
      show_status("Looking for black bars...");
    else
      show_status("Reading the clip's subtitle track...");
    busy_shown_ = true;
  }
  pump_messages();
  return true;
}

void C_app::waiting_ended() {
  if (busy_shown_ && window) set_window_cursor(window, cursor_kind::arrow);
  busy_shown_ = false;
  if (close_after_wait_ && window) PostMessageA(window, WM_CLOSE, 0, 0);
  close_after_wait_ = false;
}

void C_app::enumerate_codecs() {
  // The probe starts from the current index and may replace it; when it returns false, the
  // selection and the controls stay as they are.
  int32_t selected = codec_index;
  if (!probe_codecs(config.video_codec_name, codec_list, selected)) return;
  select_codec(selected);
  update_controls();
  refill_list();
}

void C_app::select_codec(int32_t index) {
  codec_index = index;
  // Cleared before the range test, so that no ability of the previous codec survives a failed
  // choice. With three codecs, an index of 3 or -1 ends as -1 with all three flags false.
  can_set_bitrate = has_config_dialog = has_about_dialog = false;
  if (index < 0 || static_cast<size_t>(index) >= codec_list.size()) {
    codec_index = -1;
    if (window) SetDlgItemTextA(window, main_ids::video_codec_name, codec_not_selected_label);
    return;
  }
  IMoniker* entry = codec_list[static_cast<size_t>(index)];
  C_string name;
  if (SUCCEEDED(codec_name(entry, name)) && window) SetDlgItemTextA(window, main_ids::video_codec_name, name.c_str());
  const codec_caps caps = query_codec_caps(entry);
  can_set_bitrate = caps.can_set_bitrate;
  has_config_dialog = caps.has_config_dialog;
  has_about_dialog = caps.has_about_dialog;
}
