// The main window with its real widgets (offscreen) on real fixture clips:
// start-up, opening files, the segment list, enabling, title, the volume
// boost, orientation, clip information, the size estimate, the subtitle
// display and playback (the list's commands, keys and clicks:
// main_window_list_test.cpp).  Message boxes and file dialogs are answered
// by the fixture (main_window_fixture.h); the video renderer draws into
// memory surfaces the test can read.
#include "tests/app/main_window_fixture.h"

using namespace main_window_test;

// ---------------------------------------------------------------------------
// Start-up.

TEST_F(app_test, starts_from_an_empty_store_with_defaults_and_makes_the_destination) {
  start();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(app->engine.state, state_closed);
  EXPECT_EQ(app->config.volume_boost, 150);
  EXPECT_EQ(app->config.preview_volume, 64);
  const std::string destination = app->config.destination_dir;
  EXPECT_NE(destination.find("Cinnabrook converted files/"), std::string::npos) << destination;
  EXPECT_TRUE(fs::is_directory(destination));

  EXPECT_EQ(GetWindowTextA(app->window), main_window_title);
  EXPECT_FALSE(text_of(app->window, ids::video_codec_name).empty());
  EXPECT_EQ(text_of(app->window, ids::audio_codec_name), "Lame MP3 codec");
  EXPECT_EQ(text_of(app->window, ids::volume_boost), "150");
  EXPECT_EQ(list_count(GetDlgItem(app->window, ids::frequency)), 6);
  EXPECT_EQ(list_get_text(GetDlgItem(app->window, ids::frequency), 2), "22050 Hz");
  EXPECT_EQ(list_count(GetDlgItem(app->window, ids::video_bitrate)), 23);
  EXPECT_EQ(list_get_text(GetDlgItem(app->window, ids::video_bitrate), 0), "32 kbps");
  // The list box counts rows from zero, so the selected one is row 9 of 23. Adding or taking away
  // a rate at the head of the list shifts this number as well as the count and the first text
  // checked above.
  EXPECT_EQ(list_get_selection(GetDlgItem(app->window, ids::video_bitrate)), 12 - 3);
  EXPECT_EQ(list_get_text(GetDlgItem(app->window, ids::audio_bitrate), 11), "128 kbps");
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(app->window, ids::make_pdb)));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(app->window, ids::shutdown)));
  EXPECT_EQ(trackbar_get_range_max(app->volume_slider), 64);
  EXPECT_EQ(trackbar_get_pos(app->volume_slider), 64);

  // The layout rule and the picture buttons' size.
  RECT r{};
  GetWindowRect(GetDlgItem(app->window, ids::open), &r);
  EXPECT_EQ(r.right - r.left, 48);
  EXPECT_EQ(r.bottom - r.top, 48);
  GetWindowRect(app->list_box, &r);
  // The factors turn layout units into pixels with integer division: 194 * 384 / 256 is 291
  // exactly, while 49 * 416 / 256 is 79.6 and is cut to 79. Keep the multiplication before the
  // division, or the factor itself would be cut to 1.
  EXPECT_EQ(r.right - r.left, 194 * 384 / 256);
  EXPECT_EQ(r.bottom - r.top, 49 * 416 / 256);
  GetClientRect(app->window, &r);
  EXPECT_EQ(r.right - r.left, plain_background_width);
}

// The bad path has to be in the store before start(), because the window reads and checks the
// destination while it starts. The inner block ends the life of the local settings object first,
// so the window's copy comes from the store alone.
TEST_F(app_test, a_stored_destination_that_is_gone_is_reported_and_replaced) {
  {
    C_config stored;
    ASSERT_TRUE(stored.set_destination_dir("/nonexistent/cinnabrook/out/"));
    ASSERT_TRUE(stored.save());
  }
  start();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            "Target directory not found: '/nonexistent/cinnabrook/out/'.\nIt will be set to default directory.");
  EXPECT_EQ(boxes[0].caption, "Cinnabrook");
  // The path is matched by a part of it, since what stands before that folder depends on the
  // machine the test runs on.
  EXPECT_NE(std::string(app->config.destination_dir).find("Cinnabrook converted files/"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Opening files and the list.

TEST_F(app_test, opens_three_files_skipping_a_damaged_one) {
  start();
  const std::string a = fixture_path(fixture_kind::avi_mpeg4_mp3);
  const std::string bad = fixture_path(fixture_kind::garbage);
  const std::string b = fixture_path(fixture_kind::mpeg_ps_mpeg2_mp2);
  const std::string a_name = fs::path(a).filename().string(), b_name = fs::path(b).filename().string();
  // The damaged file stands between two good ones, so the test shows both that the failure adds no
  // entry and that the files after it are still tried. The failure is reported through the dialog,
  // not a message box.
  open({a, bad, b});

  ASSERT_EQ(app->segments.count(), 2);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "IDD_FAIL_INFO");
  // rfind with position 0 can match at the very start and nowhere else, so comparing with 0 means
  // "begins with". The same form is used below wherever the rest of a text varies.
  EXPECT_EQ(dialogs[0].second.rfind("Can't open source file.", 0), 0u) << dialogs[0].second;
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(app->segments.current, 0);  // the first of the added entries
  EXPECT_EQ(app->engine.state, state_ready);
  // The engine holds the clip of the current entry, here entry 0, so its clip_length can be
  // compared with that entry's end. Entry 1 belongs to another file and its end can't be checked
  // this way.
  EXPECT_EQ(app->segments.entries()[0].end, static_cast<uint32_t>(app->engine.clip_length));
  EXPECT_EQ(app->segments.entries()[1].start, 0u);

  ASSERT_EQ(list_count(app->list_box), 2);
  EXPECT_EQ(list_get_text(app->list_box, 0), "1) 00:00 - 00:02 : " + a_name);
  EXPECT_EQ(list_get_text(app->list_box, 1).rfind("2) 00:00 - ", 0), 0u);
  EXPECT_NE(list_get_text(app->list_box, 1).find(" : " + b_name), std::string::npos);
  EXPECT_EQ(list_get_selection(app->list_box), 0);
  EXPECT_EQ(GetWindowTextA(app->window), a_name + " - Cinnabrook Mobile Video Converter");
  EXPECT_EQ(status_get_text(app->status_bar, 0), "File opened: '" + a + "'");
  EXPECT_EQ(status_get_text(app->status_bar, 1), a_name);

  // Clip information of the open clip.
  EXPECT_EQ(text_of(app->window, ids::info_length), "Length: 0:00:02");
  EXPECT_EQ(text_of(app->window, ids::info_resolution), "Resolution: 160 x 120");
  // The stream's own rate, not its frames over the duration (which the audio makes a little longer).
  EXPECT_EQ(text_of(app->window, ids::info_fps), "FPS: 25.000");
  EXPECT_EQ(text_of(app->window, ids::info_audio), "Audio: stereo");
  EXPECT_EQ(text_of(app->window, ids::info_audio_rate), "Audio rate: 44100Hz");
  EXPECT_EQ(text_of(app->window, ids::info_file_size).rfind("File size: ", 0), 0u);
  EXPECT_NE(text_of(app->window, ids::info_file_size).find(" KB"), std::string::npos);
  EXPECT_EQ(text_of(app->window, ids::current_time), "C&urrent time: 00:00");

  // Adding two more makes the first added entry current.
  open({fixture_path(fixture_kind::video_only), a}, false);
  ASSERT_EQ(app->segments.count(), 4);
  EXPECT_EQ(app->segments.current, 2);
  EXPECT_EQ(list_get_selection(app->list_box), 2);
  EXPECT_EQ(text_of(app->window, ids::info_audio), "No sound");
  EXPECT_EQ(text_of(app->window, ids::info_audio_rate), "");
  EXPECT_FALSE(app->engine.has_audio);
  EXPECT_FALSE(enabled(ids::audio_enable));

  // Selecting another file's entry opens it.
  app->select(0);
  EXPECT_EQ(status_get_text(app->status_bar, 1), a_name);
  EXPECT_TRUE(app->engine.has_audio);

  app->close_all();
  EXPECT_EQ(app->segments.count(), 0);
  EXPECT_EQ(list_count(app->list_box), 0);
  EXPECT_EQ(app->engine.state, state_closed);
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Files closed");
  EXPECT_EQ(text_of(app->window, ids::info_length), "");
}

// A clip replaced by one that does not open leaves the window as with no
// clip, already when the failure is shown.
TEST_F(app_test, replacing_a_clip_with_one_that_fails_shows_no_clip) {
  start();
  // Takes a snapshot of what a user sees of the clip: the name in the status bar, two information
  // lines and three buttons. Turning the button states into text lets one vector comparison cover
  // it all and print every part when it fails.
  auto view = [&] {
    return std::vector<std::string>{status_get_text(app->status_bar, 1),        text_of(app->window, ids::info_length),
                                    text_of(app->window, ids::info_resolution), enabled(ids::convert) ? "on" : "off",
                                    enabled(ids::play) ? "on" : "off",          enabled(ids::step) ? "on" : "off"};
  };
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  // Closing a good clip gives the reference view of a window without one. The clip is then opened
  // again, and the ASSERT_NE below makes sure the two views differ, as otherwise the comparisons
  // at the end would prove nothing.
  ASSERT_TRUE(app->close_clip(true));
  const std::vector<std::string> no_clip = view();
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  ASSERT_EQ(app->engine.state, state_ready);
  ASSERT_NE(view(), no_clip);
  std::vector<std::string> at_failure;
  // The observer runs while the failure dialog is up, so the snapshot is taken before open()
  // returns. Cancel is posted rather than sent: it waits in the queue until the observer is done,
  // and then ends the dialog that would otherwise keep open() waiting.
  set_dialog_observer([&](HWND dialog, const std::string&) {
    at_failure = view();
    PostMessageA(dialog, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), 0);
  });
  open({fixture_path(fixture_kind::garbage)});
  install_window_seams();
  EXPECT_EQ(app->engine.state, state_closed);
  EXPECT_EQ(at_failure, no_clip);
  EXPECT_EQ(view(), no_clip);
}

