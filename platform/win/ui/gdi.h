// Painting in the shape of Win32 GDI: bitmaps, fonts and device contexts.
// A device context (HDC) paints either on a window during its paint or
// colour-request message, or on a bitmap (a memory DC).  User-interface
// thread only, except create_dib_bitmap/get_bitmap_pixels/DeleteObject on
// bitmaps, which any thread may use for bitmaps it owns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/types.h"

struct HDC__;
using HDC = HDC__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HFONT__;
using HFONT = HFONT__*;

using COLORREF = DWORD;
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xff); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xff); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xff); }

// Background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// DrawText formats.
constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_WORDBREAK = 0x0010;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_NOCLIP = 0x0100;
constexpr UINT DT_CALCRECT = 0x0400;
constexpr UINT DT_NOPREFIX = 0x0800;

// Font values.
constexpr int FW_DONTCARE = 0;
constexpr int FW_THIN = 100;
constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;
constexpr DWORD ANSI_CHARSET = 0;
constexpr DWORD DEFAULT_CHARSET = 1;
constexpr DWORD SHIFTJIS_CHARSET = 128;
constexpr DWORD GB2312_CHARSET = 134;
constexpr DWORD CHINESEBIG5_CHARSET = 136;
constexpr DWORD GREEK_CHARSET = 161;
constexpr DWORD TURKISH_CHARSET = 162;
constexpr DWORD HEBREW_CHARSET = 177;
constexpr DWORD RUSSIAN_CHARSET = 204;
constexpr DWORD EASTEUROPE_CHARSET = 238;
constexpr DWORD DRAFT_QUALITY = 1;

// System colours.
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_GRAYTEXT = 17;
constexpr int COLOR_INFOTEXT = 23;
constexpr int COLOR_INFOBK = 24;
COLORREF GetSysColor(int index);

// Bitmaps.  `bits` are DIB pixels: 16 bits a pixel (5-5-5), 24 (blue, green,
// red) or 32 (blue, green, red, unused); rows `stride` bytes apart (0: the
// DIB rule, rounded up to 4 bytes); height > 0 means the rows are stored
// bottom-up, height < 0 top-down (as in a BITMAPINFOHEADER).  Null on bad
// arguments.
HBITMAP create_dib_bitmap(int width, int height, int bits_per_pixel, const void* bits, int stride = 0);
HBITMAP create_bitmap(int width, int height, COLORREF fill);
SIZE get_bitmap_size(HBITMAP bitmap);
// Top-down rows of 32-bit pixels 0x00RRGGBB (tests and screenshots).
std::vector<uint32_t> get_bitmap_pixels(HBITMAP bitmap);
bool save_bitmap_png(HBITMAP bitmap, const std::string& path);
BOOL DeleteObject(HBITMAP bitmap);

// Fonts, as CreateFontA: height < 0 is the character height in pixels;
// `weight` 100..900; `charset` chooses the code page in which 8-bit text
// drawn with this font is shown (see text_codec.h).  A missing face ("Arial")
// falls back to a metric-compatible free font.
HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strike_out, DWORD charset, DWORD output_precision, DWORD clip_precision, DWORD quality,
                  DWORD pitch_and_family, const char* face);
BOOL DeleteObject(HFONT font);
DWORD get_font_charset(HFONT font);       // DEFAULT_CHARSET for null
std::string get_font_family(HFONT font);  // the family actually used
int get_font_pixel_height(HFONT font);

// Device contexts.
HDC CreateCompatibleDC(HDC reference);  // a memory DC; select a bitmap into it
BOOL DeleteDC(HDC dc);
HBITMAP SelectObject(HDC dc, HBITMAP bitmap);  // memory DCs; returns the previous one
HFONT SelectObject(HDC dc, HFONT font);        // returns the previous one
int SetBkMode(HDC dc, int mode);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
int GetBkMode(HDC dc);
// Copies width x height pixels from `source` (a memory DC with a bitmap) at
// (sx, sy) to (x, y).
BOOL BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int sx, int sy);
// The same straight from a bitmap.
void draw_bitmap(HDC dc, int x, int y, int width, int height, HBITMAP bitmap, int sx, int sy);
void fill_rect(HDC dc, const RECT& rect, COLORREF color);
void frame_rect(HDC dc, const RECT& rect, COLORREF color);  // 1 pixel inside rect
// Draws 8-bit text (decoded by the selected font's code page) in the text
// colour, transparently or over an opaque background; with DT_CALCRECT it
// only measures, setting rect's right and bottom.  Returns the text height.
int DrawTextA(HDC dc, const char* text, int count, RECT* rect, UINT format);
