#include "engine/conversion_run.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "engine/codecs.h"
#include "engine/conversion_graph.h"
#include "engine/graph_helpers.h"
#include "engine/output_names.h"
#include "engine/palm_database.h"
#include "filters/avi_writer.h"
#include "foundation/paths.h"
#include "foundation/stream.h"
#include "foundation/xstr.h"
#include "media/ffmpeg_reader.h"
#include "media/ffmpeg_source.h"
#include "platform/win/file.h"
#include "platform/win/messages.h"
#include "platform/win/text_codec.h"
#include "platform/win/time.h"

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

// A segment that ended by the position check has a writer still holding
// its file: it is finished here, so that the file can be completed, packed
// and renamed like any other.
void finish_output(const C_engine& engine) {
  if (auto* writer = dynamic_cast<C_avi_writer*>(engine.avi_writer.get())) (void)writer->finish();
}

// The pictures the conversion's AVI writer took (0 without a writer).
DWORD output_pictures(const C_engine& engine) {
  auto* writer = dynamic_cast<C_avi_writer*>(engine.avi_writer.get());
  return writer ? writer->pictures() : 0;
}

// Why `file` could not be written; a full disk says what to do about it.
C_string written_failure_text(const C_string& file, HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL))
    return C_xstr(
               "The disk is full: '%' cannot be written. Free some space on the disk or choose another "
               "destination directory.")
        .feed(file)
        .result();
  return C_xstr("Failed to write '%': %").feed(file).feed(error_text(hr)).result();
}

}  // namespace

void C_conversion_run::convert() {
  if (segments.empty()) return;
  // Every name is chosen before the first segment starts, so that a run
  // left alone (or one that switches the computer off) never stops half-way
  // for a question; and before the list moves to its first entry, so that a
  // run cancelled at the question leaves the selection and the picture as
  // they were.
  if (codec_index >= 0 && !plan_run()) return;
  const int32_t previous = segments.current;
  if (previous != 0) {
    segments.current = 0;
    select_in_list(0);
    const C_segment first = segments.entries()[0];
    if (!segments.valid(previous) || !same_file(segments.entries()[previous].file, first.file)) {
      C_string error;
      const HRESULT hr = open_clip(first.file, first.subtitles, error, first.subtitle_track);
      show_segment_range();
      if (FAILED(hr)) {
        show_reopen_failure(first.file, error);
        return;
      }
    } else {
      use_entry_subtitles(first);
    }
  }
  start_segment();
}

C_string C_conversion_run::wanted_output_base(int32_t index) const {
  const std::vector<C_segment>& entries = segments.entries();
  const C_segment& segment = entries[static_cast<size_t>(index)];
  C_string base = C_string(config.destination_dir) + clip_title(segment.file);
  // Neighbouring segments of one clip are numbered within their run.
  int32_t first = index;
  while (first > 0 && same_file(entries[first - 1].file, segment.file)) --first;
  int32_t last = index;
  while (last + 1 < segments.count() && same_file(entries[last + 1].file, segment.file)) ++last;
  if (last != first) base += C_xstr("(%_%)").feed(index - first + 1).feed(last - first + 1).result();
  return base;
}

