/*
 * Drives the application's dialogs as real windows and checks what they show, what they store and
 * which further dialogs or programs they open. A test starts the application, registers a script
 * under a dialog's name and then opens the dialog; the dialog observer calls the script once the
 * window is set up. The script checks controls, sends commands whose effect it wants to see
 * immediately, and posts the command that closes the dialog, so that the opening call returns and
 * the test can check the outcome. The observer, program launcher, folder chooser and message box
 * handler are replaceable hooks shared by the tests, so whoever replaces one has to put the
 * previous one back. Settings are also read back from the store, to tell a change that was saved
 * from one made only in memory.
 */
#include "app/dialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/context_help.h"
#include "app/dialog_hooks.h"
#include "engine/codecs.h"
#include "engine/graph_helpers.h"
#include "platform/win/ui/common_dialogs.h"
#include "resources/dialogs.h"
#include "resources/main_dialog.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fixtures.h"

namespace {

// Runs `script` on each named dialog when it has been set up; the script
// answers it (posts a command), and popups are closed with a key.
struct dialog_script {
  // Looked up by name at the moment a dialog appears, so a test may replace an entry between two
  // openings. A dialog with no entry is recorded but gets no answer, apart from the help popup.
  std::map<std::string, std::function<void(HWND)>> scripts;
  // Names in the order the dialogs were reported. A name is added before its script runs, so a
  // dialog opened from within another one's script comes after it.
  std::vector<std::string> shown;
  dialog_observer previous;
  dialog_script() {
    // The observer captures this object's address, so the object has to stay where it was
    // constructed until the destructor has put the previous observer back.
    previous = set_dialog_observer([this](HWND dialog, const std::string& name) {
      shown.push_back(name);
      auto it = scripts.find(name);
      if (it != scripts.end()) {
        it->second(dialog);
      } else if (name == help_popup_name) {
        // Without a script the popup gets an Esc by itself, so tests that don't care about help
        // need no entry. A test that registers its own popup script must post the key itself.
        PostMessageA(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
      }
    });
  }
  // Guards nest: an inner one hands back the observer that was active when it was made.
  ~dialog_script() { set_dialog_observer(previous); }
};

// Queues the command, so it is handled after the running script has returned to the message loop.
// Used for closing a dialog or opening a nested one. The control id goes into the low word and the
// notification into the high word, as WM_COMMAND expects.
void post_command(HWND dialog, int id, int notification = BN_CLICKED) {
  PostMessageA(dialog, WM_COMMAND, MAKELONG(id, notification), 0);
}
// Returns after the dialog has handled the command, so the next line of a script can check the
// effect.
void send_command(HWND dialog, int id, int notification = BN_CLICKED) {
  SendMessageA(dialog, WM_COMMAND, MAKELONG(id, notification), 0);
}
// CheckDlgButton changes the mark without notifying the dialog, so the click has to be sent
// separately. The mark is set first because the handler may read it.
void click_check(HWND dialog, int id, bool on) {
  CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED);
  send_command(dialog, id);
}
// Selects first and notifies second, so that a handler reading the selection sees the new one. The
// notification is a parameter because the video codec list is driven with CBN_SELENDOK instead.
void choose(HWND dialog, int id, int position, int notification = CBN_SELCHANGE) {
  list_set_selection(GetDlgItem(dialog, id), position);
  send_command(dialog, id, notification);
}

// Loads a fresh record from the store instead of looking at the application's copy, which shows
// whether a change was really saved. The device index comes back separately, and is dropped when
// the caller passes null.
C_config stored_config(int32_t* device = nullptr) {
  C_config config;
  int32_t device_index = 0;
  config.load(device_index);
  if (device) *device = device_index;
  return config;
}

// Records the command lines the application wants to run instead of starting them. It reports
// success each time, and restores the previous launcher at the end of its scope.
struct launcher_watch {
  std::vector<std::vector<std::string>> launched;
  process_launcher previous;
  launcher_watch() {
    previous = set_process_launcher([this](const std::vector<std::string>& argv) {
      launched.push_back(argv);
      return true;
    });
  }
  ~launcher_watch() { set_process_launcher(previous); }
};

}  // namespace

