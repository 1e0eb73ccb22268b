// The main window's list and its keys and clicks: asking before the list
// goes, the last picture at the clip's end, a click on the time bar, Space
// and Delete, undo and redo of the list, recent files and dropped subtitle
// files.
#include "tests/app/main_window_fixture.h"

using namespace main_window_test;

// ---------------------------------------------------------------------------
// Asking before the list goes, keys and clicks, undo.

TEST_F(app_test, open_and_drop_ask_before_replacing_a_list) {
  start();
  const std::string a = fixture_path(fixture_kind::avi_mpeg4_mp3), b = fixture_path(fixture_kind::video_only);
  std::vector<std::vector<std::string>> buttons;
  int answer = IDCANCEL;
  message_box_handler previous = set_message_box_handler([&](HWND, const char* text, const char* caption, UINT flags) {
    boxes.push_back({text, caption, flags});
    buttons.push_back(message_box_button_texts());
    return answer;
  });
  set_open_file_dialog_function([&](const open_file_request&) { return std::vector<std::string>{b}; });
  struct row {
    bool drop;
    int answer;
    int32_t count_after;  // from a list of two entries
  };
  for (const row& r : {row{false, IDCANCEL, 2}, row{false, IDNO, 3}, row{false, IDYES, 1}, row{true, IDCANCEL, 2},
                       row{true, IDNO, 3}, row{true, IDYES, 1}}) {
    SCOPED_TRACE(std::to_string(r.drop) + " " + std::to_string(r.answer));
    open({a, a});
    ASSERT_EQ(app->segments.count(), 2);
    boxes.clear();
    buttons.clear();
    answer = r.answer;
    if (r.drop)
      app->on_drop_files(app->window, {b});
    else
      app->on_command(app->window, ids::open, BN_CLICKED, nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Replace the list of 2 entries?");
    EXPECT_EQ(buttons[0], (std::vector<std::string>{"Replace", "Add", "Cancel"}));
    EXPECT_EQ(app->segments.count(), r.count_after);
    EXPECT_EQ(app->engine.state, state_ready);
  }
  // An empty list is not asked about; Add files never asks.
  app->close_all();
  boxes.clear();
  app->on_command(app->window, ids::open, BN_CLICKED, nullptr);
  app->on_command(app->window, ids::add_files, BN_CLICKED, nullptr);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(app->segments.count(), 2);
  set_open_file_dialog_function({});
  set_message_box_handler(previous);
}

TEST_F(app_test, the_end_of_the_clip_shows_its_last_picture) {
  start();
  surfaces.clear();
  const fixture_kind kind = fixture_kind::avi_mpeg4_mp3;
  open({fixture_path(kind)});
  ASSERT_FALSE(surfaces.empty());
  const std::shared_ptr<memory_video_surface> surface = surfaces.back();
  const fixture_facts facts = fixture_info(kind);
  auto picture_at = [&](int32_t t) {
    const uint64_t before = surface->frames_presented();
    app->seek(t, true);
    EXPECT_TRUE(run_until([&] { return surface->frames_presented() > before; }, 20000)) << t;
    return surface->last_frame().pixels;
  };
  const std::vector<uint8_t> last = picture_at((facts.frames - 1) * 1000 * facts.fps_den / facts.fps_num);
  EXPECT_NE(picture_at(1000), last);
  // The End key goes to the end of the time bar, which shows the last picture.
  const uint64_t before = surface->frames_presented();
  QTest::keyClick(widget(app->time_bar), Qt::Key_End);
  EXPECT_EQ(trackbar_get_pos(app->time_bar), trackbar_get_range_max(app->time_bar));
  ASSERT_TRUE(run_until([&] { return surface->frames_presented() > before; }, 20000));
  EXPECT_EQ(surface->last_frame().pixels, last);
  // So does a seek to the very end of the clip.
  EXPECT_NE(picture_at(1000), last);
  EXPECT_EQ(picture_at(app->engine.clip_length), last);
}

TEST_F(app_test, a_click_on_the_time_bar_moves_to_the_clicked_time) {
  start();
  open({fixture_path(fixture_kind::motion_noise_10s)});
  QWidget* bar = widget(app->time_bar);
  const int max = trackbar_get_range_max(app->time_bar);
  ASSERT_GT(max, 8);
  for (const double at : {0.25, 0.75, 0.5}) {
    SCOPED_TRACE(at);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier,
                      QPoint(static_cast<int>(bar->width() * at), bar->height() / 2));
    const int pos = trackbar_get_pos(app->time_bar);
    EXPECT_NEAR(pos, max * at, max * 0.1);
    EXPECT_EQ(text_of(app->window, ids::current_time), "C&urrent time: " + std::string(format_time(pos * 500).c_str()));
    EXPECT_NEAR(app->current_time(), pos * 500, 100);
  }
}