bool C_conversion_run::plan_run() {
  renamed_outputs_.clear();
  skipped_outputs_.clear();
  std::vector<C_output_request> requests;
  for (int32_t i = 0; i < segments.count(); ++i) {
    const C_segment& segment = segments.entries()[static_cast<size_t>(i)];
    C_output_request request;
    request.base = wanted_output_base(i);
    request.clip = segment.file;
    request.subtitles = segment.subtitles;
    request.writes_subtitle_file = !segment.subtitles.empty() && !config.pack_subtitles;
    requests.push_back(request);
  }
  // Temporaries that killed runs left are removed first (those no live
  // run holds); they never steer the names.
  std::vector<std::string> folders;
  for (const C_output_request& request : requests) {
    const std::string folder = folder_of_path(request.base.c_str());
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  for (const std::string& folder : folders) (void)remove_stale_own_temporaries(folder);
  existing_outputs policy = existing_policy_;
  output_plan_ = plan_outputs(requests, config.make_pdb != 0,
                              policy == existing_outputs::ask ? existing_outputs::replace : policy);
  // A destination that cannot be looked at fails the whole run, once.
  for (const C_output_choice& choice : output_plan_) {
    if (choice.failed != output_failure::destination) continue;
    const C_string failure = choice.failure;
    output_plan_.clear();
    show_status(C_xstr("Cannot convert: %").feed(failure).result());
    MessageBoxA(box_owner(), failure.c_str(), "Convert error", MB_OK);
    return false;
  }
  if (policy != existing_outputs::ask) return true;
  std::vector<C_string> existing;
  for (const C_output_choice& choice : output_plan_)
    for (const C_string& name : choice.existing) existing.push_back(name);
  if (existing.empty()) return true;
  policy = ask_existing_outputs(existing);
  if (policy == existing_outputs::ask) {
    output_plan_.clear();
    show_status("Conversion canceled");
    return false;
  }
  if (policy != existing_outputs::replace) output_plan_ = plan_outputs(requests, config.make_pdb != 0, policy);
  return true;
}

segment_result C_conversion_run::skip_reason(int32_t index) const {
  if (static_cast<size_t>(index) < output_plan_.size() && output_plan_[static_cast<size_t>(index)].skipped)
    return segment_result::exists;
  // A name that cannot be made (too long, none free).
  if (static_cast<size_t>(index) < output_plan_.size() &&
      output_plan_[static_cast<size_t>(index)].failed != output_failure::none)
    return segment_result::failed;
  const C_segment& segment = segments.entries()[static_cast<size_t>(index)];
  if (segment.end <= segment.start) return segment_result::no_picture;
  return segment_result::converted;
}

void C_conversion_run::start_segment() {
  if (codec_index < 0) {
    show_video_codec_dialog();
    return;
  }
  if (!segments.valid(segments.current)) return;
  if (output_plan_.size() != static_cast<size_t>(segments.count())) {
    // The list changed since the run was planned: keep what exists.
    const existing_outputs kept = existing_policy_;
    if (existing_policy_ == existing_outputs::ask) existing_policy_ = existing_outputs::keep_both;
    const bool planned = plan_run();
    existing_policy_ = kept;
    if (!planned) return;  // the destination's failure is shown
  }
  // Segments that make no file are named and passed over.
  for (segment_result reason; (reason = skip_reason(segments.current)) != segment_result::converted;) {
    const C_string skipped =
        output_file_of(output_plan_[static_cast<size_t>(segments.current)].base, config.make_pdb != 0);
    const bool exists = reason == segment_result::exists;
    const C_string& failure = output_plan_[static_cast<size_t>(segments.current)].failure;
    skipped_outputs_.push_back(file_name_part(skipped) + (reason == segment_result::failed
                                                              ? C_xstr(" (%)").feed(failure).result()
                                                          : exists ? C_xstr(" (exists)").result()
                                                                   : C_xstr(" (no video frame)").result()));
    const C_string line =
        reason == segment_result::failed
            ? C_xstr("Cannot convert: %").feed(failure).result()
            : C_xstr(exists ? "Skipped '%': the file exists" : "Skipped '%': the segment has no video frame")
                  .feed(skipped)
                  .result();
    show_status(line);
    segment_finished(segments.current, reason, {skipped}, line);
    if (!next_segment(false)) return;
  }
  const int32_t current = segments.current;
  const C_segment segment = segments.entries()[current];
  const C_output_choice& choice = output_plan_[static_cast<size_t>(current)];

  C_string base = choice.base;
  if (!create_directory_tree(base.c_str())) {
    MessageBoxA(box_owner(),
                C_xstr("Cannot convert, destination path is invalid: %\nPlease select correct destination directory.")
                    .feed(config.destination_dir)
                    .text(),
                "Convert error", MB_OK);
    return;
  }

  output_base_ = base;
  const C_string file = output_file_of(base, config.make_pdb != 0);
  // The file is written under a name of the program's own and takes its
  // name only when complete: a cancelled or failed segment leaves nothing
  // behind, and nothing is ever written through a link or over a file.
  discard_output();

  // A playing preview pauses first.
  stop();
  C_conversion_target target;
  target.start_ms = segment.start;
  target.end_ms = segment.end;
  target.codec = codec_list[static_cast<size_t>(codec_index)];
  target.create_new = true;
  HRESULT hr = E_FAIL;
  (void)create_own_temporary(
      folder_of_path(file.c_str()),
      [&](const std::string& path) {
        target.file = C_string(path.c_str());
        (void)run_own_wait(run_wait::black_bars, [&](const std::function<bool()>& keep) {
          hr = build_conversion_graph(engine, config, device_index, target, keep);
          return hr != E_ABORT;
        });
        if (FAILED(hr)) SetLastError(ERROR_GEN_FAILURE);
        return SUCCEEDED(hr);
      },
      output_temp_);
  if (hr == E_ABORT) {
    // Cancelled while the source's picture was settled: the preview graph
    // stands as it was, and nothing of the segment is left.
    discard_output();
    show_status("Conversion canceled");
    segment_finished(current, segment_result::cancelled, {}, C_string());
    return;
  }
  if (FAILED(hr)) {
    const C_string line = C_xstr("Cannot convert: %").feed(error_text(hr)).result();
    show_status(line);
    segment_finished(current, segment_result::failed, {}, line);
    if (hr == E_ACCESSDENIED) {
      MessageBoxA(box_owner(),
                  C_xstr("Cannot open file for writing: %.\nPlease make sure that it is not open in another program.")
                      .feed(file)
                      .text(),
                  "Convert error", MB_OK);
      discard_output();
    } else {
      MessageBoxA(box_owner(),
                  C_xstr("Cannot start conversion. Detailed error message:\n%").feed(error_text(hr)).text(),
                  "Convert error", MB_OK);
      close_clip(true);
      discard_output();
    }
    return;
  }

  engine.state = state_converting;
  update_controls();
  show_segment_started(current);

  if (engine.media_seeking) {
    LONGLONG start = static_cast<LONGLONG>(static_cast<uint64_t>(segment.start) * 10000u);
    LONGLONG end = static_cast<LONGLONG>(static_cast<uint64_t>(segment.end) * 10000u);
    engine.media_seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &end, AM_SEEKING_AbsolutePositioning);
  }
  hr = engine.media_control->Run();
  if (FAILED(hr)) {
    back_to_preview();
    discard_output();
    MessageBoxA(box_owner(),
                C_xstr("Failed to start conversion. Detailed error message:\n%\nPlease make sure that you have enough "
                       "space on target disk drive, and the file is not locked.")
                    .feed(error_text(hr))
                    .text(),
                "Conversion error", MB_OK);
    return;
  }

  update_controls();
  restart_progress(timeGetTime());
  update_progress();
  show_run_started();
}

