// The main window: initialisation, layout, enabling, title, time display,
// the preview's play/stop/step/seek, closing a clip and the owner painting.
#include <algorithm>
#include <initializer_list>

#include "app/app.h"
#include "engine/graph_helpers.h"
#include "foundation/paths.h"
#include "foundation/xstr.h"
#include "platform/win/file.h"
#include "platform/win/translate.h"
#include "resources/main_dialog.h"
#include "resources/main_icon.h"

namespace ids = main_ids;

namespace {

// Layout rule of the template: positions do not depend on the system's
// dialog font.
constexpr int layout_x(int v) { return v * 384 / 256; }
// The product is formed before the division, which truncates: a template y of 100 gives 41600 /
// 256 = 162, and an x of 100 gives 150. Scaling the sum of two template values can therefore
// differ by a pixel from adding two scaled ones.
constexpr int layout_y(int v) { return v * 416 / 256; }
// Space between the preview box and a subtitle strip pushed below it.
constexpr int strip_gap = 4;
// Serves both as the size of a button on screen and as the cell pitch in the button picture, where
// draw_image_button() multiplies it by column and row. Changing it means a picture with cells of
// the new size.
constexpr int image_button_size = 48;

// The same four ids have a case in on_draw_item(), which gives each its row of the button picture.
// A new picture button needs an entry in both places.
bool is_image_button(int id) { return id == ids::open || id == ids::convert || id == ids::help || id == ids::files; }

// Rows of the enabling table, in the order they are applied.
enum class extra { none, can_step, list_not_empty, can_set_bitrate, has_audio, subtitles_loaded, can_undo, can_redo };

// A control is enabled when the engine state is in the row's mask and the row's condition holds as
// well. The list of ids only refers to its numbers, which last as long as the namespace-scope
// table does.
struct enabling_row {
  std::initializer_list<int> ids;
  unsigned states;  // bit per engine state
  extra condition;
};

// The state is a shift count, so it must lie between 0 and 31; a state of 3 gives the mask 8.
constexpr unsigned bit(int32_t state) { return 1u << state; }
// Both masks leave out the converting state. Only the rows for close_files and stop add it back,
// so these two are all the table enables during a conversion.
constexpr unsigned closed_ready_playing = bit(state_closed) | bit(state_ready) | bit(state_playing);
constexpr unsigned ready_playing = bit(state_ready) | bit(state_playing);

// Each id stands in one row; if it stood in two, the later row would win. An id that is missing
// here keeps its state, which matters for ids::files: update_controls() does not disable it and so
// can fall back on it for the focus.
const enabling_row enabling_table[] = {
    {{ids::open}, closed_ready_playing, extra::none},
    {{ids::close_files}, ready_playing | bit(state_converting), extra::none},
    {{ids::convert}, ready_playing, extra::none},
    {{ids::play}, bit(state_ready), extra::none},
    {{ids::stop}, bit(state_playing) | bit(state_converting), extra::none},
    {{ids::step}, ready_playing, extra::can_step},
    {{ids::list}, closed_ready_playing, extra::none},
    {{ids::set_start, ids::set_end, ids::split}, ready_playing, extra::none},
    {{ids::add_files, ids::remove_entry}, closed_ready_playing, extra::list_not_empty},
    {{ids::volume}, closed_ready_playing, extra::none},
    {{ids::landscape, ids::portrait, ids::reduce_frames}, ready_playing, extra::none},
    {{ids::video_bitrate}, ready_playing, extra::can_set_bitrate},
    {{ids::configure_codec}, ready_playing, extra::none},
    {{ids::crop_no, ids::crop_medium, ids::crop_full}, ready_playing, extra::none},
    {{ids::audio_enable, ids::force_mono, ids::frequency, ids::audio_bitrate, ids::volume_boost},
     ready_playing,
     extra::has_audio},
    {{ids::audio_about, ids::load_subtitles}, ready_playing, extra::none},
    {{ids::unload_subtitles}, ready_playing, extra::subtitles_loaded},
    {{ids::make_pdb, ids::time_bar}, ready_playing, extra::none},
    {{ids::preferences}, closed_ready_playing, extra::none},
    {{ids::undo}, closed_ready_playing, extra::can_undo},
    {{ids::redo}, closed_ready_playing, extra::can_redo},
};

// Controls that show the background under them, those with a sunken frame
// (the background one pixel further), and those that only draw their text
// transparently.
constexpr int background_controls[] = {ids::time_bar,        ids::info_length,    ids::info_resolution,
                                       ids::volume,          ids::current_time,   ids::size_estimate,
                                       ids::subtitle_strip,  ids::info_file_size, ids::info_fps,
                                       ids::info_audio_rate, ids::info_audio};
// The sunken frame sets the drawing area one pixel in from the control's outer corner, so
// on_ctl_color() takes the background from one pixel further right and down to keep it aligned.
constexpr int sunken_controls[] = {ids::subtitle_file, ids::video_codec_name, ids::audio_codec_name};
// Nothing is copied under these; on_ctl_color() only sets the text mode, the colour and the hollow
// brush. A control that is in none of the three lists is reported as not handled.
constexpr int transparent_controls[] = {ids::volume_label,
                                        ids::files_label,
                                        ids::video_settings_label,
                                        ids::audio_settings_label,
                                        ids::frequency_label,
                                        ids::audio_bitrate_label,
                                        ids::force_mono,
                                        ids::reduce_frames,
                                        ids::video_bitrate_label,
                                        ids::audio_enable,
                                        ids::landscape,
                                        ids::portrait,
                                        ids::clip_info_label,
                                        ids::subtitles_label,
                                        ids::crop_label,
                                        ids::crop_group,
                                        ids::make_pdb,
                                        ids::audio_codec_label,
                                        ids::volume_boost_label,
                                        ids::video_codec_label,
                                        ids::shutdown,
                                        ids::crop_no,
                                        ids::crop_medium,
                                        ids::crop_full};

// The array's length is deduced from the argument, so the lists can grow without a count to
// maintain. Inside the function the parameter hides the namespace alias of the same name.
template <size_t N>
bool contains(const int (&ids)[N], int id) {
  for (int i : ids)
    if (i == id) return true;
  return false;
}

// Stands in for the background picture when there is none. The window and the controls on it both
// use it, so no control shows up as a patch of another colour.
constexpr COLORREF plain_background_colour = RGB(233, 235, 240);
constexpr COLORREF skin_text = RGB(0, 0, 0);
constexpr COLORREF skin_text_disabled = RGB(128, 128, 128);  // as a disabled picture button's caption
constexpr COLORREF skin_text_on_dark = RGB(255, 255, 255);
constexpr COLORREF plain_button_colour = RGB(200, 204, 212);

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation.

bool C_app::on_init(HWND dialog) {
  // Must come first: update_controls() returns at once while this is null, and the steps below
  // look their controls up through it.
  window = dialog;
  menu = create_menu(main_menu_template());
  // The desktop's own keys for Open and Quit, beside the Alt keys.
  set_menu_shortcut(menu, main_ids::open, "Ctrl+O");
  set_menu_shortcut(menu, main_ids::exit_program, "Ctrl+Q");
  set_menu_shortcut(menu, main_ids::undo, "Ctrl+Z");
  set_menu_shortcut(menu, main_ids::redo, "Ctrl+Shift+Z");
  SetMenu(window, menu);
  show_recent_files();

  status_bar = create_status_bar(window, status_bar_id);
  status_set_parts(status_bar, {400, 600});

  make_window_font();
  // The bitmap belongs to this block and is gone at its end, so the handle is not kept in a
  // member.
  if (HBITMAP icon = create_main_icon()) {
    set_window_icon(window, icon);
    DeleteObject(icon);
  }

  fill_lists();
  CheckDlgButton(window, ids::force_mono, config.force_mono ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(window, ids::audio_enable, config.audio_enabled ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(window, ids::reduce_frames, config.reduce_frames ? BST_CHECKED : BST_UNCHECKED);
  if (menu_has_item(menu, ids::subtitle_strip)) CheckMenuItem(menu, ids::subtitle_strip, config.draw_subtitles != 0);

  const bool can_rotate = device_row(device_index).can_rotate;
  ShowWindow(GetDlgItem(window, ids::landscape), can_rotate ? SW_SHOW : SW_HIDE);
  ShowWindow(GetDlgItem(window, ids::portrait), can_rotate ? SW_SHOW : SW_HIDE);
  // CheckRadioButton clears every button in the id range before it checks one, so no unrelated
  // control may have an id between these two.
  CheckRadioButton(window, ids::landscape, ids::portrait, config.landscape ? ids::landscape : ids::portrait);
  show_crop_mode();

  // Moves the controls without repainting them; the redraw near the end of this method shows them
  // at their new places.
  layout_controls();

  volume_slider = GetDlgItem(window, ids::volume);
  trackbar_set_range(volume_slider, 0, preview_volume_max, false);
  trackbar_set_line_size(volume_slider, 1);
  trackbar_set_page_size(volume_slider, 8);
  // Needs the slider's handle and range from the lines above. As the value is the stored one
  // already, this sets the slider without saving the configuration.
  set_preview_volume(config.preview_volume);

  video_host = GetDlgItem(window, ids::video);
  time_bar = GetDlgItem(window, ids::time_bar);
  list_box = GetDlgItem(window, ids::list);
  subtitle_strip = GetDlgItem(window, ids::subtitle_strip);
  SetWindowTextA(subtitle_strip, "");
  SetDlgItemTextA(window, ids::volume_boost, std::to_string(config.volume_boost).c_str());
  // The tick distance equals the page size that set_time_range() sets, so a page jump moves the
  // thumb by one tick.
  trackbar_set_tick_freq(time_bar, 120);

  // Done before the window is shown, because the painting code falls back on plain colours for as
  // long as either picture is null.
  load_buttons();
  load_background();
  center_window(window);
  update_controls();
  DragAcceptFiles(window, TRUE);
  SetDlgItemTextA(window, ids::audio_codec_name, "Lame MP3 codec");
  enumerate_codecs();

  CheckDlgButton(window, ids::make_pdb, config.make_pdb ? BST_CHECKED : BST_UNCHECKED);
  ShowWindow(GetDlgItem(window, ids::make_pdb), SW_SHOW);
  UpdateWindow(window);
  redraw_window(window, true);
  ShowWindow(window, SW_SHOW);

  // Comes after time_bar is set, since on_timer() uses that handle without testing it.
  // on_destroy() stops the timer by the same id.
  SetTimer(window, main_timer_id, main_timer_period_ms);
  return true;
}

// The configuration stores indexes into the tables, and a list's selection is a position, so the
// entries must be added in table order. Both bit rate lists draw on bitrate_list: audio takes the
// front up to and including audio_bitrate_last, video everything from video_bitrate_first on.
void C_app::fill_lists() {
  HWND frequencies = GetDlgItem(window, ids::frequency);
  for (int i = 0; i < frequency_count; ++i)
    list_add_string(frequencies, str_printf("%i Hz", frequency_list[i]).c_str());
  list_set_selection(frequencies, config.audio_frequency_index);

  HWND audio_rates = GetDlgItem(window, ids::audio_bitrate);
  for (int i = 0; i <= audio_bitrate_last; ++i)
    list_add_string(audio_rates, str_printf("%i kbps", bitrate_list[i]).c_str());
  list_set_selection(audio_rates, config.audio_bitrate_index);

  HWND video_rates = GetDlgItem(window, ids::video_bitrate);
  for (int i = video_bitrate_first; i < bitrate_count; ++i)
    list_add_string(video_rates, str_printf("%i kbps", bitrate_list[i]).c_str());
  // The video list starts part of the way into the table, so the stored index is shifted to a list
  // position. If video_bitrate_first were 4, a stored index of 7 would select position 3.
  list_set_selection(video_rates, config.video_bitrate_index - video_bitrate_first);
}

void C_app::place_subtitle_strip() {
  if (!window) return;
  // The strip, and the shutdown box that takes its place while converting,
  // lie under the preview box; a box taller than the template allows (the
  // portrait screen) pushes both down below it, where its picture has room.
  const POINT origin = preview_origin(config, device_index);
  const int box_bottom = origin.y + preview_size(config, device_index).cy;
  // Two passes are needed: the shift comes from the strip's own template position, and the
  // shutdown box must get the same shift wherever it stands in the template.
  int shift = 0;
  for (const control_template& c : main_dialog_template().controls) {
    // With a strip at template y 200, layout_y() gives 325. A box that ends at 340 yields 340 + 4
    // - 325 = 19 pixels of shift; one that ends at 300 yields -21, which becomes 0, so the strip
    // is not moved up.
    if (c.id == ids::subtitle_strip) shift = std::max(0, box_bottom + strip_gap - layout_y(c.y));
  }
  // Starts again from the template's positions and not from where the controls are now, so
  // repeated calls do not add up their shifts.
  for (const control_template& c : main_dialog_template().controls) {
    if (c.id != ids::subtitle_strip && c.id != ids::shutdown) continue;
    if (HWND control = GetDlgItem(window, c.id))
      MoveWindow(control, layout_x(c.x), layout_y(c.y) + shift, layout_x(c.cx), layout_y(c.cy), TRUE);
  }
}

void C_app::layout_controls() {
  for (const control_template& c : main_dialog_template().controls) {
    HWND control = GetDlgItem(window, c.id);
    // A template entry without a control in the window is passed over.
    if (!control) continue;
    const int x = layout_x(c.x), y = layout_y(c.y);
    // Picture buttons take only their position from the template; their size has to match the
    // cells of the picture.
    if (is_image_button(c.id)) {
      MoveWindow(control, x, y, image_button_size, image_button_size, FALSE);
    } else if (c.kind == control_kind::drop_down) {
      // A drop-down's template height is that of its open list; the closed
      // box keeps the height it was made with.
      RECT r{};
      // The rectangle is in screen coordinates, which does no harm here because only its height is
      // used.
      GetWindowRect(control, &r);
      MoveWindow(control, x, y, layout_x(c.cx), r.bottom - r.top, FALSE);
    } else {
      MoveWindow(control, x, y, layout_x(c.cx), layout_y(c.cy), FALSE);
    }
  }
}

// ---------------------------------------------------------------------------
// Enabling and title.

void C_app::update_controls() {
  if (!window) return;
  // Call this after engine.state or anything the conditions read has changed. It compares the
  // wanted state with the actual one, so a call with nothing to change repaints no control.
  const int32_t state = engine.state;
  // Play and Stop hand the focus to each other as they take turns; any other
  // control that loses it while focused hands it to "Files".
  HWND focus_to = nullptr;
  for (const enabling_row& row : enabling_table) {
    bool condition = true;
    switch (row.condition) {
      case extra::none:
        break;
      case extra::can_step:
        condition = engine.frame_step != nullptr;
        break;
      case extra::list_not_empty:
        condition = !segments.empty();
        break;
      case extra::can_set_bitrate:
        condition = can_set_bitrate;
        break;
      case extra::has_audio:
        condition = engine.has_audio;
        break;
      case extra::subtitles_loaded:
        condition = !subtitles.empty() || subtitle_track_in_use > 0;
        break;
      case extra::can_undo:
        condition = can_undo();
        break;
      case extra::can_redo:
        condition = can_redo();
        break;
    }
    const bool enable = (row.states & bit(state)) != 0 && condition;
    for (int id : row.ids) {
      if (HWND control = GetDlgItem(window, id)) {
        // The focus is moved before the control is disabled, because a disabled control that holds
        // the focus swallows the keyboard input of the whole window.
        if (!enable && GetFocus() == control) {
          // The partner is only noted here. When Play is turned off, the row for Stop is still to
          // come, so Stop may be disabled at this moment and could not take the focus.
          if (id == ids::play || id == ids::stop)
            focus_to = GetDlgItem(window, id == ids::play ? ids::stop : ids::play);
          else
            SetFocus(GetDlgItem(window, ids::files));
        }
        // The comparison with 0 turns the BOOL into a bool, as any non-zero value counts as
        // enabled.
        if ((IsWindowEnabled(control) != 0) != enable) {
          // The skin behind the control must be painted again.
          InvalidateRect(control, nullptr, TRUE);
          UpdateWindow(window);
          EnableWindow(control, enable ? TRUE : FALSE);
        }
      }
      // The menu item with the same id follows the control, and is set even when the window has no
      // such control.
      if (menu) EnableMenuItem(menu, id, enable);
    }
  }
  // By now both rows have been applied. On a change from playing to ready, Play takes the focus;
  // on a change from playing to closed, both are disabled and "Files" takes it.
  if (focus_to) SetFocus(IsWindowEnabled(focus_to) ? focus_to : GetDlgItem(window, ids::files));
}

void C_app::update_title() {
  if (!window) return;
  // The index is checked first, since the list may be empty or have no current entry; the title is
  // then the program's name alone.
  C_string title = segments.valid(segments.current)
                       ? C_xstr("% - %")
                             .feed(file_name_part(segments.entries()[static_cast<size_t>(segments.current)].file))
                             .feed(main_window_title)
                             .result()
                       : C_string(main_window_title);
  if (engine.state == state_converting) {
    C_string prefix = C_xstr("#%%% - ").feed(conversion_percent()).result();
    // The current index counts from zero, so the second of three entries reads "(2/3) ". A list
    // with a single entry gets no counter.
    if (segments.count() != 1)
      prefix = prefix + C_xstr("(%/%) ").feed(segments.current + 1).feed(segments.count()).result();
    title = prefix + title;
  }
  SetWindowTextA(window, title.c_str());
}

// ---------------------------------------------------------------------------
// Preview control and time display.

void C_app::play() {
  // Ready is the one state playback starts from, so a second call while playing does nothing.
  if (engine.state != state_ready || !engine.media_control) return;
  // Tests for a non-negative result and not for zero: Run() may return S_FALSE, which means the
  // graph is still on its way to running. On failure the state stays ready and the controls stay
  // as they are.
  if (engine.media_control->Run() >= 0) {
    engine.state = state_playing;
    update_controls();
  }
}

// Without a frame stepping interface the clip is still stopped and the clock and the thumb are
// refreshed; back_to_preview() relies on that as its last step.
void C_app::step_frame() {
  stop();
  if (engine.frame_step) engine.frame_step->Step(1, nullptr);
  const int32_t t = current_time();
  show_time(t);
  if (time_bar) trackbar_set_pos(time_bar, t / time_bar_step_ms, true);
}

void C_app::show_time(int32_t t) {
  if (!window) return;
  // Without a clip the field is emptied, so that the time of the last one does not linger.
  if (engine.state == state_closed) {
    SetDlgItemTextA(window, ids::current_time, "");
    return;
  }
  // The value -1 is reserved to mean "ask the graph", so it cannot be passed as a time.
  if (t == -1) t = current_time();
  SetDlgItemTextA(window, ids::current_time, C_xstr("C&urrent time: %").feed(format_time(t)).text());
  // During a conversion the strip is hidden and the shutdown box has its place, so its text is
  // left alone.
  if (engine.state != state_converting) update_subtitle(t);
}

void C_app::seek(int32_t t, bool move_thumb) {
  if (engine.media_seeking) {
    // Milliseconds become units of 100 nanoseconds. The cast has to come before the product: five
    // minutes are 300000 ms, and times 10000 that is 3000000000, more than 32 signed bits hold.
    LONGLONG position = static_cast<LONGLONG>(t) * 10000;
    engine.media_seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
  if (move_thumb && time_bar) trackbar_set_pos(time_bar, t / time_bar_step_ms, true);
  // Shows the time that was asked for and does not read it back, so the display follows even when
  // the graph cannot seek.
  show_time(t);
}

// Returns false when the clip stays open, because a run was in a wait or the user did not agree to
// cancel, and true once the engine is closed. A caller about to open another clip has to check it.
bool C_app::close_clip(bool full_reset) {
  // Inside a wait of the run's own the graph is the run's: closing the clip
  // asks to cancel the run, as Stop does, and the clip stays.
  if (in_run_wait()) {
    (void)confirm_cancel();
    return false;
  }
  if (window) set_window_cursor(window, cursor_kind::arrow);
  // Remembered here because the state is overwritten further down, while the output still has to
  // be dealt with after the graph is gone.
  const bool was_converting = engine.state == state_converting;
  if (was_converting && !confirm_cancel()) return false;
  // The order matters: the picture is hidden first, then the graph stopped, and only then are its
  // filters released.
  if (engine.video_window) engine.video_window->put_Visible(OAFALSE);
  if (video_host) ShowWindow(video_host, SW_HIDE);
  if (engine.media_control) engine.media_control->Stop();
  release_graph();
  // Runs after the graph has been released, when its filters no longer hold on to the output.
  if (was_converting) discard_output();
  // Set before show_no_clip(), whose update_controls() call reads the state to decide what to
  // enable.
  engine.state = state_closed;
  unload_subtitles();
  if (time_bar) trackbar_set_range(time_bar, 0, 1, true);
  // With full_reset false the title, the controls and the clip details still show the old clip, so
  // the caller has to refresh them.
  if (full_reset) show_no_clip();
  if (window) DragAcceptFiles(window, TRUE);
  return true;
}

void C_app::show_no_clip() {
  show_status_part(1, "");
  update_title();
  update_controls();
  show_clip_info(nullptr);
}

// The leading colons pick the free function. Without them the name would find this method, which
// takes no argument, and the call would not compile.
void C_app::release_graph() { ::release_graph(engine); }

void C_app::back_to_preview() {
  if (window) DragAcceptFiles(window, TRUE);
  // A preview that cannot be rebuilt ends as a closed clip with the window fully reset, so the
  // code below may count on a working graph.
  if (restore_preview(engine, config, device_index) < 0) {
    close_clip(true);
    return;
  }
  update_title();
  update_controls();
  show_segment_range();
  step_frame();
}

void C_app::show_conversion_controls(bool on) {
  ShowWindow(GetDlgItem(window, ids::shutdown), on ? SW_SHOW : SW_HIDE);
  ShowWindow(GetDlgItem(window, ids::subtitle_strip), on ? SW_HIDE : SW_SHOW);
}

void C_app::set_preview_volume(int32_t v) {
  // The file is written only on a real change. The slider and the audio filter are set either way,
  // because a newly built graph does not know the volume yet.
  if (v != config.preview_volume) {
    config.preview_volume = v;
    config.save();
  }
  if (volume_slider) trackbar_set_pos(volume_slider, config.preview_volume, true);
  if (engine.audio_convert) engine.audio_convert->SetPreviewVolume(static_cast<DWORD>(config.preview_volume));
}

void C_app::set_time_range() {
  trackbar_set_pos(time_bar, 0, false);
  // Bar positions are clip time divided by time_bar_step_ms. If a step were 100 ms, a clip of
  // 60000 ms would span 600 positions, and a page of 120 would move 12 seconds.
  trackbar_set_range(time_bar, 0, engine.clip_length / time_bar_step_ms, true);
  trackbar_set_line_size(time_bar, 1);
  trackbar_set_page_size(time_bar, 120);
}

// Returns false when there is nothing to resize, with no clip open or no resizer in the graph; the
// configuration then takes effect when a graph is next built.
bool C_app::apply_output_size() {
  if (engine.state == state_closed || !engine.resizer) return false;
  engine.preview_box = preview_size(config, device_index);
  // A graph that is not playing may still be paused with its filters active, so it is stopped
  // before the size changes. A playing one is left running.
  if (engine.state != state_playing && engine.media_control) engine.media_control->Stop();
  engine.resizer->SetOutputSize(static_cast<DWORD>(engine.preview_box.cx), static_cast<DWORD>(engine.preview_box.cy));
  engine.resizer->SetCropMode(config.crop_mode);
  return true;
}

void C_app::place_video_window() {
  if (!engine.video_window || !engine.resizer || !video_host) return;
  DWORD width = 0, height = 0;
  engine.resizer->GetOutputSize(&width, &height);
  const C_device_type& row = device_row(device_index);
  if (engine.preview_splitter) {
    // The conversion graph's resizer delivers the full screen size.
    width = width * static_cast<DWORD>(row.preview_width) / static_cast<DWORD>(row.screen_width);
    height = height * static_cast<DWORD>(row.preview_height) / static_cast<DWORD>(row.screen_height);
  }
  // The video window is a plain child: its window size is its client size.
  const SIZE box = preview_size(config, device_index);
  const POINT origin = preview_origin(config, device_index);
  // Centres the picture in the box: with an origin of 10, a box of 320 and a width of 240, x is 10
  // + 80 / 2 = 50. The cast keeps the difference signed, so a picture wider than the box hangs
  // over evenly on both sides.
  const int x = origin.x + (box.cx - static_cast<int>(width)) / 2;
  const int y = origin.y + (box.cy - static_cast<int>(height)) / 2;
  MoveWindow(video_host, x, y, static_cast<int>(width), static_cast<int>(height), TRUE);
  // The position is 0, 0 because the host window has just been moved into place and the video
  // fills it.
  engine.video_window->SetWindowPosition(0, 0, static_cast<LONG>(width), static_cast<LONG>(height));
}

void C_app::show_crop_mode() {
  // The mode is added to the first id, so the three crop ids must be consecutive and in the order
  // of the mode numbers: mode 1 checks crop_no + 1.
  CheckRadioButton(window, ids::crop_no, ids::crop_full, ids::crop_no + config.crop_mode);
  for (int i = 0; i < crop_mode_count; ++i)
    if (menu && menu_has_item(menu, ids::crop_no + i)) CheckMenuItem(menu, ids::crop_no + i, i == config.crop_mode);
}

// ---------------------------------------------------------------------------
// Messages of the window itself.

void C_app::on_timer(HWND, UINT_PTR timer_id) {
  if (timer_id != main_timer_id) return;
  if (engine.state != state_playing && engine.state != state_converting) return;
  if (engine.state == state_converting) {
    update_progress();
    // update_progress() can end the run, so the state is read again before the time display is
    // touched.
    if (engine.state != state_converting && engine.state != state_playing) return;
  }
  const int32_t t = current_time();
  trackbar_set_pos(time_bar, t / time_bar_step_ms, true);
  show_time(t);
}

void C_app::on_close(HWND) {
  // During a wait of the run's own, closing asks as Stop does; agreed to,
  // the window closes once the run is out of the wait.
  if (in_run_wait()) {
    // Once a close has been agreed to, further attempts are ignored, so the user is not asked a
    // second time.
    if (close_after_wait_) return;
    stop();
    // stop() puts the question; only if the run was really cancelled is the close remembered,
    // otherwise the window stays.
    close_after_wait_ = run_wait_cancelled();
    return;
  }
  command_exit();
}

void C_app::on_destroy(HWND dialog) {
  KillTimer(dialog, main_timer_id);
  // From here on the methods that test window for null do nothing, so late calls do not reach the
  // destroyed controls.
  window = nullptr;
  accepting_handed_files_ = false;
  PostQuitMessage(0);
}

void C_app::on_paint(HWND) {
  // The sliders repaint with the window on their own; giving them the focus
  // here would take it from the button being held (Enter on "Step").
  if (engine.preview_splitter) engine.preview_splitter->refresh_preview();
}

bool C_app::on_erase_background(HWND, HDC dc) {
  if (background) {
    draw_bitmap(dc, 0, 0, background_width, background_height, background, 0, 0);
  } else {
    const RECT all{0, 0, background_width, background_height};
    fill_rect(dc, all, plain_background_colour);
  }
  // True says the background has been erased, which keeps the default brush from painting over the
  // picture.
  return true;
}

LRESULT C_app::on_user_message(HWND, UINT message, WPARAM, LPARAM) {
  if (message == graph_notify_message) on_graph_event();
  return 0;
}

// ---------------------------------------------------------------------------
// Owner painting.

void C_app::blit_background_under(HWND control, HDC dc, int offset) {
  RECT r{};
  GetWindowRect(control, &r);
  // Turns the control's screen position into one in the window, which is also its place in the
  // picture. A control at 120, 80 with an offset of 1 copies from 121, 81.
  POINT top_left{r.left, r.top};
  ScreenToClient(window, &top_left);
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (background)
    draw_bitmap(dc, 0, 0, width, height, background, top_left.x + offset, top_left.y + offset);
  else
    fill_rect(dc, RECT{0, 0, width, height}, plain_background_colour);
}

ctl_color_result C_app::on_ctl_color(HWND, HDC dc, int control_id, HWND control) {
  ctl_color_result result;
  if (contains(background_controls, control_id)) {
    blit_background_under(control, dc, 0);
  } else if (contains(sunken_controls, control_id)) {
    blit_background_under(control, dc, 1);
  } else if (!contains(transparent_controls, control_id)) {
    // Returned as constructed, so the control is not marked as handled.
    return result;
  }
  SetBkMode(dc, TRANSPARENT);
  // These texts lie on the skin, not on the desktop's colours: a dark desktop
  // theme must not make them white on the light panels.  The strip and the
  // shutdown box lie on the handheld's dark body.
  if (control_id == ids::subtitle_strip || control_id == ids::shutdown)
    SetTextColor(dc, skin_text_on_dark);
  else
    SetTextColor(dc, IsWindowEnabled(control) ? skin_text : skin_text_disabled);
  result.handled = true;
  // The hollow brush fills nothing, so the background copied above stays visible behind the text.
  result.hollow_brush = true;
  return result;
}

void C_app::on_draw_item(HWND, const draw_item_info& item) {
  switch (item.control_id) {
    case ids::open:
      draw_image_button(item, 0);
      break;
    case ids::convert:
      draw_image_button(item, 1);
      break;
    case ids::help:
      draw_image_button(item, 2);
      break;
    case ids::files:
      draw_image_button(item, 3);
      break;
    case ids::subtitle_strip:
      draw_subtitle_area(item);
      break;
    default:
      break;
  }
}

void C_app::draw_image_button(const draw_item_info& item, int row) {
  const bool pressed = (item.item_state & ODS_SELECTED) != 0;
  const bool disabled = (item.item_state & ODS_DISABLED) != 0;
  // Pressed takes precedence over disabled. The column and the row select the cell: a pressed
  // Convert button, column 2 and row 1, is copied from 96, 48.
  const int column = pressed ? 2 : disabled ? 1 : 0;
  const RECT& r = item.rect;
  if (buttons) {
    draw_bitmap(item.dc, r.left, r.top, image_button_size, image_button_size, buttons, column * image_button_size,
                row * image_button_size);
  } else {
    fill_rect(item.dc, r, pressed ? RGB(150, 154, 162) : plain_button_colour);
    frame_rect(item.dc, r, RGB(90, 94, 102));
  }
  if (item.item_state & ODS_FOCUS)
    frame_rect(item.dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, RGB(0, 0, 0));

  // Translated at each painting, while the control keeps its untranslated text.
  std::string caption = translate(GetWindowTextA(item.item));
  if (caption.size() > 256) caption.resize(256);
  SetBkMode(item.dc, TRANSPARENT);
  HFONT previous = font ? SelectObject(item.dc, font) : nullptr;
  SetTextColor(item.dc, disabled ? RGB(128, 128, 128) : RGB(0, 0, 0));
  RECT text{r.left, r.top, r.right, r.bottom - 2};
  // The caption moves one pixel right and down with the pressed picture.
  if (pressed) {
    text.left += 1;
    text.top += 1;
    text.right += 1;
    text.bottom += 1;
  }
  // DT_BOTTOM takes effect only together with DT_SINGLELINE.
  DrawTextA(item.dc, caption.c_str(), static_cast<int>(caption.size()), &text, DT_CENTER | DT_BOTTOM | DT_SINGLELINE);
  // The device context is borrowed from the caller, so it gets its own font back.
  if (previous) SelectObject(item.dc, previous);
}

void C_app::draw_subtitle_area(const draw_item_info& item) {
  std::string text = GetWindowTextA(item.item);
  if (text.size() > 255) text.resize(255);
  SetBkMode(item.dc, TRANSPARENT);
  HFONT previous = font ? SelectObject(item.dc, font) : nullptr;
  RECT r = item.rect;
  // DT_NOPREFIX draws an ampersand in a subtitle as it stands; in a button caption it marks the
  // Alt key instead. Without DT_SINGLELINE, line breaks in the text start new lines.
  DrawTextA(item.dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CENTER | DT_TOP | DT_NOPREFIX);
  if (previous) SelectObject(item.dc, previous);
}
