// What the main window does for each command and notification.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/command_line.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/xstr.h"
#include "platform/win/translate.h"
#include "platform/win/file.h"
#include "platform/win/ui/common_dialogs.h"
#include "resources/main_dialog.h"

namespace ids = main_ids;

namespace {

constexpr const char* video_patterns = video_file_patterns;
constexpr const char* subtitle_patterns = "*.sub; *.srt; *.txt";

// Judges by the name alone, in any letter case: "Film.SRT" counts. A slash after the last dot
// means that the dot belongs to a folder, as in "old.srt/film", so the name has no extension.
bool is_subtitle_file_name(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "srt" || extension == "sub" || extension == "txt";
}

// True for folders as well, since they have attributes too.
bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void show_invalid_path(HWND owner, const std::string& name) {
  MessageBoxA(owner,
              C_xstr("Invalid filename or path: '%'.\nMake sure the path or name doesn't contain any special "
                     "non-standard characters (e.g. punktation on letters).")
                  .feed(name.c_str())
                  .text(),
              "Invalid path", MB_OK);
}

// The recent files: their own value beside the settings record, whose
// layout stored files rely on; paths separated by line feeds.
constexpr const char* recent_files_value_name = "Recent files";
// Longest path shown whole in the File menu; longer ones lose their middle.
constexpr size_t recent_text_length = 64;

// Shortens a long path in the middle, which keeps its start and the file name's end visible, and
// then doubles each "&", which a menu would otherwise take as the mark of a shortcut letter.
// Shortening comes first, so a doubled "&" cannot be cut in half.
std::string menu_text_of_path(const std::string& path) {
  std::string shown = path;
  if (shown.size() > recent_text_length) {
    // With a limit of 64 this keeps 30 bytes at each end. A path of 100 bytes gives bytes 0 to 29,
    // three dots and bytes 70 to 99, which makes 63; the UTF-8 adjustment can only shorten either
    // part.
    const size_t keep = recent_text_length / 2 - 2;
    size_t head = keep, tail = shown.size() - keep;
    // Never cut inside a UTF-8 sequence.
    while (head > 0 && (static_cast<unsigned char>(shown[head]) & 0xC0) == 0x80) --head;
    while (tail < shown.size() && (static_cast<unsigned char>(shown[tail]) & 0xC0) == 0x80) ++tail;
    shown = shown.substr(0, head) + "..." + shown.substr(tail);
  }
  std::string escaped;
  for (char c : shown) {
    if (c == '&') escaped += '&';
    escaped += c;
  }
  return escaped;
}

}  // namespace

// Reads the list afresh from the registry on each call, newest first. The result is empty when the
// key or the value does not exist.
std::vector<C_string> C_app::recent_files() const {
  std::vector<C_string> files;
  HKEY key = open_key(product_key, 0);
  if (key == invalid_key) return files;
  const int32_t size = value_size(key, recent_files_value_name);
  std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) read_value(key, recent_files_value_name, bytes.data(), static_cast<uint32_t>(size));
  close_key(key);
  size_t from = 0;
  // Empty lines are skipped and do not count towards the limit: "a", an empty line and "b" give
  // two files. The last path needs no line feed after it.
  while (from < bytes.size() && files.size() < static_cast<size_t>(ids::recent_count)) {
    size_t to = bytes.find('\n', from);
    if (to == std::string::npos) to = bytes.size();
    if (to > from) files.emplace_back(bytes.substr(from, to - from).c_str());
    from = to + 1;
  }
  return files;
}

// Moves a path to the front of the stored list, or adds it there. The menu is rebuilt from what
// was stored, so a path that could not be written does not show up in it.
void C_app::note_recent_file(const C_string& path) {
  std::vector<C_string> files = recent_files();
  // Drops the earlier mention of the same file first, so that opening a file again moves it up
  // instead of listing it twice.
  files.erase(std::remove_if(files.begin(), files.end(), [&](const C_string& f) { return same_file(f, path); }),
              files.end());
  files.insert(files.begin(), path);
  if (files.size() > static_cast<size_t>(ids::recent_count)) files.resize(static_cast<size_t>(ids::recent_count));
  std::string bytes;
  for (const C_string& f : files) {
    if (!bytes.empty()) bytes += '\n';
    bytes += f.c_str();
  }
  HKEY key = create_key(product_key, 0);
  if (key != invalid_key) {
    write_binary(key, recent_files_value_name, bytes.data(), static_cast<uint32_t>(bytes.size()));
    close_key(key);
  }
  show_recent_files();
}

