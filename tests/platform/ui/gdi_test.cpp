// Bitmaps, fonts, text drawing and the code pages of the display font.
#include "platform/win/ui/gdi.h"

#include <QFontInfo>

#include "platform/win/text_codec.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

// These cases check text decoding, bitmap creation and drawing against literal expected values.
// The text_codec cases work on byte strings alone. The drawing cases select a bitmap into a memory
// device context, paint through that context and read the result back with get_bitmap_pixels,
// which gives 0xRRGGBB values row by row from the top. Each case makes its own handles and frees
// them at its end, device contexts before the bitmaps selected into them.
TEST(text_codec, script_code_pages_decode_non_utf8_bytes) {
  struct row {
    DWORD charset;
    std::string bytes;
    std::string shown;
  };
  // The last row differs from the ANSI_CHARSET row in how it treats byte 0x80: Windows-1252 gives
  // the euro sign there, while Latin-1 gives the control character U+0080, written C2 80 in UTF-8.
  const row rows[] = {
      {RUSSIAN_CHARSET, "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {EASTEUROPE_CHARSET, "\x9A\xE8\xF8", "ščř"},
      {ANSI_CHARSET, "caf\xE9 \x80", "café €"},
      {TURKISH_CHARSET, "\xFE\xF0", "şğ"},
      {HEBREW_CHARSET, "\xF9\xEC\xE5\xED", "שלום"},
      {GREEK_CHARSET, "\xE1\xE2\xE3", "αβγ"},
      {SHIFTJIS_CHARSET, "\x93\xFA\x96\x7B", "日本"},
      {GB2312_CHARSET, "\xD6\xD0\xCE\xC4", "中文"},
      {CHINESEBIG5_CHARSET, "\xA4\xA4\xA4\xE5", "中文"},
      // Valid UTF-8 stays UTF-8 whatever the script.
      {RUSSIAN_CHARSET, "Привет", "Привет"},
      {SHIFTJIS_CHARSET, "日本", "日本"},
      // No script: Latin-1 where the bytes are not UTF-8.
      {DEFAULT_CHARSET, "Ren\xE9\x80", "Ren\xC3\xA9\xC2\x80"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(display_utf8(r.bytes, r.charset), r.shown) << "charset " << r.charset;
  }
  EXPECT_EQ(code_page_of_charset(RUSSIAN_CHARSET), 1251);
  // Zero stands for "no code page"; utf8_to_code_page takes the same value to mean Latin-1, as the
  // last row of the next test shows.
  EXPECT_EQ(code_page_of_charset(DEFAULT_CHARSET), 0);
  // A cut Shift-JIS sequence shows a replacement character, not garbage or nothing.
  EXPECT_EQ(display_utf8("a\x93", SHIFTJIS_CHARSET), "a\xEF\xBF\xBD");
}

TEST(text_codec, utf8_written_in_a_script_code_page_marks_what_it_lacks) {
  struct row {
    int code_page;
    std::string text;
    std::string bytes;
  };
  // A missing character costs one question mark, not one per byte: the six Cyrillic letters take
  // twelve bytes in UTF-8 and become six marks. The check mark literal is split before "b" because
  // a hex escape takes every hex digit that follows, so \x93b would be read as one escape.
  const row rows[] = {
      {1252, "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
      {1251, "Привет, мир", "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0"},
      {1252, "Привет", "??????"},
      {1252,
       "a\xE2\x9C\x93"
       "b",
       "a?b"},                                // a check mark
      {1252, "bad \xFF byte", "bad ? byte"},  // no UTF-8
      {932, "日本", "\x93\xFA\x96\x7B"},
      {0, "\xC3\xA9\xE2\x82\xAC", "\xE9?"},  // Latin-1 has no euro sign
  };
  for (const row& r : rows) EXPECT_EQ(utf8_to_code_page(r.text, r.code_page), r.bytes) << r.text;
}

TEST(text_codec, utf8_validation_rejects_overlong_and_surrogates) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  // Four-byte sequences up to U+10FFFF are valid; this one is U+1F600.
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
  // These bytes would decode to U+D800, the first of the values that UTF-16 reserves for surrogate
  // pairs.
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut
  // The value would be U+110000, one more than the highest code point.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(bitmaps, dib_rows_and_formats) {
  // 2 x 2, bottom-up, 24 bits: rows padded to 8 bytes.
  const uint8_t bgr[] = {0,   0, 255, 0,   255, 0,   0, 0,   // bottom row: red, green
                         255, 0, 0,   255, 255, 255, 0, 0};  // top row: blue, white
  HBITMAP b = create_dib_bitmap(2, 2, 24, bgr);
  ASSERT_NE(b, nullptr);
  // The result starts with the top row although the data starts with the bottom one. Source bytes
  // run blue, green, red, so 255, 0, 0 is blue and reads back as 0x0000FF.
  EXPECT_EQ(get_bitmap_pixels(b), (std::vector<uint32_t>{0x0000FF, 0xFFFFFF, 0xFF0000, 0x00FF00}));
  DeleteObject(b);
  // Top-down packed rows (the skin's pictures).
  const uint8_t packed[] = {1, 2, 3, 4, 5, 6};
  // The negative height marks the first row as the top one. The explicit stride of 3 puts the
  // second row at byte 3; rows padded to four bytes would start it at byte 4.
  b = create_dib_bitmap(1, -2, 24, packed, 3);
  EXPECT_EQ(get_bitmap_pixels(b), (std::vector<uint32_t>{0x030201, 0x060504}));
  DeleteObject(b);
  // 16 bits, 5-5-5.
  const uint16_t rgb555[] = {0x7C00, 0x001F};
  b = create_dib_bitmap(2, -1, 16, rgb555);
  // Five bits of 31 must widen to the full 255, not to 248, so 0x7C00 reads back as 0xFF0000.
  EXPECT_EQ(get_bitmap_pixels(b), (std::vector<uint32_t>{0xFF0000, 0x0000FF}));
  DeleteObject(b);
  EXPECT_EQ(create_dib_bitmap(0, 1, 24, packed), nullptr);
  EXPECT_EQ(create_dib_bitmap(1, 1, 8, packed), nullptr);
  // Four pixels of 24 bits need 12 bytes a row.
  EXPECT_EQ(create_dib_bitmap(4, 1, 24, packed, 3), nullptr);  // stride shorter than a row
}

TEST(device_contexts, memory_dc_copies_fills_and_frames) {
  HBITMAP source = create_bitmap(8, 8, RGB(10, 20, 30));
  HBITMAP target = create_bitmap(8, 8, RGB(0, 0, 0));
  HDC src = CreateCompatibleDC(nullptr);
  HDC dst = CreateCompatibleDC(nullptr);
  SelectObject(src, source);
  SelectObject(dst, target);
  fill_rect(src, RECT{0, 0, 2, 2}, RGB(255, 0, 0));
  // Source pixels (0,0) to (3,3) land on target pixels (4,4) to (7,7).
  EXPECT_TRUE(BitBlt(dst, 4, 4, 4, 4, src, 0, 0));
  frame_rect(dst, RECT{0, 0, 4, 4}, RGB(0, 255, 0));
  const auto p = get_bitmap_pixels(target);
  EXPECT_EQ(p[4 * 8 + 4], 0xFF0000u);
  // Target (6,6) comes from source (2,2), the first pixel past the red square, because the right
  // and bottom edges of a RECT are exclusive. It therefore has the source's own colour, 10, 20,
  // 30.
  EXPECT_EQ(p[6 * 8 + 6], 0x0A141Eu);
  EXPECT_EQ(p[0], 0x00FF00u);
  EXPECT_EQ(p[3 * 8 + 3], 0x00FF00u);
  EXPECT_EQ(p[1 * 8 + 1], 0u);  // only the frame
  // GDI does not allow a bitmap to be deleted while it is selected into a device context, so the
  // contexts go first.
  DeleteDC(src);
  DeleteDC(dst);
  DeleteObject(source);
  DeleteObject(target);
}

TEST(fonts, display_font_is_arial_compatible_and_draws_text) {
  // A negative height asks for the character height in pixels, hence the 12 expected below.
  HFONT font = CreateFontA(-12, 0, 0, 0, 100, 0, 0, 0, ANSI_CHARSET, 0, 0, DRAFT_QUALITY, 0, "Arial");
  EXPECT_EQ(get_font_pixel_height(font), 12);
  const std::string family = get_font_family(font);
  // Liberation Sans has the same character widths as Arial and is what systems without Arial
  // commonly substitute.
  EXPECT_TRUE(family == "Arial" || family == "Liberation Sans") << family;
  HBITMAP picture = create_bitmap(200, 60, RGB(0, 0, 0));
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, picture);
  SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  // Word wrapping measures taller than one line; DT_CALCRECT draws nothing.
  RECT measure{0, 0, 60, 0};
  const int wrapped = DrawTextA(dc, "one two three four", -1, &measure, DT_CALCRECT | DT_WORDBREAK);
  RECT single{0, 0, 60, 0};
  // This height of one line also serves below as the boundary between the two drawn lines.
  const int one = DrawTextA(dc, "one", -1, &single, DT_CALCRECT);
  EXPECT_GT(wrapped, one);
  EXPECT_LE(measure.right, 60);
  for (uint32_t v : get_bitmap_pixels(picture)) ASSERT_EQ(v, 0u);
  // Two lines, centred, light on the black picture.
  RECT area{0, 0, 200, 60};
  DrawTextA(dc, "Line\nLine", -1, &area, DT_CENTER);
  const auto pixels = get_bitmap_pixels(picture);
  int white_top = 0, white_bottom = 0, white_left = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 200; ++x) {
      // The text is white on black, so one channel is enough to tell lit pixels from dark ones.
      if ((pixels[static_cast<size_t>(y) * 200 + x] & 0xFF) < 0x80) continue;  // antialiased text
      (y < one ? white_top : white_bottom)++;
      // The centre of the picture is x = 100 and the short words reach only a little to each side;
      // left-aligned text would start near 0 and be counted here.
      if (x < 70) ++white_left;
    }
  }
  EXPECT_GT(white_top, 0);
  EXPECT_GT(white_bottom, 0);
  EXPECT_EQ(white_left, 0);  // centred
  DeleteDC(dc);
  DeleteObject(picture);
  DeleteObject(font);
}

