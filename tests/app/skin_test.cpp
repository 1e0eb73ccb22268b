/*
 * Follows a background picture from its encoded bytes to the main window: decoding JPEG and bitmap
 * data, blacking out the preview hole, choosing the archive entry for a device and layout, and
 * sizing the window to the result. The decoding tests encode their own input, write it to a
 * scratch file or serve it from a memory stream, and look at pixels through a helper that hides
 * the row order. The window tests start the application, set device and orientation, call
 * load_background and then measure the window and its children. Those that need a missing or
 * broken archive redirect the program with set_data_archive_path before they load.
 */
#include "app/skin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <jpeglib.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/test_app.h"
#include "foundation/stream.h"
#include "resources/main_dialog.h"
#include "tests/app/app_fixture.h"

namespace {

// The process id in the name keeps test processes that run side by side out of each other's files.
// Within one process the name alone tells them apart, so two tests must not share one. Without
// HOME the files go to /tmp.
std::string scratch(const std::string& name) {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/skin_test_" + std::to_string(getpid()) + "_" + name;
}

// Truncating first means that no tail of a longer earlier file survives. An empty vector leaves an
// empty file, which the refusal test uses as one of its cases.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the low 16 bits with the low byte first, whatever the host's byte order, as ZIP and
// bitmap headers want them: 0x1234 gives 34 12. Higher bits are dropped.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The low half goes first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A ZIP file of stored members, as the build's packer writes them.
std::vector<uint8_t> zip_of(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members) {
  // The directory is collected beside the members and appended after the last of them: its entries
  // need the offsets at which the members landed, and the closing record needs the directory's own
  // size and offset.
  std::vector<uint8_t> out, directory;
  for (const auto& [name, data] : members) {
    // Taken before the header is written, since the directory entry must point at the member's
    // header and not at its data.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);  // stored
    put32(out, 0);
    put32(out, 0);  // CRC, not checked by the reader
    // A stored member has the same packed and unpacked size, so one number is written twice.
    put32(out, static_cast<uint32_t>(data.size()));
    put32(out, static_cast<uint32_t>(data.size()));
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());

    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, 0);
    put32(directory, static_cast<uint32_t>(data.size()));
    put32(directory, static_cast<uint32_t>(data.size()));
    put16(directory, static_cast<uint32_t>(name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  // Must be taken before the directory is appended: up to here the length of the output is the
  // place where the directory starts.
  const uint32_t directory_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The format counts the entries of this disk and those of the whole archive; in a single-file
  // archive the two are equal.
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

// A JPEG of one flat colour, or with `noisy` of a busy pattern whose scan
// data outweighs the tables.
std::vector<uint8_t> jpeg_of(int width, int height, uint8_t r, uint8_t g, uint8_t b, bool noisy = false) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // The standard error handler ends the process on a fatal error, so the calls below have no
  // failure result to check.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The library allocates the buffer and may replace it as the data grows. Pointer and size are
  // therefore final only after jpeg_finish_compress, and freeing the buffer is left to this
  // function.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // High quality keeps the decoded colour close enough to the input for the limits that the colour
  // test sets.
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  // A flat picture needs this row just once, as the same row is then written for each line.
  for (int x = 0; x < width; ++x) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  while (info.next_scanline < info.image_height) {
    if (noisy) {
      // Only green varies, with both x and the line number; red and blue keep the values filled in
      // above. Such detail compresses badly, which gives the truncation test a long scan to cut.
      for (int x = 0; x < width; ++x)
        row[x * 3 + 1] = static_cast<uint8_t>((x * 37 + info.next_scanline * 91) ^ (x * x));
    }
    JSAMPROW p = row.data();
    // Advances next_scanline, which is what ends the loop.
    jpeg_write_scanlines(&info, &p, 1);
  }
  jpeg_finish_compress(&info);
  // The bytes are copied before the free below; destroying the compressor does not release a
  // buffer made by jpeg_mem_dest.
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  free(buffer);
  return out;
}

// A 24-bit bitmap file, bottom-up, every pixel (b, g, r) = (10, 20, 30).
std::vector<uint8_t> bitmap_of(int width, int height) {
  // Rows of a bitmap file are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and a stride
  // of 16, while 4 pixels take 12 and need no padding.
  const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) / 4 * 4;
  std::vector<uint8_t> out{'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte information header; the rows follow directly,
  // so the same number is given as their offset.
  put32(out, 54 + stride * static_cast<uint32_t>(height));
  put32(out, 0);
  put32(out, 54);
  put32(out, 40);
  put32(out, static_cast<uint32_t>(width));
  put32(out, static_cast<uint32_t>(height));
  put16(out, 1);
  put16(out, 24);
  // The information header has 16 of its 40 bytes so far; six zero words of 4 bytes fill the other
  // 24.
  for (int i = 0; i < 6; ++i) put32(out, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      out.push_back(10);
      out.push_back(20);
      out.push_back(30);
    }
    for (uint32_t pad = static_cast<uint32_t>(width) * 3; pad < stride; ++pad) out.push_back(0);
  }
  return out;
}

// False covers both a file that does not open and data that read_picture refuses.
bool read_file_picture(const std::string& path, C_picture& picture) {
  C_file file;
  if (!file.open(path.c_str(), C_file::mode_read)) return false;
  return read_picture(*file.stream(), picture);
}

// y counts from the top of the picture in either row order. A negative height means that the top
// row is stored first; with a positive height and 4 rows, y 0 is stored row 3. There is no range
// check, so x and y must lie inside the picture.
const uint8_t* pixel(const C_picture& p, int x, int y) {
  const int row = p.height < 0 ? y : p.rows() - 1 - y;
  return p.pixels.data() + static_cast<size_t>(row) * p.stride + static_cast<size_t>(x) * (p.bits_per_pixel / 8);
}

bool is_black(const uint8_t* px) { return px[0] == 0 && px[1] == 0 && px[2] == 0; }

// One device and orientation, with the archive entry and the picture height that they must lead
// to.
struct layout_case {
  int32_t device;
  bool landscape;
  const char* entry;
  int height;  // of the picture: the portrait one is taller, for the strip under its tall screen
};
// Only device 0 has a landscape picture of its own; devices 1 and 2 use one picture for both
// orientations. The six rows cover each pairing, and the picture, archive and window tests share
// them.
const layout_case layouts[] = {
    {0, false, "res\\Palm.jpg", 560}, {0, true, "res\\Palm_land.jpg", 498},   {1, false, "res\\Palm.jpg", 560},
    {1, true, "res\\Palm.jpg", 560},  {2, false, "res\\Palm_lores.jpg", 498}, {2, true, "res\\Palm_lores.jpg", 498},
};

}  // namespace

