// The window skin: the handheld picture behind the controls, the picture
// buttons, the window sized to the picture and the time bar over its bottom.
#include "app/app.h"
#include "app/skin.h"

HBITMAP make_bitmap(const C_picture& picture) {
  if (picture.empty()) return nullptr;
  return create_dib_bitmap(picture.width, picture.height, picture.bits_per_pixel, picture.pixels.data(),
                           static_cast<int>(picture.stride));
}

void C_app::load_buttons() {
  C_picture picture;
  if (!load_buttons_picture(data_archive_path(module_dir()).c_str(), picture)) return;
  HBITMAP bitmap = make_bitmap(picture);
  if (!bitmap) return;
  if (buttons) DeleteObject(buttons);
  buttons = bitmap;
}

bool C_app::load_background() {
  C_picture picture;
  HBITMAP bitmap = nullptr;
  if (load_background_picture(data_archive_path(module_dir()).c_str(), config, device_index, picture))
    bitmap = make_bitmap(picture);
  if (bitmap) {
    if (background) DeleteObject(background);
    background = bitmap;
    background_width = picture.width;
    background_height = picture.rows();
  } else if (background) {
    // The previous picture stays, and so does the window's size.
    return false;
  }
  // Without any picture the window keeps the plain background's size, and
  // still gets its time bar and status bar.
  if (window) {
    set_client_size(window, background_width, background_height);
    if (time_bar) MoveWindow(time_bar, 0, background_height - time_bar_height, background_width, time_bar_height, TRUE);
    if (status_bar) ShowWindow(status_bar, SW_SHOW);
    place_subtitle_strip();
    set_client_size(window, background_width, background_height);
    InvalidateRect(window, nullptr, TRUE);
  }
  return bitmap != nullptr;
}
