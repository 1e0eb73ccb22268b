// The segment list in the main window: opening files into it, removing,
// splitting, selecting and trimming entries, and the list box.
#include <cstring>

#include "app/app.h"
#include "app/command_line.h"
#include "foundation/xstr.h"
#include "resources/main_dialog.h"

namespace {

// The limit named is one below max_path_length because open_files refuses a path whose length
// equals it: with 260-byte fields the text says 259, leaving a byte for the terminator.
C_string path_too_long_text(const C_string& path) {
  return C_xstr("The path is too long (at most % characters): '%'")
      .feed(static_cast<int32_t>(max_path_length - 1))
      .feed(path)
      .result();
}

}  // namespace

// Each path that opens is appended as its own entry, and the clips are opened one after another.
// Failures are collected in `failures` when the caller gives one; otherwise each is shown at once
// in a message box.
void C_app::open_files(const std::vector<C_string>& paths, bool replace,
                       std::vector<std::pair<C_string, C_string>>* failures) {
  // The snapshot comes before the close. If the close is then refused, the snapshot equals the
  // list, and step_list skips it.
  remember_list();
  // The clip replaced is closed without resetting the window: the clip
  // opened next sets the controls again, and resetting them in between
  // (disabled and painted, then enabled and painted) only delays its
  // picture.  The reset is made when no clip opens after all.
  bool reset_pending = false;
  // Runs after an open attempt, or before a message box that would otherwise appear over stale
  // controls. Clearing the flag makes the reset happen at most once, and an opened clip cancels
  // it.
  auto settle_reset = [&] {
    if (reset_pending && engine.state == state_closed) show_no_clip();
    reset_pending = false;
  };
  if (replace) {
    if (engine.state != state_closed) {
      if (!close_clip(false)) return;
      reset_pending = true;
    }
    segments.entries().clear();
  }
  // This is also the index the first new entry will get; it is 0 after a replace.
  const int32_t old_count = segments.count();
  std::vector<C_string> opened;
  for (const C_string& path : paths) {
    // The list is stored with fixed 260-byte path fields; a longer path
    // would come back cut, naming another file.
    if (path.byte_length() >= max_path_length) {
      settle_reset();
      if (failures)
        failures->emplace_back(path, path_too_long_text(path));
      else
        MessageBoxA(window, path_too_long_text(path).c_str(), "Invalid path", MB_OK | MB_ICONERROR);
      continue;
    }
    C_string error_text;
    const HRESULT hr = open_clip(path, error_text);
    settle_reset();
    if (hr < 0) {
      if (failures)
        failures->emplace_back(path, error_text);
      else
        show_open_failure(path, error_text, hr);
      // No entry matches the engine now. The index -1 can never equal k below, so a remaining
      // entry is opened again.
      segments.current = -1;
      continue;
    }
    // Subtitle path and track are read after open_clip, which was given none here. The new segment
    // spans the whole clip.
    C_segment entry;
    entry.file = path;
    entry.subtitles = subtitle_path;
    entry.subtitle_track = subtitle_track_in_use;
    entry.start = 0;
    entry.end = static_cast<uint32_t>(engine.clip_length);
    segments.entries().push_back(entry);
    segments.current = segments.count() - 1;
    opened.push_back(path);
  }
  if (!segments.empty()) {
    const int32_t last = segments.count() - 1;
    // Selects the first file added, or the last old entry when nothing was. With 3 old entries and
    // 2 added, last is 4 and k is 3; with none added, last is 2 and k is 2.
    const int32_t k = old_count < last ? old_count : last;
    if (k != segments.current) {
      segments.current = k;
      const C_segment& entry = segments.entries()[static_cast<size_t>(k)];
      C_string error_text;
      (void)open_clip(entry.file, entry.subtitles, error_text, entry.subtitle_track);
    }
    step_frame();
  }
  settle_reset();
  // After the first picture: the recent files are written to the settings.
  for (const C_string& path : opened) note_recent_file(path);
  refill_list();
  // Opening titled the window before the new entry was in the list.
  update_title();
}

// True means the paths need no further handling by the caller: opened, reported, queued, or
// dropped because the window is gone. False is returned only when a conversion blocks them.
bool C_app::open_handed_files(const std::vector<std::string>& paths) {
  if (!window && accepting_handed_files_) return true;  // the window is gone: the program is ending
  // A message box runs its own message loop, so another call can arrive while one is still in
  // progress. Its paths wait in the queue.
  if (!accepting_handed_files_ || opening_handed_files_) {
    pending_handed_files_.insert(pending_handed_files_.end(), paths.begin(), paths.end());
    return true;
  }
  if (paths.empty()) return true;
  if (!takes_handed_files()) return false;
  opening_handed_files_ = true;
  C_handed_files handed = expand_handed_files(paths);
  if (!handed.clips.empty()) {
    stop();
    open_files(handed.clips, false, &handed.failures);
  }
  if (!handed.failures.empty())
    MessageBoxA(window, open_failures_text(handed.failures).c_str(), "File open error", MB_OK | MB_ICONWARNING);
  // The window is tested again because it may have been destroyed while the message box was up.
  if (window) bring_to_front(window);
  // Must be cleared before the recursive call, which would otherwise only put its paths back in
  // the queue.
  opening_handed_files_ = false;
  if (!pending_handed_files_.empty()) {
    std::vector<std::string> more;
    // The swap empties the member first. Left filled, the queue would be found again by the
    // recursive call, and the same files would be opened over and over.
    more.swap(pending_handed_files_);
    (void)open_handed_files(more);
  }
  return true;
}