// A FIFO (or a device) would hold the open for ever: it is refused unopened.
TEST_F(app_test, a_fifo_as_a_clip_is_refused_before_it_is_opened) {
  start();
  const std::string fifo = fixture_scratch_dir() + "/f.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  C_string error;
  // open_clip is called directly, not through the open() helper, so that its result and error text
  // can be read. A negative HRESULT is a failure.
  EXPECT_LT(app->open_clip(fifo.c_str(), error), 0);
  EXPECT_EQ(std::string(error.c_str()), "'" + fifo + "' is not a regular file");
  EXPECT_EQ(app->engine.state, state_closed);
  // mkfifo fails on a path that exists, so a FIFO left behind could make the assertion above fail
  // the next time this folder is used.
  std::remove(fifo.c_str());
}

// The search beside the clip is quiet about files that are not there, not
// about one that is there and cannot be read.
TEST_F(app_test, a_subtitle_file_beside_the_clip_that_cannot_be_read_is_named) {
  start();
  // The setting has to be on before the clip is opened, because the search for a subtitle file
  // takes place inside open_clip.
  app->config.auto_load_subtitles = 1;
  const std::string clip = fixture_scratch_dir() + "/beside.avi";
  fs::copy_file(fixture_path(fixture_kind::video_only), clip, fs::copy_options::overwrite_existing);
  const std::string srt = fixture_scratch_dir() + "/beside.srt";
  // The FIFO has the clip's own name with the extension .srt, so the search finds it. Opening one
  // for reading blocks until something writes to it, so a plain attempt to read it would hang the
  // test.
  ASSERT_EQ(::mkfifo(srt.c_str(), 0600), 0);
  C_string error;
  // The unusable subtitle file must not fail the clip: open_clip still succeeds, the status bar
  // names the file, and the subtitle list stays empty.
  EXPECT_GE(app->open_clip(clip.c_str(), error), 0) << error.c_str();
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Subtitle file not used: 'beside.srt' (it cannot be read)");
  EXPECT_TRUE(app->subtitles.empty());
  std::remove(srt.c_str());
}

// A file with sound alone gets as far as the building of the graph and fails there. The error text
// comes back through the out parameter, while the status bar gets a line with the bare file name
// followed by a bracket, whose content is left unchecked.
TEST_F(app_test, a_clip_without_video_fails_with_the_resize_message) {
  start();
  C_string error;
  const HRESULT hr = app->open_clip(fixture_path(fixture_kind::audio_only).c_str(), error);
  EXPECT_LT(hr, 0);
  EXPECT_STREQ(error.c_str(), "Can't insert video resize filter to graph.\nThe clip has no video stream.");
  const std::string name = fs::path(fixture_path(fixture_kind::audio_only)).filename().string();
  EXPECT_EQ(status_get_text(app->status_bar, 0).rfind("File open failed '" + name + "': (", 0), 0u)
      << status_get_text(app->status_bar, 0);
  EXPECT_EQ(app->engine.state, state_closed);
}

TEST_F(app_test, file_dialog_sorts_by_bytes_and_refuses_missing_and_long_paths) {
  start();
  const std::string dir = fs::path(scratch("x")).parent_path().string();
  set_open_file_dialog_function([&](const open_file_request& request) {
    EXPECT_EQ(request.title, "Open video clip");
    EXPECT_TRUE(request.allow_multiple);
    EXPECT_NE(request.filters[0].second.find("*.mkv"), std::string::npos);
    EXPECT_EQ(request.filters[1].second, "*.*;");
    // The names come back out of order and in mixed case on purpose. By bytes the capitals B
    // (0x42) and C (0x43) sort before the small a (0x61), whereas an order that ignores case would
    // put a.avi first.
    return std::vector<std::string>{dir + "/C.avi", dir + "/a.avi", dir + "/B.avi"};
  });
  std::vector<C_string> chosen = app->video_file_dialog();
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(fs::path(chosen[0].c_str()).filename(), "B.avi");
  EXPECT_EQ(fs::path(chosen[1].c_str()).filename(), "C.avi");
  EXPECT_EQ(fs::path(chosen[2].c_str()).filename(), "a.avi");

  set_open_file_dialog_function(
      [&](const open_file_request&) { return std::vector<std::string>{dir + "/missing.avi"}; });
  EXPECT_TRUE(app->video_file_dialog().empty());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Invalid path");
  EXPECT_EQ(boxes[0].text.rfind("Invalid filename or path: '" + dir + "/missing.avi'.", 0), 0u);
  set_open_file_dialog_function({});

  // A path the stored list could not hold is refused by name, never cut.
  boxes.clear();
  // The path is 305 characters long: the slash, 300 letters and the extension. The box has to
  // contain all of it, so a text cut to a fixed length fails the test.
  const std::string long_path = "/" + std::string(300, 'x') + ".avi";
  open({long_path});
  EXPECT_EQ(app->segments.count(), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find(long_path), std::string::npos);

  // Dropped files replace the list.
  app->on_drop_files(app->window, {fixture_path(fixture_kind::video_only)});
  EXPECT_EQ(app->segments.count(), 1);
  EXPECT_EQ(app->engine.state, state_ready);
}

