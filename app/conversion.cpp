// The main window's side of the conversion run (engine/conversion_run.h)
// and the choice of video compressor.
#include "app/app.h"
#include "engine/codecs.h"
#include "platform/win/messages.h"
#include "platform/win/ui/power.h"
#include "resources/main_dialog.h"

void C_app::select_in_list(int32_t index) {
  if (list_box) list_set_selection(list_box, index);
}

void C_app::show_segment_started(int32_t index) {
  if (window) SetDlgItemTextA(window, main_ids::subtitle_strip, "");
  select_in_list(index);
  show_segment_range();
}

void C_app::show_run_started() {
  if (window) {
    DragAcceptFiles(window, FALSE);
    CheckDlgButton(window, main_ids::shutdown, BST_UNCHECKED);
  }
  show_conversion_controls(true);
}

void C_app::accept_dropped_files() {
  if (window) DragAcceptFiles(window, TRUE);
}

bool C_app::shutdown_asked() { return window && IsDlgButtonChecked(window, main_ids::shutdown) == BST_CHECKED; }

void C_app::shutdown_pc() { request_power_off(); }

bool C_app::ask_cancel() {
  return MessageBoxA(window, cancel_question_text, cancel_question_caption, MB_ICONWARNING | MB_YESNO) == IDYES;
}

void C_app::enumerate_codecs() {
  int32_t selected = codec_index;
  if (!probe_codecs(config.video_codec_name, codec_list, selected)) return;
  select_codec(selected);
  update_controls();
  refill_list();
}

void C_app::select_codec(int32_t index) {
  codec_index = index;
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
