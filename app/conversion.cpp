// The conversion run and the choice of video compressor.  Until they are
// built, nothing is selected ("<not selected>"), Convert does nothing and
// the graph's events serve the preview only.
#include "app/app.h"
#include "resources/main_dialog.h"

void C_app::convert() {}

void C_app::start_segment() {}

void C_app::update_progress() {}

void C_app::on_graph_event() {
  if (!engine.media_event) return;
  LONG code = 0;
  LONG_PTR param1 = 0, param2 = 0;
  while (engine.media_event && engine.media_event->GetEvent(&code, &param1, &param2, 0) >= 0) {
    engine.media_event->FreeEventParams(code, param1, param2);
    if (code == EC_COMPLETE || code == 0x114) {
      if (engine.state == state_playing) stop();
    } else if (code == EC_VIDEO_SIZE_CHANGED) {
      if (engine.state != state_converting) place_video_window();
    }
  }
}

void C_app::segment_done() {}

bool C_app::finalize_segment(C_string& error_text) {
  error_text = C_string();
  return true;
}

void C_app::shutdown_pc() {}

void C_app::enumerate_codecs() {
  codec_list.clear();
  codec_list.push_back(nullptr);
  select_codec(-1);
}

void C_app::select_codec(int32_t index) {
  codec_index = index;
  can_set_bitrate = has_config_dialog = has_about_dialog = false;
  if (window) SetDlgItemTextA(window, main_ids::video_codec_name, "<not selected>");
}