// Walks one clip through the editing of its bounds, and each step starts from the times the step
// before left. Times are in milliseconds, one position of the time bar stands for 500 of them, and
// the list shows whole seconds with the rest cut off.
TEST_F(app_test, split_trim_shift_drag_and_remove_until_empty) {
  start();
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  ASSERT_EQ(app->segments.count(), 1);
  auto& entries = app->segments.entries();
  // The arguments are the entry, the new time, whether it is the start (false means the end) and
  // whether the neighbour follows. An end of exactly 2000 makes the middle a round number, so the
  // split gives 0-1000 and 1000-2000.
  app->set_bound(0, 2000, false, false);
  app->split_current();
  ASSERT_EQ(app->segments.count(), 2);
  EXPECT_EQ(entries[0].end, 1000u);
  EXPECT_EQ(entries[1].start, 1000u);
  EXPECT_EQ(app->segments.current, 0);
  EXPECT_EQ(list_get_text(app->list_box, 0),
            "1) 00:00 - 00:01 : " + fs::path(fixture_path(fixture_kind::avi_mpeg4_mp3)).filename().string());
  // The second half comes from the same file as the line above it, and its line carries no file
  // name.
  EXPECT_EQ(list_get_text(app->list_box, 1), "2) 00:01 - 00:02");

  // Sticky: the neighbour of the same file follows; not sticky: it stays.
  app->set_bound(0, 1500, false, true);
  EXPECT_EQ(entries[1].start, 1500u);
  EXPECT_EQ(list_get_text(app->list_box, 1), "2) 00:01 - 00:02");
  app->set_bound(0, 1000, false, false);
  EXPECT_EQ(entries[0].end, 1000u);
  EXPECT_EQ(entries[1].start, 1500u);
  EXPECT_EQ(list_get_selection(app->list_box), 0);
  // The selection marked on the time bar follows the current entry: an end of 1000 ms divided by
  // 500 is position 2.
  EXPECT_EQ(SendMessageA(app->time_bar, TBM_GETSELEND, 0, 0), 2);

  // Set start from the current position, with its status line.
  app->seek(500, true);
  app->command_set_bound(true);
  EXPECT_EQ(entries[0].start, 500u);
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Start time set to 00:00");
  // Puts the start back to 0 so that the entry runs from 0 to 1000 again. The next step needs
  // this, because its drag to 500 ms must fall exactly in the middle.
  app->set_bound(0, 0, true, false);

  // Shift-drag exactly midway between start and end moves the end.
  app->on_hscroll(app->window, app->time_bar, ids::time_bar, TB_THUMBTRACK, 1, true);
  EXPECT_EQ(entries[0].start, 0u);
  EXPECT_EQ(entries[0].end, 500u);
  EXPECT_EQ(status_get_text(app->status_bar, 0), "End time set to 00:00");
  // Without Shift the drag only moves the preview.
  app->on_hscroll(app->window, app->time_bar, ids::time_bar, TB_THUMBTRACK, 3, false);
  EXPECT_EQ(entries[0].end, 500u);
  EXPECT_EQ(app->current_time(), 1500);

  // Sticky segments (the default) moved the neighbour's start with that end.
  EXPECT_EQ(entries[1].start, 500u);
  // Removing entry 0 makes the former entry 1 the current one at index 0, and the preview moves to
  // its start. That start is 500 and not 1500, because the drag above moved it together with the
  // end.
  app->remove_current();
  ASSERT_EQ(app->segments.count(), 1);
  EXPECT_EQ(app->segments.current, 0);
  EXPECT_EQ(app->engine.state, state_ready);
  EXPECT_EQ(app->current_time(), 500);  // the remaining entry's start
  app->remove_current();
  EXPECT_EQ(app->segments.count(), 0);
  EXPECT_EQ(app->engine.state, state_closed);
  EXPECT_EQ(list_count(app->list_box), 0);
  EXPECT_EQ(GetWindowTextA(app->window), main_window_title);
  EXPECT_FALSE(enabled(ids::remove_entry));
  app->remove_current();  // nothing to remove
  EXPECT_EQ(app->segments.count(), 0);
}

// ---------------------------------------------------------------------------
// Enabling and the title.

TEST_F(app_test, enabling_follows_the_engine_state) {
  start();
  // One row for each control or command, with its expected state in the four states of the engine.
  // The same id may belong to a control, to a menu item or to both, and the check below tests
  // whichever exists.
  struct expectation {
    int id;
    bool closed, ready, playing, converting;
  };
  const expectation table[] = {
      {ids::open, true, true, true, false},
      {ids::close_files, false, true, true, true},
      {ids::convert, false, true, true, false},
      {ids::play, false, true, false, false},
      {ids::stop, false, false, true, true},
      {ids::step, false, true, true, false},
      {ids::list, true, true, true, false},
      {ids::set_start, false, true, true, false},
      {ids::remove_entry, false, true, true, false},
      {ids::volume, true, true, true, false},
      {ids::audio_enable, false, true, true, false},
      {ids::load_subtitles, false, true, true, false},
      {ids::unload_subtitles, false, false, false, false},
      {ids::time_bar, false, true, true, false},
      {ids::preferences, true, true, true, false},
      {ids::crop_medium, false, true, true, false},
      {ids::video_bitrate, false, false, false, false},  // the codec takes no bit rate
  };
  auto check = [&](int32_t state) {
    for (const expectation& e : table) {
      // A state other than closed, ready or playing is taken as converting, so a new engine state
      // would need a column and a branch of its own here.
      const bool want = state == state_closed    ? e.closed
                        : state == state_ready   ? e.ready
                        : state == state_playing ? e.playing
                                                 : e.converting;
      if (HWND control = GetDlgItem(app->window, e.id)) {
        EXPECT_EQ(IsWindowEnabled(control) != 0, want) << e.id << " in " << state;
      }
      if (menu_has_item(app->menu, e.id)) {
        EXPECT_EQ(menu_item_enabled(app->menu, e.id), want) << "menu " << e.id << " in " << state;
      }
    }
  };
  // With no settable bit rate the bit rate list is expected off in all four columns of its row.
  // The flag is set before the clip is opened, so that the controls are brought up to date with
  // it.
  app->can_set_bitrate = false;
  check(state_closed);
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  check(state_ready);
  // Play gets the focus first, because starting playback disables it. A disabled control can't
  // take keys, so the focus has to move on, here to Stop.
  SetFocus(GetDlgItem(app->window, ids::play));
  app->play();
  ASSERT_EQ(app->engine.state, state_playing);
  check(state_playing);
  // Play and Stop hand the focus to each other as they take turns; any
  // other focused control that is disabled hands it to "Files".
  EXPECT_EQ(GetFocus(), GetDlgItem(app->window, ids::stop));
  app->stop();
  ASSERT_EQ(app->engine.state, state_ready);
  EXPECT_EQ(GetFocus(), GetDlgItem(app->window, ids::play));
  SetFocus(GetDlgItem(app->window, ids::split));
  // The state is set by hand, so no conversion runs and update_controls() has to be called to
  // apply it. Split has the focus at this point and is switched off, which brings out the rule for
  // controls other than Play and Stop.
  app->engine.state = state_converting;
  app->update_controls();
  check(state_converting);
  EXPECT_EQ(GetFocus(), GetDlgItem(app->window, ids::files));
  app->engine.state = state_ready;
  app->update_controls();
  app->can_set_bitrate = true;
  app->update_controls();
  EXPECT_TRUE(enabled(ids::video_bitrate));
}