// Rebuilds the whole menu from the stored list. The order of the texts must stay that of
// recent_files(), because on_command uses the distance from ids::recent_first as the index into
// that list.
void C_app::show_recent_files() {
  if (!menu) return;
  std::vector<std::string> texts;
  int n = 0;
  for (const C_string& f : recent_files()) {
    ++n;
    // The digit becomes the shortcut key: entries 1 to 9 get their own number and a tenth would
    // get 0.
    texts.push_back(C_xstr("&% %").feed(n % 10).feed(menu_text_of_path(f.c_str()).c_str()).text());
  }
  set_menu_items(menu, main_menu_template(texts));
  update_controls();
}

// Routes menu items, buttons and control notifications, which arrive under the same kind of id.
// Controls that send several notifications are filtered by code, so that one user action is
// handled once. Most settings are saved as soon as they change.
void C_app::on_command(HWND, int id, int notification, HWND) {
  // While the run waits on its own (the window served meanwhile), what
  // would close the clip asks to cancel the run (Stop, Esc, Close files),
  // the help and About are at hand, and nothing else touches the clip.
  if (in_run_wait()) {
    if (id == ids::stop || id == IDCANCEL || id == ids::close_files) {
      stop();
      return;
    }
    if (id != ids::help && id != ids::about && id != ids::questions && id != ids::help_document) return;
  }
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
      // Cleared here and not in convert(), so the list of outputs starts empty for each conversion
      // begun by this command.
      written_outputs_.clear();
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
        // No selection gives a negative position, which must not be stored as an index.
        if (position < 0) break;
        if (id == ids::frequency) config.audio_frequency_index = position;
        if (id == ids::audio_bitrate) config.audio_bitrate_index = position;
        // The first entry of the box stands for index video_bitrate_first, so position 2 is stored
        // as video_bitrate_first + 2. The two audio boxes store their position as it is.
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
      // A change while typing is taken provisionally; leaving the field settles it, and the flag
      // tells the two apart.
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
    case ids::undo:
      undo_list();
      break;
    case ids::redo:
      redo_list();
      break;
    case ids::crop_no:
    case ids::crop_medium:
    case ids::crop_full:
      // The difference is the stored mode, so the three ids must stay consecutive in the order no,
      // medium, full: 0, 1, 2.
      if (notification == BN_CLICKED) command_crop_mode(id - ids::crop_no);
      break;
    default:
      if (id >= ids::recent_first && id < ids::recent_first + ids::recent_count) {
        // The list is read again and may by now be shorter than the menu, hence the bounds check.
        // The file is added to the segments and does not replace them.
        const std::vector<C_string> recent = recent_files();
        const size_t i = static_cast<size_t>(id - ids::recent_first);
        if (i < recent.size()) {
          stop();
          open_files({recent[i]}, false);
        }
      }
      break;
  }
}

// Returns true when the key was used here; false leaves it to the control that has the focus.
bool C_app::on_key(HWND, const key_info& key) {
  const bool plain = !key.shift && !key.control && !key.alt;
  const bool in_edit = key.focus && key.focus_kind == control_kind::edit;
  if (key.virtual_key == VK_SPACE && plain) {
    // An edit field and the lists keep Space for themselves.
    if (in_edit ||
        (key.focus && (key.focus_kind == control_kind::list_box || key.focus_kind == control_kind::drop_down)))
      return false;
    toggle_play();
    return true;
  }
  if (key.virtual_key == VK_DELETE && plain && !in_edit) {
    // Delete follows the Remove button: when that is missing, hidden or disabled, the key does
    // nothing here either, so update rules for the button cover the key as well.
    HWND remove = GetDlgItem(window, ids::remove_entry);
    if (!remove || !IsWindowEnabled(remove) || !IsWindowVisible(remove)) return false;
    remove_current();
    return true;
  }
  return false;
}