void C_conversion_run::restart_progress(DWORD tick) {
  start_tick_ = tick;
  last_percent_ = -1;
  last_line_position_ = -10000;
}

void C_conversion_run::update_progress() {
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

  if (position - last_line_position_ >= 10000 || percent != last_percent_) {
    last_line_position_ = position;
    const DWORD elapsed = timeGetTime() - start_tick_;
    const int64_t remaining =
        done == 0 ? 0 : static_cast<int64_t>(elapsed) * total / done - static_cast<int64_t>(elapsed);
    show_progress(percent, C_xstr("#%%% - %/%  Elapsed time: %  Estimated time left: %")
                               .feed(percent)
                               .feed(segments.current + 1)
                               .feed(static_cast<uint32_t>(segments.count()))
                               .feed(format_time(static_cast<int32_t>(elapsed)))
                               .feed(format_time(static_cast<int32_t>(remaining)))
                               .result());
  }
  if (percent != last_percent_) {
    last_percent_ = percent;
    conversion_percent_ = percent;
    update_title();
  }
}

void C_conversion_run::on_graph_event() {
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

void C_conversion_run::segment_done() {
  if (engine.state != state_converting || !segments.valid(segments.current)) return;
  C_string error;
  const segment_result result = finalize_segment(error);
  // The segment is over: nothing below may count as cancelling it (which
  // would delete its output).
  engine.state = state_ready;
  const int32_t index = segments.current;
  const C_string output = output_file_of(output_base_, config.make_pdb != 0);
  if (result == segment_result::failed) {
    back_to_preview();
    discard_output();
    const C_string line = C_xstr("Conversion failed: %").feed(error).result();
    show_status(line);
    segment_finished(index, result, {}, line);
    MessageBoxA(box_owner(), C_xstr("Cannot finalize conversion. Detailed error message:\n%\n").feed(error).text(),
                "Convertion failed", MB_OK);
    return;
  }
  if (result == segment_result::cancelled) {
    end_cancelled_segment(index);
    return;
  }
  if (result == segment_result::no_picture) {
    skipped_outputs_.push_back(file_name_part(output) + " (no video frame)");
    const C_string line = C_xstr("Skipped '%': the segment has no video frame").feed(output).result();
    show_status(line);
    segment_finished(index, result, {output}, line);
  } else {
    segment_finished(index, result, committed_outputs_, C_string());
  }
  if (next_segment(true)) start_segment();
}

bool C_conversion_run::next_segment(bool from_conversion) {
  const C_string finished_file = segments.entries()[segments.current].file;
  ++segments.current;
  if (segments.current >= segments.count()) {
    finish_run(from_conversion, true);
    return false;
  }
  if (from_conversion) {
    const HRESULT restored = restore_preview(engine, config, device_index);
    discard_output();
    if (FAILED(restored)) {
      // The next segment cannot be built on a broken graph.
      close_clip(true);
      const C_string line = C_xstr("Conversion failed: %").feed(error_text(restored)).result();
      show_status(line);
      segment_finished(segments.current, segment_result::failed, {}, line);
      return false;
    }
  }
  if (engine.state == state_ready && same_file(segments.entries()[segments.current].file, finished_file)) {
    use_entry_subtitles(segments.entries()[segments.current]);
    return true;
  }
  for (;;) {
    const C_segment next = segments.entries()[segments.current];
    C_string open_error;
    (void)open_clip(next.file, next.subtitles, open_error, next.subtitle_track);
    if (engine.state == state_ready) {
      show_segment_range();
      return true;
    }
    ++segments.current;
    if (segments.current >= segments.count()) {
      finish_run(false, false);
      return false;
    }
  }
}

void C_conversion_run::finish_run(bool from_conversion, bool may_shut_down) {
  segments.current = segments.count() - 1;
  select_in_list(segments.current);
  const bool shutdown = may_shut_down && shutdown_asked();
  if (may_shut_down) show_conversion_controls(false);
  if (from_conversion) {
    back_to_preview();
    discard_output();
  } else {
    accept_dropped_files();
    if (engine.state != state_closed) {
      update_title();
      update_controls();
      show_preview_picture();
    }
    show_segment_range();
  }
  // The end of the run names what did not go as asked: the files that
  // took other names and the segments that made none.
  auto listed = [](const std::vector<C_string>& names) {
    constexpr size_t shown = 5;
    std::string text;
    for (size_t i = 0; i < names.size() && i < shown; ++i) text += (i ? ", " : "") + std::string(names[i].c_str());
    if (names.size() > shown) text += C_xstr(" ... (% in all)").feed(static_cast<uint32_t>(names.size())).text();
    return text;
  };
  C_string finished = C_xstr("Conversion finished!").result();
  if (!renamed_outputs_.empty())
    finished += C_xstr(" Saved under new names: %.").feed(listed(renamed_outputs_).c_str()).result();
  if (!skipped_outputs_.empty())
    finished += C_xstr(" Not converted: %.").feed(listed(skipped_outputs_).c_str()).result();
  show_run_finished(finished);
  if (shutdown) shutdown_pc();
}

void C_conversion_run::discard_output() {
  // Only the files this run made, and only while their names still hold them.
  for (own_temporary* file : {&output_temp_, &subtitle_temp_, &packing_file_}) remove_own_temporary(*file);
}

bool C_conversion_run::commit_file(own_temporary& temp, const C_string& final_name, bool planned,
                                   C_string& error_text) {
  const size_t index = static_cast<size_t>(segments.current);
  bool replace = false;
  if (planned && index < output_plan_.size()) {
    for (const C_string& name : output_plan_[index].existing)
      replace = replace || (!output_plan_[index].renamed && name == final_name);
  }
  if (commit_own_temporary(temp, final_name.c_str(), replace)) return true;
  const DWORD error = GetLastError();
  error_text =
      error == ERROR_ALREADY_EXISTS
          ? C_xstr("'%' was made by another program during the conversion; it is kept").feed(final_name).result()
          : C_xstr("Failed to write '%': %").feed(final_name).feed(::error_text(HRESULT_FROM_WIN32(error))).result();
  SetLastError(error);
  return false;
}

segment_result C_conversion_run::finalize_segment(C_string& error_text) {
  error_text = C_string();
  committed_outputs_.clear();
  // When the writer has seen the end of both streams, Stop returns with
  // the file complete and closed.
  if (engine.media_control) engine.media_control->Stop();
  finish_output(engine);
  show_finalizing("Finalizing conversion...");

  const C_string output = output_file_of(output_base_, config.make_pdb != 0);
  // A file with a failed write, or one whose folder was removed while it
  // was written, is no conversion, whatever the graph's completion says.
  const HRESULT written = output_write_failure(engine);
  if (FAILED(written)) {
    error_text = written_failure_text(output, written);
    return segment_result::failed;
  }
  if (GetFileAttributesA(output_temp_.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    error_text = C_xstr("The converted file is gone: '%'").feed(output).result();
    return segment_result::failed;
  }
  // A segment without a single picture is no video: it is reported, and
  // its file goes with the writer.
  if (output_pictures(engine) == 0) return segment_result::no_picture;
  // The subtitle track is read to its end before anything is committed; a
  // wait cancelled leaves nothing of the segment.
  if (track_subtitles && !finish_track_subtitles()) return segment_result::cancelled;
  const C_segment segment = segments.entries()[segments.current];
  if (!write_subtitles(segment, error_text) || !pack_database(error_text) || !commit_outputs(error_text))
    return segment_result::failed;
  return segment_result::converted;
}

bool C_conversion_run::write_subtitles(const C_segment& segment, C_string& error_text) {
  const C_string sub_path = output_base_ + ".sub";
  bool subtitles_written = false;
  // A track inside the clip is read to its end first.  Text in UTF-8 (a
  // track's, a UTF-8 or UTF-16 file's) is written in the code page of the
  // subtitle script, as the handheld shows it; other text already is in it.
  if (track_subtitles) (void)finish_track_subtitles();
  C_subtitle_list to_write;
  int32_t script = config.subtitle_script;
  if (script < 0 || script >= subtitle_script_count) script = 0;
  const int code_page = code_page_of_charset(subtitle_scripts[script].charset);
  for (const auto& [start, line] : subtitles)
    to_write[start] = is_valid_utf8(line.text.view())
                          ? C_subtitle{line.end, C_string(utf8_to_code_page(line.text.view(), code_page).c_str())}
                          : line;
  if (!to_write.empty()) {
    // Frame numbers of the converted file: its own rate, "Reduce frames" included.
    const C_frame_rate file_rate = frame_rate::output_rate(engine.exact_frame_rate, config.reduce_frames != 0);
    // Counted from the file's first picture: the first at or after the segment's start.
    const int64_t asked_start = int64_t{segment.start} * 10'000;
    const int64_t first_picture =
        engine.picture_facts_known ? media::range_start(engine.picture_facts, asked_start) : asked_start;
    subtitle_write_result written = subtitle_write_result::failed;
    (void)create_own_temporary(
        folder_of_path(sub_path.c_str()),
        [&](const std::string& path) {
          written = write_segment_subtitles(to_write, segment.start, segment.end, C_string(path.c_str()),
                                            C_clip_timing::at_rate(file_rate.num, file_rate.den), false, error_text,
                                            true, first_picture);
          return written != subtitle_write_result::failed;
        },
        subtitle_temp_);
    switch (written) {
      case subtitle_write_result::failed:
        error_text = GetLastError() == ERROR_DISK_FULL
                         ? written_failure_text(sub_path, HRESULT_FROM_WIN32(ERROR_DISK_FULL))
                         : C_xstr("Failed to write subtitles: '%'").feed(sub_path).result();
        return false;
      case subtitle_write_result::written:
        subtitles_written = true;
        break;
      case subtitle_write_result::none:
        remove_own_temporary(subtitle_temp_);
        break;
    }
  }
  // Only this segment's own ".sub" is packed (and deleted once it is).
  if (subtitles_written && config.pack_subtitles &&
      pack_segment_subtitles(C_string(subtitle_temp_.path.c_str()), C_string(output_temp_.path.c_str())) ==
          subtitle_pack_result::packed)
    remove_own_temporary(subtitle_temp_);
  return true;
}

bool C_conversion_run::pack_database(C_string& error_text) {
  if (!config.make_pdb) return true;
  const C_string output = output_file_of(output_base_, true);
  show_finalizing("Creating Palm PDB file...");
  C_file reader, writer;
  bool packed = false;
  if (reader.open(output_temp_.path.c_str(), C_file::mode_read)) {
    const bool opened = create_own_temporary(
        folder_of_path(output.c_str()),
        [&](const std::string& path) { return writer.open(path.c_str(), C_file::mode_write_new); }, packing_file_);
    if (opened) {
      packed = write_palm_database(*reader.stream(), *writer.stream(), file_name_part(output_base_)) &&
               writer.stream()->flush();
      if (!packed && GetLastError() == ERROR_DISK_FULL) {
        error_text = written_failure_text(output, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
        return false;
      }
    }
  }
  reader.release();
  writer.release();
  // A half-written database is no use to anyone: nothing is left of it.
  if (!packed) {
    error_text = C_xstr("Failed to write the Palm database: '%'").feed(output).result();
    return false;
  }
  // The database takes the place of the data it wraps.
  remove_own_temporary(output_temp_);
  output_temp_ = packing_file_;
  packing_file_ = own_temporary();
  return true;
}

bool C_conversion_run::commit_outputs(C_string& error_text) {
  const bool pdb = config.make_pdb != 0;
  const bool with_subtitles = subtitle_temp_.held();
  const C_string wanted = wanted_output_base(segments.current);
  const size_t index = static_cast<size_t>(segments.current);
  // Whether every name of `base` is free (on the plan's base, or holds a
  // file of an earlier run that the plan replaces); failure set when the
  // destination cannot be looked at.
  auto all_free = [&](const C_string& base, bool planned, C_string& failure) {
    for (const C_string& name : output_names(base, pdb, with_subtitles)) {
      if (!name_taken(name, failure)) {
        if (!failure.empty()) return false;
        continue;
      }
      bool replaced = false;
      if (planned && index < output_plan_.size() && !output_plan_[index].renamed)
        for (const C_string& existing : output_plan_[index].existing) replaced = replaced || existing == name;
      if (!replaced) return false;
    }
    return true;
  };
  // The planned base first.  A name another program made during the run
  // (or another run of this program, which lost the race for it) sends the
  // segment's files, together, to the next base whose names are all free.
  C_string base = output_base_;
  bool planned = true;
  for (int n = 1;; ++n) {
    C_string failure;
    if (all_free(base, planned, failure)) {
      if (commit_file(output_temp_, output_file_of(base, pdb), planned, error_text)) break;
      if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    } else if (!failure.empty()) {
      error_text = failure;
      return false;
    }
    for (planned = false;; ++n) {
      if (n > last_free_name_number) {
        error_text = C_xstr("No free name: '%' to '%' are all taken")
                         .feed(file_name_part(wanted))
                         .feed(file_name_part(numbered_base(wanted, last_free_name_number)))
                         .result();
        return false;
      }
      base = numbered_base(wanted, n);
      if (base != output_base_) break;
    }
  }
  const C_string output = output_file_of(base, pdb);
  committed_outputs_.push_back(output);
  if (with_subtitles) {
    const C_string sub_path = base + ".sub";
    if (!commit_file(subtitle_temp_, sub_path, planned, error_text)) {
      // Made in the moment between the check and the rename: the video
      // stays where it is, and the message says so.
      error_text = C_xstr("'%' is saved, but its subtitles are not: %").feed(output).feed(error_text).result();
      return false;
    }
    committed_outputs_.push_back(sub_path);
  }
  const bool renamed = !planned || (index < output_plan_.size() && output_plan_[index].renamed);
  if (renamed) renamed_outputs_.push_back(file_name_part(output));
  output_base_ = base;
  return true;
}

void C_conversion_run::stop() {
  if (engine.state == state_playing) {
    if (engine.media_control && engine.media_control->Pause() >= 0) {
      engine.state = state_ready;
      update_controls();
    }
  } else if (waiting_) {
    // A wait of the run's own ends cancelled; the run stops from there.
    (void)confirm_cancel();
  } else if (engine.state == state_converting) {
    if (!confirm_cancel()) return;
    end_cancelled_segment(segments.current);
  }
}

void C_conversion_run::end_cancelled_segment(int32_t index) {
  show_conversion_controls(false);
  back_to_preview();
  discard_output();
  show_status("Conversion canceled");
  segment_finished(index, segment_result::cancelled, {}, C_string());
}

bool C_conversion_run::confirm_cancel() {
  // Inside a wait of the run's own (a front end serving its window meanwhile):
  // the wait ends cancelled and the run stops from there, not from here.
  if (waiting_) {
    if (ask_cancel()) wait_cancelled_ = true;
    return false;
  }
  if (engine.media_control) engine.media_control->Pause();
  if (ask_cancel()) return true;
  if (engine.media_control) engine.media_control->Run();
  return false;
}

int32_t C_conversion_run::current_time() {
  switch (engine.state) {
    case state_ready:
    case state_playing: {
      LONGLONG position = 0;
      if (!engine.media_seeking || engine.media_seeking->GetCurrentPosition(&position) < 0) return 0;
      return static_cast<int32_t>(position / 10000);
    }
    case state_converting: {
      const int32_t start = segments.valid(segments.current)
                                ? static_cast<int32_t>(segments.entries()[static_cast<size_t>(segments.current)].start)
                                : 0;
      return (engine.resizer ? engine.resizer->GetPosition() : 0) + start;
    }
    default:
      return 0;
  }
}

C_clip_timing C_conversion_run::clip_timing() const {
  C_clip_timing timing;
  timing.frames = engine.frame_count;
  timing.length_ms = engine.clip_length;
  timing.frame_rate = engine.frame_rate;
  return timing;
}

void C_conversion_run::show_reopen_failure(const C_string& path, const C_string& error_text) {
  MessageBoxA(box_owner(), C_xstr("File cannot be opened: %\n%").feed(path).feed(error_text).text(), "Error", MB_OK);
}
