// The secondary dialogs and the options dialog, and the C_app operations
// that open them.
#include "app/dialogs.h"

#include <string>

#include "app/command_line.h"
#include "app/context_help.h"
#include "app/dialog_hooks.h"
#include "engine/codecs.h"
#include "engine/graph_helpers.h"
#include "foundation/xstr.h"
#include "platform/win/ui/common_dialogs.h"
#include "resources/dialogs.h"
#include "resources/main_dialog.h"
#include "resources/main_icon.h"

namespace {

// These names only tell the dialog watcher which dialog is up. The dialog itself is built from the
// template that C_app's methods pass to DialogBoxIndirect, so the two must be kept in step by
// hand.
constexpr const char* options_name = "IDD_OPTIONS";
constexpr const char* about_name = "IDD_ABOUT";
constexpr const char* audio_about_name = "IDD_AUD_CODEC_ABOUT";
constexpr const char* codec_name_template = "IDD_VID_CODEC";
constexpr const char* codec_link_name = "IDD_VID_CODEC_LINK";
constexpr const char* fail_info_name = "IDD_FAIL_INFO";
constexpr const char* existing_files_name = "IDD_EXISTING_FILES";

UINT check_state(uint8_t flag) { return flag ? BST_CHECKED : BST_UNCHECKED; }
// The result is exactly 1 or 0, ready to store in a settings byte; an indeterminate box counts as
// 0.
uint8_t checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0; }

// The icon controls have no id: the program's icon goes on the first one.
void show_program_icon(HWND dialog) {
  HBITMAP icon = create_main_icon();
  if (!icon) return;
  for (HWND child : EnumChildWindows(dialog)) {
    if (GetDlgCtrlID(child) == dialog_ids::no_id) {
      set_control_bitmap(child, icon);
      break;
    }
  }
  DeleteObject(icon);
}

}  // namespace

// The values fill the % marks in order: a row named "Handheld" with a 320 by 480 screen reads
// "Handheld  -  320x480". Only the name is translated.
C_string device_line(const C_device_type& row) {
  return C_string(C_xstr("%  -  %x%").feed(translate(row.name)).feed(row.screen_width).feed(row.screen_height).text());
}

C_string web_address(const char* address) {
  std::string url = web_links::scheme;
  // A null address gives the scheme alone instead of reading through the pointer.
  url += address ? address : "";
  return C_string(url.c_str());
}

// ---------------------------------------------------------------------------
// Options.

bool C_options_dialog::on_init(HWND dialog) {
  using namespace options_ids;
  // The controls mirror two separate stores, config and preferences, each with its own save(). A
  // new option must be read from, written to and saved in the same one of the two.
  const C_config& config = app_.config;
  CheckDlgButton(dialog, auto_load_subtitles, check_state(config.auto_load_subtitles));
  CheckDlgButton(dialog, load_last_project, check_state(config.load_last_project));
  CheckDlgButton(dialog, sticky_segments, check_state(config.sticky_segments));
  CheckDlgButton(dialog, pack_subtitles, check_state(config.pack_subtitles));
  SetDlgItemTextA(dialog, destination, config.destination_dir);
  CheckDlgButton(dialog, remove_black_bars, check_state(app_.preferences.remove_black_bars));
  SetDlgItemTextA(dialog, audio_language, app_.preferences.audio_language.c_str());
  SetDlgItemTextA(dialog, subtitle_language, app_.preferences.subtitle_language.c_str());

  HWND channels = GetDlgItem(dialog, channel);
  // Rows are added in table order with no item data, so a row's position is itself the stored
  // value. This holds for the script and device lists too; sorting or skipping rows would make the
  // dialog store wrong choices.
  for (const char* name : audio_channel_names) list_add_string(channels, name);
  list_set_selection(channels, config.audio_channel);

  HWND scripts = GetDlgItem(dialog, script);
  for (const C_subtitle_script& s : subtitle_scripts) list_add_string(scripts, s.name);
  list_set_selection(scripts, config.subtitle_script);

  HWND devices = GetDlgItem(dialog, device);
  for (const C_device_type& row : device_table) list_add_string(devices, device_line(row).c_str());
  list_set_selection(devices, app_.device_index);
  ShowWindow(GetDlgItem(dialog, device_label), SW_SHOW);
  ShowWindow(devices, SW_SHOW);

  app_.center_window(dialog);
  // The watcher is told last, when all controls are filled and the dialog is placed, because it
  // may read the dialog or answer it.
  notify_dialog_shown(dialog, options_name);
  return true;
}

