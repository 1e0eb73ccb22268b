// Every text of the main window and of every dialog fits its control in the
// language that LANGUAGE names (ctest runs this once per catalog, and once
// in English): none runs past its control's width, none wraps taller than
// its label.  A translation that does not fit is shortened in its catalog;
// the layout stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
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

// "IDD_OPTIONS: 'Schwarze Balken entfernen' (1043) 14 px too wide" for each
// control of `window` whose text does not fit.
void collect_faults(HWND window, const std::string& name, std::vector<std::string>& faults) {
  for (HWND control : EnumChildWindows(window)) {
    const int over = text_overflow(control);
    if (over > 0)
      faults.push_back(name + ": '" + get_display_text(control) + "' (" + std::to_string(GetDlgCtrlID(control)) + ") " +
                       std::to_string(over) + " px too large");
  }
}

void post_command(HWND dialog, int id) { PostMessageA(dialog, WM_COMMAND, MAKELONG(id, BN_CLICKED), 0); }

}  // namespace

TEST(TranslationFit, EveryTextFitsItsControl) {
  start_translation();
  translate_formats(true);
  const char* language = std::getenv("LANGUAGE");
  const bool translated = language && *language;
  if (translated) {
    ASSERT_STRNE(translate("Close"), "Close") << "no catalog for " << language << " in " << translation_dir();
  }

  started_app app;
  ASSERT_TRUE(app.started);
  app->open_files({C_string(fixture_path(fixture_kind::avi_mpeg4_mp3).c_str())}, true);
  ASSERT_EQ(app->engine.state, state_ready);
  pump_messages();

  std::vector<std::string> faults;
  collect_faults(app->window, "IDD_MAIN", faults);

  // Each dialog is measured once it is up, then closed; the compressor's
  // own two dialogs open from the codec dialog.
  std::vector<std::string> shown;
  HWND codec_dialog = nullptr;
  dialog_observer previous = set_dialog_observer([&](HWND dialog, const std::string& name) {
    shown.push_back(name);
    if (name == help_popup_name) {
      PostMessageA(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
      return;
    }
    collect_faults(dialog, name, faults);
    if (name == "IDD_VID_CODEC") {
      codec_dialog = dialog;
      // Without a compressor (after its link dialog) it has no settings.
      post_command(dialog, app->codec_index == -1 ? codec_ids::close : codec_ids::options);
      return;
    }
    post_command(dialog, name == "IDD_VID_CODEC_LINK" ? IDOK : IDCANCEL);
    if (name == "IDD_COMPRESSOR_CONFIG") post_command(codec_dialog, codec_ids::about);
    if (name == "IDD_COMPRESSOR_ABOUT") post_command(codec_dialog, codec_ids::close);
  });
  app->show_options_dialog();
  app->show_about_dialog();
  app->show_audio_codec_about();
  app->show_video_codec_dialog();
  app->show_open_failure(C_string("clip.avi"), C_string("Cannot render the file."), static_cast<HRESULT>(0x80040265));
  (void)app->ask_existing_outputs({C_string("clip.avi"), C_string("clip.sub")});
  const int32_t kept = app->codec_index;
  app->select_codec(-1);
  app->show_video_codec_dialog();
  app->select_codec(kept);
  set_dialog_observer(previous);

  for (const char* dialog :
       {"IDD_OPTIONS", "IDD_ABOUT", "IDD_AUD_CODEC_ABOUT", "IDD_VID_CODEC", "IDD_COMPRESSOR_CONFIG",
        "IDD_COMPRESSOR_ABOUT", "IDD_FAIL_INFO", "IDD_VID_CODEC_LINK", "IDD_EXISTING_FILES"})
    EXPECT_NE(std::find(shown.begin(), shown.end(), dialog), shown.end()) << dialog << " was not shown";
  std::string all;
  for (const std::string& f : faults) all += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << (translated ? language : "English") << ":" << all;
}
