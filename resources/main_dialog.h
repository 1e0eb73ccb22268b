// The main window's dialog template "IDD_MAIN", its menu "MENU" and the
// control ids both share (a menu item sends the command of the control with
// the same id).
#pragma once

#include <vector>

#include "platform/win/ui/window.h"

namespace main_ids {
// The values are all different, which they must be because both controls and menu entries are told
// apart by them. They follow no numeric order, so a new id has to be checked against the whole
// list, the menu-only ones included.
constexpr int open = 1007;
constexpr int convert = 1009;
constexpr int help = 1039;
constexpr int files = 1063;
constexpr int volume_label = 1017;
constexpr int volume = 1012;
constexpr int play = 1004;
constexpr int stop = 1003;
constexpr int step = 1005;
constexpr int add_files = 1006;
constexpr int remove_entry = 1034;
constexpr int files_label = 1018;
constexpr int list = 1014;
constexpr int set_start = 1037;
constexpr int set_end = 1038;
constexpr int split = 1056;
constexpr int make_pdb = 1052;
constexpr int subtitles_label = 1041;
constexpr int subtitle_file = 1042;
constexpr int load_subtitles = 1043;
constexpr int unload_subtitles = 1044;
constexpr int crop_label = 1048;
constexpr int crop_group = 1050;
// The three crop ids are consecutive in the order No, Medium, Full, so id - crop_no gives 0, 1 and
// 2 only while they stay that way. They fit the 16 bits of a Windows command id only as unsigned:
// read as a signed short, 40013 becomes 40013 - 65536 = -25523.
constexpr int crop_no = 40013;
constexpr int crop_medium = 40014;
constexpr int crop_full = 40015;
constexpr int clip_info_label = 1033;
constexpr int clip_info_group = 1016;
constexpr int info_length = 1010;
constexpr int info_resolution = 1011;
constexpr int info_fps = 1046;
constexpr int info_file_size = 1045;
constexpr int info_audio = 1069;
constexpr int info_audio_rate = 1067;
constexpr int video = 1058;
constexpr int video_settings_label = 1019;
constexpr int video_group = 1015;
constexpr int landscape = 1031;
constexpr int portrait = 1032;
constexpr int reduce_frames = 1026;
constexpr int video_codec_label = 1083;
constexpr int configure_codec = 1079;
constexpr int video_codec_name = 1081;
constexpr int video_bitrate_label = 1027;
constexpr int video_bitrate = 1028;
constexpr int audio_settings_label = 1020;
// This equals IDOK, which a Windows dialog also sends for Enter when it has no default button, so
// a command with id 1 does not have to come from this group box.
constexpr int audio_group = 1;
constexpr int audio_enable = 1029;
constexpr int force_mono = 1025;
constexpr int frequency_label = 1022;
constexpr int frequency = 1021;
constexpr int audio_bitrate_label = 1024;
constexpr int audio_bitrate = 1023;
constexpr int audio_codec_label = 1055;
constexpr int audio_about = 1080;
constexpr int audio_codec_name = 1082;
constexpr int volume_boost_label = 1071;
constexpr int volume_boost = 1065;
// The pairing with volume_boost comes from their order in the template, not from the neighbouring
// numbers.
constexpr int volume_boost_spin = 1066;
constexpr int size_estimate = 1030;
constexpr int current_time = 1013;
constexpr int time_bar = 1002;
constexpr int subtitle_strip = 1040;
constexpr int shutdown = 1105;

// Menu-only commands.
constexpr int close_files = 1053;
constexpr int exit_program = 1008;
constexpr int preferences = 1072;
constexpr int questions = 40009;
constexpr int help_document = 40011;
constexpr int about = 1057;
// Menu items of the program's own (not in the template's controls).
constexpr int undo = 40101;
constexpr int redo = 40102;
// The recent files, most recent first.
constexpr int recent_first = 40110;
constexpr int recent_count = 10;
}  // namespace main_ids

// "IDD_MAIN": the rectangles are the template's dialog units; the main
// window lays them out with its own rule.
const dialog_template& main_dialog_template();

// "MENU".
// The menu bar; `recent` are the texts of the recent-file items (ids from
// main_ids::recent_first), shown above Exit.
std::vector<menu_item_template> main_menu_template(const std::vector<std::string>& recent = {});
