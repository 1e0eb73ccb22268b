/*
 * Describes the options dialog and the smaller dialogs as data; nothing here opens a window or
 * handles a command. For each dialog a make_ function builds a frame with title, size and font,
 * then fills the list of controls with their ids, kinds, texts, rectangles and flags. The public
 * functions at the end keep one finished template each and return it by reference. Ids need to be
 * unique only within a dialog: 1059, for instance, serves in both the About and the file error
 * dialog.
 */
#include "resources/dialogs.h"

#include "resources/template_parts.h"

namespace {

using k = control_kind;
using template_parts::c;
using template_parts::frame;

// Some labels and check boxes are wider than the classic layout had them:
// the platform's dialog fonts run wider than MS Sans Serif.

dialog_template make_options() {
  using namespace options_ids;
  dialog_template d = frame("Options", 222, 196, "MS Sans Serif", dlg_context_help);
  // A label stands directly before the control it names, as its access key (the letter after '&')
  // moves the focus to the next control that can take it. A drop-down's height counts the opened
  // list: channel reaches 105 + 120 = 225 in a dialog 196 high. The device pair is hidden but
  // still holds its place above the audio language. options_ids::close is written in full: `close`
  // is also a POSIX function, and the bare name would be ambiguous wherever that is declared.
  d.controls = {
      c(auto_load_subtitles, k::check_box, "Automatically load &subtitles", 7, 7, 122, 10),
      c(pack_subtitles, k::check_box, "&Pack subtitles", 133, 7, 82, 10),
      c(destination_label, k::label, "&Destination directory:", 7, 21, 150, 8),
      c(destination, k::edit, "", 7, 32, 208, 12, ctl_read_only),
      c(browse, k::push_button, "&Browse", 7, 46, 47, 14),
      c(load_last_project, k::check_box, "Load last project when starting", 7, 67, 128, 10),
      c(sticky_segments, k::check_box, "Sticky se&gments", 7, 80, 106, 10),
      c(script_label, k::label, "Subtitles &font script:", 139, 64, 80, 8),
      c(script, k::drop_down, "", 139, 75, 76, 120),
      c(channel_label, k::label, "&Audio channel to use:", 7, 94, 100, 8),
      c(channel, k::drop_down, "", 7, 105, 78, 120),
      c(device_label, k::label, "&Target device type and screen size:", 7, 122, 150, 8, ctl_hidden),
      c(device, k::drop_down, "", 7, 133, 110, 120, ctl_hidden),
      c(remove_black_bars, k::check_box, "Remove black &bars", 139, 94, 76, 10),
      c(audio_language_label, k::label, "Preferred audio &language:", 7, 150, 100, 8),
      c(audio_language, k::edit, "", 7, 161, 40, 12),
      c(subtitle_language_label, k::label, "Preferred s&ubtitle language:", 111, 150, 104, 8),
      c(subtitle_language, k::edit, "", 111, 161, 40, 12),
      c(help, k::push_button, "?", 145, 175, 16, 14),
      c(options_ids::close, k::default_button, "Close", 165, 175, 50, 14),
  };
  return d;
}

dialog_template make_video_codec() {
  using namespace codec_ids;
  dialog_template d = frame("Video codec configuration", 126, 84, "MS Sans Serif");
  // The list's height of 233 is mostly the opened part, since the dialog is only 84 high. Its
  // entries are sorted, so a position in it says nothing about the order of adding.
  d.controls = {
      c(label, k::label, "Video codec:", 7, 7, 80, 8),
      c(list, k::drop_down, "", 7, 18, 112, 233, ctl_sorted),
      c(options, k::push_button, "&Options", 7, 39, 50, 13),
      c(about, k::push_button, "&About", 69, 40, 50, 13),
      c(codec_ids::close, k::default_button, "Close", 69, 64, 50, 13),
  };
  return d;
}

dialog_template make_video_codec_link() {
  using namespace dialog_ids;
  dialog_template d = frame("About video codecs", 166, 74, "MS Shell Dlg");
  // The link button's caption is the address itself, to which the scheme is added on opening. It
  // must stay a bare address, as any other wording would be opened as one.
  d.controls = {
      c(no_id, k::label,
        "You currently have no video codec selected.\nWe recommend downloading compatible codecs from our web site:", 5,
        5, 156, 27),
      c(dialog_ids::link, k::link_button, web_links::product_page, 5, 33, 156, 14),
      c(ok, k::default_button, "Continue >", 111, 55, 50, 14),
  };
  return d;
}

dialog_template make_audio_codec_about() {
  using namespace dialog_ids;
  dialog_template d = frame("About Audio encoder", 166, 74, "MS Shell Dlg");
  // The labels make up one text, a line each, so they have to be reworded together. The last line
  // is shared: "library here:" ends at 5 + 46 = 51 and the link starts at 52, so a longer label
  // would run into it.
  d.controls = {
      c(no_id, k::label, "This program uses Lame MP3 encoder", 5, 5, 156, 8),
      c(no_id, k::label, "for audio compression.", 5, 14, 156, 8),
      c(no_id, k::label, "You may learn more about Lame", 5, 24, 156, 8),
      c(no_id, k::label, "library here:", 5, 34, 46, 8),
      c(dialog_ids::link, k::link_button, web_links::lame_project, 52, 32, 100, 14),
      c(ok, k::default_button, "Close", 58, 55, 50, 14),
  };
  return d;
}

dialog_template make_about() {
  using namespace dialog_ids;
  dialog_template d = frame("About Cinnabrook", 235, 106, "MS Shell Dlg");
  // version, target_devices and package_version have ids, so code can find them and replace their
  // text; the other texts carry no_id and stay as written here.
  d.controls = {
      c(no_id, k::icon, "IDI_MAIN", 11, 17, 20, 20),
      c(no_id, k::label, "Cinnabrook - video converter for mobile devices", 40, 10, 190, 8),
      c(version, k::label, "Version:", 40, 22, 190, 8),
      c(target_devices, k::label, "Target devices:", 40, 33, 190, 8),
      c(no_id, k::etched_line, "", 41, 47, 154, 1),
      c(package_version, k::centred_label, "Cinnabrook Converter", 23, 54, 190, 18),
      c(ok, k::default_button, "OK", 92, 87, 50, 14),
  };
  return d;
}

dialog_template make_fail_info() {
  using namespace fail_ids;
  using dialog_ids::no_id;
  dialog_template d = frame("File open error", 235, 131, "MS Shell Dlg");
  // Only no_id is taken from dialog_ids, whose `close` is 8 where that of fail_ids is 1; with both
  // namespaces open the bare name would be ambiguous. get_codecs is the button's id here, not the
  // address of the same name in web_links. The error field is a read-only edit, so its text can be
  // selected and copied but not changed.
  d.controls = {
      c(no_id, k::icon, "IDI_MAIN", 214, 5, 16, 16),
      c(no_id, k::label, "The video cannot be opened.", 5, 5, 180, 8),
      c(no_id, k::label, "Error:", 5, 14, 23, 8),
      c(error, k::edit, "", 28, 15, 164, 25, ctl_read_only | ctl_multiline),
      c(conditions, k::label, "Please make sure following conditions are met:", 5, 51, 199, 8),
      c(condition_ascii, k::label, "1) Path to file, and its filename contains only ASCII characters.", 7, 62, 209, 8),
      c(condition_codecs, k::label, "2) You have installed codecs needed to open this video format.", 7, 74, 209, 8),
      c(learn_more, k::centred_label,
        "If you don't know what are codecs, or how to install them,\nyou can learn more by clicking this button:", 5,
        88, 225, 19),
      c(get_codecs, k::push_button, "Get codecs", 87, 112, 61, 14),
      c(fail_ids::close, k::default_button, "Close", 180, 112, 50, 14),
  };
  return d;
}

dialog_template make_compressor_config() {
  using namespace compressor_ids;
  using dialog_ids::no_id;
  dialog_template d = frame("Compressor settings", 190, 118, "MS Shell Dlg");
  // The first three rows are 18 units apart (7, 25, 43), each label 2 lower than its field. Fields
  // and Cancel share the right edge 183, 7 short of the width: 140 + 43, 112 + 71, 133 + 50. The
  // quantizer's range is written in its label only, so a change of range has to change that text
  // too.
  d.controls = {
      c(no_id, k::label, "&Key frame at least every (frames):", 7, 9, 130, 8),
      c(key_interval, k::edit, "", 140, 7, 43, 12),
      c(no_id, k::label, "&Quality (speed against size):", 7, 27, 130, 8),
      c(quality, k::drop_down, "", 112, 25, 71, 120),
      c(no_id, k::label, "Quanti&zer without a bit rate (1-31):", 7, 45, 130, 8),
      c(quantizer, k::edit, "", 140, 43, 43, 12),
      c(several_cores, k::check_box, "Encode on &several cores", 7, 62, 176, 10),
      c(adaptive_quant, k::check_box, "&Adaptive quantization", 7, 76, 176, 10),
      c(dialog_ids::ok, k::default_button, "OK", 79, 97, 50, 14),
      c(cancel, k::push_button, "Cancel", 133, 97, 50, 14),
  };
  return d;
}

dialog_template make_compressor_about() {
  using namespace compressor_ids;
  using dialog_ids::no_id;
  dialog_template d = frame("About the compressor", 220, 66, "MS Shell Dlg");
  // name and library are empty here, to be filled by id for the compressor in question. library is
  // 24 high, room for three lines of the 8 that name has.
  d.controls = {
      c(no_id, k::icon, "IDI_MAIN", 7, 7, 20, 20),
      c(name, k::label, "", 34, 7, 179, 8),
      c(library, k::label, "", 34, 18, 179, 24),
      c(dialog_ids::ok, k::default_button, "OK", 163, 46, 50, 14),
  };
  return d;
}

dialog_template make_existing_files() {
  using namespace existing_ids;
  using dialog_ids::no_id;
  dialog_template d = frame("Files exist", 250, 118, "MS Shell Dlg");
  // keep_both is the default button, so Enter picks the answer that overwrites nothing. The four
  // buttons fill the row from 7 to 188 + 55 = 243, so a wider one takes room from its neighbours.
  d.controls = {
      c(no_id, k::label, "Files of an earlier conversion have the names of this one:", 7, 7, 236, 8),
      c(names, k::edit, "", 7, 18, 236, 60, ctl_read_only | ctl_multiline),
      c(no_id, k::label, "Keep both: the new files take free names (name-2.avi).", 7, 82, 236, 8),
      c(replace_all, k::push_button, "&Replace all", 7, 97, 55, 14),
      c(keep_both, k::default_button, "&Keep both", 67, 97, 55, 14),
      c(skip_those, k::push_button, "&Skip those", 127, 97, 55, 14),
      c(existing_ids::cancel, k::push_button, "Cancel", 188, 97, 55, 14),
  };
  return d;
}

}  // namespace

const dialog_template& existing_files_template() {
  // Built on the first call and kept until the program ends, so the reference stays valid and
  // later calls give the same object. A local static also works when another file's static
  // initialiser calls here, and its construction is guarded between threads. The template is const
  // and shared: a dialog that needs other texts sets them on its own controls. The accessors below
  // work alike.
  static const dialog_template t = make_existing_files();
  return t;
}

const dialog_template& options_dialog_template() {
  static const dialog_template t = make_options();
  return t;
}
const dialog_template& video_codec_dialog_template() {
  static const dialog_template t = make_video_codec();
  return t;
}
const dialog_template& video_codec_link_template() {
  static const dialog_template t = make_video_codec_link();
  return t;
}
const dialog_template& audio_codec_about_template() {
  static const dialog_template t = make_audio_codec_about();
  return t;
}
const dialog_template& about_dialog_template() {
  static const dialog_template t = make_about();
  return t;
}
const dialog_template& fail_info_template() {
  static const dialog_template t = make_fail_info();
  return t;
}
const dialog_template& compressor_config_template() {
  static const dialog_template t = make_compressor_config();
  return t;
}
const dialog_template& compressor_about_template() {
  static const dialog_template t = make_compressor_about();
  return t;
}
