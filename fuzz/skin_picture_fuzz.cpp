// The skin pictures: the input is a picture file (a bitmap or a JPEG; the
// whole input is the file).  It is read either as a file or from memory
// through a stream that claims more bytes than it holds, as a member of a
// damaged archive directory does.  A picture that loads has the shape its
// reader promises and exactly the bytes its rows need, within the size
// limit; one that does not load leaves the picture empty.  Then the preview
// hole of a device and layout is cut: exactly the hole's pixels become
// zero, nothing else changes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/skin.h"
#include "foundation/stream.h"
#include "fuzz/fuzz_support.h"

namespace {

class memory_stream : public C_stream {
 public:
  memory_stream(const uint8_t* data, size_t size, uint32_t claimed) : data_(data), size_(size), claimed_(claimed) {}
  int kind() override { return kind_read; }
  uint32_t read(void* destination, uint32_t n) override {
    const size_t take = at_ < size_ ? std::min<size_t>(n, size_ - at_) : 0;
    if (take) std::memcpy(destination, data_ + at_, take);
    at_ += take;
    return static_cast<uint32_t>(take);
  }
  uint8_t read_u8() override {
    uint8_t b = 0;
    read(&b, 1);
    return b;
  }
  bool at_end() override { return at_ >= size_; }
  uint32_t size() override { return claimed_; }
  uint32_t tell() override { return static_cast<uint32_t>(at_); }
  void seek(uint32_t position) override { at_ = std::min<size_t>(position, claimed_); }

 private:
  const uint8_t* data_;
  size_t size_;
  uint32_t claimed_;
  size_t at_ = 0;
};

bool is_empty(const C_picture& p) {
  return p.width == 0 && p.height == 0 && p.bits_per_pixel == 0 && p.stride == 0 && p.pixels.empty();
}

void check_loaded(const C_picture& p, const uint8_t* data, size_t size) {
  FUZZ_CHECK(p.bits_per_pixel == 16 || p.bits_per_pixel == 24 || p.bits_per_pixel == 32);
  FUZZ_CHECK(p.width > 0 && p.height != 0 && p.rows() > 0);
  const uint64_t row_bytes = static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.bits_per_pixel / 8);
  if (data[0] == 'B') {
    // Bitmap rows as in the file, padded to 4 bytes; the file holds them.
    FUZZ_CHECK(p.stride == (row_bytes + 3) / 4 * 4);
    FUZZ_CHECK(size >= 54 + p.pixels.size());
  } else {
    // A JPEG: top-down packed blue, green, red rows.
    FUZZ_CHECK(p.bits_per_pixel == 24 && p.height < 0 && p.stride == row_bytes);
  }
  FUZZ_CHECK(p.pixels.size() == static_cast<uint64_t>(p.stride) * static_cast<uint64_t>(p.rows()));
  FUZZ_CHECK(static_cast<int64_t>(p.pixels.size()) <= largest_picture_bytes);
}

// cut_hole against a pixel-by-pixel model of it.
void check_hole(const C_picture& before, POINT origin, SIZE size) {
  C_picture after = before;
  cut_hole(after, origin, size);
  FUZZ_CHECK(after.pixels.size() == before.pixels.size());
  const int64_t bytes_per_pixel = before.bits_per_pixel / 8;
  for (int64_t stored = 0; stored < before.rows(); ++stored) {
    const int64_t y = before.height < 0 ? stored : before.rows() - 1 - stored;
    const bool row_in = y >= origin.y && y < static_cast<int64_t>(origin.y) + size.cy;
    for (int64_t at = 0; at < before.stride; ++at) {
      const size_t i = static_cast<size_t>(stored * before.stride + at);
      const int64_t x = at / bytes_per_pixel;
      const bool in = row_in && x < before.width && x >= origin.x && x < static_cast<int64_t>(origin.x) + size.cx;
      FUZZ_CHECK(after.pixels[i] == (in ? 0 : before.pixels[i]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Choices come from a hash, so that every input stays a real file.
  const uint64_t choice = fuzz::hash(data, size);
  C_picture picture;
  picture.width = 5;  // whatever it held before must go
  picture.pixels.assign(3, 1);
  bool loaded;
  if (choice & 1) {
    const std::string path = fuzz::scratch_folder() + "/picture";
    fuzz::write_file(path, data, size);
    C_file file;
    FUZZ_CHECK(file.open(path.c_str(), C_file::mode_read));
    loaded = read_picture(*file.stream(), picture);
  } else {
    // Up to 4 GiB claimed behind the real bytes.
    const uint64_t claimed =
        std::min<uint64_t>(size + ((choice >> 8) & 0xFFFFFFFFu) * ((choice >> 1) & 1), 0xFFFFFFFFu);
    memory_stream stream(data, size, static_cast<uint32_t>(claimed));
    loaded = read_picture(stream, picture);
  }
  if (!loaded) {
    FUZZ_CHECK(is_empty(picture));
    return 0;
  }
  FUZZ_CHECK(size >= 2);
  check_loaded(picture, data, size);

  // The program's own holes, and one from the hash anywhere around the picture.
  if (picture.pixels.size() > 4 * 1024 * 1024) return 0;  // the model is slow on big pictures
  const int32_t device = static_cast<int32_t>((choice >> 40) % device_count);
  C_config config;
  config.landscape = (choice >> 44) & 1;
  check_hole(picture, preview_origin(config, device), preview_size(config, device));
  const int32_t w = picture.width, h = picture.rows();
  const POINT origin{static_cast<LONG>((choice >> 12) % (2 * w + 1)) - w,
                     static_cast<LONG>((choice >> 24) % (2 * h + 1)) - h};
  const SIZE hole{static_cast<LONG>((choice >> 48) % (2 * w + 2)), static_cast<LONG>((choice >> 56) % (2 * h + 2))};
  check_hole(picture, origin, hole);
  return 0;
}