TEST_F(app_test, space_plays_and_pauses_and_delete_removes_the_entry) {
  start();
  const std::string clip = fixture_path(fixture_kind::avi_mpeg4_mp3);
  open({clip, clip});
  QWidget* window = widget(app->window);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QWidget* play = widget(GetDlgItem(app->window, ids::play));
  QWidget* edit = widget(GetDlgItem(app->window, ids::volume_boost));
  QWidget* list = widget(app->list_box);

  // A click on Play leaves the focus on Stop, where Space pauses.
  QTest::mouseClick(play, Qt::LeftButton);
  ASSERT_EQ(app->engine.state, state_playing);
  EXPECT_EQ(GetFocus(), GetDlgItem(app->window, ids::stop));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_EQ(app->engine.state, state_ready);
  QTest::keyClick(widget(GetDlgItem(app->window, ids::split)), Qt::Key_Space);
  EXPECT_EQ(app->engine.state, state_playing);
  EXPECT_EQ(app->segments.count(), 2);  // Space is no click on the focused button
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(app->engine.state, state_ready);
  // An edit field and the list keep Space.
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_Space);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_EQ(app->engine.state, state_ready);

  // Delete removes the selected entry, except in an edit field.
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_Delete);
  EXPECT_EQ(app->segments.count(), 2);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Delete);
  EXPECT_EQ(app->segments.count(), 1);
  QTest::keyClick(list, Qt::Key_Delete);
  EXPECT_EQ(app->segments.count(), 0);
  EXPECT_EQ(app->engine.state, state_closed);
  QTest::keyClick(window, Qt::Key_Delete);  // Remove is disabled: nothing happens
  EXPECT_EQ(app->segments.count(), 0);
}

TEST_F(app_test, undo_and_redo_walk_back_and_forth_over_every_list_command) {
  start();
  const std::string a = fixture_path(fixture_kind::avi_mpeg4_mp3), b = fixture_path(fixture_kind::video_only);
  set_open_file_dialog_function([&](const open_file_request&) { return std::vector<std::string>{b}; });
  box_answer = IDNO;  // "Add" when Open asks
  // The list box lines, with each entry's bounds to the millisecond.
  auto texts = [&] {
    std::vector<std::string> lines;
    for (int i = 0; i < list_count(app->list_box); ++i) {
      const C_segment& e = app->segments.entries()[static_cast<size_t>(i)];
      lines.push_back(list_get_text(app->list_box, i) + " " + std::to_string(e.start) + "-" + std::to_string(e.end));
    }
    return lines;
  };
  struct step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<step> steps = {
      {"open", [&] { open({a}); }},
      {"add", [&] { app->on_command(app->window, ids::add_files, BN_CLICKED, nullptr); }},
      {"split", [&] { app->on_command(app->window, ids::split, BN_CLICKED, nullptr); }},
      {"set start",
       [&] {
         app->seek(200, true);
         app->on_command(app->window, ids::set_start, BN_CLICKED, nullptr);
       }},
      {"set end",
       [&] {
         app->seek(900, true);
         app->on_command(app->window, ids::set_end, BN_CLICKED, nullptr);
       }},
      {"open asked, added", [&] { app->on_command(app->window, ids::open, BN_CLICKED, nullptr); }},
      {"remove", [&] { app->on_command(app->window, ids::remove_entry, BN_CLICKED, nullptr); }},
      {"close", [&] { app->on_command(app->window, ids::close_files, 0, nullptr); }},
  };
  std::vector<std::vector<std::string>> seen{texts()};
  std::vector<std::string> files_seen{""};
  auto open_file = [&] {
    return app->engine.state == state_closed || !app->segments.valid(app->segments.current)
               ? std::string()
               : std::string(app->segments.entries()[static_cast<size_t>(app->segments.current)].file.c_str());
  };
  for (const step& s : steps) {
    s.run();
    seen.push_back(texts());
    files_seen.push_back(open_file());
    ASSERT_NE(seen.back(), seen[seen.size() - 2]) << s.name << " changed nothing";
  }
  EXPECT_FALSE(menu_item_enabled(app->menu, ids::redo));
  // Back to the start one step at a time (through the menu and the keys), then forward again.
  QWidget* window = widget(app->window);
  for (size_t i = steps.size(); i-- > 0;) {
    SCOPED_TRACE(steps[i].name);
    ASSERT_TRUE(menu_item_enabled(app->menu, ids::undo));
    if (i % 2)
      QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
    else
      menu_trigger(app->menu, ids::undo);
    EXPECT_EQ(texts(), seen[i]);
    EXPECT_EQ(open_file(), files_seen[i]);
  }
  EXPECT_FALSE(menu_item_enabled(app->menu, ids::undo));
  EXPECT_EQ(app->engine.state, state_closed);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    if (i % 2)
      QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    else
      ASSERT_TRUE(menu_trigger(app->menu, ids::redo));
    EXPECT_EQ(texts(), seen[i + 1]);
    EXPECT_EQ(open_file(), files_seen[i + 1]);
  }
  // A new change after an undo drops the steps ahead.
  app->undo_list();
  app->split_current();
  EXPECT_FALSE(app->can_redo());
  // At least fifty steps are kept.
  for (int i = 0; i < 60; ++i) app->split_current();
  int undone = 0;
  while (app->undo_list()) ++undone;
  EXPECT_GE(undone, 50);
  box_answer = 0;
  set_open_file_dialog_function({});
}