TEST(SkinPictures, JpegDecodesToBlueGreenRedTopDown) {
  const std::string path = scratch("red.jpg");
  write_file(path, jpeg_of(20, 6, 250, 10, 10));
  C_picture p;
  ASSERT_TRUE(read_file_picture(path, p));
  EXPECT_EQ(p.width, 20);
  // The minus sign marks top-down rows; the picture is still 6 rows high.
  EXPECT_EQ(p.height, -6);
  EXPECT_EQ(p.bits_per_pixel, 24);
  EXPECT_EQ(p.stride, 60u);  // packed rows
  EXPECT_EQ(p.pixels.size(), 20u * 6 * 3);
  const uint8_t* px = pixel(p, 7, 3);
  // JPEG is lossy, so the channels are held to limits and not to the exact 250, 10, 10.
  EXPECT_LT(px[0], 40);   // blue
  EXPECT_LT(px[1], 40);   // green
  EXPECT_GT(px[2], 210);  // red
  HBITMAP bitmap = make_bitmap(p);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(get_bitmap_size(bitmap).cx, 20);
  EXPECT_EQ(get_bitmap_size(bitmap).cy, 6);
  // In the bitmap's 32-bit pixels red sits in bits 16 to 23, while in the picture's bytes it is
  // the third of three.
  EXPECT_GT((get_bitmap_pixels(bitmap)[0] >> 16) & 0xff, 210u);  // 0x00RRGGBB
  DeleteObject(bitmap);
  std::remove(path.c_str());
}

