// The conversion run end to end: cancelling, an unwritable destination, the
// power-off at the end and the progress line.
#include "tests/app/conversion_fixture.h"

#include <atomic>
#include <functional>
#include <memory>

#include "media/black_bars.h"
#include "platform/win/ui/common_dialogs.h"

namespace {

using namespace conversion_test;

TEST_F(Conversion, CancelDeletesThePartialFile) {
  const std::string clip = clip_named(fixture_kind::avi_mpeg4_mp3, "long.avi");
  open({clip});
  for (bool pdb : {false, true}) {
    SCOPED_TRACE(pdb ? "pdb" : "avi");
    app().config.make_pdb = pdb;
    boxes.clear();
    app().convert();
    ASSERT_EQ(app().engine.state, state_converting);
    // Written under a name of its own until complete.
    const std::string file = out_ + (pdb ? "long.pdb" : "long.avi");
    EXPECT_EQ(temporaries().size(), 1u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(app().window, ids::shutdown)));

    box_answer = IDYES;
    app().stop();
    box_answer = 0;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Cancel conversion?");
    EXPECT_EQ(boxes[0].flags, MB_ICONWARNING | MB_YESNO);
    EXPECT_EQ(app().engine.state, state_ready);
    EXPECT_EQ(status(), "Conversion canceled");
    EXPECT_TRUE(temporaries().empty());
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(app().window, ids::shutdown)));
    pump_messages();  // a completion that was queued changes nothing now
    EXPECT_EQ(app().engine.state, state_ready);
    EXPECT_TRUE(outputs().empty());
  }

  // No: the conversion goes on to its end.
  app().config.make_pdb = 0;
  boxes.clear();
  app().convert();
  box_answer = IDNO;
  app().stop();
  box_answer = 0;
  EXPECT_EQ(app().engine.state, state_converting);
  ASSERT_TRUE(wait_until([&] { return app().engine.state != state_converting; }, pump_messages));
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_TRUE(probe_avi(out_ + "long.avi").opened);

  // Closing the clip while converting deletes the partial file too, and
  // leaves the earlier run's file as it was.
  const std::string earlier = read_file_bytes(out_ + "long.avi");
  app().convert();
  box_answer = IDYES;
  EXPECT_TRUE(app().close_clip(true));
  box_answer = 0;
  EXPECT_EQ(app().engine.state, state_closed);
  EXPECT_EQ(outputs(), std::vector<std::string>{"long.avi"});
  EXPECT_TRUE(read_file_bytes(out_ + "long.avi") == earlier);
}

// A clip the run reopens is measured for black bars before its graph is
// built: the window is served meanwhile, says so, and Stop, Esc, Close
// files or closing the window (answered Yes) end the run there, leaving
// nothing; closed, the window goes once the run is out of the wait.
TEST_F(Conversion, TheBlackBarWaitIsServedAndCancelled) {
  const std::string a = clip_named(fixture_kind::video_only, "one.avi");
  const std::string b = clip_named(fixture_kind::avi_mpeg4_mp3, "two.avi");
  app().preferences.remove_black_bars = true;
  open({a, b});
  // Converts with the search of the first clip held, cancelled as `message`
  // asks at the wait's second turn.
  auto held_run = [&](UINT message, WPARAM command) {
    // The second clip on show: the run reopens the first, whose search is held.
    app().select(1);
    auto release = std::make_shared<std::atomic<bool>>(false);
    media::set_black_bar_search_hold(
        [release](const std::atomic<bool>& cancel) { (void)wait_until([&] { return *release || cancel; }); });
    std::vector<run_wait> waits;
    std::string shown;
    app().on_keep_waiting = [&](run_wait what) {
      waits.push_back(what);
      if (waits.size() != 2) return;
      shown = status();
      PostMessageA(app().window, message, command, 0);
    };
    boxes.clear();
    box_answer = IDYES;
    app().convert();
    box_answer = 0;
    app().on_keep_waiting = {};
    media::set_black_bar_search_hold({});
    *release = true;
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], run_wait::black_bars);
    EXPECT_EQ(shown, "Looking for black bars...");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Cancel conversion?");
    EXPECT_EQ(app().engine.state, state_ready);
    EXPECT_EQ(status(), "Conversion canceled");
    EXPECT_TRUE(outputs().empty());
  };
  for (int command : {ids::stop, IDCANCEL, ids::close_files}) {
    SCOPED_TRACE(command);
    held_run(WM_COMMAND, static_cast<WPARAM>(command));
    ASSERT_NE(app().window, nullptr);
  }
  // Released, the same run converts.
  app().select(1);
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!");
  fs::remove_all(out_);

  held_run(WM_CLOSE, 0);
  EXPECT_TRUE(wait_until([&] { return app().window == nullptr; }, pump_messages));
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(Conversion, AnUnwritableDestinationKeepsTheClipOpen) {
  const std::string clip = clip_named(fixture_kind::video_only, "locked.avi");
  open({clip});
  const std::string file = out_ + "locked.avi";
  // Another program holds the output open.
  const std::string temporary = out_ + ".cinnabrook-";
  set_file_fault_hook([temporary](file_operation operation, const char* path) -> DWORD {
    return operation == file_operation::open_file && std::string(path).rfind(temporary, 0) == 0
               ? ERROR_SHARING_VIOLATION
               : ERROR_SUCCESS;
  });
  app().convert();
  set_file_fault_hook({});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Convert error");
  EXPECT_EQ(boxes[0].text,
            "Cannot open file for writing: " + file + ".\nPlease make sure that it is not open in another program.");
  EXPECT_EQ(status().rfind("Cannot convert: ", 0), 0u) << status();
  EXPECT_EQ(app().engine.state, state_ready);

  // A destination below a regular file is no better.
  boxes.clear();
  const std::string blocker = fixture_scratch_dir() + "/blocker";
  std::ofstream(blocker) << "x";
  ASSERT_TRUE(app().config.set_destination_dir((blocker + "/out/").c_str()));
  app().convert();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "The destination is not a folder: '" + blocker + "/out/'");
  EXPECT_EQ(app().engine.state, state_ready);

  // The clip is still open: the next try works at once.
  boxes.clear();
  ASSERT_TRUE(app().config.set_destination_dir(out_.c_str()));
  run_conversion();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_TRUE(probe_avi(file).opened);
}