TEST_F(app_test, title_shows_the_clip_and_the_conversion_progress) {
  start();
  const std::string a = fixture_path(fixture_kind::avi_mpeg4_mp3);
  open({a});
  // 45% of the segment converted, as the run's progress finds it.
  const C_segment whole = app->segments.entries()[0];
  com_ptr<positioned_resizer> at_45(new positioned_resizer);
  // The added 1 makes up for the integer division. With a length of 2039 ms, 45 percent is cut to
  // 917, which is 44.97 percent and would count as 44; 918 is 45.02 percent and gives 45.
  at_45->position = static_cast<LONG>((whole.end - whole.start) * 45 / 100 + 1);
  // This copy of the pointer keeps the real resizer alive while the engine holds the other one,
  // and lets it be put back afterwards.
  const com_ptr<C_video_resize> real = app->engine.resizer;
  app->engine.resizer = static_cast<C_video_resize*>(at_45.get());
  app->engine.state = state_converting;
  app->restart_progress(timeGetTime());
  app->update_progress();
  app->engine.resizer = real;
  ASSERT_EQ(app->conversion_percent(), 45);
  const std::string name = fs::path(a).filename().string();
  EXPECT_EQ(GetWindowTextA(app->window), "45% - " + name + " - Cinnabrook Mobile Video Converter");
  app->engine.state = state_ready;
  // Two splits turn the one entry into three. Index 1 is then made current and appears in the
  // title as (2/3), counted from one. The 45 percent is still the figure from the update above, as
  // no progress is taken in between.
  app->split_current();
  app->split_current();
  app->segments.current = 1;
  app->engine.state = state_converting;
  app->update_title();
  EXPECT_EQ(GetWindowTextA(app->window), "45% - (2/3) " + name + " - Cinnabrook Mobile Video Converter");
  app->engine.state = state_ready;
}

// ---------------------------------------------------------------------------
// Settings in the window.

TEST_F(app_test, volume_boost_typed_key_by_key_stores_what_is_typed_and_clamps_when_editing_ends) {
  start();
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  QWidget* window = widget(app->window);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QWidget* edit = widget(GetDlgItem(app->window, ids::volume_boost));
  QWidget* elsewhere = widget(GetDlgItem(app->window, ids::play));
  struct row {
    const char* keys;
    // A value is stored with a key if what stands in the field lies between 100 and 2000;
    // otherwise the stored one is kept. Typing 1000 over 250 passes 1 and 10, which change
    // nothing, then 100 and 1000, which are stored in turn.
    std::vector<int32_t> stored;  // after each key
    int32_t at_end;
    const char* shown_at_end;
  };
  // Each row starts from the value the row before left.
  const row rows[] = {
      {"50", {150, 150}, 100, "100"},
      {"250", {100, 100, 250}, 250, "250"},
      {"1000", {250, 250, 100, 1000}, 1000, "1000"},
      {"2000", {1000, 1000, 200, 2000}, 2000, "2000"},
      {"5000", {2000, 2000, 500, 500}, 2000, "2000"},
      {"999", {2000, 2000, 999}, 999, "999"},
      {"", {}, 999, "999"},  // emptied: the stored value comes back
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.keys);
    edit->setFocus();
    // Ctrl+A and Delete empty the field as a user would. The empty field must leave the stored
    // value alone, which is why the first entries of a row repeat the final value of the row
    // before.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    for (size_t i = 0; i < r.stored.size(); ++i) {
      QTest::keyClick(edit, r.keys[i]);
      EXPECT_EQ(app->config.volume_boost, r.stored[i]) << "after " << std::string(r.keys, i + 1);
    }
    EXPECT_EQ(text_of(app->window, ids::volume_boost), r.keys);  // the keys stay as typed
    // Moving the focus away is what ends the editing. Just then is the value clamped and the field
    // rewritten, so a user can pass through short numbers while typing without having them changed
    // under the keys.
    elsewhere->setFocus();                                       // editing ends
    EXPECT_EQ(app->config.volume_boost, r.at_end);
    EXPECT_EQ(text_of(app->window, ids::volume_boost), r.shown_at_end);
  }
  // A separate settings object reads the store again, which shows that the value was saved and not
  // merely changed in the window's copy.
  C_config stored;
  int32_t device = 0;
  stored.load(device);
  EXPECT_EQ(stored.volume_boost, 999);

  // The spin control steps by ten.
  SetDlgItemTextA(app->window, ids::volume_boost, "150");
  notify_info up;
  up.id_from = ids::volume_boost_spin;
  up.code = UDN_DELTAPOS;
  up.delta = -1;  // the up arrow of the reversed default range
  app->on_notify(app->window, up);
  EXPECT_EQ(app->config.volume_boost, 160);
  EXPECT_EQ(text_of(app->window, ids::volume_boost), "160");
  // Two steps down from 160 give 140. The store is read again afterwards, so the arrows have to
  // save just as typing does.
  up.delta = 1;
  app->on_notify(app->window, up);
  app->on_notify(app->window, up);
  EXPECT_EQ(app->config.volume_boost, 140);
  stored.load(device);
  EXPECT_EQ(stored.volume_boost, 140);

  // The volume slider stores the preview volume.
  app->on_hscroll(app->window, app->volume_slider, ids::volume, TB_THUMBTRACK, 20, false);
  EXPECT_EQ(app->config.preview_volume, 20);
  stored.load(device);
  EXPECT_EQ(stored.preview_volume, 20);
}

// The preview has to fit a box of 240 x 160 in landscape and 160 x 240 in portrait, and stays
// centred on the side it does not fill. The tests set the radio buttons and then send the command
// themselves, since CheckRadioButton sends no click.
TEST_F(app_test, orientation_and_crop_mode_change_the_resizer_output) {
  start();
  ASSERT_EQ(app->config.landscape, 1);  // the default layout
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  auto host_corner = [&] {
    RECT r{};
    GetWindowRect(app->video_host, &r);
    POINT at{r.left, r.top};
    ScreenToClient(app->window, &at);
    return at;
  };
  DWORD w = 0, h = 0;
  app->engine.resizer->GetOutputSize(&w, &h);
  EXPECT_EQ(h, 160u);
  // A 160 x 120 picture scaled to a height of 160 is 213.3 wide, so the test allows a pixel to
  // either side for rounding and alignment.
  EXPECT_GE(w, 212u);
  EXPECT_LE(w, 214u);
  POINT at = host_corner();
  // Half of the width left over goes on the left: with a width of 212 the host starts at 173 + 14
  // = 187. The height fills the box, so the top is the box's own.
  EXPECT_EQ(at.x, 173 + (240 - static_cast<int>(w)) / 2);
  EXPECT_EQ(at.y, 245);

  CheckRadioButton(app->window, ids::landscape, ids::portrait, ids::portrait);
  app->on_command(app->window, ids::portrait, BN_CLICKED, nullptr);
  EXPECT_EQ(app->config.landscape, 0);
  app->engine.resizer->GetOutputSize(&w, &h);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  at = host_corner();
  EXPECT_EQ(at.x, 219);
  // The portrait picture fills the width and leaves 240 - 120 = 120 rows over, so it begins 60
  // below the top of its box.
  EXPECT_EQ(at.y, 210 + (240 - 120) / 2);
  C_config stored;
  int32_t device = 0;
  stored.load(device);
  EXPECT_EQ(stored.landscape, 0);

  CheckRadioButton(app->window, ids::crop_no, ids::crop_full, ids::crop_full);
  app->on_command(app->window, ids::crop_full, BN_CLICKED, nullptr);
  EXPECT_EQ(app->config.crop_mode, 2);
  app->engine.resizer->GetOutputSize(&w, &h);
  EXPECT_EQ(w, 160u);  // cropped to fill the box
  EXPECT_EQ(h, 240u);
  EXPECT_EQ(IsDlgButtonChecked(app->window, ids::crop_full), static_cast<UINT>(BST_CHECKED));
}