// The library's standard handler would exit the process on bad data, so reaching the end of this
// test is part of what it proves.
TEST(SkinPictures, DamagedOrForeignDataIsRefusedWithoutEndingTheProgram) {
  std::vector<uint8_t> good = jpeg_of(32, 16, 0, 0, 255);
  // FF D8 is the JPEG start marker: the data passes for a JPEG at first and must fail inside the
  // decoder.
  std::vector<uint8_t> garbage_after_start{0xFF, 0xD8, 0x12, 0x34, 0x56, 0x78, 0x9A};
  std::vector<uint8_t> bad_marker = good;
  bad_marker[good.size() / 3] = 0xFF;  // a damaged stream inside the scan or tables
  bad_marker[good.size() / 3 + 1] = 0xC9;
  // The first 20 bytes hold the start marker and the JFIF segment, and end before a frame header
  // gives the size.
  std::vector<uint8_t> header_only(good.begin(), good.begin() + 20);
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  std::vector<uint8_t> short_bitmap = bitmap_of(8, 8);
  // 8 pixels make rows of 24 bytes, so with 10 bytes gone the last of the 8 rows has only 14.
  short_bitmap.resize(short_bitmap.size() - 10);  // header says more rows than follow
  std::vector<uint8_t> palette_bitmap = bitmap_of(4, 4);
  // Byte 28 is the low byte of the bits-per-pixel field: 14 bytes of file header, then 14 into the
  // next header.
  palette_bitmap[28] = 8;  // 8 bits a pixel would need a colour table
  for (const auto& [name, bytes] :
       std::vector<std::pair<const char*, std::vector<uint8_t>>>{{"garbage", garbage_after_start},
                                                                 {"header_only", header_only},
                                                                 {"png", png},
                                                                 {"short_bitmap", short_bitmap},
                                                                 {"palette_bitmap", palette_bitmap},
                                                                 {"empty", {}}}) {
    const std::string path = scratch(name);
    write_file(path, bytes);
    C_picture p;
    EXPECT_FALSE(read_file_picture(path, p)) << name;
    // A refusal must also leave the picture empty, so that no half-decoded rows can pass for a
    // result.
    EXPECT_TRUE(p.empty()) << name;
    std::remove(path.c_str());
  }
  // A damaged marker either fails or decodes; the program carries on.
  const std::string path = scratch("bad_marker");
  write_file(path, bad_marker);
  C_picture p;
  (void)read_file_picture(path, p);
  std::remove(path.c_str());
}

TEST(SkinPictures, TruncatedJpegFinishesWithTheEndMarkerSupplied) {
  std::vector<uint8_t> whole = jpeg_of(128, 128, 0, 200, 0, true);
  // Two thirds of more than 4000 bytes still reach well past the tables, so the cut falls in the
  // scan data and the size is already known.
  ASSERT_GT(whole.size(), 4000u);
  whole.resize(whole.size() * 2 / 3);
  const std::string path = scratch("cut.jpg");
  write_file(path, whole);
  C_picture p;
  ASSERT_TRUE(read_file_picture(path, p));
  EXPECT_EQ(p.width, 128);
  EXPECT_EQ(p.rows(), 128);
  std::remove(path.c_str());
}

