// What the main window does for each command and notification.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/command_line.h"
#include "foundation/paths.h"
#include "foundation/xstr.h"
#include "platform/win/translate.h"
#include "platform/win/file.h"
#include "platform/win/ui/common_dialogs.h"
#include "resources/main_dialog.h"

namespace ids = main_ids;

namespace {

constexpr const char* video_patterns = video_file_patterns;
constexpr const char* subtitle_patterns = "*.sub; *.srt; *.txt";

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void show_invalid_path(HWND owner, const std::string& name) {
  MessageBoxA(owner,
              C_xstr("Invalid filename or path: '%'.\nMake sure the path or name doesn't contain any special "
                     "non-standard characters (e.g. punktation on letters).")
                  .feed(name.c_str())
                  .text(),
              "Invalid path", MB_OK);
}

}  // namespace

void C_app::on_command(HWND, int id, int notification, HWND) {
  switch (id) {
    case ids::stop:
      stop();
      break;
    case ids::play:
      C_app::play();
      break;
    case ids::step:
      step_frame();
      break;
    case ids::add_files:
    case ids::open:
      command_open(id == ids::open);
      break;
    case ids::exit_program:
      command_exit();
      break;
    case ids::convert:
      C_app::convert();
      break;
    case ids::list:
      if (notification == LBN_SELCHANGE) select(list_get_selection(list_box));
      break;
    case ids::frequency:
    case ids::audio_bitrate:
    case ids::video_bitrate:
      if (notification == CBN_SELENDOK) {
        const int position = list_get_selection(GetDlgItem(window, id));
        if (position < 0) break;
        if (id == ids::frequency) config.audio_frequency_index = position;
        if (id == ids::audio_bitrate) config.audio_bitrate_index = position;
        if (id == ids::video_bitrate) config.video_bitrate_index = position + video_bitrate_first;
        config.save();
        show_estimate();
      }
      break;
    case ids::force_mono:
      config.force_mono = IsDlgButtonChecked(window, ids::force_mono) == BST_CHECKED;
      config.save();
      break;
    case ids::reduce_frames:
      config.reduce_frames = IsDlgButtonChecked(window, ids::reduce_frames) == BST_CHECKED;
      config.save();
      break;
    case ids::audio_enable:
      config.audio_enabled = IsDlgButtonChecked(window, ids::audio_enable) == BST_CHECKED;
      config.save();
      show_estimate();
      break;
    case ids::landscape:
    case ids::portrait:
      if (notification == BN_CLICKED) command_orientation();
      break;
    case ids::remove_entry:
      remove_current();
      break;
    case ids::set_start:
    case ids::set_end:
      command_set_bound(id == ids::set_start);
      break;
    case ids::help:
      enter_context_help_mode(window);
      break;
    case ids::subtitle_strip:
      config.draw_subtitles = config.draw_subtitles ? 0 : 1;
      if (menu && menu_has_item(menu, ids::subtitle_strip))
        CheckMenuItem(menu, ids::subtitle_strip, config.draw_subtitles != 0);
      config.save();
      break;
    case ids::load_subtitles:
      command_load_subtitles();
      break;
    case ids::unload_subtitles:
      command_unload_subtitles();
      break;
    case ids::make_pdb:
      command_make_pdb();
      break;
    case ids::close_files:
      close_all();
      break;
    case ids::split:
      C_app::split_current();
      break;
    case ids::about:
      show_about_dialog();
      break;
    case ids::files:
      open_in_shell(config.destination_dir);
      break;
    case ids::volume_boost:
      if (notification == EN_CHANGE) command_volume_boost_changed(false);
      if (notification == EN_KILLFOCUS) command_volume_boost_changed(true);
      break;
    case ids::preferences:
      show_options_dialog();
      break;
    case ids::configure_codec:
      show_video_codec_dialog();
      break;
    case ids::audio_about:
      show_audio_codec_about();
      break;
    case ids::questions:
      open_in_shell(module_dir() + "Docs/Q&A.htm");
      break;
    case ids::help_document:
      open_in_shell(module_dir() + "Docs/Cinnabrook.htm");
      break;
    case ids::crop_no:
    case ids::crop_medium:
    case ids::crop_full:
      if (notification == BN_CLICKED) command_crop_mode(id - ids::crop_no);
      break;
    default:
      break;
  }
}