// Each change of crop or orientation gives the preview another size. The test counts the pictures
// the surface was given, and it wants a new one both after the change and after the drag that
// follows.
TEST_F(app_test, dragging_the_time_bar_after_a_shape_change_shows_the_picture) {
  start();
  // Emptied before the clip is opened, so that back() is the surface made for this clip and not
  // one from the window's start.
  surfaces.clear();
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  ASSERT_FALSE(surfaces.empty());
  const std::shared_ptr<memory_video_surface> surface = surfaces.back();
  struct change {
    int first, last, id;
  };
  int drag_to = 1;
  for (const change& c :
       {change{ids::crop_no, ids::crop_full, ids::crop_full}, change{ids::landscape, ids::portrait, ids::portrait},
        change{ids::crop_no, ids::crop_full, ids::crop_medium},
        change{ids::landscape, ids::portrait, ids::landscape}}) {
    CheckRadioButton(app->window, c.first, c.last, c.id);
    // The count is read before the command, because the new picture may already be there when the
    // command returns. Reading it later could leave the wait below without anything to wait for.
    const uint64_t before = surface->frames_presented();
    app->on_command(app->window, c.id, BN_CLICKED, nullptr);
    // The new shape is shown at once...
    EXPECT_TRUE(run_until([&] { return surface->frames_presented() > before; }, 10000)) << c.id;
    // ...and so is the picture where the thumb is dragged to.
    const uint64_t shown = surface->frames_presented();
    // The thumb is moved first and the message sent after it, in the order of a real drag, so the
    // bar's own position and the one in the message agree.
    trackbar_set_pos(app->time_bar, drag_to, false);
    app->on_hscroll(app->window, app->time_bar, ids::time_bar, TB_THUMBTRACK, drag_to, false);
    EXPECT_TRUE(run_until([&] { return surface->frames_presented() > shown; }, 10000)) << c.id;
    // The position goes 1, 2, 3, 1 over the four changes, which is 500, 1000, 1500 and 500 ms. It
    // differs from one change to the next, so every drag asks for a picture at another time.
    drag_to = drag_to % 3 + 1;  // within the clip's 2.4 s
  }
}

// Calls the colour handler for each control with a device context in memory and reads back the
// text colour it set. Nothing is drawn on the screen.
TEST_F(app_test, skin_texts_set_their_own_colours_whatever_the_desktop_theme) {
  start();
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  HBITMAP bits = create_dib_bitmap(400, 100, 24, nullptr);
  HBITMAP previous = SelectObject(dc, bits);
  struct row {
    int id;
    bool enabled;
    COLORREF text;
  };
  // On the light panels dark text, grey when disabled; on the handheld's
  // dark body white.  A dark desktop palette must change none of these.
  for (const row& r : {row{ids::clip_info_label, true, RGB(0, 0, 0)}, row{ids::files_label, true, RGB(0, 0, 0)},
                       row{ids::video_codec_label, true, RGB(0, 0, 0)}, row{ids::info_length, true, RGB(0, 0, 0)},
                       row{ids::subtitle_file, true, RGB(0, 0, 0)}, row{ids::audio_enable, false, RGB(128, 128, 128)},
                       row{ids::landscape, false, RGB(128, 128, 128)}, row{ids::shutdown, true, RGB(255, 255, 255)},
                       row{ids::subtitle_strip, true, RGB(255, 255, 255)}}) {
    HWND control = GetDlgItem(app->window, r.id);
    ASSERT_NE(control, nullptr) << r.id;
    // The colour depends on whether the control is enabled, so the row sets that state itself
    // instead of relying on a window without a clip.
    EnableWindow(control, r.enabled);
    // This near white equals none of the expected colours, so a handler that leaves the text
    // colour alone fails in every row.
    SetTextColor(dc, RGB(250, 250, 250));  // what a dark theme gives
    const ctl_color_result result = app->on_ctl_color(app->window, dc, r.id, control);
    EXPECT_TRUE(result.handled) << r.id;
    EXPECT_EQ(GetTextColor(dc), r.text) << r.id;
  }
  // The old bitmap is selected back first, because GDI does not delete a bitmap that is still
  // selected into a device context.
  SelectObject(dc, previous);
  DeleteObject(bits);
  DeleteDC(dc);
}

// The device type is saved before start(), as the window chooses its layout from it. The command
// is then sent although its buttons are hidden, to show that the handler refuses it too: the
// setting stays 1 and the preview keeps 160 x 120.
TEST_F(app_test, a_device_that_cannot_rotate_hides_and_ignores_the_orientation) {
  ASSERT_TRUE(save_device_type(2));
  start();
  EXPECT_EQ(app->device_index, 2);
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(app->window, ids::landscape)));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(app->window, ids::portrait)));
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  CheckRadioButton(app->window, ids::landscape, ids::portrait, ids::portrait);
  app->on_command(app->window, ids::portrait, BN_CLICKED, nullptr);
  EXPECT_EQ(app->config.landscape, 1);
  DWORD w = 0, h = 0;
  app->engine.resizer->GetOutputSize(&w, &h);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
}

// The option works on a second setting as well: switching it on also sets pack_subtitles. Both
// directions show a box, so the second text is read from the back of the list, which still holds
// the first.
TEST_F(app_test, make_pdb_warns_and_switches_packing_on) {
  start();
  CheckDlgButton(app->window, ids::make_pdb, BST_CHECKED);
  app->on_command(app->window, ids::make_pdb, BN_CLICKED, nullptr);
  EXPECT_EQ(app->config.make_pdb, 1);
  EXPECT_EQ(app->config.pack_subtitles, 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Warning");
  EXPECT_EQ(boxes[0].text.rfind("When this option is enabled, the Converter will create PDB files", 0), 0u);
  CheckDlgButton(app->window, ids::make_pdb, BST_UNCHECKED);
  app->on_command(app->window, ids::make_pdb, BN_CLICKED, nullptr);
  EXPECT_EQ(app->config.make_pdb, 0);
  EXPECT_EQ(boxes.back().text,
            "When this option is disabled, the Converter will create AVI files, which may be stored on memory card of "
            "Palm device.");

  launched.clear();
  app->on_command(app->window, ids::files, BN_CLICKED, nullptr);
  app->on_command(app->window, ids::help_document, 0, nullptr);
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0], app->config.destination_dir);
  EXPECT_EQ(launched[1], std::string(C_app::module_dir().c_str()) + "Docs/Cinnabrook.htm");

  // Without xdg-open nothing would open: the status line says so.
  process_launcher kept = set_process_launcher([](const std::vector<std::string>&) { return false; });
  app->on_command(app->window, ids::files, BN_CLICKED, nullptr);
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Cannot open '" + std::string(app->config.destination_dir) +
                                                     "': xdg-open did not start (is xdg-utils installed?)");
  set_process_launcher(std::move(kept));
}

