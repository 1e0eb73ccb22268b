// The conversion run and the choice of video compressor.
//
// A run converts the segment list from its first entry to its last, one
// output file per segment, all on the user-interface thread: start_segment
// names the output and has the engine rebuild the open clip's graph for it,
// the timer's update_progress and the graph's completion event watch it,
// segment_done finalises the file and goes on with the next segment
// (reopening the clip when the next one is another file).
#include <cstring>

#include "app/app.h"
#include "engine/codecs.h"
#include "engine/conversion_graph.h"
#include "engine/graph_helpers.h"
#include "engine/palm_database.h"
#include "filters/avi_writer.h"
#include "foundation/paths.h"
#include "foundation/stream.h"
#include "foundation/xstr.h"
#include "platform/win/file.h"
#include "platform/win/messages.h"
#include "platform/win/time.h"
#include "platform/win/ui/power.h"
#include "platform/win/ui/text_codec.h"
#include "resources/main_dialog.h"

namespace {

// DirectShow's event for a DVD title that played to its stop position.
constexpr LONG dvd_play_period_autostop = 0x114;

// The clip's file title: its name without directory, cut at its last '.'.
C_string clip_title(const C_string& clip) {
  const C_string name = file_name_part(clip);
  const char* text = name.c_str();
  const char* dot = std::strrchr(text, '.');
  return dot ? C_string(text, static_cast<size_t>(dot - text)) : name;
}

C_string output_file_of(const C_string& base, bool make_pdb) { return base + (make_pdb ? ".pdb" : ".avi"); }

// The first write the conversion's AVI writer could not make, S_OK when
// none failed (or no writer is built).
HRESULT output_write_failure(const C_engine& engine) {
  auto* writer = dynamic_cast<C_avi_writer*>(engine.avi_writer.get());
  return writer ? writer->write_failure() : S_OK;
}

}  // namespace

void C_app::convert() {
  if (segments.empty()) return;
  const int32_t previous = segments.current;
  if (previous != 0) {
    segments.current = 0;
    if (list_box) list_set_selection(list_box, 0);
    const C_segment first = segments.entries()[0];
    if (!segments.valid(previous) || !same_file(segments.entries()[previous].file, first.file)) {
      C_string error;
      const HRESULT hr = open_clip(first.file, first.subtitles, error, first.subtitle_track);
      show_segment_range();
      if (FAILED(hr)) {
        show_reopen_failure(first.file, error);
        return;
      }
    }
  }
  start_segment();
}

void C_app::start_segment() {
  if (codec_index < 0) {
    show_video_codec_dialog();
    return;
  }
  if (!segments.valid(segments.current)) return;
  const int32_t current = segments.current;
  const C_segment segment = segments.entries()[current];

  C_string base = C_string(config.destination_dir) + clip_title(segment.file);
  if (!create_directory_tree(base.c_str())) {
    MessageBoxA(window,
                C_xstr("Cannot convert, destination path is invalid: %\nPlease select correct destination directory.")
                    .feed(config.destination_dir)
                    .text(),
                "Convert error", MB_OK);
    return;
  }

  // Neighbouring segments of one clip are numbered within their run.
  const std::vector<C_segment>& entries = segments.entries();
  int32_t first = current;
  while (first > 0 && same_file(entries[first - 1].file, segment.file)) --first;
  int32_t last = current;
  while (last + 1 < segments.count() && same_file(entries[last + 1].file, segment.file)) ++last;
  if (last != first) base += C_xstr("(%_%)").feed(current - first + 1).feed(last - first + 1).result();

  output_base = base;
  const C_string file = output_file_of(base, config.make_pdb != 0);

  // A playing preview pauses first.
  stop();
  C_conversion_target target;
  target.file = file;
  target.start_ms = segment.start;
  target.end_ms = segment.end;
  target.codec = codec_list[static_cast<size_t>(codec_index)];
  HRESULT hr = build_conversion_graph(engine, config, device_index, target);
  if (FAILED(hr)) {
    show_status(C_xstr("Cannot convert: %").feed(error_text(hr)).result());
    if (hr == E_ACCESSDENIED) {
      MessageBoxA(window,
                  C_xstr("Cannot open file for writing: %.\nPlease make sure that it is not open in another program.")
                      .feed(file)
                      .text(),
                  "Convert error", MB_OK);
    } else {
      MessageBoxA(window, C_xstr("Cannot start conversion. Detailed error message:\n%").feed(error_text(hr)).text(),
                  "Convert error", MB_OK);
      close_clip(true);
    }
    return;
  }

  engine.state = state_converting;
  update_controls();
  if (window) SetDlgItemTextA(window, main_ids::subtitle_strip, "");
  if (list_box) list_set_selection(list_box, current);
  show_segment_range();

  if (engine.media_seeking) {
    LONGLONG start = static_cast<LONGLONG>(static_cast<uint64_t>(segment.start) * 10000u);
    LONGLONG end = static_cast<LONGLONG>(static_cast<uint64_t>(segment.end) * 10000u);
    engine.media_seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &end, AM_SEEKING_AbsolutePositioning);
  }
  last_percent = -1;
  last_line_position = -10000;

  hr = engine.media_control->Run();
  if (FAILED(hr)) {
    back_to_preview();
    MessageBoxA(window,
                C_xstr("Failed to start conversion. Detailed error message:\n%\nPlease make sure that you have enough "
                       "space on target disk drive, and the file is not locked.")
                    .feed(error_text(hr))
                    .text(),
                "Conversion error", MB_OK);
    return;
  }

  update_controls();
  start_tick = timeGetTime();
  update_progress();
  if (window) {
    DragAcceptFiles(window, FALSE);
    CheckDlgButton(window, main_ids::shutdown, BST_UNCHECKED);
  }
  show_conversion_controls(true);
}