TEST(SkinPictures, BitmapFileRowsAndHoleCountedFromTheTop) {
  const std::string path = scratch("b.bmp");
  write_file(path, bitmap_of(5, 4));
  C_picture p;
  ASSERT_TRUE(read_file_picture(path, p));
  EXPECT_EQ(p.width, 5);
  EXPECT_EQ(p.height, 4);  // bottom-up
  EXPECT_EQ(p.stride, 16u);
  // The hole covers columns 1 and 2 of the top row; the checks also look just right of it and just
  // below it.
  cut_hole(p, POINT{1, 0}, SIZE{2, 1});
  EXPECT_TRUE(is_black(pixel(p, 1, 0)));
  EXPECT_TRUE(is_black(pixel(p, 2, 0)));
  EXPECT_FALSE(is_black(pixel(p, 3, 0)));
  EXPECT_FALSE(is_black(pixel(p, 1, 1)));
  // The top row is the last one stored.
  EXPECT_EQ(p.pixels[3 * 16 + 3], 0);
  EXPECT_EQ(p.pixels[0 * 16 + 3], 10);
  std::remove(path.c_str());
}

// A member read from memory that may claim more bytes than it holds, as one
// of a damaged archive directory does.
class claimed_size_stream : public C_stream {
 public:
  claimed_size_stream(std::vector<uint8_t> bytes, uint32_t claimed) : bytes_(std::move(bytes)), claimed_(claimed) {}
  int kind() override { return kind_read; }
  // Hands out only bytes that exist: past the real end it returns 0, though size() may still claim
  // more.
  uint32_t read(void* destination, uint32_t n) override {
    const size_t take = at_ < bytes_.size() ? std::min<size_t>(n, bytes_.size() - at_) : 0;
    if (take) std::memcpy(destination, bytes_.data() + at_, take);
    at_ += take;
    return static_cast<uint32_t>(take);
  }
  bool at_end() override { return at_ >= bytes_.size(); }
  uint32_t size() override { return claimed_; }
  uint32_t tell() override { return static_cast<uint32_t>(at_); }
  // Limited by the claimed size, not the real one, so a position past the real bytes is possible;
  // read then gives 0 and at_end is true.
  void seek(uint32_t position) override { at_ = std::min(position, claimed_); }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t claimed_;
  size_t at_ = 0;
};

TEST(SkinPictures, BitmapTakesOnlyItsRowsWhateverFollowsThem) {
  struct claim_case {
    const char* what;
    size_t trailing;   // real bytes after the rows
    uint32_t claimed;  // size the member claims beyond the real bytes
  };
  const claim_case cases[] = {
      {"exact", 0, 0},
      {"trailing bytes", 100, 0},
      {"member claiming 3 GiB", 0, 3u << 30},
  };
  for (const claim_case& c : cases) {
    std::vector<uint8_t> bytes = bitmap_of(5, 4);
    bytes.resize(bytes.size() + c.trailing, 0x77);
    // Read before the vector is moved into the stream, after which its size could no longer be
    // relied on.
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // The file has 54 + 64 = 118 bytes; with 3 GiB added the claim still fits in 32 bits.
    claimed_size_stream stream(std::move(bytes), size + c.claimed);
    C_picture p;
    ASSERT_TRUE(read_picture(stream, p)) << c.what;
    // Four rows of 16 bytes in each case: the amount kept follows from width and height, so
    // neither trailing bytes nor a huge claim enlarges it.
    EXPECT_EQ(p.pixels.size(), 16u * 4) << c.what;
    EXPECT_EQ(p.pixels[0], 10) << c.what;
  }
}

TEST(SkinPictures, HoleOutsideThePictureIsClipped) {
  C_picture p;
  p.width = 4;
  p.height = -3;
  p.bits_per_pixel = 24;
  p.stride = 12;
  p.pixels.assign(36, 0xAA);
  // Clipped to columns 2 and 3 and rows 1 and 2. The neighbours to the left, (1, 1), and above,
  // (3, 0), must stay.
  cut_hole(p, POINT{2, 1}, SIZE{100, 100});
  EXPECT_EQ(p.pixels.size(), 36u);
  EXPECT_TRUE(is_black(pixel(p, 3, 2)));
  EXPECT_TRUE(is_black(pixel(p, 2, 1)));
  EXPECT_FALSE(is_black(pixel(p, 1, 1)));
  EXPECT_FALSE(is_black(pixel(p, 3, 0)));
  // The rectangle ends at -40 on both axes, short of the picture.
  cut_hole(p, POINT{-50, -50}, SIZE{10, 10});  // wholly outside: nothing
  EXPECT_FALSE(is_black(pixel(p, 0, 0)));
}