TEST(fonts, cyrillic_bytes_draw_as_the_unicode_text) {
  HFONT font = CreateFontA(-12, 0, 0, 0, 100, 0, 0, 0, RUSSIAN_CHARSET, 0, 0, DRAFT_QUALITY, 0, "Arial");
  // Each call paints on a fresh black picture with the same font, so two results differ only if
  // the glyphs do.
  auto render = [&](const char* text) {
    HBITMAP picture = create_bitmap(120, 20, RGB(0, 0, 0));
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, picture);
    SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    RECT r{0, 0, 120, 20};
    DrawTextA(dc, text, -1, &r, DT_NOPREFIX);
    auto pixels = get_bitmap_pixels(picture);
    DeleteDC(dc);
    DeleteObject(picture);
    return pixels;
  };
  const auto from_1251 = render("\xCF\xF0\xE8\xE2\xE5\xF2");
  const auto from_utf8 = render("Привет");
  EXPECT_EQ(from_1251, from_utf8);
  // This string is U+00CF and U+00F0, which is how the first two 1251 bytes would look if they
  // were taken for Latin-1.
  EXPECT_NE(from_utf8, render("\xC3\x8F\xC3\xB0"));
  // Without this check two blank pictures would satisfy the equality above.
  EXPECT_NE(from_utf8, std::vector<uint32_t>(from_utf8.size(), 0u));  // something was drawn
  DeleteObject(font);
}

TEST(system_colours, tooltip_background_comes_from_the_palette) {
  const QColor c = QApplication::palette().color(QPalette::ToolTipBase);
  EXPECT_EQ(GetSysColor(COLOR_INFOBK), RGB(c.red(), c.green(), c.blue()));
}

}  // namespace