// Not a pure query: a refusal also writes the reason to the status bar.
bool C_app::takes_handed_files() {
  if (engine.state != state_converting && !in_run_wait()) return true;
  // In the part the progress does not write.
  show_status_part(1, "Files not opened: a conversion is running");
  return false;
}

void C_app::remove_current() {
  if (segments.empty() || !segments.valid(segments.current)) return;
  remember_list();
  // Copied because the erase destroys the entry, and the path is still needed to decide whether
  // another clip must be opened.
  const C_string removed_file = segments.entries()[static_cast<size_t>(segments.current)].file;
  segments.entries().erase(segments.entries().begin() + segments.current);
  if (segments.empty()) {
    close_clip(true);
    refill_list();
    return;
  }
  // After the erase the same index names the following entry. Only removing the last one needs a
  // correction: of entries 0 to 2, removing 2 selects 1, while removing 1 leaves 1 selected,
  // formerly 2.
  if (!segments.valid(segments.current)) segments.current = segments.count() - 1;
  const C_segment entry = segments.entries()[static_cast<size_t>(segments.current)];
  const bool other_file = !same_file(entry.file, removed_file);
  if (other_file) {
    stop();
    if (!open_entry(entry)) {
      refill_list();
      return;
    }
    step_frame();
  }
  if (engine.state == state_ready) {
    seek(static_cast<int32_t>(entry.start), true);
    if (other_file) step_frame();
  }
  refill_list();
}

// Opens an entry with its stored subtitles and reports a failure to the user, so callers only
// restore their own display. Any non-negative HRESULT counts as success.
bool C_app::open_entry(const C_segment& entry) {
  C_string error_text;
  if (open_clip(entry.file, entry.subtitles, error_text, entry.subtitle_track) >= 0) return true;
  show_reopen_failure(entry.file, error_text);
  return false;
}

void C_app::split_current() {
  if (!segments.valid(segments.current)) return;
  // Comes after the validity check because remember_list clears the redo steps, which a command
  // that does nothing should not cost.
  remember_list();
  segments.split_current();
  refill_list();
}

void C_app::select(int32_t index) {
  // Kept before current is overwritten; the file comparison below needs the entry that was
  // selected until now.
  const int32_t previous = segments.current;
  if (!segments.valid(index)) return;
  segments.current = index;
  const C_segment entry = segments.entries()[static_cast<size_t>(index)];
  // A closed engine counts as another file, so selecting an entry whose clip failed to open tries
  // it again.
  const bool other_file = !segments.valid(previous) ||
                          !same_file(entry.file, segments.entries()[static_cast<size_t>(previous)].file) ||
                          engine.state == state_closed;
  if (other_file) {
    stop();
    if (!open_entry(entry)) {
      show_segment_range();
      return;
    }
  } else {
    // Segments of one clip can carry different subtitles, so these are switched even though the
    // clip stays open.
    use_entry_subtitles(entry);
    update_subtitle(current_time());
  }
  if (engine.state == state_ready) {
    seek(static_cast<int32_t>(entry.start), true);
    if (other_file) step_frame();
    // Pausing again renders the frame at the new position.
    if (engine.media_control) engine.media_control->Pause();
  }
  show_segment_range();
}

void C_app::reopen_current_clip() {
  if ((engine.state != state_ready && engine.state != state_playing) || !segments.valid(segments.current)) return;
  // Read before stop and the reopening, which would lose the position. The seek below returns
  // here, not to the segment's start.
  const int32_t t = current_time();
  stop();
  const C_segment entry = segments.entries()[static_cast<size_t>(segments.current)];
  if (!open_entry(entry)) {
    refill_list();
    return;
  }
  step_frame();
  if (engine.state == state_ready) {
    seek(t, true);
    if (engine.media_control) engine.media_control->Pause();
  }
  refill_list();
  update_title();
}

void C_app::close_all() {
  remember_list();
  // A refused close leaves the list as it was, still matching the open clip.
  if (!close_clip(true)) return;
  segments.entries().clear();
  refill_list();
  show_status("Files closed");
}

void C_app::set_bound(int32_t index, uint32_t t, bool is_start, bool sticky) {
  if (!segments.valid(index)) return;
  // One bound can change several entries, and each returned row is replaced in place. Deleting a
  // selected row loses the selection, so it is set again. No undo snapshot is taken here.
  for (int32_t changed : segments.set_bound(index, t, is_start, sticky)) {
    if (list_box) {
      list_delete_string(list_box, changed);
      list_insert_string(list_box, changed, segments.entry_text(changed).c_str());
      if (changed == segments.current) list_set_selection(list_box, changed);
    }
  }
  show_segment_range();
}