void C_app::on_hscroll(HWND, HWND control, int, int code, int position, bool shift) {
  if (control == time_bar) {
    if (engine.state == state_closed) return;
    const int32_t t = position * time_bar_step_ms;
    if (code == TB_THUMBTRACK && shift && segments.valid(segments.current)) {
      const C_segment& entry = segments.entries()[static_cast<size_t>(segments.current)];
      const bool is_start = C_segment_list::nearer_is_start(entry, static_cast<uint32_t>(t));
      set_bound(segments.current, static_cast<uint32_t>(t), is_start, config.sticky_segments != 0);
      show_status(C_xstr("% time set to %")
                      .feed(is_start ? translate("Start") : translate("End"))
                      .feed(format_time(t))
                      .result());
    }
    seek(t, false);
  } else if (control == volume_slider) {
    set_preview_volume(position);
  }
}

LRESULT C_app::on_notify(HWND, const notify_info& info) {
  if (info.id_from == ids::volume_boost_spin && info.code == UDN_DELTAPOS) {
    config.volume_boost = spin_volume_boost(config.volume_boost, info.delta);
    SetDlgItemTextA(window, ids::volume_boost, std::to_string(config.volume_boost).c_str());
    config.save();
    if (engine.audio_convert) engine.audio_convert->SetVolumeBoost(static_cast<DWORD>(config.volume_boost));
    // The control's own position never moves, so it never stops at its range's end.
    return 1;
  }
  return 0;
}

void C_app::on_help(HWND, int control_id, HWND control) { show_context_help(control_id, control); }

void C_app::on_drop_files(HWND, const std::vector<std::string>& paths) {
  std::vector<C_string> names;
  for (const std::string& path : paths) names.emplace_back(path.c_str());
  if (!names.empty()) open_files(names, true);
}

// ---------------------------------------------------------------------------

std::vector<C_string> C_app::video_file_dialog() {
  open_file_request request;
  request.owner = window;
  request.title = "Open video clip";
  request.filters = {{"Video Files", video_patterns}, {"All Files", "*.*;"}};
  request.allow_multiple = true;
  std::vector<std::string> chosen = get_open_file_names(request);
  std::vector<C_string> paths;
  if (chosen.empty()) return paths;
  if (chosen.size() == 1) {
    if (!file_exists(chosen[0])) {
      show_invalid_path(window, chosen[0]);
      return paths;
    }
  } else {
    // Plain byte order of the full paths.
    std::sort(chosen.begin(), chosen.end(), [](const std::string& a, const std::string& b) {
      return std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) < 0 ||
             (std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) == 0 && a.size() < b.size());
    });
  }
  for (const std::string& path : chosen) paths.emplace_back(path.c_str());
  return paths;
}

void C_app::command_open(bool replace) {
  stop();
  std::vector<C_string> paths = video_file_dialog();
  if (!paths.empty()) open_files(paths, replace);
}

void C_app::command_exit() {
  save_project();
  if (close_clip(true) && window) DestroyWindow(window);
}

void C_app::command_load_subtitles() {
  if (segments.empty()) return;
  stop();
  open_file_request request;
  request.owner = window;
  request.title = "Load subtitles";
  request.filters = {{"Subtitles Files (*.sub; *.srt; *.txt)", subtitle_patterns}, {"All Files (*.*)", "*.*;"}};
  std::vector<std::string> chosen = get_open_file_names(request);
  if (chosen.empty()) return;
  const std::string& name = chosen[0];
  if (!file_exists(name)) {
    show_invalid_path(window, name);
    return;
  }
  C_segment* entry =
      segments.valid(segments.current) ? &segments.entries()[static_cast<size_t>(segments.current)] : nullptr;
  if (entry) {
    entry->subtitles = C_string();
    entry->subtitle_track = 0;
  }
  const C_string path(name.c_str());
  switch (load_subtitle_file(path)) {
    case subtitle_load_result::loaded:
      show_status(C_xstr("Subtitles opened: '%'").feed(subtitle_path).result());
      if (entry) entry->subtitles = subtitle_path;
      break;
    case subtitle_load_result::invalid:
      show_status(invalid_subtitles_text(path));
      [[fallthrough]];
    case subtitle_load_result::not_opened:
      MessageBoxA(window, C_xstr("Cannot open subtitles file: %").feed(path).text(), "File open error", MB_OK);
      break;
  }
  update_controls();
  update_subtitle(current_time());
}