// ---------------------------------------------------------------------------
// The graph build and the clip's facts.

TEST(ligos_setting, is_off_while_the_graph_is_built_and_restored_after) {
  // Goes through the three cases the guard has to tell apart: a value that exists is set to 0 and
  // put back, a value that is missing is made and then deleted, and a missing key is left missing.
  // The inner blocks matter, as the guard restores in its destructor.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, ligos_key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto read = [&](DWORD& value) {
    // RegQueryValueExA takes the size of the buffer in this variable and writes the size of the
    // data back to it, so it is set anew on each call.
    DWORD type = 0, size = sizeof(value);
    return RegQueryValueExA(key, ligos_value, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS;
  };
  const DWORD one = 1;
  RegSetValueExA(key, ligos_value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
  // Starts from a number that neither the guard nor the test writes, so a read that fills in
  // nothing can't pass for the expected 0.
  DWORD value = 99;
  {
    C_ligos_overlay_guard guard;
    ASSERT_TRUE(read(value));
    EXPECT_EQ(value, 0u);
  }
  ASSERT_TRUE(read(value));
  EXPECT_EQ(value, 1u);

  RegDeleteValueA(key, ligos_value);
  {
    C_ligos_overlay_guard guard;
    ASSERT_TRUE(read(value));
    EXPECT_EQ(value, 0u);
  }
  // With no value there before, restoring means deleting. Writing back a 0 would leave a setting
  // behind that had not existed.
  EXPECT_FALSE(read(value));
  RegCloseKey(key);
  ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ligos_key), ERROR_SUCCESS);
  {
    C_ligos_overlay_guard guard;  // no key: nothing is written
  }
  EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, ligos_key, 0, KEY_READ, &key), ERROR_SUCCESS);
}

TEST(frame_rate, from_the_frame_count_or_the_average_time_per_frame) {
  struct row {
    int32_t frames, duration;
    REFERENCE_TIME average;
    float rate;
  };
  // Durations are in milliseconds and averages in units of 100 ns. 750 frames in 30000 ms give 25;
  // without a count, 10000000 / 333667 gives 29.97. An average of 50000 would mean 200 frames a
  // second and 100000001 just under 0.1, and both count as unknown and give 0.
  for (const row& r : {row{750, 30000, 0, 25.0f}, row{0, 30000, 333667, 29.97f}, row{0, 30000, 0, 0.0f},
                       row{0, 30000, 50000, 0.0f}, row{0, 30000, 100000001, 0.0f}, row{0, 1000, 400000, 25.0f}})
    EXPECT_NEAR(clip_frame_rate(r.frames, r.duration, r.average), r.rate, 0.005f) << r.frames << " " << r.average;
}