// Starts from known settings, changes them one at a time and reads the store while the dialog is
// still open, so a version that saved on closing would fail here.
TEST(OptionsDialog, ShowsTheSettingsAndStoresEveryChangeAtOnce) {
  started_app app;
  ASSERT_TRUE(app.started);
  // The four check boxes start as a mix of on and off and are each flipped later, so a box stuck
  // at one value is noticed.
  app->config.auto_load_subtitles = 1;
  app->config.pack_subtitles = 0;
  app->config.load_last_project = 0;
  app->config.sticky_segments = 1;
  app->config.audio_channel = 0;
  app->config.subtitle_script = 0;
  // Given without a final slash; the dialog is expected to show "/data/out/".
  app->config.set_destination_dir("/data/out");

  folder_request asked;
  // Answers for three successive browse commands. The empty one makes the chooser return false,
  // which stands for cancelling. A further browse in the script needs a further answer here.
  std::vector<std::string> answers = {"/data/videos", "/", ""};
  size_t answer = 0;
  // The replacement refers to locals of this test, so it must be taken out again before they go
  // away, which the last line does.
  folder_dialog_function previous_folder =
      set_folder_dialog_function([&](const folder_request& r, std::string& chosen) {
        asked = r;
        chosen = answers[answer++];
        return !chosen.empty();
      });

  dialog_script script;
  script.scripts["IDD_OPTIONS"] = [&](HWND d) {
    using namespace options_ids;
    EXPECT_EQ(GetWindowTextA(d), "Options");
    EXPECT_EQ(IsDlgButtonChecked(d, auto_load_subtitles), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(d, pack_subtitles), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(d, load_last_project), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(d, sticky_segments), BST_CHECKED);
    EXPECT_EQ(GetDlgItemTextA(d, destination), "/data/out/");
    HWND channels = GetDlgItem(d, channel);
    ASSERT_EQ(list_count(channels), 3);
    EXPECT_EQ(list_get_text(channels, 2), "Right");
    // The qualifier is needed because the local variable named script hides the control id of the
    // same name.
    HWND scripts = GetDlgItem(d, options_ids::script);
    ASSERT_EQ(list_count(scripts), 9);
    EXPECT_EQ(list_get_text(scripts, 0), "Western");
    EXPECT_EQ(list_get_text(scripts, 8), "Chinese Big5");
    HWND devices = GetDlgItem(d, device);
    ASSERT_EQ(list_count(devices), 3);
    EXPECT_EQ(list_get_text(devices, 0), "Palm high-res  -  320x480");
    EXPECT_EQ(list_get_text(devices, 2), "Palm low-res  -  160x160");
    EXPECT_EQ(list_get_selection(devices), app->device_index);

    click_check(d, auto_load_subtitles, false);
    click_check(d, pack_subtitles, true);
    click_check(d, load_last_project, true);
    click_check(d, sticky_segments, false);
    // Checked before anything closes the dialog: the clicks alone must have written the new
    // values.
    EXPECT_FALSE(stored_config().auto_load_subtitles);
    EXPECT_TRUE(stored_config().pack_subtitles);
    EXPECT_TRUE(stored_config().load_last_project);
    EXPECT_FALSE(stored_config().sticky_segments);

    // The first answer "/data/videos" gains its slash and becomes "/data/videos/" in the settings,
    // the text field and the store. The chooser must have been opened at the old directory.
    send_command(d, browse);
    EXPECT_EQ(asked.title, "Choose destination directory");
    EXPECT_EQ(asked.initial_dir, "/data/out/");
    EXPECT_EQ(asked.owner, d);
    EXPECT_STREQ(app->config.destination_dir, "/data/videos/");
    EXPECT_EQ(GetDlgItemTextA(d, destination), "/data/videos/");
    EXPECT_STREQ(stored_config().destination_dir, "/data/videos/");
    send_command(d, browse);  // a root keeps its one slash
    EXPECT_STREQ(app->config.destination_dir, "/");
    send_command(d, browse);  // cancelled
    EXPECT_STREQ(app->config.destination_dir, "/");

    choose(d, channel, 2);
    EXPECT_EQ(app->config.audio_channel, 2);
    EXPECT_EQ(stored_config().audio_channel, 2);

    // The list position is also the index into subtitle_scripts, so choosing position 4 must give
    // the font the character set of entry 4.
    choose(d, options_ids::script, 4);
    EXPECT_EQ(app->config.subtitle_script, 4);
    EXPECT_EQ(stored_config().subtitle_script, 4);
    EXPECT_EQ(get_font_charset(app->font), subtitle_scripts[4].charset);
    HFONT font = app->font;
    choose(d, options_ids::script, 4);  // the same again: the font stays
    EXPECT_EQ(app->font, font);

    // Leaves help mode switched on while closing is still queued; the check after the dialog shows
    // that closing switches it off.
    send_command(d, help);
    EXPECT_TRUE(in_context_help_mode());
    post_command(d, options_ids::close);
  };
  app->show_options_dialog();
  EXPECT_EQ(script.shown, std::vector<std::string>{"IDD_OPTIONS"});
  EXPECT_FALSE(in_context_help_mode());
  // Three requests were made, so the cancelled browse did reach the chooser and was not skipped.
  EXPECT_EQ(answer, 3u);
  set_folder_dialog_function(previous_folder);
}