void C_options_dialog::on_command(HWND dialog, int id, int notification, HWND) {
  using namespace options_ids;
  C_config& config = app_.config;
  // Each change is stored as it is made, so Cancel undoes nothing. The device is the exception: it
  // has no case here and is applied in close().
  switch (id) {
    case auto_load_subtitles:
      config.auto_load_subtitles = checked(dialog, id);
      config.save();
      break;
    case pack_subtitles:
      config.pack_subtitles = checked(dialog, id);
      config.save();
      break;
    case load_last_project:
      config.load_last_project = checked(dialog, id);
      config.save();
      break;
    case sticky_segments:
      config.sticky_segments = checked(dialog, id);
      config.save();
      break;
    case remove_black_bars:
      app_.preferences.remove_black_bars = checked(dialog, id) != 0;
      app_.preferences.save();
      // The source cuts the bars: the clip on show is built again with the new choice.
      app_.reopen_current_clip();
      break;
    case audio_language:
    case subtitle_language:
      // A code is stored once it names a language (or is emptied); a code
      // half typed keeps the last one.
      if (notification == EN_CHANGE) {
        // The reference picks the preference that belongs to the edited field, so both language
        // fields share the code below.
        std::string& stored =
            id == audio_language ? app_.preferences.audio_language : app_.preferences.subtitle_language;
        std::string typed;
        // The comparison with the stored code avoids a needless save when the text is set without
        // a real change, as when on_init fills the field.
        if (normal_language_setting(GetDlgItemTextA(dialog, id), typed) && typed != stored) {
          stored = typed;
          app_.preferences.save();
        }
      }
      break;
    case browse:
      // The result needs no test: a cancelled chooser leaves the destination alone, and saving it
      // again changes nothing. The field is then filled from config, so it shows the folder that
      // was kept even if the chosen one was refused.
      browse_folder(dialog);
      config.save();
      SetDlgItemTextA(dialog, destination, config.destination_dir);
      break;
    case script:
      if (notification == CBN_SELCHANGE) {
        const int position = list_get_selection(GetDlgItem(dialog, script));
        // A negative position means no row is selected. Picking the current script again skips the
        // save, the new font and the redraw.
        if (position >= 0 && position != config.subtitle_script) {
          config.subtitle_script = position;
          config.save();
          // The font is made again before the redraw, so that the main window is painted with the
          // one for the new script.
          app_.make_window_font();
          if (app_.window) redraw_window(app_.window, true);
        }
      }
      break;
    case channel:
      if (notification == CBN_SELCHANGE) {
        const int position = list_get_selection(GetDlgItem(dialog, channel));
        if (position >= 0 && position != config.audio_channel) {
          config.audio_channel = position;
          config.save();
        }
      }
      break;
    case help:
      // Some window managers show no help button in the title bar.
      SendMessageA(dialog, WM_SYSCOMMAND, SC_CONTEXTHELP, 0);
      break;
    case options_ids::close:
    case IDCANCEL:
      // Inside this class the plain name means the member function, which hides the control id;
      // that is why the case label above spells out options_ids.
      close(dialog);
      break;
    default:
      break;
  }
}