void C_app::update_progress() {
  if (engine.state != state_converting || !segments.valid(segments.current)) return;
  const C_segment& segment = segments.entries()[segments.current];
  const int32_t position = current_time();
  const int32_t done = position - static_cast<int32_t>(segment.start);
  const int32_t total = static_cast<int32_t>(segment.end - segment.start);

  // A source that does not stop at the requested stop position ends here,
  // one second late.
  if (done > total + 1000) {
    segment_done();
    return;
  }

  // 64-bit: done x 100 leaves 32 bits for clips of six hours and more.
  int32_t percent = total == 0 ? 0 : static_cast<int32_t>(static_cast<int64_t>(done) * 100 / total);
  if (percent >= 100) percent = 100;

  if (position - last_line_position >= 10000 || percent != last_percent) {
    last_line_position = position;
    const DWORD elapsed = timeGetTime() - start_tick;
    const int64_t remaining =
        done == 0 ? 0 : static_cast<int64_t>(elapsed) * total / done - static_cast<int64_t>(elapsed);
    show_status(C_xstr("#%%% - %/%  Elapsed time: %  Estimated time left: %")
                    .feed(percent)
                    .feed(segments.current + 1)
                    .feed(static_cast<uint32_t>(segments.count()))
                    .feed(format_time(static_cast<int32_t>(elapsed)))
                    .feed(format_time(static_cast<int32_t>(remaining)))
                    .result());
  }
  if (percent != last_percent) {
    last_percent = percent;
    conversion_percent = percent;
    update_title();
  }
}

void C_app::on_graph_event() {
  LONG code = 0;
  LONG_PTR param1 = 0, param2 = 0;
  while (engine.media_event && engine.media_event->GetEvent(&code, &param1, &param2, 0) >= 0) {
    engine.media_event->FreeEventParams(code, param1, param2);
    if (code == EC_COMPLETE || code == dvd_play_period_autostop) {
      if (engine.state == state_playing) {
        stop();
      } else if (engine.state == state_converting) {
        // The rest stays queued: the next notification brings it.
        segment_done();
        return;
      }
    } else if (code == EC_ERRORABORT) {
      // A writer that failed completes no more (a full disk stops it):
      // the segment ends here, and its finalisation reports the failure.
      if (engine.state == state_converting && FAILED(output_write_failure(engine))) {
        segment_done();
        return;
      }
    } else if (code == EC_VIDEO_SIZE_CHANGED) {
      // The source's pictures may turn out smaller than it said (black bars cut away).
      if (engine.state != state_converting) {
        place_video_window();
        show_resolution();
      }
    }
  }
}

void C_app::segment_done() {
  if (engine.state != state_converting || !segments.valid(segments.current)) return;
  C_string error;
  const bool finalized = finalize_segment(error);
  // The segment is over: nothing below may count as cancelling it (which
  // would delete its output).
  engine.state = state_ready;
  if (!finalized) {
    back_to_preview();
    show_status(C_xstr("Conversion failed: %").feed(error).result());
    MessageBoxA(window, C_xstr("Cannot finalize conversion. Detailed error message:\n%\n").feed(error).text(),
                "Convertion failed", MB_OK);
    return;
  }

  const C_string finished_file = segments.entries()[segments.current].file;
  ++segments.current;
  if (segments.current >= segments.count()) {
    segments.current = segments.count() - 1;
    if (list_box) list_set_selection(list_box, segments.current);
    const bool shutdown = window && IsDlgButtonChecked(window, main_ids::shutdown) == BST_CHECKED;
    show_conversion_controls(false);
    back_to_preview();
    show_status("Conversion finished!");
    if (shutdown) shutdown_pc();
    return;
  }

  const HRESULT restored = restore_preview(engine, config, device_index);
  if (FAILED(restored)) {
    // The next segment cannot be built on a broken graph.
    close_clip(true);
    show_status(C_xstr("Conversion failed: %").feed(error_text(restored)).result());
    return;
  }
  if (same_file(segments.entries()[segments.current].file, finished_file)) {
    start_segment();
    return;
  }
  for (;;) {
    const C_segment next = segments.entries()[segments.current];
    C_string open_error;
    (void)open_clip(next.file, next.subtitles, open_error, next.subtitle_track);
    if (engine.state == state_ready) {
      show_segment_range();
      start_segment();
      return;
    }
    ++segments.current;
    if (segments.current >= segments.count()) {
      segments.current = segments.count() - 1;
      if (list_box) list_set_selection(list_box, segments.current);
      show_segment_range();
      show_status("Conversion finished!");
      return;
    }
  }
}