// Covers preferences kept apart from the configuration record. Changing them must leave that
// record loadable with its current version.
TEST(OptionsDialog, BlackBarsAndPreferredLanguagesAreStoredBesideTheRecord) {
  started_app app;
  ASSERT_TRUE(app.started);
  // Resets the preferences so that earlier values can't decide the result, then gives the audio
  // language a value that the invalid entry below must not overwrite.
  app->preferences = C_clip_preferences{};
  app->preferences.audio_language = "eng";
  dialog_script script;
  script.scripts["IDD_OPTIONS"] = [&](HWND d) {
    using namespace options_ids;
    EXPECT_EQ(IsDlgButtonChecked(d, remove_black_bars), BST_UNCHECKED);
    EXPECT_EQ(GetDlgItemTextA(d, audio_language), "eng");
    EXPECT_EQ(GetDlgItemTextA(d, subtitle_language), "");
    click_check(d, remove_black_bars, true);
    SetDlgItemTextA(d, subtitle_language, "G");  // half typed: not a language yet
    // A three-letter code is accepted whatever its case and kept in lower case: "Ger" becomes
    // "ger".
    SetDlgItemTextA(d, subtitle_language, "Ger");
    SetDlgItemTextA(d, audio_language, "german");  // no code: the last one stays
    post_command(d, options_ids::close);
  };
  app->show_options_dialog();
  EXPECT_TRUE(app->preferences.remove_black_bars);
  EXPECT_EQ(app->preferences.subtitle_language, "ger");
  EXPECT_EQ(app->preferences.audio_language, "eng");
  // A second object loaded from the store, so the checks below don't depend on the application's
  // copy.
  C_clip_preferences stored;
  stored.load();
  EXPECT_TRUE(stored.remove_black_bars);
  EXPECT_EQ(stored.subtitle_language, "ger");
  EXPECT_EQ(stored.audio_language, "eng");
  C_config record;
  int32_t device = 0;
  record.load(device);
  EXPECT_EQ(record.version, config_version);
}

TEST(OptionsDialog, DeviceChoiceIsShownAtInitialisation) {
  started_app app;
  ASSERT_TRUE(app.started);
  // Must outlive the window, which calls back into it; hence the explicit DestroyWindow before the
  // test ends.
  C_options_dialog handler(*app);
  // Created without a modal loop, so the test shows the window and pumps its messages itself.
  HWND d = CreateDialogIndirect(app->window, options_dialog_template(), handler);
  ASSERT_NE(d, nullptr);
  ShowWindow(d, SW_SHOW);
  pump_messages();
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(d, options_ids::device)));
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(d, options_ids::device_label)));
  // The visible help button, for window managers without a title-bar one.
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(d, options_ids::help)));
  EXPECT_EQ(GetDlgItemTextA(d, options_ids::help), "?");
  DestroyWindow(d);
}