TEST(SkinPictures, EntryNamesByDeviceAndLayout) {
  C_config config;
  for (const layout_case& c : layouts) {
    config.landscape = c.landscape;
    EXPECT_STREQ(background_entry_name(config, c.device).c_str(), c.entry) << c.device << c.landscape;
  }
}

TEST(SkinPictures, BuiltArchiveHasEveryBackgroundWithItsHole) {
  const std::string archive = built_archive_path();
  C_config config;
  for (const layout_case& c : layouts) {
    config.landscape = c.landscape;
    C_picture p;
    ASSERT_TRUE(load_background_picture(archive.c_str(), config, c.device, p)) << c.entry;
    EXPECT_EQ(p.width, 556);
    EXPECT_EQ(p.rows(), c.height);
    // 556 * 3 = 1668 = 417 * 4, so rows of this width need no padding bytes.
    EXPECT_EQ(p.width * 3 % 4, 0);
    const POINT o = preview_origin(config, c.device);
    const SIZE s = preview_size(config, c.device);
    for (int y = o.y; y < o.y + s.cy; ++y)
      for (int x = o.x; x < o.x + s.cx; ++x) ASSERT_TRUE(is_black(pixel(p, x, y))) << c.entry << " " << x << "," << y;
    // The picture around the hole is drawn, not black.
    EXPECT_FALSE(is_black(pixel(p, 5, 5)));
    // 40 rows above the middle of the hole, which catches a hole cut too high.
    EXPECT_FALSE(is_black(pixel(p, o.x + s.cx / 2, o.y - 40)));
  }
  C_picture buttons;
  ASSERT_TRUE(load_buttons_picture(archive.c_str(), buttons));
  // The buttons form a grid of three columns and four rows of square cells.
  EXPECT_EQ(buttons.width, 3 * button_cell_size);
  EXPECT_EQ(buttons.rows(), 4 * button_cell_size);
  EXPECT_EQ(buttons.bits_per_pixel, 24);
}

// ---------------------------------------------------------------------------
// The main window.

TEST(SkinWindow, EveryDeviceAndLayoutSizesTheWindowToItsPicture) {
  started_app app;
  ASSERT_TRUE(app.started);
  ASSERT_NE(app->background, nullptr);
  ASSERT_NE(app->buttons, nullptr);
  EXPECT_TRUE(IsWindowVisible(app->status_bar));
  for (const layout_case& c : layouts) {
    // load_background reads the device and the orientation from the application, so both are set
    // before the call.
    app->device_index = c.device;
    app->config.landscape = c.landscape;
    ASSERT_TRUE(app->load_background()) << c.entry;
    // Waiting messages are handled first, so that the sizes below are those of the settled window.
    pump_messages();
    RECT client;
    GetClientRect(app->window, &client);
    EXPECT_EQ(client.right, 556);
    EXPECT_EQ(client.bottom, c.height);
    EXPECT_EQ(app->background_width, 556);
    EXPECT_EQ(app->background_height, c.height);
    RECT bar;
    GetWindowRect(app->time_bar, &bar);
    // GetWindowRect answers in screen coordinates; they are turned into client ones to compare
    // them with the picture.
    POINT top_left{bar.left, bar.top};
    ScreenToClient(app->window, &top_left);
    EXPECT_EQ(top_left.x, 0);
    // The time bar covers the bottom rows of the picture and does not add to the window's height.
    EXPECT_EQ(top_left.y, c.height - time_bar_height);
    EXPECT_EQ(bar.right - bar.left, 556);
    EXPECT_EQ(bar.bottom - bar.top, time_bar_height);

    // The window's own picture: black where the preview goes.
    const std::vector<uint32_t> shown = get_bitmap_pixels(app->background);
    const POINT o = preview_origin(app->config, c.device);
    const SIZE s = preview_size(app->config, c.device);
    // Nine samples: first, middle and last row against first, middle and last column, which are
    // the edges where a misplaced hole shows.
    for (int y : {o.y, o.y + s.cy / 2, o.y + s.cy - 1})
      for (int x : {o.x, o.x + s.cx / 2, o.x + s.cx - 1}) EXPECT_EQ(shown[y * 556 + x], 0u) << c.entry << x << "," << y;
    EXPECT_NE(shown[(o.y - 30) * 556 + o.x + s.cx / 2], 0u);

    // The subtitle strip and the shutdown box lie under the picture, above
    // the time bar, never over it.
    for (int id : {main_ids::subtitle_strip, main_ids::shutdown}) {
      RECT r{};
      GetWindowRect(GetDlgItem(app->window, id), &r);
      POINT strip{r.left, r.top};
      ScreenToClient(app->window, &strip);
      EXPECT_GE(strip.y, o.y + s.cy) << c.entry << " " << id;
      EXPECT_LE(strip.y + (r.bottom - r.top), c.height - time_bar_height) << c.entry << " " << id;
    }
  }
}

