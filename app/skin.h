// The window skin: the handheld picture behind the main window and the
// button bitmap, read from the data archive beside the program.
//
//   C_picture picture;
//   if (load_background_picture(data_archive_path(C_app::module_dir()).c_str(), config, device_index, picture)) ...
//   HBITMAP bitmap = make_bitmap(picture);
//
// Pictures are Windows bitmap files (16 bits a pixel or more, no colour
// table) or JPEG files, which libjpeg decodes straight into blue, green,
// red order.  Every failure - a missing archive or member, an unknown
// picture type, a damaged JPEG, a bitmap whose header does not fit its
// data - gives false and leaves the output picture empty; nothing is shown
// and decoding errors never end the program.
//
// Threads: the user-interface thread (nothing here is shared).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/config.h"
#include "foundation/stream.h"
#include "foundation/string.h"
#include "platform/win/ui/gdi.h"

inline constexpr const char* data_archive_name = "Cinnabrook_Palm.dta";
inline constexpr const char* buttons_entry_name = "res\\buttons.bmp";
// The picture buttons: cells of this many pixels, rows Open, Convert, Help,
// Files; columns normal, disabled, pressed.
inline constexpr int button_cell_size = 48;
inline constexpr int button_row_open = 0;
inline constexpr int button_row_convert = 1;
inline constexpr int button_row_help = 2;
inline constexpr int button_row_files = 3;
inline constexpr int button_column_normal = 0;
inline constexpr int button_column_disabled = 1;
inline constexpr int button_column_pressed = 2;
// The time bar lies over the bottom of the picture.
inline constexpr int time_bar_height = 32;
// The most bytes a decoded picture may have: far above any skin; keeps a
// damaged header from asking for gigabytes.
inline constexpr int64_t largest_picture_bytes = 64 * 1024 * 1024;
// Blocks in which the JPEG decoder reads its archive member.
inline constexpr uint32_t jpeg_read_block = 32768;

// A decoded picture in the shape of a device-independent bitmap.
struct C_picture {
  int32_t width = 0;
  int32_t height = 0;          // as in a bitmap header: negative when the rows run top-down
  int32_t bits_per_pixel = 0;  // 16, 24 or 32
  uint32_t stride = 0;         // bytes from one row to the next
  std::vector<uint8_t> pixels;

  int32_t rows() const { return height < 0 ? -height : height; }
  bool empty() const { return pixels.empty(); }
  void clear() { *this = C_picture{}; }
};

// A Windows bitmap file: the pixel-data offset at byte 10, the 40-byte
// information header at byte 14, the rows from the offset on (padded to 4
// bytes as in the file; bytes after the last row are left out).
bool read_bitmap_file(C_stream& entry, C_picture& picture);
// A JPEG file decoded top-down into packed rows of width x 3 bytes.
bool read_jpeg(C_stream& entry, C_picture& picture);
// Chooses by the first two bytes: "BM" a bitmap file, FF D8 a JPEG.
bool read_picture(C_stream& entry, C_picture& picture);

// Sets the hole's bytes to zero: `size` pixels from the picture's top-left
// `origin`, counted from the top whichever way the rows are stored.  The
// part of the hole outside the picture is left out.
void cut_hole(C_picture& picture, POINT origin, SIZE size);

// The window's bitmap of a picture; null when the picture is empty.
HBITMAP make_bitmap(const C_picture& picture);

// "res\" + skin name + "_land" (in landscape on a device that turns) + ".jpg".
C_string background_entry_name(const C_config& config, int32_t device_index);

// The archive in `program_dir` (which ends with '/'), unless a path has
// been set (tests and tools run from elsewhere).
C_string data_archive_path(const C_string& program_dir);
// Replaces the archive path; an empty one restores the default.  Returns
// the previous override.
C_string set_data_archive_path(const C_string& path);

// The background for the device row and layout, with the preview hole cut.
bool load_background_picture(const char* archive_path, const C_config& config, int32_t device_index,
                             C_picture& picture);
// The button bitmap.
bool load_buttons_picture(const char* archive_path, C_picture& picture);