// Walks through several device changes and checks after each that the index, the store, the
// orientation buttons and the background agree, whichever way the dialog was closed.
TEST(OptionsDialog, DeviceChangeAppliesOnCloseAndOnEscape) {
  started_app app;
  ASSERT_TRUE(app.started);
  // A known device and a loaded background give the first step something to be compared with.
  app->device_index = 0;
  app->config.landscape = 1;
  ASSERT_TRUE(app->load_background());
  HWND landscape = GetDlgItem(app->window, main_ids::landscape);
  HWND portrait = GetDlgItem(app->window, main_ids::portrait);
  ShowWindow(landscape, SW_SHOW);
  ShowWindow(portrait, SW_SHOW);

  // One opening of the dialog: the device to pick, the command that closes it, and whether the
  // landscape and portrait buttons should be visible afterwards.
  struct step {
    int device;
    int close_with;
    bool turnable;
  };
  // The steps depend on their order. From device 0 they go to 1, to 2, to 2 again and back to 0;
  // the third is the case without a change, and the last brings the hidden buttons back.
  for (const step& s : {step{1, IDCANCEL, false}, step{2, options_ids::close, false}, step{2, IDCANCEL, false},
                        step{0, options_ids::close, true}}) {
    HBITMAP before = app->background;
    const int32_t device_before = app->device_index;
    dialog_script script;
    script.scripts["IDD_OPTIONS"] = [&](HWND d) {
      // No notification follows the selection, unlike in choose, so the new device has to be
      // picked up when the dialog closes.
      list_set_selection(GetDlgItem(d, options_ids::device), s.device);
      post_command(d, s.close_with);
    };
    app->show_options_dialog();
    EXPECT_EQ(app->device_index, s.device);
    int32_t stored = -1;
    stored_config(&stored);
    EXPECT_EQ(stored, s.device);
    EXPECT_EQ(IsWindowVisible(landscape) != FALSE, s.turnable) << s.device;
    EXPECT_EQ(IsWindowVisible(portrait) != FALSE, s.turnable) << s.device;
    // A new background only when the device changed.
    EXPECT_EQ(app->background != before, device_before != s.device) << s.device;
  }
}

// Calls the help handler directly for one control, and compares the popup's place with that
// control. Both rectangles are in screen coordinates, so they can be compared as they are.
TEST(OptionsDialog, HelpRequestShowsThePopupUnderTheControl) {
  started_app app;
  ASSERT_TRUE(app.started);
  C_options_dialog handler(*app);
  dialog_script script;
  RECT popup{};
  RECT control{};
  // This entry replaces the automatic Esc, so it has to close the popup itself after measuring it.
  script.scripts[help_popup_name] = [&](HWND p) {
    GetWindowRect(p, &popup);
    PostMessageA(p, WM_KEYDOWN, VK_ESCAPE, 0);
  };
  script.scripts["IDD_OPTIONS"] = [&](HWND d) {
    GetWindowRect(GetDlgItem(d, options_ids::browse), &control);
    handler.on_help(d, options_ids::browse, GetDlgItem(d, options_ids::browse));
    post_command(d, IDCANCEL);
  };
  DialogBoxIndirect(app->window, options_dialog_template(), handler);
  EXPECT_EQ(script.shown, (std::vector<std::string>{"IDD_OPTIONS", help_popup_name}));
  // The popup's top edge lies two pixels below the control's bottom edge.
  EXPECT_EQ(popup.top, control.bottom + 2);
}