TEST_F(app_test, recent_files_keep_the_last_ten_clips_beside_the_settings) {
  start();
  std::vector<std::string> clips;
  for (int i = 0; i < 12; ++i)
    clips.push_back(copy_fixture(fixture_kind::video_only, "recent" + std::to_string(i) + ".avi"));
  for (const std::string& clip : clips) open({clip});
  const std::vector<C_string> recent = app->recent_files();
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_STREQ(recent[0].c_str(), clips[11].c_str());  // the most recent first
  EXPECT_STREQ(recent[9].c_str(), clips[2].c_str());
  // A value of its own: the settings record keeps its size.
  HKEY key = open_key(product_key, 0);
  ASSERT_NE(key, invalid_key);
  EXPECT_GT(value_size(key, "Recent files"), 0);
  EXPECT_EQ(value_size(key, config_value_name), static_cast<int32_t>(sizeof(C_config)));
  close_key(key);
  // The File menu opens one as Add files does, without asking.
  ASSERT_TRUE(menu_has_item(app->menu, ids::recent_first + 9));
  EXPECT_FALSE(menu_has_item(app->menu, ids::recent_first + 10));
  boxes.clear();
  ASSERT_TRUE(menu_trigger(app->menu, ids::recent_first + 3));
  pump_messages();
  EXPECT_TRUE(boxes.empty());
  ASSERT_EQ(app->segments.count(), 2);
  EXPECT_STREQ(app->segments.entries()[1].file.c_str(), clips[8].c_str());
  EXPECT_STREQ(app->recent_files()[0].c_str(), clips[8].c_str());
  // Kept across starts.
  finish();
  start();
  EXPECT_EQ(app->recent_files().size(), 10u);
  EXPECT_TRUE(menu_has_item(app->menu, ids::recent_first));
}

TEST_F(app_test, a_dropped_subtitle_file_goes_to_the_current_entry) {
  start();
  const std::string clip = copy_fixture(fixture_kind::avi_mpeg4_mp3, "dropped.avi");
  const std::string srt = scratch("dropped_other.srt");
  write_file(srt, "1\r\n00:00:00,000 --> 00:00:02,000\r\nDropped line\r\n\r\n");
  // With a clip: the clip opens and the subtitles are its entry's.
  app->on_drop_files(app->window, {srt, clip});
  ASSERT_EQ(app->segments.count(), 1);
  EXPECT_STREQ(app->segments.entries()[0].subtitles.c_str(), srt.c_str());
  EXPECT_EQ(status_get_text(app->status_bar, 0), "Subtitles opened: '" + srt + "'");
  // Alone: the list stays, the current entry takes them, nothing is asked.
  app->command_unload_subtitles();
  boxes.clear();
  app->on_drop_files(app->window, {srt});
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(app->segments.count(), 1);
  EXPECT_STREQ(app->segments.entries()[0].subtitles.c_str(), srt.c_str());
}
