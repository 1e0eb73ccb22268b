// Opening a clip in the preview, the clip information, the size estimate
// and the subtitle on display.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/clip_info.h"
#include "engine/graph_helpers.h"
#include "foundation/paths.h"
#include "foundation/stream.h"
#include "foundation/xstr.h"
#include "platform/win/text_codec.h"
#include "platform/win/translate.h"
#include "resources/main_dialog.h"

namespace ids = main_ids;

namespace {

// The video window lives inside the host control and clips its neighbours.
constexpr LONG video_window_style = 0x46000000;  // WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN

// Serves both as the value compared with config.subtitle_script and as the index into
// subtitle_scripts, so it must keep matching the Hebrew entry of that table.
constexpr int hebrew_script = 4;

// Left-to-right override and pop: the reversed line is drawn in the order
// it is stored, whatever directions its letters have.
constexpr const char* left_to_right_override = "\xE2\x80\xAD";
constexpr const char* pop_directional_formatting = "\xE2\x80\xAC";

// Reads the sequence length from the lead byte's high bits: 0xD7, which starts many Hebrew
// letters, masks to 0xC0 and gives 2. A stray continuation byte or an invalid lead counts as 1, so
// the caller moves forward on any input.
size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Cuts the line into whole UTF-8 sequences and joins them from the last to the first. Reversing
// single bytes instead would put continuation bytes before their lead and spoil every letter
// beyond ASCII.
std::string reverse_line(const std::string& line) {
  std::vector<std::string> characters;
  for (size_t i = 0; i < line.size();) {
    size_t n = utf8_sequence_length(static_cast<unsigned char>(line[i]));
    // A sequence cut off by the end of the line takes just the bytes that are left: with 0xD7 as
    // the last byte, n falls from 2 to 1.
    if (i + n > line.size()) n = line.size() - i;
    characters.push_back(line.substr(i, n));
    i += n;
  }
  std::string reversed;
  for (auto it = characters.rbegin(); it != characters.rend(); ++it) reversed += *it;
  return reversed;
}

}  // namespace