void C_app::refill_list() {
  if (!list_box) return;
  list_reset(list_box);
  if (segments.empty()) {
    trackbar_set_pos(time_bar, 0, false);
    trackbar_set_range(time_bar, 0, 1, false);
    trackbar_set_selection(time_bar, 0, 0, true);
    update_controls();
    // Called directly because show_segment_range, which normally does this, returns early without
    // a valid entry.
    show_estimate();
    return;
  }
  for (int32_t i = 0; i < segments.count(); ++i) list_add_string(list_box, segments.entry_text(i).c_str());
  list_set_selection(list_box, segments.current);
  update_controls();
  show_segment_range();
}

void C_app::show_segment_range() {
  if (!segments.valid(segments.current) || !time_bar) return;
  const C_segment& entry = segments.entries()[static_cast<size_t>(segments.current)];
  // Milliseconds become bar steps by integer division, rounding down: a step of 100 would turn
  // 12345 into 123.
  trackbar_set_selection(time_bar, static_cast<int>(entry.start / time_bar_step_ms),
                         static_cast<int>(entry.end / time_bar_step_ms), true);
  show_estimate();
}

// ---------------------------------------------------------------------------
// Undo and redo of the list.

namespace {

// A null text and an empty one count as equal; the substitution also keeps null away from strcmp.
bool same_text(const C_string& a, const C_string& b) {
  const char* x = a.c_str() ? a.c_str() : "";
  const char* y = b.c_str() ? b.c_str() : "";
  return std::strcmp(x, y) == 0;
}

// The selected index is not part of the comparison, so a mere change of selection does not make a
// separate undo step.
bool same_entries(const std::vector<C_segment>& a, const std::vector<C_segment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_text(a[i].file, b[i].file) || !same_text(a[i].subtitles, b[i].subtitles) || a[i].start != b[i].start ||
        a[i].end != b[i].end || a[i].subtitle_track != b[i].subtitle_track)
      return false;
  }
  return true;
}

}  // namespace

// Must be called before the list changes. Redo steps are dropped even when the snapshot repeats
// the newest one and is not stored.
void C_app::remember_list() {
  list_state now = list_now();
  redo_stack_.clear();
  if (!undo_stack_.empty() && same_entries(undo_stack_.back().entries, now.entries)) return;
  undo_stack_.push_back(std::move(now));
  // One push adds one element, so removing the oldest is enough to hold the limit.
  if (undo_stack_.size() > undo_steps) undo_stack_.erase(undo_stack_.begin());
}

bool C_app::can_step(const std::vector<list_state>& steps) const {
  if (engine.state == state_converting) return false;
  // One differing snapshot anywhere is enough, since step_list discards the equal ones above it.
  for (const list_state& s : steps)
    if (!same_entries(s.entries, segments.entries())) return true;
  return false;
}

bool C_app::can_undo() const { return can_step(undo_stack_); }

bool C_app::can_redo() const { return can_step(redo_stack_); }

bool C_app::step_list(std::vector<list_state>& from, std::vector<list_state>& to) {
  // Also guarantees that the loop below meets a differing snapshot before `from` runs empty. With
  // steps A, B, B and the list at B, both B are dropped, A is restored and B goes to `to`.
  if (!can_step(from)) return false;
  // Steps that left the list as it is (a refused or failed command) are passed over.
  while (same_entries(from.back().entries, segments.entries())) from.pop_back();
  list_state target = std::move(from.back());
  from.pop_back();
  list_state now = list_now();
  if (!restore_list(target)) {
    // Nothing was restored, so the step goes back and can be tried again.
    from.push_back(std::move(target));
    return false;
  }
  to.push_back(std::move(now));
  return true;
}

bool C_app::undo_list() { return step_list(undo_stack_, redo_stack_); }

bool C_app::redo_list() { return step_list(redo_stack_, undo_stack_); }

// False only when the clip refuses to close, with the list untouched. A clip that fails to open
// still gives true, because the entries have been restored by then.
bool C_app::restore_list(const list_state& state) {
  const bool was_open = engine.state != state_closed && segments.valid(segments.current);
  // Taken before the entries are replaced, since afterwards the index may name a different file.
  const C_string open_file = was_open ? segments.entries()[static_cast<size_t>(segments.current)].file : C_string();
  if (state.entries.empty()) {
    if (engine.state != state_closed && !close_clip(true)) return false;
    segments.entries().clear();
    segments.current = 0;
    refill_list();
    update_title();
    return true;
  }
  stop();
  segments.entries() = state.entries;
  // A snapshot can hold -1 or another invalid index, for instance after a failed open; the first
  // entry is used then.
  segments.current = segments.valid(state.current) ? state.current : 0;
  const C_segment entry = segments.entries()[static_cast<size_t>(segments.current)];
  const bool other_file = !was_open || !same_file(entry.file, open_file);
  if (other_file) {
    if (!open_entry(entry)) {
      refill_list();
      return true;
    }
    step_frame();
  }
  if (engine.state == state_ready) {
    seek(static_cast<int32_t>(entry.start), true);
    if (engine.media_control) engine.media_control->Pause();
  }
  refill_list();
  update_title();
  return true;
}