// Reached from both the Close button and Cancel, so a device picked in the list takes effect
// whichever way the dialog is left.
void C_options_dialog::close(HWND dialog) {
  const int position = list_get_selection(GetDlgItem(dialog, options_ids::device));
  // No selection, a row past the table or the device already in use all go straight to EndDialog,
  // and nothing is stopped or reloaded.
  if (position >= 0 && position < device_count && position != app_.device_index) {
    // The order matters: stop() runs while device_index still names the old device, and the
    // background, output size and video window are renewed after the index has changed, since
    // those calls are given no device of their own.
    app_.stop();
    app_.device_index = position;
    save_device_type(app_.device_index);
    app_.load_background();
    app_.apply_output_size();
    app_.place_video_window();
    if (app_.window) {
      // The landscape and portrait controls are shown or hidden together, according to whether the
      // new device's row can rotate.
      const int show = device_row(app_.device_index).can_rotate ? SW_SHOW : SW_HIDE;
      ShowWindow(GetDlgItem(app_.window, main_ids::landscape), show);
      ShowWindow(GetDlgItem(app_.window, main_ids::portrait), show);
      redraw_window(app_.window, true);
    }
  }
  EndDialog(dialog, 0);
}

void C_options_dialog::on_help(HWND dialog, int control_id, HWND) { show_context_help(dialog, control_id); }

bool C_options_dialog::browse_folder(HWND owner) {
  folder_request request;
  request.owner = owner;
  request.title = browse_folder_title;
  request.initial_dir = app_.config.destination_dir;
  std::string chosen;
  // A cancelled chooser and an empty path both leave config untouched. Saving is left to the
  // caller.
  if (browse_for_folder(request, chosen) && !chosen.empty()) {
    // A path too long for the record leaves the destination as it was.
    app_.config.set_destination_dir(chosen.c_str());
  }
  return true;
}

// ---------------------------------------------------------------------------
// About.

bool C_about_dialog::on_init(HWND dialog) {
  show_program_icon(dialog);
  SetDlgItemTextA(dialog, dialog_ids::target_devices, target_devices_text);
  SetDlgItemTextA(dialog, dialog_ids::version, C_xstr("Version: #.2%").feed(program_version).text());
  // The version the package and --version give, beside the window's own.
  SetDlgItemTextA(dialog, dialog_ids::package_version, C_xstr("Cinnabrook Converter %").feed(package_version()).text());
  app_.center_window(dialog);
  notify_dialog_shown(dialog, about_name);
  return true;
}

void C_about_dialog::on_command(HWND dialog, int id, int, HWND) {
  if (id == IDOK || id == IDCANCEL) EndDialog(dialog, id);
}

// ---------------------------------------------------------------------------
// Link dialogs.

bool C_link_dialog::on_init(HWND dialog) {
  app_.center_window(dialog);
  // One class serves two templates, so the name comes from the constructor; whoever opens the
  // dialog must pass the name that goes with its template.
  notify_dialog_shown(dialog, name_);
  return true;
}

void C_link_dialog::on_command(HWND dialog, int id, int, HWND) {
  if (id == IDOK || id == IDCANCEL) {
    EndDialog(dialog, id);
  } else if (id == dialog_ids::link) {
    // The link button's own caption is the address, without the scheme. Changing the caption in
    // the template changes what is opened.
    std::string caption = GetDlgItemTextA(dialog, dialog_ids::link);
    // The limit applies before the scheme is added: a caption of 600 characters is cut to 505, and
    // the final address is longer by the scheme.
    if (caption.size() > link_caption_limit) caption.resize(link_caption_limit);
    app_.open_in_shell(web_address(caption.c_str()));
  }
}

// ---------------------------------------------------------------------------
// Video codec.