TEST(SkinWindow, MissingArchiveOrBrokenPictureKeepsTheWindowAsItWas) {
  started_app app;
  ASSERT_TRUE(app.started);
  HBITMAP before = app->background;
  RECT client_before;
  GetClientRect(app->window, &client_before);

  set_data_archive_path(C_string("/nonexistent/Cinnabrook_Palm.dta"));
  // Asks for the other orientation, so that the load has a different picture to fetch.
  app->config.landscape = !app->config.landscape;
  EXPECT_FALSE(app->load_background());
  EXPECT_EQ(app->background, before);

  const std::string broken = scratch("broken.dta");
  std::vector<uint8_t> cut = jpeg_of(556, 498, 1, 2, 3);
  cut.resize(30);
  cut[25] = 0xFF;
  cut[26] = 0x01;
  // Devices 0 and 1 lead to the two unreadable entries alone. Device 2 leads to the third, a valid
  // bitmap 4 pixels wide, which the end of the test loads.
  write_file(broken, zip_of({{"res\\Palm.jpg", cut},
                             {"res\\Palm_land.jpg", {'G', 'I', 'F', '8'}},
                             {"res\\Palm_lores.jpg", bitmap_of(4, 4)}}));
  set_data_archive_path(C_string(broken.c_str()));
  for (int32_t device : {0, 1}) {
    for (bool landscape : {false, true}) {
      app->device_index = device;
      app->config.landscape = landscape;
      EXPECT_FALSE(app->load_background()) << device << landscape;
      // The old bitmap must still be in place after a failed load, under the same handle.
      EXPECT_EQ(app->background, before);
    }
  }
  RECT client_after;
  GetClientRect(app->window, &client_after);
  EXPECT_EQ(client_after.right, client_before.right);
  EXPECT_EQ(client_after.bottom, client_before.bottom);
  // The window still works: a small bitmap picture replaces the background.
  app->device_index = 2;
  EXPECT_TRUE(app->load_background());
  EXPECT_NE(app->background, before);
  EXPECT_EQ(app->background_width, 4);
  std::remove(broken.c_str());
}

TEST(SkinWindow, WithoutArchiveAtStartThePlainWindowStillHasItsBars) {
  // The path is changed in the callback given to started_app, so that the start itself finds no
  // archive.
  started_app app([](C_test_app&) { set_data_archive_path(C_string("/nonexistent/x.dta")); });
  ASSERT_TRUE(app.started);
  EXPECT_EQ(app->buttons, nullptr);
  RECT client;
  GetClientRect(app->window, &client);
  EXPECT_EQ(client.right, plain_background_width);
  EXPECT_EQ(client.bottom, plain_background_height);
  EXPECT_TRUE(IsWindowVisible(app->status_bar));
}
