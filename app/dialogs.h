// The program's modal dialogs besides the main window: the options
// dialog, About, the audio encoder's About, the video codec dialog, the
// codec link dialog and the open-failure dialog.  Each is a dialog
// procedure over the application object; C_app's show_* operations open
// them modally over the main window.  They keep no state of their own:
// every change goes straight into C_app and its settings, which are saved
// at once.
//
// Every dialog tells the dialog watcher (app/dialog_hooks.h) when it is
// set up, with its template name.
//
// User-interface thread.
#pragma once

#include "app/app.h"
#include "foundation/string.h"
#include "media/video_encoder.h"
#include "platform/win/translate.h"

inline constexpr const char* browse_folder_title = "Choose destination directory";
inline constexpr const char* target_devices_text = N_("Target devices: Palm PDA");
inline constexpr float program_version = 3.12f;
// The longest link caption a link button opens.
inline constexpr size_t link_caption_limit = 505;

// "IDD_OPTIONS".
class C_options_dialog : public dialog_handler {
 public:
  explicit C_options_dialog(C_app& app) : app_(app) {}
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;
  void on_help(HWND dialog, int control_id, HWND control) override;

  // The folder chooser for the destination directory; always true.
  bool browse_folder(HWND owner);

 private:
  // Applies a device chosen in the list, then closes the dialog.
  void close(HWND dialog);
  C_app& app_;
};

// "IDD_ABOUT".
class C_about_dialog : public dialog_handler {
 public:
  explicit C_about_dialog(C_app& app) : app_(app) {}
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;

 private:
  C_app& app_;
};

// "IDD_AUD_CODEC_ABOUT" and "IDD_VID_CODEC_LINK": a text and a web
// address that the link button opens in the browser.
class C_link_dialog : public dialog_handler {
 public:
  C_link_dialog(C_app& app, const char* template_name) : app_(app), name_(template_name) {}
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;

 private:
  C_app& app_;
  const char* name_;
};

// "IDD_VID_CODEC".
class C_video_codec_dialog : public dialog_handler {
 public:
  explicit C_video_codec_dialog(C_app& app) : app_(app) {}
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;
  void on_help(HWND dialog, int control_id, HWND control) override;

 private:
  void enable_buttons(HWND dialog);
  void choose(HWND dialog);
  C_app& app_;
};

// "IDD_FAIL_INFO".
class C_fail_info_dialog : public dialog_handler {
 public:
  C_fail_info_dialog(C_app& app, const C_string& error_text, HRESULT result)
      : app_(app), error_text_(error_text), result_(result) {}
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;

  // The error text, a line break and the result code's text in parentheses.
  static C_string message(const C_string& error_text, HRESULT result);

 private:
  C_app& app_;
  C_string error_text_;
  HRESULT result_;
};

// "IDD_EXISTING_FILES": asked once before a run whose outputs exist; it
// ends with the id of the button (existing_ids), Esc with Cancel.
class C_existing_files_dialog : public dialog_handler {
 public:
  C_existing_files_dialog(C_app& app, const C_string& names) : app_(app), names_(names) {}
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;

 private:
  C_app& app_;
  C_string names_;
};

// "IDD_COMPRESSOR_CONFIG": the video compressor's own settings, edited in
// place; OK keeps them only when every field is in its range.
class C_compressor_config_dialog : public dialog_handler {
 public:
  C_compressor_config_dialog(C_app& app, const C_string& name, media::compressor_settings& settings)
      : app_(app), name_(name), settings_(settings) {}
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;

 private:
  // False (with a box naming the field) when a field is out of its range.
  bool read_fields(HWND dialog, media::compressor_settings& out);
  C_app& app_;
  C_string name_;
  media::compressor_settings& settings_;
};

// "IDD_COMPRESSOR_ABOUT": what the compressor makes and with which library.
class C_compressor_about_dialog : public dialog_handler {
 public:
  C_compressor_about_dialog(C_app& app, const C_string& name) : app_(app), name_(name) {}
  bool on_init(HWND dialog) override;
  void on_command(HWND dialog, int id, int notification, HWND control) override;

 private:
  C_app& app_;
  C_string name_;
};

// Gives the video compressors' Config and About requests these dialogs
// over `app`; an empty call (nullptr) takes them away again.
void install_compressor_dialogs(C_app* app);

// The line of the device list for one row: "%  -  %x%".
C_string device_line(const C_device_type& row);
// "http://" + the address.
C_string web_address(const char* address);