bool C_video_codec_dialog::on_init(HWND dialog) {
  HWND list = GetDlgItem(dialog, codec_ids::list);
  for (size_t i = 0; i < app_.codec_list.size(); ++i) {
    C_string name;
    // A codec whose name cannot be read is left out, so list positions can differ from codec_list
    // indexes. If entry 1 of three fails, entry 2 must still be found, hence the index kept as
    // item data.
    if (FAILED(codec_name(app_.codec_list[i], name))) continue;
    const int position = list_add_string(list, name.c_str());
    if (position >= 0) list_set_item_data(list, position, static_cast<LPARAM>(i));
  }
  // Nothing shows as chosen unless the current codec is listed.
  list_set_selection(list, -1);
  // The search compares the stored indexes, not positions. With codec_index at -1, or with the
  // current codec left out above, no row matches and the list stays unselected.
  for (int position = list_count(list) - 1; position >= 0; --position) {
    if (list_get_item_data(list, position) == app_.codec_index) {
      list_set_selection(list, position);
      break;
    }
  }
  enable_buttons(dialog);
  app_.center_window(dialog);
  notify_dialog_shown(dialog, codec_name_template);
  // With no codec chosen, the link dialog opens on top from within the initialisation, so on_init
  // returns only after it is closed. The watcher hears of the codec dialog first, then of the link
  // dialog.
  if (app_.codec_index == -1) {
    C_link_dialog link(app_, codec_link_name);
    DialogBoxIndirect(dialog, video_codec_link_template(), link);
  }
  return true;
}

// Both flags are set by select_codec, so this must run again after each new choice.
void C_video_codec_dialog::enable_buttons(HWND dialog) {
  EnableWindow(GetDlgItem(dialog, codec_ids::options), app_.has_config_dialog);
  EnableWindow(GetDlgItem(dialog, codec_ids::about), app_.has_about_dialog);
}

void C_video_codec_dialog::choose(HWND dialog) {
  HWND list = GetDlgItem(dialog, codec_ids::list);
  const int position = list_get_selection(list);
  if (position < 0) return;
  const int32_t index = static_cast<int32_t>(list_get_item_data(list, position));
  // This comes first because it sets codec_index and the capability flags, which must be current
  // before the main window's controls, the list and this dialog's buttons are brought up to date.
  app_.select_codec(index);
  app_.update_controls();
  app_.refill_list();
  if (index >= 0 && static_cast<size_t>(index) < app_.codec_list.size()) {
    C_string name;
    if (SUCCEEDED(codec_name(app_.codec_list[static_cast<size_t>(index)], name))) {
      std::string kept(name.c_str());
      // One place is kept for the terminating zero, so a name fills at most video_codec_name_size
      // - 1 characters. The stored name is what enumerate_codecs later hands to probe_codecs.
      if (kept.size() > video_codec_name_size - 1) kept.resize(video_codec_name_size - 1);
      app_.config.set_video_codec_name(kept.c_str());
    }
  }
  app_.config.save();
  // This runs even when the same codec is picked again, as the new index is not compared with the
  // old one.
  delete_codec_state();
  enable_buttons(dialog);
}

void C_video_codec_dialog::on_command(HWND dialog, int id, int notification, HWND) {
  switch (id) {
    case codec_ids::list:
      // CBN_SELENDOK comes when the user accepts a row. A list closed with Esc sends a different
      // notification and leaves the codec as it was.
      if (notification == CBN_SELENDOK) choose(dialog);
      break;
    case codec_ids::options:
    case codec_ids::about: {
      const bool about = id == codec_ids::about;
      // The flag is tested again here because a posted command arrives even while its button is
      // disabled. The range test guards the lookup when no codec is selected.
      if ((about ? app_.has_about_dialog : app_.has_config_dialog) && app_.codec_index >= 0 &&
          static_cast<size_t>(app_.codec_index) < app_.codec_list.size())
        configure_codec(app_.codec_list[static_cast<size_t>(app_.codec_index)], dialog, about);
      break;
    }
    case codec_ids::close:
    case IDCANCEL:
      EndDialog(dialog, id);
      break;
    default:
      break;
  }
}

void C_video_codec_dialog::on_help(HWND dialog, int control_id, HWND) { show_context_help(dialog, control_id); }

// ---------------------------------------------------------------------------
// Open failure.

