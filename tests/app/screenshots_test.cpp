// Pictures of the main window in every device row and layout, with a clip
// open and a subtitle showing, and of every dialog and a help popup, for
// looking at by eye.  Runs only when CINNA_SCREENSHOT_DIR names a folder
// (scripts/screenshots sets it); otherwise it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/context_help.h"
#include "app/dialog_hooks.h"
#include "app/dialogs.h"
#include "platform/win/translate.h"
#include "resources/dialogs.h"
#include "resources/main_dialog.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fixtures.h"

namespace {

std::string shot_dir() {
  const char* dir = std::getenv("CINNA_SCREENSHOT_DIR");
  return dir ? dir : "";
}

bool save(HWND window, const std::string& name) {
  HBITMAP picture = grab_window(window);
  if (!picture) return false;
  const bool saved = save_bitmap_png(picture, shot_dir() + "/" + name + ".png");
  DeleteObject(picture);
  return saved;
}

// Takes the picture of a modal dialog once it is on screen, then closes it:
// a message posted to this helper window arrives after the dialog is shown.
class grabber : public dialog_handler {
 public:
  HWND target = nullptr;
  std::string name;
  int close_with = IDCANCEL;
  LRESULT on_user_message(HWND, UINT, WPARAM, LPARAM) override {
    pump_messages();
    EXPECT_TRUE(save(target, name)) << name;
    if (name == help_popup_name)
      PostMessageA(target, WM_KEYDOWN, VK_ESCAPE, 0);
    else
      PostMessageA(target, WM_COMMAND, MAKELONG(close_with, BN_CLICKED), 0);
    return 0;
  }
};

}  // namespace

TEST(Screenshots, MainWindowAndDialogs) {
  if (shot_dir().empty()) GTEST_SKIP() << "CINNA_SCREENSHOT_DIR is not set";
  // In the language LANGUAGE names, as the program shows it.
  start_translation();
  translate_formats(true);
  const std::string clip = fixture_path(fixture_kind::avi_mpeg4_mp3);
  const std::string subtitles = fixture_scratch_dir() + "/shots_en_sub.srt";
  {
    std::ofstream srt(subtitles);
    srt << "1\n00:00:00,000 --> 00:00:09,000\nThe quick brown fox\njumps over the lazy dog\n";
  }

  started_app app;
  ASSERT_TRUE(app.started);
  app->open_files({C_string(clip.c_str())}, true);
  ASSERT_EQ(app->engine.state, state_ready);
  (void)app->load_subtitle_file(C_string(subtitles.c_str()));

  struct layout {
    int32_t device;
    bool landscape;
    const char* name;
  };
  for (const layout& l : {layout{0, false, "main_row0_portrait"}, layout{0, true, "main_row0_landscape"},
                          layout{1, false, "main_row1"}, layout{2, false, "main_row2"}}) {
    app->device_index = l.device;
    app->config.landscape = l.landscape;
    CheckRadioButton(app->window, main_ids::landscape, main_ids::portrait,
                     l.landscape ? main_ids::landscape : main_ids::portrait);
    const int show = device_row(l.device).can_rotate ? SW_SHOW : SW_HIDE;
    ShowWindow(GetDlgItem(app->window, main_ids::landscape), show);
    ShowWindow(GetDlgItem(app->window, main_ids::portrait), show);
    app->load_background();
    app->apply_output_size();
    app->place_video_window();
    app->seek(1500, true);
    app->step_frame();
    pump_messages();
    redraw_window(app->window, true);
    pump_messages();
    EXPECT_TRUE(save(app->window, l.name)) << l.name;
  }

  // The longest values the window shows: a 255-byte name, a hundred audio
  // tracks, a clip of nearly ten hours.
  const std::string long_name = std::string(251, 'n') + ".avi";
  const std::vector<std::pair<int, std::string>> longest = {
      {main_ids::info_length, "Length: 9:59:59"},
      {main_ids::info_resolution, "Resolution: 8192 x 8192"},
      {main_ids::info_fps, "FPS: 119.880"},
      {main_ids::info_file_size, "File size: 4095.9 GB"},
      {main_ids::info_audio, "Audio: mono (eng, 100 of 100)"},
      {main_ids::info_audio_rate, "Audio rate: 192000Hz"},
      {main_ids::current_time, "C&urrent time: 9:59:59"},
      {main_ids::size_estimate, "File size: 4294967295 KB"},
      {main_ids::subtitle_file, long_name},
  };
  for (const auto& [id, text] : longest) SetDlgItemTextA(app->window, id, text.c_str());
  app->show_status(C_string(("Not converted: " + long_name + " (exists), letterbox43(1_2).avi (exists).").c_str()));
  app->show_status_part(1, C_string(long_name.c_str()));
  pump_messages();
  redraw_window(app->window, true);
  pump_messages();
  EXPECT_TRUE(save(app->window, "main_longest_values"));

  grabber helper;
  dialog_template helper_template;
  helper_template.cx = 10;
  helper_template.cy = 10;
  HWND helper_window = CreateDialogIndirect(nullptr, helper_template, helper);
  dialog_observer previous = set_dialog_observer([&](HWND dialog, const std::string& name) {
    if (name == "IDD_VID_CODEC" && app->codec_index == -1) {
      // Its link dialog comes first and is the one pictured.
      PostMessageA(dialog, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), 0);
      return;
    }
    helper.target = dialog;
    helper.name = name;
    helper.close_with = name == "IDD_VID_CODEC_LINK" ? IDOK : IDCANCEL;
    PostMessageA(helper_window, WM_USER + 1, 0, 0);
  });
  app->show_options_dialog();
  app->show_about_dialog();
  app->show_audio_codec_about();
  app->show_video_codec_dialog();
  app->show_open_failure(C_string(clip.c_str()),
                         C_string("Can't open source file.\nFFmpeg has no decoder for its video codec (hevc)."),
                         static_cast<HRESULT>(0x80040265));
  app->show_context_help(main_ids::volume_boost, GetDlgItem(app->window, main_ids::volume_boost));
  const int32_t kept = app->codec_index;
  app->select_codec(-1);
  app->show_video_codec_dialog();
  app->select_codec(kept);
  set_dialog_observer(previous);
  DestroyWindow(helper_window);
}