// Opens a real clip with the value set to 7, a number the guard does not write, so finding 7
// afterwards shows that the former value was put back and not a fixed default.
TEST_F(app_test, clip_facts_and_the_ligos_value_around_a_real_open) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, ligos_key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD seven = 7;
  RegSetValueExA(key, ligos_value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), sizeof(seven));
  start();
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  DWORD type = 0, value = 0, size = sizeof(value);
  ASSERT_EQ(RegQueryValueExA(key, ligos_value, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  RegCloseKey(key);
  RegDeleteValueA(HKEY_CURRENT_USER, ligos_value);

  EXPECT_NEAR(app->engine.clip_length, 2000, 60);
  // The source's own rate, not the frame count over the duration.
  EXPECT_EQ(app->engine.frame_rate, 25.0f);
  EXPECT_EQ(app->engine.exact_frame_rate, (C_frame_rate{25, 1}));
  EXPECT_TRUE(app->engine.has_audio);
  EXPECT_EQ(static_cast<int>(app->engine.audio_format.nChannels), 2);  // copied: the format is packed
  EXPECT_EQ(static_cast<uint32_t>(app->engine.audio_format.nSamplesPerSec), 44100u);
  EXPECT_TRUE(app->engine.frame_step != nullptr);
  // The bar has one position for every 500 ms, cut to whole positions: a clip of 2040 ms gets a
  // range up to 4.
  EXPECT_EQ(trackbar_get_range_max(app->time_bar), app->engine.clip_length / 500);
}

// ---------------------------------------------------------------------------
// Size estimate and subtitles.

TEST_F(app_test, size_estimate_of_the_current_segment) {
  start();
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  app->config.video_bitrate_index = 12;
  app->config.audio_bitrate_index = 3;
  app->config.audio_enabled = 1;
  app->can_set_bitrate = true;
  // An end of 60000 ms is accepted although the clip lasts about two seconds. One minute keeps the
  // sum simple: 1320 KB * 8 / 60 s is 176 kilobits a second for picture and sound together.
  app->set_bound(0, 60000, false, false);
  EXPECT_EQ(app->estimate_kb(0), 1320u);
  // 1320 / 1024 is 1.289, and the display cuts it to 1.2 instead of rounding to 1.3. Without sound
  // the estimate drops, and the text has to follow the click at once.
  EXPECT_EQ(text_of(app->window, ids::size_estimate), "File size: 1.2 MB");
  CheckDlgButton(app->window, ids::audio_enable, BST_UNCHECKED);
  app->on_command(app->window, ids::audio_enable, BN_CLICKED, nullptr);
  EXPECT_EQ(text_of(app->window, ids::size_estimate), "File size: 1.0 MB");
  // Without a settable bit rate there is nothing to reckon with, so a question mark is shown. The
  // flag is changed directly, hence the call to show_estimate().
  app->can_set_bitrate = false;
  app->show_estimate();
  EXPECT_EQ(text_of(app->window, ids::size_estimate), "File size: ?");
}

// Builds a clip with two subtitle tracks, English and German, and lets the language preference
// choose. Running it needs the ffmpeg program on the path. The clip lasts 4 s, so the second
// German cue at 2 to 3 s lies inside it.
TEST_F(app_test, a_subtitle_track_inside_the_clip_is_shown_when_no_file_lies_beside_it) {
  start();
  write_file(scratch("track_en.srt"), "1\n00:00:00,500 --> 00:00:01,500\nHello\n");
  write_file(scratch("track_de.srt"),
             "1\n00:00:00,500 --> 00:00:01,500\nHallo\n\n2\n00:00:02,000 --> 00:00:03,000\n"
             "Tsch\xC3\xBC\x73s\n");
  const std::string clip = scratch("tracks.mkv");
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i color=gray:size=160x120:rate=25:duration=4 -i '" +
      scratch("track_en.srt") + "' -i '" + scratch("track_de.srt") +
      "' -map 0 -map 1 -map 2 -c:v mpeg4 -c:s srt -metadata:s:s:0 language=eng "
      "-metadata:s:s:1 language=ger '" +
      clip + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Has to be set before the clip is opened, when the track is chosen. The two-letter "de" must
  // match the three-letter "ger" in the file, and picking track 2 shows that the choice is not
  // simply the first track.
  app->preferences.subtitle_language = "de";
  open({clip});
  EXPECT_EQ(text_of(app->window, ids::subtitle_file), "tracks.mkv [2: ger]");
  EXPECT_EQ(app->segments.entries()[0].subtitle_track, 2);
  // For a track inside the clip the entry names the clip itself as its subtitle file, and the
  // track number, counted from one, tells which text is meant. After unloading, the number is 0.
  EXPECT_STREQ(app->segments.entries()[0].subtitles.c_str(), clip.c_str());
  EXPECT_TRUE(enabled(ids::unload_subtitles));
  // The preview shows the cues once the pass has found them (and they all
  // are there once it has ended).
  app->track_subtitles->wait();
  // The times are asked for out of order, 2500 ms in the second cue and then 1000 ms in the first,
  // so the lookup has to work backwards as well.
  app->update_subtitle(2500);
  EXPECT_EQ(GetWindowTextA(app->subtitle_strip), "Tsch\xC3\xBCss");
  app->update_subtitle(1000);
  EXPECT_EQ(GetWindowTextA(app->subtitle_strip), "Hallo");

  app->on_command(app->window, ids::unload_subtitles, BN_CLICKED, nullptr);
  EXPECT_TRUE(app->subtitles.empty());
  EXPECT_EQ(text_of(app->window, ids::subtitle_file), "");
  EXPECT_EQ(app->segments.entries()[0].subtitle_track, 0);
  EXPECT_EQ(app->subtitle_track_in_use, 0);
  app->update_subtitle(1000);
  EXPECT_EQ(GetWindowTextA(app->subtitle_strip), "");
}

// Uses two made clips: one stored as 320 x 180 with a rotation of 90 degrees, which must be shown
// as 180 x 320, and one with 30 black rows above and below, whose 320 x 240 must shrink to 320 x
// 180.
TEST_F(app_test, clip_info_shows_the_upright_picture_without_its_black_bars) {
  start();
  const std::string stored = scratch("info_stored.mp4"), rotated = scratch("info_phone.mp4"),
                    film = scratch("info_film.mp4");
  // The order of the commands matters, since the second reads the file the first has written.
  // ASSERT stops the test at the first failure instead of going on with a clip that is not there.
  for (const std::string& command :
       {"-f lavfi -i testsrc2=size=320x180:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p '" + stored + "'",
        "-i '" + stored + "' -c copy -metadata:s:v:0 rotate=90 '" + rotated + "'",
        "-f lavfi -i testsrc2=size=320x180:rate=25:duration=1 -vf pad=320:240:0:30:black -c:v libx264 -pix_fmt "
        "yuv420p '" +
            film + "'"})
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y " + command).c_str()), 0) << command;
  app->preferences.remove_black_bars = true;
  // The bars are known with the first picture, whose new size the graph announces.
  auto resolution_becomes = [&](const std::string& text) {
    // Waits for up to 2000 rounds with a pause of 5 ms, so at least 10 seconds before giving up.
    // The messages have to be pumped, because the window handles the new size from its message
    // queue; sleeping alone would never change the text.
    for (int round = 0; round < 2000 && text_of(app->window, ids::info_resolution) != text; ++round) {
      pump_messages();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text_of(app->window, ids::info_resolution) == text;
  };
  open({rotated});
  EXPECT_TRUE(resolution_becomes("Resolution: 180 x 320")) << text_of(app->window, ids::info_resolution);
  open({film});
  EXPECT_TRUE(resolution_becomes("Resolution: 320 x 180")) << text_of(app->window, ids::info_resolution);
}

TEST_F(app_test, subtitle_display_follows_the_position) {
  start();
  const std::string clip = copy_fixture(fixture_kind::avi_mpeg4_mp3, "film.avi");
  write_file(scratch("film.SRT"),
             "1\r\n00:00:01,000 --> 00:00:03,000\r\nfirst\r\n\r\n2\r\n00:00:05,000 --> 00:00:06,000\r\nsecond\r\n\r\n");
  open({clip});
  // Found beside the clip whatever the case of its extension.
  ASSERT_FALSE(app->subtitles.empty());
  EXPECT_EQ(text_of(app->window, ids::subtitle_file), "film.SRT");
  EXPECT_STREQ(app->segments.entries()[0].subtitles.c_str(), scratch("film.SRT").c_str());
  EXPECT_TRUE(enabled(ids::unload_subtitles));

  struct row {
    int32_t t;
    const char* shown;
  };
  // A cue is shown from its start up to, but not including, its end: at 2999 ms the first one is
  // there and at 3000 it is gone. The last row goes back from 7000 to 1000, as a seek would. Times
  // beyond the clip's end are fine here, as only the lookup is tested.
  for (const row& r : {row{2999, "first"}, row{3000, ""}, row{5500, "second"}, row{5999, "second"}, row{7000, ""},
                       row{1000, "first"}}) {
    app->update_subtitle(r.t);
    EXPECT_EQ(GetWindowTextA(app->subtitle_strip), r.shown) << r.t;
  }

  app->on_command(app->window, ids::unload_subtitles, BN_CLICKED, nullptr);
  EXPECT_TRUE(app->subtitles.empty());
  EXPECT_EQ(GetWindowTextA(app->subtitle_strip), "");
  EXPECT_EQ(text_of(app->window, ids::subtitle_file), "");
  EXPECT_TRUE(app->segments.entries()[0].subtitles.is_null());
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Subtitles unloaded");
  EXPECT_FALSE(enabled(ids::unload_subtitles));

  // Loading by the command, and a file that is not subtitles.
  set_open_file_dialog_function([&](const open_file_request& request) {
    EXPECT_EQ(request.title, "Load subtitles");
    return std::vector<std::string>{scratch("film.SRT")};
  });
  app->on_command(app->window, ids::load_subtitles, BN_CLICKED, nullptr);
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Subtitles opened: '" + scratch("film.SRT") + "'");
  EXPECT_STREQ(app->segments.entries()[0].subtitles.c_str(), scratch("film.SRT").c_str());
  // The subtitles loaded just above are still in place when this file is tried. The failed load
  // removes them, from the window as well as from the entry, so the old text does not stay under a
  // message about the new file.
  write_file(scratch("noise.txt"), "no subtitles in here\n");
  set_open_file_dialog_function(
      [&](const open_file_request&) { return std::vector<std::string>{scratch("noise.txt")}; });
  boxes.clear();
  app->on_command(app->window, ids::load_subtitles, BN_CLICKED, nullptr);
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Invalid subtitles file: '" + scratch("noise.txt") + "'");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes.back().caption, "File open error");
  EXPECT_EQ(boxes.back().text, "Cannot open subtitles file: " + scratch("noise.txt"));
  EXPECT_TRUE(app->subtitles.empty());
  EXPECT_TRUE(app->segments.entries()[0].subtitles.is_null());
  set_open_file_dialog_function({});
}

// The file is in a single-byte code page and the strip shows UTF-8, so the reversal has to go by
// characters: turning round the bytes of two-byte letters would break them. The setting is made
// before the clip is opened.
TEST_F(app_test, hebrew_lines_are_reversed_by_characters_each_by_itself) {
  start();
  app->config.subtitle_script = 4;
  const std::string clip = copy_fixture(fixture_kind::avi_mpeg4_mp3, "hebrew.avi");
  // Two lines in code page 1255: "shalom" and "ab".
  write_file(scratch("hebrew.srt"), "1\r\n00:00:00,500 --> 00:00:01,500\r\n\xF9\xEC\xE5\xED\r\nab\r\n\r\n");
  open({clip});
  ASSERT_FALSE(app->subtitles.empty());
  app->update_subtitle(1000);
  // These are the Unicode marks U+202D, left-to-right override, and U+202C, which ends it. They
  // keep the display from applying its own right-to-left order to letters already reversed. Each
  // line has its own pair, so neither affects the other.
  const std::string lro = "\xE2\x80\xAD", pdf = "\xE2\x80\xAC";
  // Final mem, vav, lamed, shin: the letters reversed, each kept whole.
  const std::string reversed = "\xD7\x9D\xD7\x95\xD7\x9C\xD7\xA9";
  EXPECT_EQ(GetWindowTextA(app->subtitle_strip), lro + reversed + pdf + "\n" + lro + "ba" + pdf);
  // The list keeps the text as read.
  EXPECT_EQ(app->subtitles.begin()->second.text.view(), "\xF9\xEC\xE5\xED\nab");

  // Line breaks keep their places, and an empty line stays empty between its neighbours.
  EXPECT_EQ(reverse_lines_by_characters("abc\n\nde"), "cba\n\ned");
}

// ---------------------------------------------------------------------------
// Playback.

TEST_F(app_test, plays_pauses_and_steps_showing_frames_of_the_preview_size) {
  start();
  surfaces.clear();
  open({fixture_path(fixture_kind::avi_mpeg4_mp3)});
  ASSERT_FALSE(surfaces.empty());
  const std::shared_ptr<memory_video_surface> surface = surfaces.back();
  EXPECT_TRUE(surface->visible());
  DWORD w = 0, h = 0;
  app->engine.resizer->GetOutputSize(&w, &h);
  // The surface takes its size from the resizer's output, not from the clip, so the picture needs
  // no further scaling on its way to the window.
  EXPECT_EQ(surface->position().right - surface->position().left, static_cast<LONG>(w));
  const uint64_t shown_at_open = surface->frames_presented();
  const uint64_t played_at_open = pictures_played(*app);

  app->play();
  ASSERT_EQ(app->engine.state, state_playing);
  // The window's timer moves the time display and the bar on as the frames come.
  ASSERT_TRUE(wait_until(
      [&] {
        // The wait also ends when playback does, so a slow machine on which the clip runs out
        // fails at the assertion below with its message instead of waiting until the time is up.
        return app->engine.state != state_playing ||
               (app->current_time() > 1000 && text_of(app->window, ids::current_time) != "C&urrent time: 00:00" &&
                trackbar_get_pos(app->time_bar) > 0 && pictures_played(*app) > played_at_open + 10);
      },
      pump_messages));
  ASSERT_EQ(app->engine.state, state_playing) << "played to the end unseen";
  EXPECT_GT(app->current_time(), 1000);
  EXPECT_NE(text_of(app->window, ids::current_time), "C&urrent time: 00:00");
  EXPECT_GT(trackbar_get_pos(app->time_bar), 0);
  EXPECT_GT(pictures_played(*app), played_at_open + 10);
  EXPECT_GT(surface->frames_presented(), shown_at_open);
  const memory_video_surface::frame frame = surface->last_frame();
  EXPECT_EQ(frame.width, static_cast<int>(w));
  EXPECT_EQ(frame.height, static_cast<int>(h));

  app->stop();
  EXPECT_EQ(app->engine.state, state_ready);
  // Stopped, the graph stands still: nothing queued moves the time on.
  const int32_t paused = app->current_time();
  // Starts as running, so a call that leaves the variable untouched fails the check. With a
  // timeout of 0, S_OK also means that the change of state is complete and not still on its way.
  OAFilterState graph_state = State_Running;
  EXPECT_EQ(app->engine.media_control->GetState(0, &graph_state), S_OK);
  EXPECT_NE(graph_state, State_Running);
  pump_messages();
  EXPECT_EQ(app->current_time(), paused);
  const uint64_t before_step = surface->frames_presented();
  const memory_video_surface::frame before = surface->last_frame();
  // The new picture must be on the surface when step_frame() returns, which is why nothing is
  // waited for or pumped before the count is compared.
  app->step_frame();
  EXPECT_GT(surface->frames_presented(), before_step);
  const memory_video_surface::frame after = surface->last_frame();
  // The fixture's pictures carry their frame number in the pixels, so comparing the two numbers
  // proves that another frame came up and not the same one drawn again. The row length is the
  // width times the bytes per pixel.
  EXPECT_NE(read_frame_number(after.pixels.data(), after.width, after.height, after.width * after.bytes_per_pixel,
                              after.bytes_per_pixel, false),
            read_frame_number(before.pixels.data(), before.width, before.height, before.width * before.bytes_per_pixel,
                              before.bytes_per_pixel, false));

  // Playing to the end stops at the completion event.
  app->play();
  EXPECT_TRUE(wait_until([&] { return app->engine.state == state_ready; }, pump_messages));
  EXPECT_TRUE(enabled(ids::play));
}

// Steps through a dozen frames, checks the reported time against the length of a frame, and then
// plays on from there. The position has to come from the frame on show for both parts to work.
TEST_F(app_test, stepping_moves_the_time_display_with_the_frames_shown) {
  start();
  surfaces.clear();
  const std::string clip = fixture_path(fixture_kind::avi_mpeg4_mp3);
  open({clip});
  ASSERT_FALSE(surfaces.empty());
  const std::shared_ptr<memory_video_surface> surface = surfaces.back();
  // The window names the clip as soon as it is open.
  EXPECT_EQ(GetWindowTextA(app->window), fs::path(clip).filename().string() + " - Cinnabrook Mobile Video Converter");

  const fixture_facts facts = fixture_info(fixture_kind::avi_mpeg4_mp3);
  // The rate is a fraction, so the length of a frame is the denominator over the numerator: at
  // 25/1 it is 40 ms. Twelve steps then cover 480 ms, and the tolerance of half a frame, 20 ms, is
  // too small to hide a step lost or counted twice.
  const double frame_ms = 1000.0 * facts.fps_den / facts.fps_num;
  const int32_t opened_at = app->current_time();
  const uint64_t shown_before = surface->frames_presented();
  constexpr int steps = 12;
  for (int i = 0; i < steps; ++i) app->step_frame();
  EXPECT_GE(surface->frames_presented(), shown_before + steps);
  // The position is the time of the frame on show, not the moments the graph ran.
  const int32_t stepped_to = app->current_time();
  EXPECT_NEAR(stepped_to - opened_at, steps * frame_ms, frame_ms / 2);
  // After about 480 ms the display still shows no full second, and 480 / 500 is position 0 on the
  // bar. More steps would change the expected text.
  EXPECT_EQ(text_of(app->window, ids::current_time), "C&urrent time: 00:00");
  EXPECT_EQ(trackbar_get_pos(app->time_bar), stepped_to / 500);

  // Playing goes on from the stepped frame at once.
  const uint64_t played_stepped = pictures_played(*app);
  app->play();
  ASSERT_TRUE(wait_until([&] { return pictures_played(*app) > played_stepped; }, pump_messages));
  EXPECT_GE(app->current_time(), stepped_to);  // not back to the start
  ASSERT_TRUE(wait_until(
      [&] {
        // At 40 ms a frame the 200 ms are five frames, and at least four pictures have to be
        // counted in that time, so the time can't run on ahead of the pictures. The wait ends
        // early if playback does, and the two checks after it then decide.
        return app->engine.state != state_playing ||
               (pictures_played(*app) >= played_stepped + 4 && app->current_time() > stepped_to + 200);
      },
      pump_messages));
  EXPECT_GE(pictures_played(*app), played_stepped + 4);
  EXPECT_GT(app->current_time(), stepped_to + 200);
  app->stop();
}
