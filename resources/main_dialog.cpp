/*
 * Describes the main window's controls and its menu bar as data; nothing here handles a command.
 * The two share the ids of main_ids: Play in the menu and the Play button are both 1004, so one
 * handler can serve both. The control template does not change and is built once, while the menu
 * is built anew on each call, as it holds the recent files. After that list changes, the menu has
 * to be asked for again.
 */
#include "resources/main_dialog.h"

#include "resources/template_parts.h"

using namespace main_ids;

namespace {

using template_parts::c;

// The order of the controls matters beyond tabbing. ctl_group starts a group that runs to the next
// ctl_group: crop_no starts the crop modes, landscape the orientation, and the flag on
// reduce_frames ends the latter. volume_boost_spin has ctl_auto_buddy, which ties it to the
// control just before it, so volume_boost must stay there. The ids are used bare: a header that
// declares a global `open`, as POSIX fcntl.h does, would make that name ambiguous.
dialog_template make_main() {
  using k = control_kind;
  // Controls such as play, convert and split start disabled, and make_pdb, video and shutdown
  // start hidden, until code changes them by id. shutdown lies inside the rectangle of
  // subtitle_strip (271 + 10 = 281 against 252 + 30 = 282), so the two would overlap if both were
  // shown in these places. time_bar takes the full width and ends at the bottom edge, 287 + 20 =
  // 307.
  dialog_template d = template_parts::frame("Cinnabrook Mobile Video Converter", 371, 307, "MS Shell Dlg",
                                            dlg_accept_files | dlg_minimize_box);
  // Template order is the tab order.
  d.controls = {
      c(files_label, k::label, "F&iles:", 5, 8, 56, 8),
      c(list, k::list_box, "", 5, 20, 194, 49, ctl_notify),
      c(add_files, k::push_button, "Add files", 68, 7, 41, 12),
      c(remove_entry, k::push_button, "Remove", 119, 7, 41, 12, ctl_disabled),
      c(set_start, k::push_button, "Set st&art", 5, 72, 37, 12, ctl_disabled),
      c(set_end, k::push_button, "Set &end", 45, 72, 36, 12, ctl_disabled),
      c(split, k::push_button, "Sp&lit", 84, 72, 37, 12, ctl_disabled),
      c(make_pdb, k::check_box, "Make PDB file", 5, 89, 76, 9, ctl_hidden | ctl_disabled),
      c(subtitles_label, k::label, "Su&btitles:", 5, 100, 78, 9),
      c(subtitle_file, k::sunken_label, "", 5, 110, 100, 10),
      c(load_subtitles, k::push_button, "Load", 12, 122, 40, 12, ctl_disabled),
      c(unload_subtitles, k::push_button, "Unload", 59, 122, 40, 12, ctl_disabled),
      c(crop_label, k::label, "Crop mode:", 51, 138, 44, 8),
      c(crop_group, k::group_box, "", 50, 143, 54, 45),
      c(crop_no, k::radio_button, "No", 56, 151, 43, 11, ctl_group | ctl_disabled),
      c(crop_medium, k::radio_button, "Medium", 56, 162, 43, 11, ctl_disabled),
      c(crop_full, k::radio_button, "Full", 56, 173, 43, 11, ctl_disabled),
      c(clip_info_label, k::label, "Clip info", 5, 193, 82, 9),
      c(clip_info_group, k::group_box, "", 5, 199, 100, 65),
      c(info_length, k::label, "Length:", 10, 206, 90, 9),
      c(info_resolution, k::label, "Resolution:", 10, 215, 90, 9),
      c(info_fps, k::label, "FPS:", 10, 224, 90, 9),
      c(info_file_size, k::label, "File size:", 10, 233, 90, 9),
      c(info_audio, k::label, "", 10, 242, 90, 9),
      c(info_audio_rate, k::label, "Audio rate:", 10, 251, 90, 9),
      c(current_time, k::label, "C&urrent time:", 5, 270, 100, 9),
      c(open, k::owner_draw_button, "&Open", 203, 39, 32, 30),
      c(convert, k::owner_draw_button, "&Convert", 240, 39, 32, 30, ctl_disabled),
      c(help, k::owner_draw_button, "&Help", 203, 72, 32, 30),
      c(files, k::owner_draw_button, "Files", 240, 72, 32, 30),
      c(volume_label, k::label, "&Volume", 129, 76, 41, 9),
      c(volume, k::trackbar, "", 126, 84, 61, 14),
      c(play, k::push_button, "&Play", 128, 105, 33, 14, ctl_disabled),
      c(stop, k::push_button, "&Stop", 163, 105, 33, 14, ctl_disabled),
      c(step, k::push_button, "S&tep", 198, 105, 33, 14, ctl_disabled),
      c(video, k::black_rect, "", 128, 145, 140, 103, ctl_hidden),
      c(subtitle_strip, k::owner_draw_button, "Subtitles", 112, 252, 167, 30, ctl_no_tabstop),
      c(shutdown, k::check_box, "Shutdown PC when conversion finishes", 112, 271, 162, 10, ctl_hidden),
      c(video_settings_label, k::label, "Video settings", 281, 35, 61, 9),
      c(video_group, k::group_box, "", 280, 40, 89, 95),
      c(landscape, k::radio_button, "Landscape", 284, 48, 76, 9, ctl_group | ctl_disabled),
      c(portrait, k::radio_button, "Portrait", 284, 58, 76, 9, ctl_disabled),
      c(reduce_frames, k::check_box, "Reduce frames", 284, 70, 76, 9, ctl_group | ctl_disabled),
      c(video_codec_label, k::label, "Codec:", 284, 85, 32, 8),
      c(configure_codec, k::push_button, "Configure", 320, 83, 46, 12, ctl_disabled),
      c(video_codec_name, k::sunken_label, "", 284, 97, 82, 11),
      c(video_bitrate_label, k::label, "Bit&rate", 287, 109, 71, 9),
      c(video_bitrate, k::drop_down, "", 285, 119, 74, 153, ctl_disabled),
      c(audio_settings_label, k::label, "Audio settings", 281, 136, 61, 9),
      c(audio_group, k::group_box, "", 280, 141, 89, 130),
      c(audio_enable, k::check_box, "Enable", 284, 149, 76, 9, ctl_disabled),
      c(force_mono, k::check_box, "Force &mono", 284, 159, 76, 9, ctl_disabled),
      c(frequency_label, k::label, "Fre&quency", 287, 169, 64, 9),
      c(frequency, k::drop_down, "", 285, 179, 74, 85, ctl_disabled),
      c(audio_bitrate_label, k::label, "Bitrate", 287, 193, 64, 9),
      c(audio_bitrate, k::drop_down, "", 285, 203, 74, 153, ctl_disabled),
      c(audio_codec_label, k::label, "Codec:", 284, 221, 32, 8),
      c(audio_about, k::push_button, "About", 320, 219, 46, 12, ctl_disabled),
      c(audio_codec_name, k::sunken_label, "", 284, 232, 82, 11),
      c(volume_boost_label, k::label, "Volume boost (%):", 282, 245, 77, 9),
      c(volume_boost, k::edit, "", 285, 256, 29, 12, ctl_number | ctl_disabled),
      c(volume_boost_spin, k::up_down, "", 315, 255, 9, 14, ctl_auto_buddy | ctl_arrow_keys | ctl_align_right),
      c(size_estimate, k::label, "File size:", 280, 273, 79, 9),
      c(time_bar, k::trackbar, "", 0, 287, 371, 20, ctl_ticks | ctl_sel_range | ctl_disabled),
  };
  return d;
}

}  // namespace