// Acts only on a playing or a ready clip; in the other states, such as closed or converting, Space
// changes nothing.
void C_app::toggle_play() {
  if (engine.state == state_playing)
    stop();
  else if (engine.state == state_ready)
    C_app::play();
}

// Handles the time bar and the preview volume slider. With Shift held, dragging the time bar also
// moves a bound of the current segment, and the picture follows through the seek at the end.
void C_app::on_hscroll(HWND, HWND control, int, int code, int position, bool shift) {
  if (in_run_wait()) return;
  if (control == time_bar) {
    if (engine.state == state_closed) return;
    // The bar counts in steps of time_bar_step_ms, so its position has to be multiplied to give
    // milliseconds.
    const int32_t t = position * time_bar_step_ms;
    // The end of a drag clears the flag, so the next drag with Shift saves its own undo state.
    if (code == TB_ENDTRACK || code == TB_THUMBPOSITION) dragging_bound_ = false;
    if (code == TB_THUMBTRACK && shift && segments.valid(segments.current)) {
      // A drag sends many track messages. Saving the list only at the first one makes the whole
      // drag a single undo step.
      if (!dragging_bound_) remember_list();
      dragging_bound_ = true;
      const C_segment& entry = segments.entries()[static_cast<size_t>(segments.current)];
      // Chosen anew for each message from the bounds as they stand, so the thumb moves whichever
      // bound is nearer at that moment.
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
    // Counts from the stored value and not from the text in the field, so a half-typed number has
    // no effect on the step.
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

// Several subtitle files may be dropped, but only the first is loaded, since an entry holds one.
void C_app::on_drop_files(HWND, const std::vector<std::string>& paths) {
  if (in_run_wait()) return;
  // Subtitle files go to the current entry, as Load does; the clips are opened.
  std::vector<C_string> names;
  std::vector<std::string> subtitle_files;
  for (const std::string& path : paths) {
    if (is_subtitle_file_name(path))
      subtitle_files.push_back(path);
    else
      names.emplace_back(path.c_str());
  }
  // Clips go first, so that subtitles dropped together with them meet the entry that is current
  // after the opening. If the user cancels the question about replacing, they go to the entry that
  // was current before.
  if (!names.empty()) open_chosen_files(names, true);
  if (!subtitle_files.empty() && !segments.empty() && engine.state != state_closed &&
      engine.state != state_converting) {
    stop();
    load_entry_subtitles(subtitle_files.front());
  }
}

// ---------------------------------------------------------------------------

std::vector<C_string> C_app::video_file_dialog() {
  // Returns the chosen paths in the order they will be opened. An empty result means that the user
  // cancelled or that the single name typed does not exist, which has then been reported.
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
      // memcmp covers only the common length, so when that part is equal the shorter path comes
      // first: "/v/a" before "/v/a2". Bytes compare as unsigned values, so "B.avi" comes before
      // "a.avi".
      return std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) < 0 ||
             (std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) == 0 && a.size() < b.size());
    });
  }
  for (const std::string& path : chosen) paths.emplace_back(path.c_str());
  return paths;
}

// Playback stops before the dialog opens, and stays stopped if the user cancels it.
void C_app::command_open(bool replace) {
  stop();
  std::vector<C_string> paths = video_file_dialog();
  if (!paths.empty()) open_chosen_files(paths, replace);
}

// Asks only when a list would be lost. Cancel returns before stop(), so the call then leaves the
// clip and the list as they were.
void C_app::open_chosen_files(const std::vector<C_string>& paths, bool replace) {
  if (replace && !segments.empty()) {
    const int answer = MessageBoxA(window, C_xstr("Replace the list of % entries?").feed(segments.count()).text(),
                                   startup_caption, MB_YESNOCANCEL | MB_ICONQUESTION,
                                   {C_xstr("Replace").text(), C_xstr("Add").text(), C_xstr("Cancel").text()});
    if (answer == IDCANCEL) return;
    // The Yes button is labelled "Replace" and the No button "Add", so any answer but Yes keeps
    // the entries and appends to them.
    replace = answer == IDYES;
  }
  stop();
  open_files(paths, replace);
}