bool C_app::finalize_segment(C_string& error_text) {
  error_text = C_string();
  // When the writer has seen the end of both streams, Stop returns with
  // the file complete and closed.
  if (engine.media_control) engine.media_control->Stop();
  show_status("Finalizing conversion...");

  const C_segment segment = segments.entries()[segments.current];
  const C_string output = output_file_of(output_base, config.make_pdb != 0);
  // A file with a failed write, or one whose folder was removed while it
  // was written, is no conversion, whatever the graph's completion says.
  const HRESULT written = output_write_failure(engine);
  if (FAILED(written)) {
    error_text = C_xstr("Failed to write '%': %").feed(output).feed(::error_text(written)).result();
    return false;
  }
  if (GetFileAttributesA(output.c_str()) == INVALID_FILE_ATTRIBUTES) {
    error_text = C_xstr("The converted file is gone: '%'").feed(output).result();
    return false;
  }
  const C_string sub_path = output_base + ".sub";

  bool subtitles_written = false;
  // A track inside the clip is read to its end first; its UTF-8 text is
  // written in the code page of the subtitle script, as the handheld shows it.
  C_subtitle_list in_code_page;
  if (track_subtitles) {
    finish_track_subtitles();
    int32_t script = config.subtitle_script;
    if (script < 0 || script >= subtitle_script_count) script = 0;
    const int code_page = code_page_of_charset(subtitle_scripts[script].charset);
    for (const auto& [start, line] : subtitles)
      in_code_page[start] = C_subtitle{line.end, C_string(utf8_to_code_page(line.text.view(), code_page).c_str())};
  }
  const C_subtitle_list& to_write = track_subtitles ? in_code_page : subtitles;
  if (!to_write.empty()) {
    switch (write_segment_subtitles(to_write, segment.start, segment.end, sub_path, clip_timing(),
                                    config.reduce_frames != 0, error_text)) {
      case subtitle_write_result::failed: return false;
      case subtitle_write_result::written: subtitles_written = true; break;
      case subtitle_write_result::none: break;
    }
  }
  // Only this segment's own ".sub" is packed: one left from an earlier run
  // belongs to another output.  When the writer still holds the output
  // (the segment ended by the position check), the ".sub" stays beside it.
  if (subtitles_written && config.pack_subtitles) (void)pack_segment_subtitles(sub_path, output);

  if (!config.make_pdb) return true;

  show_status("Creating Palm PDB file...");
  const C_string pdb_path = output_base + ".pdb";
  const C_string tmp_path = output_base + ".tmp";
  C_file reader, writer;
  bool packed = false;
  if (reader.open(pdb_path.c_str(), C_file::mode_read) && writer.open(tmp_path.c_str(), C_file::mode_write)) {
    packed = write_palm_database(*reader.stream(), *writer.stream(), file_name_part(output_base));
    reader.release();
    writer.release();
  }
  // An AVI left under the database's name would be passed off as one: the
  // handheld cannot install it.  The AVI stays; a half-written database is
  // no use to anyone.
  if (!packed || !DeleteFileA(pdb_path.c_str())) {
    DeleteFileA(tmp_path.c_str());
    error_text = C_xstr("Failed to write the Palm database: '%'").feed(pdb_path).result();
    return false;
  }
  if (!MoveFileA(tmp_path.c_str(), pdb_path.c_str())) {
    error_text = C_xstr("Failed to write the Palm database: '%'").feed(pdb_path).result();
    return false;
  }
  return true;
}

void C_app::shutdown_pc() { request_power_off(); }

void C_app::enumerate_codecs() {
  int32_t selected = codec_index;
  if (!probe_codecs(config.video_codec_name, codec_list, selected)) return;
  select_codec(selected);
  update_controls();
  refill_list();
}

void C_app::select_codec(int32_t index) {
  codec_index = index;
  can_set_bitrate = has_config_dialog = has_about_dialog = false;
  if (index < 0 || static_cast<size_t>(index) >= codec_list.size()) {
    codec_index = -1;
    if (window) SetDlgItemTextA(window, main_ids::video_codec_name, codec_not_selected_label);
    return;
  }
  IMoniker* entry = codec_list[static_cast<size_t>(index)];
  C_string name;
  if (SUCCEEDED(codec_name(entry, name)) && window) SetDlgItemTextA(window, main_ids::video_codec_name, name.c_str());
  const codec_caps caps = query_codec_caps(entry);
  can_set_bitrate = caps.can_set_bitrate;
  has_config_dialog = caps.has_config_dialog;
  has_about_dialog = caps.has_about_dialog;
}