C_string C_fail_info_dialog::message(const C_string& error_text, HRESULT result) {
  C_string text = error_text;
  text += C_string("\r\n(");
  // The leading :: is needed because the parameter of the same name hides the function. For
  // "Cannot open" and a result text "Not found", the message is "Cannot open", a line break, then
  // "(Not found)".
  text += ::error_text(result);
  text += C_string(")");
  return text;
}

bool C_fail_info_dialog::on_init(HWND dialog) {
  show_program_icon(dialog);
  SetDlgItemTextA(dialog, fail_ids::error, message(error_text_, result_).c_str());
  app_.center_window(dialog);
  notify_dialog_shown(dialog, fail_info_name);
  return true;
}

void C_fail_info_dialog::on_command(HWND dialog, int id, int, HWND) {
  if (id == IDOK || id == IDCANCEL || id == dialog_ids::close) {
    EndDialog(dialog, id);
  } else if (id == fail_ids::get_codecs) {
    // The dialog stays open after the browser is called, so the error can still be read.
    app_.open_in_shell(web_address(web_links::get_codecs));
  }
}

bool C_existing_files_dialog::on_init(HWND dialog) {
  SetDlgItemTextA(dialog, existing_ids::names, names_.c_str());
  app_.center_window(dialog);
  notify_dialog_shown(dialog, existing_files_name);
  return true;
}

void C_existing_files_dialog::on_command(HWND dialog, int id, int, HWND) {
  // The button's id is the dialog's result, which ask_existing_outputs turns into an answer. Other
  // commands leave the dialog open.
  if (id == existing_ids::replace_all || id == existing_ids::keep_both || id == existing_ids::skip_those ||
      id == IDCANCEL)
    EndDialog(dialog, id);
}

// ---------------------------------------------------------------------------
// C_app's side.

existing_outputs C_app::ask_existing_outputs(const std::vector<C_string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // At most 20 names are listed. With 25 names, the loop reaches i = 20 and adds "... and 5
    // more"; with exactly 20 it ends first and no such line appears.
    if (i == 20) {
      text += C_xstr("... and % more").feed(static_cast<uint32_t>(names.size() - i)).text();
      break;
    }
    text += std::string(names[i].c_str()) + "\r\n";
  }
  C_existing_files_dialog dialog(*this, C_string(text.c_str()));
  switch (DialogBoxIndirect(window, existing_files_template(), dialog)) {
    case existing_ids::replace_all:
      return existing_outputs::replace;
    case existing_ids::keep_both:
      return existing_outputs::keep_both;
    case existing_ids::skip_those:
      return existing_outputs::skip;
    // Any result other than the three buttons counts as cancelled, so no files are replaced or
    // skipped without a clear answer.
    default:
      return existing_outputs::ask;  // cancelled
  }
}

void C_app::show_options_dialog() {
  // The handler can live on the stack because DialogBoxIndirect returns only once the dialog has
  // ended. The other show methods rely on this too.
  C_options_dialog dialog(*this);
  DialogBoxIndirect(window, options_dialog_template(), dialog);
}

void C_app::show_about_dialog() {
  C_about_dialog dialog(*this);
  DialogBoxIndirect(window, about_dialog_template(), dialog);
}

void C_app::show_audio_codec_about() {
  C_link_dialog dialog(*this, audio_about_name);
  DialogBoxIndirect(window, audio_codec_about_template(), dialog);
}

void C_app::show_video_codec_dialog() {
  C_video_codec_dialog dialog(*this);
  DialogBoxIndirect(window, video_codec_dialog_template(), dialog);
}

void C_app::show_open_failure(const C_string& path, const C_string& error_text, HRESULT hr) {
  C_fail_info_dialog dialog(*this, error_text, hr);
  DialogBoxIndirect(window, fail_info_template(), dialog);
}

// Without the leading :: the name would find this member function instead of the free one.
void C_app::show_context_help(int control_id, HWND control) { ::show_context_help(window, control_id); }