// The project is saved before the clip is closed, while the list is still as the user left it. If
// close_clip returns false the window stays open, with the project already saved.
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
  load_entry_subtitles(chosen[0]);
}

// Loads a file for the current entry and records its path there, so that the entry keeps its own
// subtitles. Used by the Load command and by dropped files; callers stop playback first.
void C_app::load_entry_subtitles(const std::string& name) {
  if (segments.empty()) return;
  if (!file_exists(name)) {
    show_invalid_path(window, name);
    return;
  }
  // The pointer is used again after load_subtitle_file, so nothing in that call may add or remove
  // entries.
  C_segment* entry =
      segments.valid(segments.current) ? &segments.entries()[static_cast<size_t>(segments.current)] : nullptr;
  // Both the old file and the chosen track inside the clip are given up before loading. If the
  // load fails, the entry is left with neither.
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
      // An invalid file gets the status text and, by falling through, the same message box as one
      // that could not be opened.
      show_status(invalid_subtitles_text(path));
      [[fallthrough]];
    case subtitle_load_result::not_opened:
      MessageBoxA(window, C_xstr("Cannot open subtitles file: %").feed(path).text(), "File open error", MB_OK);
      break;
  }
  update_controls();
  // Refreshes the subtitle for the current position, so the change shows without waiting for
  // playback or a seek.
  update_subtitle(current_time());
}

// Unloads what is shown and also clears the file and track kept in the entry, so the entry no
// longer names the subtitles just removed.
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
    // PDB output switches packed subtitles on. Switching PDB off again leaves that setting on.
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

// Both radio buttons lead here, so the wanted shape is read from the Landscape button. Devices
// that cannot rotate, and clicks on the shape already set, are left alone and do not interrupt
// playback.
void C_app::command_orientation() {
  if (!device_row(device_index).can_rotate) return;
  const uint8_t wanted = IsDlgButtonChecked(window, ids::landscape) == BST_CHECKED ? 1 : 0;
  if (wanted == config.landscape) return;
  stop();
  // The new shape is stored before the background, output size and video window are redone.
  // cue_preview comes after the resizing, because it has to bring back the picture in the final
  // size.
  config.landscape = wanted;
  config.save();
  UpdateWindow(window);
  load_background();
  apply_output_size();
  place_video_window();
  cue_preview();
  redraw_window(window, true);
}

// Takes the same path as a change of orientation: stop, store, resize, place the window, cue the
// picture. The background is not reloaded, as the orientation stays the same.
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
  // Base 0 also accepts a hexadecimal number with "0x" and reads a leading zero as octal: "010"
  // gives 8. Text after the number is ignored.
  const long value = std::strtol(text.c_str(), &end, 0);
  const bool number = end != text.c_str();
  // A value out of range becomes one that is still out of range, so the comparison with the
  // clamped value can tell, and a long is narrowed only when it lies between 0 and
  // volume_boost_max. Text without a number stands for the stored value.
  const int32_t typed = !number                    ? config.volume_boost
                        : value > volume_boost_max ? volume_boost_max + 1
                        : value < 0                ? -1
                                                   : static_cast<int32_t>(value);
  const int32_t clamped = clamp_volume_boost(typed);
  if (!editing_ended && (!number || clamped != typed)) return;
  if (editing_ended && (!number || clamped != typed))
    SetDlgItemTextA(window, ids::volume_boost, std::to_string(clamped).c_str());
  // When a good value was taken while typing, leaving the field ends here without saving again.
  if (clamped == config.volume_boost) return;
  config.volume_boost = clamped;
  config.save();
  // A running preview takes the new boost at once; without an audio converter the stored value is
  // all that changes.
  if (engine.audio_convert) engine.audio_convert->SetVolumeBoost(static_cast<DWORD>(config.volume_boost));
}

void C_app::command_set_bound(bool is_start) {
  if (!segments.valid(segments.current)) return;
  // The undo state must be saved before set_bound, which with sticky segments may change a
  // neighbouring entry as well.
  remember_list();
  const int32_t t = current_time();
  set_bound(segments.current, static_cast<uint32_t>(t), is_start, config.sticky_segments != 0);
  show_status(
      C_xstr("% time set to %").feed(is_start ? translate("Start") : translate("End")).feed(format_time(t)).result());
}