TEST(SecondaryDialogs, AboutShowsVersionAndDevices) {
  started_app app;
  ASSERT_TRUE(app.started);
  for (int close_with : {IDOK, IDCANCEL}) {
    // Made anew for each way of closing, so the list of shown dialogs starts empty and must end
    // with exactly one name.
    dialog_script script;
    script.scripts["IDD_ABOUT"] = [&](HWND d) {
      EXPECT_EQ(GetWindowTextA(d), "About Cinnabrook");
      EXPECT_EQ(GetDlgItemTextA(d, dialog_ids::version), "Version: 3.12");
      // The package's version, the one --version gives.
      EXPECT_STRNE(package_version(), "0");
      EXPECT_EQ(GetDlgItemTextA(d, dialog_ids::package_version),
                std::string("Cinnabrook Converter ") + package_version());
      EXPECT_EQ(version_text(), std::string("cinnabrook (Cinnabrook Converter) ") + package_version() + "\n");
      EXPECT_EQ(GetDlgItemTextA(d, dialog_ids::target_devices), "Target devices: Palm PDA");
      post_command(d, close_with);
    };
    app->show_about_dialog();
    EXPECT_EQ(script.shown.size(), 1u);
  }
}

TEST(SecondaryDialogs, LinkButtonsOpenTheirAddressInTheBrowser) {
  started_app app;
  ASSERT_TRUE(app.started);
  launcher_watch launcher;
  dialog_script script;
  script.scripts["IDD_AUD_CODEC_ABOUT"] = [&](HWND d) {
    EXPECT_EQ(GetWindowTextA(d), "About Audio encoder");
    EXPECT_EQ(GetDlgItemTextA(d, dialog_ids::link), web_links::lame_project);
    send_command(d, dialog_ids::link);
    post_command(d, IDOK);
  };
  app->show_audio_codec_about();
  ASSERT_EQ(launcher.launched.size(), 1u);
  EXPECT_EQ(launcher.launched[0], (std::vector<std::string>{"xdg-open", "http://lame.sourceforge.io"}));

  // The link dialog sends whatever its button shows.
  C_link_dialog link(*app, "IDD_VID_CODEC_LINK");
  script.scripts["IDD_VID_CODEC_LINK"] = [&](HWND d) {
    EXPECT_EQ(GetWindowTextA(d), "About video codecs");
    EXPECT_EQ(GetDlgItemTextA(d, dialog_ids::link), web_links::product_page);
    SetDlgItemTextA(d, dialog_ids::link, std::string(600, 'a').c_str());
    send_command(d, dialog_ids::link);
    post_command(d, IDCANCEL);
  };
  DialogBoxIndirect(app->window, video_codec_link_template(), link);
  // The launcher still holds the first link, so the new one is the second entry.
  ASSERT_EQ(launcher.launched.size(), 2u);
  EXPECT_EQ(launcher.launched[1][1], "http://" + std::string(505, 'a'));
}

// The dialog joins the message and the text of the error code, with the latter in parentheses on a
// new line. The same expected string is used for the helper that builds it and for the control
// that shows it.
TEST(SecondaryDialogs, OpenFailureShowsTheErrorWithItsCodeText) {
  started_app app;
  ASSERT_TRUE(app.started);
  launcher_watch launcher;
  // The constant doesn't fit a signed 32-bit value, hence the cast.
  const HRESULT code = static_cast<HRESULT>(0x80040265);
  const std::string expected = std::string("Cannot render the file.") + "\r\n(" + error_text(code).c_str() + ")";
  EXPECT_STREQ(C_fail_info_dialog::message(C_string("Cannot render the file."), code).c_str(), expected.c_str());
  for (int close_with : {IDOK, IDCANCEL, fail_ids::get_codecs}) {
    dialog_script script;
    script.scripts["IDD_FAIL_INFO"] = [&](HWND d) {
      EXPECT_EQ(GetWindowTextA(d), "File open error");
      EXPECT_EQ(GetDlgItemTextA(d, fail_ids::error), expected);
      // Asking for codecs opens a link but leaves the dialog open, so this round needs a separate
      // command to close it.
      if (close_with == fail_ids::get_codecs) {
        send_command(d, fail_ids::get_codecs);
        post_command(d, options_ids::close);  // 8 closes it too
      } else {
        post_command(d, close_with);
      }
    };
    app->show_open_failure(C_string("/v/clip.avi"), C_string("Cannot render the file."), code);
    EXPECT_EQ(script.shown.size(), 1u);
  }
  // Three rounds but one launch: OK and Cancel must not open the browser.
  ASSERT_EQ(launcher.launched.size(), 1u);
  EXPECT_EQ(launcher.launched[0][1], std::string("http://") + web_links::get_codecs);
}

