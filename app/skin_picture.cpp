// Reading the skin's pictures: bitmap files and JPEG files from the data
// archive, and the preview hole.  Nothing here needs the window system
// (make_bitmap is in skin.cpp), so the fuzz target builds this file alone.
#include "app/skin.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <csetjmp>
#include <cstring>
#include <jpeglib.h>

#include <algorithm>
#include <string>

#include "foundation/archive.h"

namespace {

constexpr uint32_t bitmap_file_header_size = 14;
constexpr uint32_t bitmap_info_header_size = 40;
constexpr uint32_t bitmap_offset_field = 10;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool read_exactly(C_stream& s, void* destination, uint32_t n) { return s.read(destination, n) == n; }

// ---------------------------------------------------------------------------
// libjpeg glue.  The error manager jumps back out of the library instead of
// exiting; the source manager feeds it the archive member block by block.

struct jpeg_error_jump {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  auto* jump = reinterpret_cast<jpeg_error_jump*>(info->err);
  std::longjmp(jump->back, 1);
}

// Warnings and traces would go to stderr; the program has no log.
void jpeg_quiet(j_common_ptr) {}

struct jpeg_stream_source {
  jpeg_source_mgr manager;
  C_stream* stream;
  std::vector<JOCTET> block;
};

void jpeg_source_init(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr info) {
  auto* source = reinterpret_cast<jpeg_stream_source*>(info->src);
  uint32_t n = source->stream->read(source->block.data(), jpeg_read_block);
  if (n == 0) {
    // The member ended early: an end-of-image marker lets the decoder finish.
    source->block[0] = 0xFF;
    source->block[1] = JPEG_EOI;
    n = 2;
  }
  source->manager.next_input_byte = source->block.data();
  source->manager.bytes_in_buffer = n;
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr info, long count) {
  auto* source = reinterpret_cast<jpeg_stream_source*>(info->src);
  if (count <= 0) return;
  while (count > static_cast<long>(source->manager.bytes_in_buffer)) {
    count -= static_cast<long>(source->manager.bytes_in_buffer);
    jpeg_source_fill(info);
  }
  source->manager.next_input_byte += count;
  source->manager.bytes_in_buffer -= static_cast<size_t>(count);
}

void jpeg_source_term(j_decompress_ptr) {}

// Everything that lives across setjmp is made before it and is either
// trivially destructible or owned by the caller, so a jump back out of the
// library leaves nothing half-made behind.
bool decode_jpeg(C_stream& entry, C_picture& picture, jpeg_stream_source& source) {
  jpeg_decompress_struct info;
  jpeg_error_jump errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_error_exit;
  errors.manager.output_message = jpeg_quiet;
  if (setjmp(errors.back)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  source.manager.init_source = jpeg_source_init;
  source.manager.fill_input_buffer = jpeg_source_fill;
  source.manager.skip_input_data = jpeg_source_skip;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = jpeg_source_term;
  source.manager.bytes_in_buffer = 0;
  source.manager.next_input_byte = nullptr;
  source.stream = &entry;
  info.src = &source.manager;

  jpeg_read_header(&info, TRUE);
  const JDIMENSION width = info.image_width;
  const JDIMENSION height = info.image_height;
  constexpr int components = 3;
  // Blue, green, red: the order of a Windows bitmap.
  info.out_color_space = JCS_EXT_BGR;
  const int64_t bytes = static_cast<int64_t>(width) * height * components;
  if (width == 0 || height == 0 || bytes > largest_picture_bytes) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  if (info.output_width != width || info.output_height != height || info.output_components != components) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const uint32_t stride = width * components;
  picture.pixels.assign(static_cast<size_t>(bytes), 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = picture.pixels.data() + static_cast<size_t>(info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  picture.width = static_cast<int32_t>(width);
  picture.height = -static_cast<int32_t>(height);
  picture.bits_per_pixel = components * 8;
  picture.stride = stride;
  return true;
}

C_string& archive_path_override() {
  static C_string path;
  return path;
}

bool load_member(const char* archive_path, const char* name, C_picture& picture) {
  C_archive* archive = C_archive::open(archive_path);
  if (!archive) return false;
  C_file member;
  const bool opened = member.open(name, archive);
  archive->release();
  if (!opened) return false;
  return read_picture(*member.stream(), picture);
}

}  // namespace

bool read_bitmap_file(C_stream& entry, C_picture& picture) {
  picture.clear();
  const uint32_t size = entry.size();
  uint8_t header[bitmap_file_header_size + bitmap_info_header_size];
  entry.seek(0);
  if (!read_exactly(entry, header, sizeof header)) return false;
  if (header[0] != 'B' || header[1] != 'M') return false;
  const uint32_t offset = le32(header + bitmap_offset_field);
  const uint8_t* info = header + bitmap_file_header_size;
  if (le32(info) < bitmap_info_header_size) return false;
  const int32_t width = static_cast<int32_t>(le32(info + 4));
  const int32_t height = static_cast<int32_t>(le32(info + 8));
  const int bits = le16(info + 14);
  const uint32_t compression = le32(info + 16);
  // No colour table: 16 bits a pixel or more, uncompressed.
  if ((bits != 16 && bits != 24 && bits != 32) || compression != 0) return false;
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  const int64_t stride = (static_cast<int64_t>(width) * bits / 8 + 3) / 4 * 4;
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  // Each factor is checked first: a damaged header's product overflows.
  if (stride > largest_picture_bytes || rows > largest_picture_bytes / stride) return false;
  const int64_t needed = stride * rows;
  if (offset < sizeof header || offset > size) return false;
  if (static_cast<int64_t>(size - offset) < needed) return false;
  // Only the rows: a damaged archive directory may claim a member of
  // gigabytes behind a small header.
  picture.pixels.resize(static_cast<size_t>(needed));
  entry.seek(offset);
  if (!read_exactly(entry, picture.pixels.data(), static_cast<uint32_t>(needed))) {
    picture.clear();
    return false;
  }
  picture.width = width;
  picture.height = height;
  picture.bits_per_pixel = bits;
  picture.stride = static_cast<uint32_t>(stride);
  return true;
}

bool read_jpeg(C_stream& entry, C_picture& picture) {
  picture.clear();
  entry.seek(0);
  jpeg_stream_source source{};
  source.block.resize(jpeg_read_block);
  if (!decode_jpeg(entry, picture, source)) {
    picture.clear();
    return false;
  }
  return true;
}

bool read_picture(C_stream& entry, C_picture& picture) {
  picture.clear();
  uint8_t magic[2];
  entry.seek(0);
  if (!read_exactly(entry, magic, 2)) return false;
  if (magic[0] == 'B' && magic[1] == 'M') return read_bitmap_file(entry, picture);
  if (magic[0] == 0xFF && magic[1] == 0xD8) return read_jpeg(entry, picture);
  return false;
}

void cut_hole(C_picture& picture, POINT origin, SIZE size) {
  if (picture.empty() || picture.bits_per_pixel <= 0) return;
  const int64_t bytes_per_pixel = picture.bits_per_pixel / 8;
  const int64_t left = std::max<int64_t>(origin.x, 0);
  const int64_t right = std::min<int64_t>(static_cast<int64_t>(origin.x) + size.cx, picture.width);
  const int64_t top = std::max<int64_t>(origin.y, 0);
  const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(origin.y) + size.cy, picture.rows());
  if (left >= right || top >= bottom) return;
  for (int64_t y = top; y < bottom; ++y) {
    // Bottom-up rows: the picture's top row is the last one stored.
    const int64_t stored_row = picture.height < 0 ? y : picture.rows() - 1 - y;
    const int64_t start = stored_row * picture.stride + left * bytes_per_pixel;
    const int64_t length = (right - left) * bytes_per_pixel;
    if (start + length > static_cast<int64_t>(picture.pixels.size())) break;
    std::memset(picture.pixels.data() + start, 0, static_cast<size_t>(length));
  }
}

C_string background_entry_name(const C_config& config, int32_t device_index) {
  const C_device_type& row = device_row(device_index);
  std::string name = "res\\";
  name += row.skin_name;
  if (config.landscape && row.can_rotate) name += "_land";
  name += ".jpg";
  return C_string(name.c_str());
}

C_string data_archive_path(const C_string& program_dir) {
  const C_string& override_path = archive_path_override();
  if (!override_path.empty()) return override_path;
  C_string path = program_dir;
  path += C_string(data_archive_name);
  return path;
}

C_string set_data_archive_path(const C_string& path) {
  C_string previous = archive_path_override();
  archive_path_override() = path;
  return previous;
}

bool load_background_picture(const char* archive_path, const C_config& config, int32_t device_index,
                             C_picture& picture) {
  picture.clear();
  const C_string name = background_entry_name(config, device_index);
  if (!load_member(archive_path, name.c_str(), picture)) return false;
  cut_hole(picture, preview_origin(config, device_index), preview_size(config, device_index));
  return true;
}

bool load_buttons_picture(const char* archive_path, C_picture& picture) {
  picture.clear();
  return load_member(archive_path, buttons_entry_name, picture);
}