const dialog_template& main_dialog_template() {
  // Made on the first call; later calls hand out the same object.
  static const dialog_template main = make_main();
  return main;
}

std::vector<menu_item_template> main_menu_template(const std::vector<std::string>& recent) {
  // A plain entry. The part of a text after the tab is the shortcut shown beside it; no key is
  // bound here.
  auto item = [](const char* text, int id) {
    menu_item_template m;
    m.text = text;
    m.id = id;
    return m;
  };
  auto separator = [] {
    menu_item_template m;
    m.separator = true;
    return m;
  };
  // An entry with items of its own opens a submenu. The list comes by value and is moved on, so a
  // caller that passes std::move gives its list up.
  auto popup = [](const char* text, std::vector<menu_item_template> items) {
    menu_item_template m;
    m.text = text;
    m.items = std::move(items);
    return m;
  };
  // The last separator stands before Exit when there are no recent files, and before the recent
  // files otherwise.
  std::vector<menu_item_template> file = {
      item("&Open video file\tAlt+O", open),          item("&Close video file(s)", close_files),   separator(),
      item("Load s&ubtitles\tAlt+U", load_subtitles), item("U&nload subtitles", unload_subtitles), separator()};
  // At most ten are shown, with ids 40110 to 40119, and a longer list is cut. recent[2] gets
  // 40112, so id - recent_first gives back the index in the caller's list. Other command ids must
  // stay out of that range.
  for (size_t i = 0; i < recent.size() && i < static_cast<size_t>(recent_count); ++i)
    file.push_back(item(recent[i].c_str(), recent_first + static_cast<int>(i)));
  // Without this test an empty list would leave two separators in a row above Exit.
  if (!recent.empty()) file.push_back(separator());
  file.push_back(item("E&xit", exit_program));
  // Preferences sits on the bar as a plain item and sends its command without a submenu. "&Context
  // help" shares the id of the Help button, while "&Help" has its own, help_document. `file` is
  // given up by the move, so its items have to be added before this point.
  return {
      popup("&File", std::move(file)),
      popup("Co&ntrol", {item("&Play\tAlt+P", play), item("&Stop\tAlt+S", stop), item("S&tep\tAlt+T", step),
                         separator(), item("&Convert\tAlt+C", convert), separator(), item("&Undo\tCtrl+Z", undo),
                         item("&Redo\tCtrl+Shift+Z", redo)}),
      item("Preference&s", preferences),
      popup("Help", {item("&Context help\tAlt+H", help), item("&Questions and Answers", questions),
                     item("&Help", help_document), separator(), item("&About...", about)}),
  };
}