void C_app::command_unload_subtitles() {
  if (segments.empty()) return;
  unload_subtitles();
  update_controls();
  if (segments.valid(segments.current)) {
    segments.entries()[static_cast<size_t>(segments.current)].subtitles = C_string();
    segments.entries()[static_cast<size_t>(segments.current)].subtitle_track = 0;
  }
  show_status("Subtitles unloaded");
}

void C_app::command_make_pdb() {
  config.make_pdb = IsDlgButtonChecked(window, ids::make_pdb) == BST_CHECKED;
  if (config.make_pdb) {
    config.pack_subtitles = 1;
    MessageBoxA(window,
                "When this option is enabled, the Converter will create PDB files, which may be stored only in "
                "internal memory of Palm device!\nIf you wish to store videos on memory card, uncheck this option.",
                "Warning", MB_OK);
  } else {
    MessageBoxA(window,
                "When this option is disabled, the Converter will create AVI files, which may be stored on memory "
                "card of Palm device.",
                "Warning", MB_OK);
  }
  config.save();
}

void C_app::command_orientation() {
  if (!device_row(device_index).can_rotate) return;
  const uint8_t wanted = IsDlgButtonChecked(window, ids::landscape) == BST_CHECKED ? 1 : 0;
  if (wanted == config.landscape) return;
  stop();
  config.landscape = wanted;
  config.save();
  UpdateWindow(window);
  load_background();
  apply_output_size();
  place_video_window();
  cue_preview();
  redraw_window(window, true);
}

void C_app::command_crop_mode(int32_t mode) {
  if (mode == config.crop_mode) return;
  stop();
  config.crop_mode = mode;
  config.save();
  apply_output_size();
  place_video_window();
  cue_preview();
  show_crop_mode();
}

void C_app::cue_preview() {
  // Resizing stopped the graph; paused again it shows the picture at the
  // position in the new shape, and every later seek shows its picture too.
  if (engine.state == state_ready && engine.media_control) engine.media_control->Pause();
}

// While the user types, only a value in range is taken: clamping "5" to 100
// at the first keystroke would turn the "50" being typed into "1000".  The
// last value in range stays stored meanwhile; when the field loses the
// focus, the clamped value is stored and shown.
void C_app::command_volume_boost_changed(bool editing_ended) {
  std::string text = GetDlgItemTextA(window, ids::volume_boost);
  if (text.size() > 31) text.resize(31);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 0);
  const bool number = end != text.c_str();
  const int32_t typed = !number                    ? config.volume_boost
                        : value > volume_boost_max ? volume_boost_max + 1
                        : value < 0                ? -1
                                                   : static_cast<int32_t>(value);
  const int32_t clamped = clamp_volume_boost(typed);
  if (!editing_ended && (!number || clamped != typed)) return;
  if (editing_ended && (!number || clamped != typed))
    SetDlgItemTextA(window, ids::volume_boost, std::to_string(clamped).c_str());
  if (clamped == config.volume_boost) return;
  config.volume_boost = clamped;
  config.save();
  if (engine.audio_convert) engine.audio_convert->SetVolumeBoost(static_cast<DWORD>(config.volume_boost));
}

void C_app::command_set_bound(bool is_start) {
  if (!segments.valid(segments.current)) return;
  const int32_t t = current_time();
  set_bound(segments.current, static_cast<uint32_t>(t), is_start, config.sticky_segments != 0);
  show_status(
      C_xstr("% time set to %").feed(is_start ? translate("Start") : translate("End")).feed(format_time(t)).result());
}