TEST_F(Conversion, ShutdownOnlyWhenTickedDuringTheLastSegment) {
  const std::string a = clip_named(fixture_kind::video_only, "one.avi");
  const std::string b = clip_named(fixture_kind::video_only, "two.avi");
  open({a, b});
  // Ticked during the first segment: the second one clears it.
  app().convert();
  CheckDlgButton(app().window, ids::shutdown, BST_CHECKED);
  ASSERT_TRUE(wait_until([&] { return app().engine.state != state_converting; }, pump_messages));
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_EQ(power_offs, 0);

  // Ticked during the last (only) segment: one power-off after the end.
  app().close_all();
  open({a});
  app().convert();
  ASSERT_EQ(app().engine.state, state_converting);
  EXPECT_EQ(IsDlgButtonChecked(app().window, ids::shutdown), static_cast<UINT>(BST_UNCHECKED));
  CheckDlgButton(app().window, ids::shutdown, BST_CHECKED);
  ASSERT_TRUE(wait_until([&] { return app().engine.state != state_converting; }, pump_messages));
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_EQ(power_offs, 1);
}

TEST_F(Conversion, ProgressLineAndTitlePercent) {
  DWORD now = 100000;
  const tick_source previous = set_tick_source([&] { return now; });
  std::vector<C_segment>& entries = app().segments.entries();
  entries = {{"/clips/x.avi", {}, 0, 50000}, {"/clips/clip.avi", {}, 100000, 200000}, {"/clips/y.avi", {}, 0, 1000}};
  app().segments.current = 1;
  com_ptr<positioned_resizer> resizer(new positioned_resizer);
  app().engine.resizer = static_cast<C_video_resize*>(resizer.get());
  app().engine.state = state_converting;
  app().restart_progress(now - 12000);

  resizer->position = 45000;
  app().update_progress();
  EXPECT_EQ(status(), "45% - 2/3  Elapsed time: 00:12  Estimated time left: 00:14");
  EXPECT_EQ(GetWindowTextA(app().window), "45% - (2/3) clip.avi - Cinnabrook Mobile Video Converter");

  // The same percent within 10 s of clip time keeps the line.
  now += 5000;
  resizer->position = 45900;
  app().update_progress();
  EXPECT_EQ(status(), "45% - 2/3  Elapsed time: 00:12  Estimated time left: 00:14");
  // A new percent rewrites it.
  resizer->position = 46000;
  app().update_progress();
  EXPECT_EQ(status(), "46% - 2/3  Elapsed time: 00:17  Estimated time left: 00:19");
  // The percent stops at 100 until the position passes the end by a second.
  resizer->position = 100900;
  app().update_progress();
  EXPECT_EQ(status().substr(0, 6), "100% -");
  EXPECT_EQ(app().engine.state, state_converting);

  app().engine.state = state_closed;
  app().engine.resizer = nullptr;
  set_tick_source(previous);
}

}  // namespace

TEST_F(Conversion, TheRunsEndNamesTheFilesAndOffersTheirFolderWithoutWaiting) {
  struct offer {
    std::string text;
    std::vector<std::string> buttons;
    std::function<void(int)> answer;
  };
  std::vector<offer> offers;
  const message_box_later_handler previous_offers =
      set_message_box_later_handler([&](HWND, const std::string& text, const std::string&, UINT,
                                        const std::vector<std::string>& buttons, std::function<void(int)> answered) {
        offers.push_back({text, buttons, std::move(answered)});
      });
  std::vector<std::string> opened;
  const process_launcher previous_launcher = set_process_launcher([&](const std::vector<std::string>& argv) {
    opened.push_back(argv.back());
    return true;
  });
  const std::string a = clip_named(fixture_kind::video_only, "one.avi");
  const std::string b = clip_named(fixture_kind::video_only, "two.avi");

  // A few files by name; the run is over before anybody answers.
  open({a, b});
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].text, "Conversion finished!\nWritten: one.avi, two.avi\nOpen the destination folder?");
  EXPECT_EQ(offers[0].buttons, (std::vector<std::string>{"Open folder", "Close"}));
  EXPECT_TRUE(opened.empty());
  offers[0].answer(IDYES);
  EXPECT_EQ(opened, std::vector<std::string>{out_});

  // More as a count with their folder.
  open({a, b, clip_named(fixture_kind::video_only, "three.avi"), clip_named(fixture_kind::video_only, "four.avi")});
  run_conversion();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].text, "Conversion finished!\nWritten: 4 files in " + out_ + "\nOpen the destination folder?");
  offers[1].answer(IDNO);
  EXPECT_EQ(opened.size(), 1u);

  // None when the computer is to be switched off.
  app().close_all();
  open({a});
  app().convert();
  CheckDlgButton(app().window, ids::shutdown, BST_CHECKED);
  ASSERT_TRUE(wait_until([&] { return app().engine.state != state_converting; }, pump_messages));
  EXPECT_EQ(power_offs, 1);
  EXPECT_EQ(offers.size(), 2u);
  set_process_launcher(previous_launcher);
  set_message_box_later_handler(previous_offers);
}