// Each piece between line feeds is reversed alone and the line feeds are put back between them, so
// "ab\ncd" becomes "ba\ndc". A closing line feed survives, because the empty piece after it still
// goes through the loop.
std::string reverse_lines_by_characters(const std::string& text) {
  std::string result;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    result += reverse_line(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    result += '\n';
    start = end + 1;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Opening.

HRESULT C_app::open_clip(const C_string& name, C_string& error_text) {
  return open_clip_with(name, nullptr, error_text, 0);
}

HRESULT C_app::open_clip(const C_string& name, const C_string& subtitle_name, C_string& error_text,
                         int32_t subtitle_track) {
  // Declared twice so that "no subtitle name" and "an empty one" differ.
  return open_clip_with(name, &subtitle_name, error_text, subtitle_track);
}

// Both open_clip forms end here. The old clip is closed, the new graph built, its video window
// placed in video_host, the controls filled, and the subtitles opened last. The first failing step
// returns its HRESULT, so engine.state becomes state_ready only after the graph, the video window
// and the clip facts have all succeeded.
HRESULT C_app::open_clip_with(const C_string& name, const C_string* subtitle_name, C_string& error_text,
                              int32_t subtitle_track) {
  error_text = C_string();
  // close_clip returns false when a running conversion was not cancelled. The open then stops with
  // E_FAIL and an empty error_text, before a new graph is begun.
  if (!close_clip(false)) return E_FAIL;
  // Paints what is pending now, since the window handles no paint messages while the calls below
  // keep this thread busy.
  if (window) UpdateWindow(window);

  choose_source();
  HRESULT hr;
  {
    // The inner block limits the guard's life to the graph building; it is destroyed before the
    // result is checked and before the video window is touched.
    C_ligos_overlay_guard ligos;
    hr = build_preview_graph(engine, config, device_index, name, error_text, *this);
  }
  if (hr < 0) return hr;

  hr = engine.graph.query(engine.video_window);
  if (hr < 0) return hr;
  // The style set next makes this a child window, so it needs video_host as its parent. That style
  // has no WS_VISIBLE bit; put_Visible further down shows the window once it has been placed.
  hr = engine.video_window->put_Owner(reinterpret_cast<OAHWND>(video_host));
  if (hr < 0) return hr;
  hr = engine.video_window->put_WindowStyle(video_window_style);
  if (hr < 0) return hr;
  // Mouse and keyboard messages that reach the video window are passed on to the main dialog,
  // which would otherwise miss them while the pointer is over the picture.
  hr = engine.video_window->put_MessageDrain(reinterpret_cast<OAHWND>(window));
  if (hr < 0) return hr;
  place_video_window();

  hr = read_clip_facts(engine, window, !name.empty());
  if (hr < 0) return hr;

  set_time_range();
  set_preview_volume(config.preview_volume);
  update_title();
  engine.state = state_ready;
  show_status_part(1, name.empty() ? C_string("DVD") : file_name_part(name));
  ShowWindow(video_host, SW_SHOW);
  engine.video_window->put_Visible(OATRUE);
  InvalidateRect(video_host, nullptr, TRUE);
  update_controls();
  show_clip_info(&name);
  show_time(0);

  // Subtitle files missing here are passed over: the user did not ask for
  // them; one that is there and cannot be used is named in the status line.
  unused_subtitles_ = C_string();
  open_clip_subtitles(name, subtitle_name, subtitle_track);
  // The controls were first updated before any subtitles were known, so they are brought up to
  // date again, and a line that covers position 0 appears at once.
  if (!subtitles.empty() || subtitle_track_in_use > 0) {
    update_controls();
    update_subtitle(0);
  }

  // Comes last so that a complaint stored by report_unused_subtitles during the subtitle step
  // takes the place of the plain success line.
  show_status(unused_subtitles_.empty() ? C_xstr("File opened: '%'").feed(name).result() : unused_subtitles_);
  return hr;
}

// ---------------------------------------------------------------------------
// Clip information and the size estimate.

void C_app::show_clip_info(const C_string* path) {
  if (!window) return;
  // A null path means no clip: every information field and the current time are blanked, without
  // reading the engine.
  if (!path) {
    for (int id : {ids::info_length, ids::info_resolution, ids::info_file_size, ids::info_audio_rate, ids::info_audio,
                   ids::info_fps, ids::current_time})
      SetDlgItemTextA(window, id, "");
    return;
  }
  SetDlgItemTextA(window, ids::info_length, clip_length_text(engine.clip_length).c_str());
  show_resolution();
  SetDlgItemTextA(window, ids::info_fps, C_xstr("FPS: #.3%").feed(engine.frame_rate).text());
  C_file file;
  // The file is opened just to learn its size. An empty name (a DVD) or a file that does not open
  // leaves the field blank and does not fail the clip.
  if (file.open(path->c_str(), C_file::mode_read))
    SetDlgItemTextA(window, ids::info_file_size, C_xstr("File size: %").feed(size_text(file->size())).text());
  else
    SetDlgItemTextA(window, ids::info_file_size, "");
  if (engine.has_audio) {
    SetDlgItemTextA(window, ids::info_audio,
                    audio_info_text(channel_text(engine.audio_format.nChannels), engine.tracks).c_str());
    SetDlgItemTextA(window, ids::info_audio_rate,
                    C_xstr("Audio rate: %Hz").feed(static_cast<uint32_t>(engine.audio_format.nSamplesPerSec)).text());
  } else {
    SetDlgItemTextA(window, ids::info_audio,
                    (std::string(translate("No sound")) + picture_subtitles_note(engine.tracks).c_str()).c_str());
    SetDlgItemTextA(window, ids::info_audio_rate, "");
  }
}

void C_app::show_resolution() {
  if (!window || !engine.resizer) return;
  DWORD width = 0, height = 0;
  engine.resizer->GetSourceSize(&width, &height);
  SetDlgItemTextA(window, ids::info_resolution, C_xstr("Resolution: % x %").feed(width).feed(height).text());
}

uint32_t C_app::estimate_kb(int32_t index) const {
  if (!segments.valid(index)) return 0;
  const C_segment& s = segments.entries()[static_cast<size_t>(index)];
  // The leading :: picks the free function; the member of the same name would hide it. The
  // duration is the segment's own length, not that of the whole clip.
  return ::estimate_kb(s.end - s.start, static_cast<uint32_t>(bitrate_list[config.video_bitrate_index]),
                       static_cast<uint32_t>(bitrate_list[config.audio_bitrate_index]), config.audio_enabled != 0);
}

void C_app::show_estimate() {
  if (!window) return;
  if (segments.empty() || !segments.valid(segments.current)) {
    // No clip: the label's own text, no figure left from the last one.
    SetDlgItemTextA(window, ids::size_estimate, C_xstr("File size:").text());
    return;
  }
  SetDlgItemTextA(window, ids::size_estimate,
                  C_xstr("File size: %").feed(estimate_text(estimate_kb(segments.current), can_set_bitrate)).text());
}

// ---------------------------------------------------------------------------
// Subtitles on display.

C_string C_app::subtitle_display_text(const C_string& text) const {
  if (config.subtitle_script != hebrew_script) return text;
  // Decoded first, as the strip shows the bytes, so that a letter's bytes
  // stay together; the override keeps the layout from turning it back.
  const std::string decoded = display_utf8(text.view(), subtitle_scripts[hebrew_script].charset);
  const std::string reversed = reverse_lines_by_characters(decoded);
  std::string shown;
  size_t start = 0;
  for (;;) {
    const size_t end = reversed.find('\n', start);
    // A line feed ends a directional override in Unicode text layout, so every line needs its own
    // pair rather than one around the whole text.
    shown += left_to_right_override;
    shown += reversed.substr(start, end == std::string::npos ? std::string::npos : end - start);
    shown += pop_directional_formatting;
    if (end == std::string::npos) break;
    shown += '\n';
    start = end + 1;
  }
  return C_string(shown.c_str());
}

// Nothing is displayed here: open_clip_with clears the text before it opens the subtitles and
// shows it at the end. A second report replaces the first.
void C_app::report_unused_subtitles(const C_string& file, const char* reason) {
  unused_subtitles_ = C_xstr("Subtitle file not used: '%' (%)").feed(file_name_part(file)).feed(reason).result();
}

void C_app::show_subtitle_source(const C_string& text) {
  if (window) SetDlgItemTextA(window, ids::subtitle_file, text.c_str());
}

// A negative t selects no entry, which empties the strip if a line was showing.
void C_app::update_subtitle(int32_t t) {
  absorb_track_subtitles();
  if (!subtitle_strip) return;
  const C_subtitle_list::value_type* entry = t < 0 ? nullptr : find_subtitle(subtitles, static_cast<DWORD>(t));
  // Entries are compared by address, so the strip is rewritten only when the line changes. Code
  // that alters `subtitles` must therefore set displayed_subtitle to null, or it points at an
  // entry that is gone.
  if (entry == displayed_subtitle) return;
  displayed_subtitle = entry;
  SetWindowTextA(subtitle_strip, entry ? subtitle_display_text(entry->second.text).c_str() : "");
}

subtitle_load_result C_app::load_subtitle_file(const C_string& path) {
  // Subtitles from a track inside the clip are dropped before the file is read, so the two sources
  // do not mix.
  track_subtitles.reset();
  subtitle_track_in_use = 0;
  const subtitle_load_result result = load_subtitles(path, clip_timing(), subtitles);
  displayed_subtitle = nullptr;
  if (result == subtitle_load_result::loaded) {
    subtitle_path = path;
    SetDlgItemTextA(window, ids::subtitle_file, file_name_part(path).c_str());
  } else {
    // A failed load also discards the previous subtitles, leaving list, path, label and strip all
    // empty together.
    subtitles.clear();
    subtitle_path = C_string();
    SetDlgItemTextA(window, ids::subtitle_file, "");
    if (subtitle_strip) SetWindowTextA(subtitle_strip, "");
  }
  return result;
}

void C_app::unload_subtitles() {
  track_subtitles.reset();
  subtitle_track_in_use = 0;
  if (subtitle_strip) SetWindowTextA(subtitle_strip, "");
  subtitles.clear();
  displayed_subtitle = nullptr;
  if (window) SetDlgItemTextA(window, ids::subtitle_file, "");
  subtitle_path = C_string();
}

void C_app::make_window_font() {
  int32_t script = config.subtitle_script;
  // A script number outside the table falls back to entry 0, which keeps the charset lookup below
  // within bounds.
  if (script < 0 || script >= subtitle_script_count) script = 0;
  HFONT made =
      CreateFontA(-12, 0, 0, 0, 100, 0, 0, 0, subtitle_scripts[script].charset, 0, 0, DRAFT_QUALITY, 0, "Arial");
  // If no font could be made, the windows keep the old one, which has not been deleted yet.
  if (!made) return;
  SetWindowFont(window, made, true);
  if (status_bar) SetWindowFont(status_bar, made, true);
  for (HWND child : EnumChildWindows(window)) SetWindowFont(child, made, true);
  // The old font goes only after the window, status bar and children have been given the new one;
  // a control must not be left drawing with a deleted font.
  if (font) DeleteObject(font);
  font = made;
}