// Switches from a compressor to uncompressed output and back, checking that the dialog, the main
// window, the settings and the saved compressor state follow.
TEST(VideoCodecDialog, ChangingTheCodecUpdatesTheWindowTheSettingsAndTheState) {
  started_app app;
  ASSERT_TRUE(app.started);
  C_string error;
  app->open_files({C_string(fixture_path(fixture_kind::avi_mpeg4_mp3).c_str())}, true);
  ASSERT_EQ(app->engine.state, state_ready);
  // Entry 0 is the uncompressed choice, so a second entry is needed for there to be a compressor
  // to switch from.
  ASSERT_GE(app->codec_list.size(), 2u) << "no MPEG-4 compressor installed";
  app->select_codec(1);
  app->update_controls();
  app->show_estimate();
  ASSERT_TRUE(app->can_set_bitrate);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(app->window, main_ids::video_bitrate)));
  // Puts some bytes in the store so that finding it empty later proves that the codec change
  // removed them. State saved for one codec must not be handed to another.
  ASSERT_TRUE(write_codec_state({1, 2, 3}));

  C_string first_name;
  ASSERT_TRUE(SUCCEEDED(codec_name(app->codec_list[1], first_name)));
  dialog_script script;
  script.scripts["IDD_VID_CODEC"] = [&](HWND d) {
    EXPECT_EQ(GetWindowTextA(d), "Video codec configuration");
    HWND list = GetDlgItem(d, codec_ids::list);
    EXPECT_EQ(list_count(list), static_cast<int>(app->codec_list.size()));
    const int selected = list_get_selection(list);
    ASSERT_GE(selected, 0);
    // The item data holds the index into codec_list. Items are found through it or through their
    // text, so the test doesn't rely on their order in the list.
    EXPECT_EQ(list_get_item_data(list, selected), 1);
    EXPECT_EQ(list_get_text(list, selected), first_name.c_str());
    EXPECT_EQ(IsWindowEnabled(GetDlgItem(d, codec_ids::options)) != FALSE, app->has_config_dialog);
    EXPECT_EQ(IsWindowEnabled(GetDlgItem(d, codec_ids::about)) != FALSE, app->has_about_dialog);
    int uncompressed = -1;
    for (int i = 0; i < list_count(list); ++i)
      if (list_get_text(list, i) == "<uncompressed>") uncompressed = i;
    ASSERT_GE(uncompressed, 0);
    EXPECT_EQ(list_get_item_data(list, uncompressed), 0);
    choose(d, codec_ids::list, uncompressed, CBN_SELENDOK);
    // Uncompressed output has no dialogs of its own, so both buttons go grey as soon as it is
    // chosen.
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, codec_ids::options)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, codec_ids::about)));
    post_command(d, codec_ids::close);
  };
  app->show_video_codec_dialog();
  EXPECT_EQ(script.shown, std::vector<std::string>{"IDD_VID_CODEC"});
  EXPECT_EQ(app->codec_index, 0);
  EXPECT_FALSE(app->can_set_bitrate);
  EXPECT_STREQ(app->config.video_codec_name, "<uncompressed>");
  EXPECT_STREQ(stored_config().video_codec_name, "<uncompressed>");
  EXPECT_TRUE(read_codec_state().empty());
  // The main window must follow without being asked: no bitrate to set, and no size estimate.
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(app->window, main_ids::video_bitrate)));
  EXPECT_EQ(GetDlgItemTextA(app->window, main_ids::size_estimate), "File size: ?");
  EXPECT_EQ(GetDlgItemTextA(app->window, main_ids::video_codec_name), "<uncompressed>");

  // Back to the compressor, with Esc closing the dialog.
  script.scripts["IDD_VID_CODEC"] = [&](HWND d) {
    HWND list = GetDlgItem(d, codec_ids::list);
    for (int i = 0; i < list_count(list); ++i)
      if (list_get_item_data(list, i) == 1) choose(d, codec_ids::list, i, CBN_SELENDOK);
    // Cancel doesn't take the choice back, because the codec was already applied when it was
    // selected.
    post_command(d, IDCANCEL);
  };
  app->show_video_codec_dialog();
  EXPECT_EQ(app->codec_index, 1);
  EXPECT_TRUE(app->can_set_bitrate);
  EXPECT_STREQ(app->config.video_codec_name, first_name.c_str());
  EXPECT_NE(GetDlgItemTextA(app->window, main_ids::size_estimate), "File size: ?");
}

