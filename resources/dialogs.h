// The templates of the options dialog and the secondary dialogs, their
// control ids, and the web addresses the dialogs' link buttons open.
#pragma once

#include "platform/win/ui/window.h"

// Web pages the program points its user to.  The link buttons show the
// address without its scheme; opening it puts "http://" in front.
namespace web_links {
// The LAME project, whose library encodes the audio.
inline constexpr const char* lame_project = "lame.sourceforge.io";
// The program's page on the maker's site: the program and the video
// compressors it works with.
inline constexpr const char* product_page = "www.dunmarrow.com/cinnabrook";
// How to get the video compressors that open and convert clips.
inline constexpr const char* get_codecs = "www.dunmarrow.com/cinnabrook/codecs";
// What the link buttons put in front of their caption.
inline constexpr const char* scheme = "http://";
}  // namespace web_links

// Control ids shared by several dialogs.
namespace dialog_ids {
constexpr int ok = 1;          // also "Close" and "Continue >"
constexpr int close = 8;       // "Close" of the options and codec dialogs
constexpr int link = 1086;     // the flat web-address button
constexpr int version = 1088;  // About
constexpr int target_devices = 1059;
constexpr int package_version = 1111;  // About: the name and version of the package
constexpr int no_id = -1;              // labels, icons and lines nobody addresses
}  // namespace dialog_ids

namespace options_ids {
constexpr int auto_load_subtitles = 1047;
constexpr int pack_subtitles = 1070;
constexpr int destination_label = 1064;
constexpr int destination = 1060;
constexpr int browse = 1061;
constexpr int load_last_project = 1073;
constexpr int sticky_segments = 1074;
constexpr int script_label = 1085;
constexpr int script = 1062;
constexpr int channel_label = 1087;
constexpr int channel = 1090;
constexpr int device_label = 1051;
constexpr int device = 1089;
constexpr int remove_black_bars = 1092;
constexpr int audio_language_label = 1093;
constexpr int audio_language = 1094;
constexpr int subtitle_language_label = 1095;
constexpr int subtitle_language = 1096;
constexpr int close = 8;
// The visible context-help button (window managers may show no title-bar one).
constexpr int help = 1091;
}  // namespace options_ids

namespace codec_ids {
constexpr int label = 1054;
constexpr int list = 1049;
constexpr int options = 1077;
constexpr int about = 1078;
constexpr int close = 8;
}  // namespace codec_ids

namespace fail_ids {
constexpr int error = 1108;
constexpr int conditions = 1088;
constexpr int condition_ascii = 1059;
constexpr int condition_codecs = 1106;
constexpr int learn_more = 1084;
constexpr int get_codecs = 1104;
constexpr int close = 1;
}  // namespace fail_ids

// The video compressors' own settings and About dialogs.
namespace compressor_ids {
constexpr int key_interval = 1110;
constexpr int quality = 1111;
constexpr int quantizer = 1112;
constexpr int name = 1113;     // About: the compressor's name
constexpr int library = 1114;  // About: what it makes and with which library
constexpr int several_cores = 1115;
constexpr int adaptive_quant = 1116;
constexpr int cancel = 2;
}  // namespace compressor_ids

// The question before a run whose outputs exist already.  Each button ends
// the dialog with its own id.
namespace existing_ids {
constexpr int names = 1120;  // the files that exist, one a line
constexpr int replace_all = 1121;
constexpr int keep_both = 1122;
constexpr int skip_those = 1123;
constexpr int cancel = 2;
}  // namespace existing_ids

// "IDD_OPTIONS", titled "Options".
const dialog_template& options_dialog_template();
// "IDD_VID_CODEC", titled "Video codec configuration".
const dialog_template& video_codec_dialog_template();
// "IDD_VID_CODEC_LINK", titled "About video codecs".
const dialog_template& video_codec_link_template();
// "IDD_AUD_CODEC_ABOUT", titled "About Audio encoder".
const dialog_template& audio_codec_about_template();
// "IDD_ABOUT", titled "About Cinnabrook".
const dialog_template& about_dialog_template();
// "IDD_FAIL_INFO", titled "File open error".
const dialog_template& fail_info_template();
// "IDD_COMPRESSOR_CONFIG", titled "Compressor settings".
const dialog_template& compressor_config_template();
// "IDD_EXISTING_FILES", titled "Files exist".
const dialog_template& existing_files_template();
// "IDD_COMPRESSOR_ABOUT", titled "About the compressor".
const dialog_template& compressor_about_template();
