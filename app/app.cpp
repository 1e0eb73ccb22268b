#include "app/app.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "app/dialogs.h"
#include "foundation/registry.h"
#include "foundation/xstr.h"
#include "platform/win/errors.h"
#include "platform/win/ui/common_dialogs.h"
#include "resources/main_dialog.h"

C_app::C_app(HINSTANCE instance_handle) : instance(instance_handle) {
  // The record starts at its defaults; every other member is initialised
  // where it is declared.
  config.reset();
}

C_app::~C_app() {
  if (compressor_dialogs_installed_) install_compressor_dialogs(nullptr);
  if (status_bar && IsWindow(status_bar)) DestroyWindow(status_bar);
  status_bar = nullptr;
  if (font) DeleteObject(font);
  if (background) DeleteObject(background);
  if (buttons) DeleteObject(buttons);
  font = nullptr;
  background = buttons = nullptr;
  if (menu) DestroyMenu(menu);
  menu = nullptr;

  codec_list.clear();
  track_subtitles.reset();
  subtitle_track_in_use = 0;
  subtitle_path = C_string();
  subtitles.clear();
  displayed_subtitle = nullptr;
  segments.entries().clear();

  // The conversion graph's filters first, then the preview's, the graph last.
  engine.mp3_encoder = nullptr;
  engine.null_renderer = nullptr;
  engine.avi_writer = nullptr;
  engine.preview_splitter = nullptr;
  engine.media_seeking = nullptr;
  engine.audio_convert = nullptr;
  engine.resizer = nullptr;
  engine.video_window = nullptr;
  engine.frame_step = nullptr;
  engine.media_event = nullptr;
  engine.media_control = nullptr;
  engine.graph = nullptr;
}

bool C_app::start() {
  config.load(device_index);
  preferences.load();
  config.set_default_destination();

  // The compressors' settings and About boxes open over this program's windows.
  install_compressor_dialogs(this);
  compressor_dialogs_installed_ = true;

  window = nullptr;
  CreateDialogIndirect(nullptr, main_dialog_template(), *this);
  if (!window) {
    MessageBoxA(nullptr, str_printf("Failed to create the main window! Error=0x%x\n", GetLastError()).c_str(),
                startup_caption, MB_OK);
    return false;
  }
  pump_messages();
  if (!window) return false;

  if (config.load_last_project) {
    HKEY key = open_key(product_key, 0);
    if (key != invalid_key) {
      close_key(key);
      load_project();
    }
  }
  // Files handed over meanwhile come after the restored list.
  accepting_handed_files_ = true;
  if (!pending_handed_files_.empty()) {
    std::vector<std::string> handed;
    handed.swap(pending_handed_files_);
    open_handed_files(handed);
  }
  return true;
}

bool C_app::run() {
  if (!start()) return false;
  running_message_loop_ = true;
  run_message_loop();
  running_message_loop_ = false;
  return true;
}

void C_app::show_status(const C_string& text) { show_status_part(0, text); }

void C_app::show_status_part(int part, const C_string& text) {
  if (status_bar) status_set_text(status_bar, part, text.c_str());
}

C_string C_app::module_dir() {
  // The resolved program file, so that a link to it elsewhere still finds
  // the data that lies beside the real file.
  char buffer[PATH_MAX + 1];
  std::string dir;
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n > 0) {
    buffer[n] = 0;
    char resolved[PATH_MAX + 1];
    dir = ::realpath(buffer, resolved) ? resolved : buffer;
  }
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string("./") : dir.substr(0, slash + 1);
  return C_string(dir.c_str());
}

void C_app::center_window(HWND target) { ::center_window(target); }

void C_app::open_in_shell(const C_string& path) {
  // Without xdg-open (package xdg-utils) nothing would happen at all.
  if (!shell_open(path.c_str()))
    show_status(C_xstr("Cannot open '%': xdg-open did not start (is xdg-utils installed?)").feed(path).result());
}