// With no codec selected, opening the codec dialog also brings up the link dialog. Closing the
// latter must leave the codec dialog usable with nothing selected.
TEST(VideoCodecDialog, WithoutACodecTheLinkDialogComesFirst) {
  started_app app;
  ASSERT_TRUE(app.started);
  app->select_codec(-1);
  dialog_script script;
  script.scripts["IDD_VID_CODEC_LINK"] = [&](HWND d) { post_command(d, IDOK); };
  script.scripts["IDD_VID_CODEC"] = [&](HWND d) {
    // Still there once "Continue >" has closed the link dialog.
    PostMessageA(d, WM_COMMAND, MAKELONG(codec_ids::close, BN_CLICKED), 0);
    EXPECT_EQ(list_get_selection(GetDlgItem(d, codec_ids::list)), -1);
  };
  app->show_video_codec_dialog();
  // The codec dialog is reported first and the link dialog second, so the codec window already
  // exists when the link dialog appears.
  EXPECT_EQ(script.shown, (std::vector<std::string>{"IDD_VID_CODEC", "IDD_VID_CODEC_LINK"}));
  EXPECT_EQ(app->codec_index, -1);
}

// Opens the compressor's nested dialogs from the codec dialog in three passes: changed settings
// are stored, cancelled ones are not, and the about box names the compressor.
TEST(VideoCodecDialog, OptionsAndAboutOpenTheCompressorsOwnDialogs) {
  started_app app;
  ASSERT_TRUE(app.started);
  ASSERT_GE(app->codec_index, 0);
  ASSERT_TRUE(app->has_config_dialog);
  ASSERT_TRUE(app->has_about_dialog);
  C_string name;
  ASSERT_EQ(codec_name(app->codec_list[static_cast<size_t>(app->codec_index)], name), S_OK);
  // Removes saved settings so that the configuration dialog opens with its defaults, which the
  // script checks.
  delete_codec_state();

  std::vector<std::string> box_texts;
  // Catches message boxes, keeps a copy of their text and answers OK, so that a complaint about a
  // field can be checked without anyone pressing a button.
  const message_box_handler previous_boxes = set_message_box_handler([&](HWND, const char* text, const char*, UINT) {
    box_texts.emplace_back(text);
    return IDOK;
  });
  dialog_script script;
  // Kept outside the scripts so that the nested dialog's script can also close the dialog it was
  // opened from.
  HWND codec_dialog = nullptr;
  script.scripts["IDD_VID_CODEC"] = [&](HWND d) {
    codec_dialog = d;
    post_command(d, codec_ids::options);
  };
  script.scripts["IDD_COMPRESSOR_CONFIG"] = [&](HWND d) {
    EXPECT_EQ(GetWindowTextA(d), std::string(name.c_str()) + " settings");
    EXPECT_EQ(GetDlgItemTextA(d, compressor_ids::key_interval), "250");
    EXPECT_EQ(GetDlgItemTextA(d, compressor_ids::quantizer), "4");
    EXPECT_EQ(list_get_selection(GetDlgItem(d, compressor_ids::quality)), 5);
    EXPECT_EQ(IsDlgButtonChecked(d, compressor_ids::several_cores), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(d, compressor_ids::adaptive_quant), BST_UNCHECKED);
    // A field out of its range is named and keeps the dialog open.
    SetDlgItemTextA(d, compressor_ids::quantizer, "32");
    // Sent rather than posted, because the message box must already be recorded when the next line
    // counts it.
    send_command(d, IDOK);
    ASSERT_EQ(box_texts.size(), 1u);
    EXPECT_NE(box_texts[0].find("quantizer"), std::string::npos);
    EXPECT_TRUE(IsWindow(d));
    SetDlgItemTextA(d, compressor_ids::key_interval, "50");
    SetDlgItemTextA(d, compressor_ids::quantizer, "7");
    list_set_selection(GetDlgItem(d, compressor_ids::quality), 2);
    CheckDlgButton(d, compressor_ids::several_cores, BST_UNCHECKED);
    CheckDlgButton(d, compressor_ids::adaptive_quant, BST_CHECKED);
    // Two commands for two windows: the first accepts the settings, the second closes the codec
    // dialog underneath, which would otherwise stay open.
    post_command(d, IDOK);
    post_command(codec_dialog, codec_ids::close);
  };
  app->show_video_codec_dialog();
  EXPECT_EQ(script.shown, (std::vector<std::string>{"IDD_VID_CODEC", "IDD_COMPRESSOR_CONFIG"}));
  // The settings are kept as the compressor's state for the next conversion.
  const std::vector<uint8_t> state = read_codec_state();
  // Unpacks the stored bytes and compares them with what was typed, including the quantizer 7 that
  // replaced the refused 32.
  media::compressor_settings kept;
  ASSERT_TRUE(media::unpack_settings(state.data(), state.size(), kept));
  EXPECT_EQ(kept.key_interval, 50u);
  EXPECT_EQ(kept.quality, 2u);
  EXPECT_EQ(kept.quantizer, 7u);
  EXPECT_FALSE(kept.several_cores);
  EXPECT_TRUE(kept.adaptive_quant);

  // Cancel keeps what was stored.
  script.shown.clear();
  // The codec dialog's script is unchanged and opens the settings again. The field now starts at
  // the stored 50, and the 1 typed over it must not be saved.
  script.scripts["IDD_COMPRESSOR_CONFIG"] = [&](HWND d) {
    EXPECT_EQ(GetDlgItemTextA(d, compressor_ids::key_interval), "50");
    SetDlgItemTextA(d, compressor_ids::key_interval, "1");
    post_command(d, IDCANCEL);
    post_command(codec_dialog, codec_ids::close);
  };
  app->show_video_codec_dialog();
  const std::vector<uint8_t> unchanged = read_codec_state();
  ASSERT_TRUE(media::unpack_settings(unchanged.data(), unchanged.size(), kept));
  EXPECT_EQ(kept.key_interval, 50u);

  // About names the compressor.
  script.shown.clear();
  script.scripts["IDD_VID_CODEC"] = [&](HWND d) {
    codec_dialog = d;
    post_command(d, codec_ids::about);
  };
  script.scripts["IDD_COMPRESSOR_ABOUT"] = [&](HWND d) {
    EXPECT_EQ(GetDlgItemTextA(d, compressor_ids::name), name.c_str());
    EXPECT_FALSE(GetDlgItemTextA(d, compressor_ids::library).empty());
    post_command(d, IDOK);
    post_command(codec_dialog, codec_ids::close);
  };
  app->show_video_codec_dialog();
  EXPECT_EQ(script.shown, (std::vector<std::string>{"IDD_VID_CODEC", "IDD_COMPRESSOR_ABOUT"}));
  // Still the one complaint about the quantizer: the later passes raised no message box.
  EXPECT_EQ(box_texts.size(), 1u);
  set_message_box_handler(previous_boxes);
  // Saved state outlasts the application object, so it is removed to keep these settings out of
  // later tests.
  delete_codec_state();
}
