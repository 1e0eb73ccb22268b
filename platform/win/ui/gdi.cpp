// Bitmaps, fonts and device contexts on QImage and QPainter.
#include <QApplication>
#include <QFontInfo>
#include <QPalette>
#include <cstring>
#include <optional>

#include "platform/win/text_codec.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;

namespace {

// Runs `paint` with a painter on the DC's target: the paint event's painter
// of a window DC, or a painter on a memory DC's bitmap.
template <class F>
bool with_painter(HDC dc, F&& paint) {
  if (!dc) return false;
  if (dc->painter) {
    // The painter is shared with the rest of the paint event, so save and restore keep the pen,
    // font and render hints set by `paint` from leaking into later drawing.
    dc->painter->save();
    paint(*dc->painter);
    dc->painter->restore();
    return true;
  }
  if (dc->bitmap && !dc->bitmap->image.isNull()) {
    // This painter lives only for the one call: it must end before the image is painted by another
    // painter or its pixels are read.
    QPainter painter(&dc->bitmap->image);
    paint(painter);
    return true;
  }
  return false;
}

QFont dc_font(HDC dc) { return dc->font ? dc->font->font : dc->base_font; }
DWORD dc_charset(HDC dc) { return dc->font ? dc->font->charset : dc->base_charset; }

// RECT's right and bottom are exclusive, so plain differences give the width and height that QRect
// expects.
QRect to_qrect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

}  // namespace

COLORREF GetSysColor(int index) {
  // The palette is fetched on each call, so the colours follow a change of theme. An index without
  // a case gets the general window colour.
  const QPalette p = QApplication::palette();
  QColor c;
  switch (index) {
    case COLOR_INFOBK:
      c = p.color(QPalette::ToolTipBase);
      break;
    case COLOR_INFOTEXT:
      c = p.color(QPalette::ToolTipText);
      break;
    case COLOR_BTNFACE:
      c = p.color(QPalette::Button);
      break;
    case COLOR_WINDOW:
      c = p.color(QPalette::Base);
      break;
    case COLOR_WINDOWTEXT:
      c = p.color(QPalette::WindowText);
      break;
    case COLOR_GRAYTEXT:
      c = p.color(QPalette::Disabled, QPalette::WindowText);
      break;
    default:
      c = p.color(QPalette::Window);
      break;
  }
  return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}

// ---------------------------------------------------------------------------
// Bitmaps.

HBITMAP create_dib_bitmap(int width, int height, int bits_per_pixel, const void* bits, int stride) {
  if (width <= 0 || height == 0 || !bits) return nullptr;
  if (bits_per_pixel != 16 && bits_per_pixel != 24 && bits_per_pixel != 32) return nullptr;
  const bool bottom_up = height > 0;
  const int rows = bottom_up ? height : -height;
  // Rows are padded to whole 32-bit units: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 is 3
  // units, so 12 bytes for 9 bytes of pixels.
  if (stride <= 0) stride = ((width * bits_per_pixel + 31) / 32) * 4;
  // With a shorter stride, neighbouring rows would overlap and the last one read would run past
  // the end of the data.
  if (stride < width * bits_per_pixel / 8) return nullptr;
  auto* bitmap = new HBITMAP__;
  bitmap->image = QImage(width, rows, QImage::Format_RGB32);
  const auto* src = static_cast<const uint8_t*>(bits);
  for (int y = 0; y < rows; ++y) {
    // The image is stored top-down, so a bottom-up source is read from its last row: with 3 rows,
    // y = 0 takes source row 2. The cast makes the offset pointer-sized before the multiplication,
    // which could overflow an int on large bitmaps.
    const uint8_t* row = src + static_cast<ptrdiff_t>(bottom_up ? rows - 1 - y : y) * stride;
    auto* out = reinterpret_cast<QRgb*>(bitmap->image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      if (bits_per_pixel == 16) {
        const unsigned v = row[x * 2] | (row[x * 2 + 1] << 8);
        const int r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
        // Scales 5-bit channels to 8 bits so that full intensity stays full: 31 becomes 255, 16
        // becomes 131 and 0 stays 0.
        out[x] = qRgb(r * 255 / 31, g * 255 / 31, b * 255 / 31);
      } else {
        const uint8_t* p = row + x * (bits_per_pixel / 8);
        // The source order is blue, green, red. At 32 bits the fourth byte is ignored, and qRgb
        // makes the pixel opaque.
        out[x] = qRgb(p[2], p[1], p[0]);
      }
    }
  }
  return bitmap;
}

HBITMAP create_bitmap(int width, int height, COLORREF fill) {
  if (width <= 0 || height <= 0) return nullptr;
  auto* bitmap = new HBITMAP__;
  bitmap->image = QImage(width, height, QImage::Format_RGB32);
  // A new QImage has uninitialised pixels, so the fill is what gives them defined values.
  bitmap->image.fill(to_qcolor(fill));
  return bitmap;
}

SIZE get_bitmap_size(HBITMAP bitmap) {
  if (!bitmap) return SIZE{0, 0};
  return SIZE{bitmap->image.width(), bitmap->image.height()};
}

std::vector<uint32_t> get_bitmap_pixels(HBITMAP bitmap) {
  std::vector<uint32_t> out;
  if (!bitmap) return out;
  const QImage& image = bitmap->image;
  out.reserve(static_cast<size_t>(image.width()) * image.height());
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    // The mask drops the top byte, which holds the alpha value in a QRgb, leaving 0x00RRGGBB.
    for (int x = 0; x < image.width(); ++x) out.push_back(row[x] & 0xFFFFFFu);
  }
  return out;
}

bool save_bitmap_png(HBITMAP bitmap, const std::string& path) {
  return bitmap && bitmap->image.save(QString::fromStdString(path), "PNG");
}

BOOL DeleteObject(HBITMAP bitmap) {
  if (!bitmap) return FALSE;
  // SelectObject stores the bare pointer in the DC, so a bitmap must be selected out of its DC
  // before it is deleted. The same holds for fonts.
  delete bitmap;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Fonts.

HFONT CreateFontA(int height, int, int, int, int weight, DWORD italic, DWORD underline, DWORD strike_out, DWORD charset,
                  DWORD, DWORD, DWORD, DWORD, const char* face) {
  auto* font = new HFONT__;
  font->charset = charset;
  QStringList families;
  // Qt tries the families in list order: the requested face first, then the general Latin faces,
  // then the CJK ones.
  if (face && *face) families << QString::fromUtf8(face);
  // Arial is not free; Liberation Sans has its metrics.  The CJK faces give
  // the glyphs of the Asian scripts, the one of the script first.
  families << QStringLiteral("Liberation Sans") << QStringLiteral("Arimo") << QStringLiteral("DejaVu Sans");
  switch (charset) {
    case SHIFTJIS_CHARSET:
      families << QStringLiteral("Noto Sans CJK JP");
      break;
    case GB2312_CHARSET:
      families << QStringLiteral("Noto Sans CJK SC");
      break;
    case CHINESEBIG5_CHARSET:
      families << QStringLiteral("Noto Sans CJK TC");
      break;
    default:
      break;
  }
  families << QStringLiteral("Noto Sans CJK JP") << QStringLiteral("Noto Sans CJK SC");
  font->font.setFamilies(families);
  // The sign of the height makes no difference to the size: -13 and 13 both give 13 pixels. Zero
  // gives 12, since setPixelSize needs a positive value.
  font->font.setPixelSize(height < 0 ? -height : height > 0 ? height : 12);
  // FW_DONTCARE is 0 and so becomes the normal weight, 400; other values are limited to 100..900.
  const int w = weight <= 0 ? 400 : std::clamp(weight, 100, 900);
  font->font.setWeight(static_cast<QFont::Weight>(w));
  font->font.setItalic(italic != 0);
  font->font.setUnderline(underline != 0);
  font->font.setStrikeOut(strike_out != 0);
  return font;
}

BOOL DeleteObject(HFONT font) {
  if (!font) return FALSE;
  delete font;
  return TRUE;
}

DWORD get_font_charset(HFONT font) { return font ? font->charset : DEFAULT_CHARSET; }
std::string get_font_family(HFONT font) { return font ? QFontInfo(font->font).family().toStdString() : std::string(); }
int get_font_pixel_height(HFONT font) { return font ? font->font.pixelSize() : 0; }

// ---------------------------------------------------------------------------
// Device contexts.

HDC CreateCompatibleDC(HDC) {
  auto* dc = new HDC__;
  // The DC starts without a bitmap, and with_painter draws nothing on it until one is selected.
  // The application font serves until a font is selected.
  dc->base_font = QApplication::font();
  return dc;
}

BOOL DeleteDC(HDC dc) {
  if (!dc || dc->painter) return FALSE;  // window DCs belong to their paint
  delete dc;
  return TRUE;
}

HBITMAP SelectObject(HDC dc, HBITMAP bitmap) {
  // A window DC draws through its paint event's painter, so it takes no bitmap. Ownership doesn't
  // move: neither the new nor the previous bitmap is freed here.
  if (!dc || dc->painter) return nullptr;
  HBITMAP previous = dc->bitmap;
  dc->bitmap = bitmap;
  return previous;
}

HFONT SelectObject(HDC dc, HFONT font) {
  // Unlike bitmaps, fonts can be selected into window DCs too.
  if (!dc) return nullptr;
  HFONT previous = dc->font;
  dc->font = font;
  return previous;
}

int SetBkMode(HDC dc, int mode) {
  if (!dc) return 0;
  const int previous = dc->bk_mode;
  dc->bk_mode = mode;
  return previous;
}

int GetBkMode(HDC dc) { return dc ? dc->bk_mode : 0; }

COLORREF SetTextColor(HDC dc, COLORREF color) {
  if (!dc) return 0;
  const COLORREF previous = dc->text_color;
  dc->text_color = color;
  dc->text_color_set = true;
  return previous;
}

COLORREF GetTextColor(HDC dc) { return dc ? dc->text_color : 0; }

void draw_bitmap(HDC dc, int x, int y, int width, int height, HBITMAP bitmap, int sx, int sy) {
  if (!bitmap || width <= 0 || height <= 0) return;
  if (dc && dc->bitmap == bitmap) {
    // Copying within one bitmap: take a copy of the source first.
    const QImage part = bitmap->image.copy(sx, sy, width, height);
    with_painter(dc, [&](QPainter& p) {
      p.setRenderHint(QPainter::SmoothPixmapTransform, true);
      p.drawImage(QPoint(x, y), part);
    });
    return;
  }
  with_painter(dc, [&](QPainter& p) {
    // On a scaled desktop the picture is stretched to the device pixels: smoothly.
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRect(x, y, width, height), bitmap->image, QRect(sx, sy, width, height));
  });
}

BOOL BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int sx, int sy) {
  if (!dc || !source || !source->bitmap) return FALSE;
  draw_bitmap(dc, x, y, width, height, source->bitmap, sx, sy);
  return TRUE;
}

void fill_rect(HDC dc, const RECT& rect, COLORREF color) {
  with_painter(dc, [&](QPainter& p) { p.fillRect(to_qrect(rect), to_qcolor(color)); });
}

void frame_rect(HDC dc, const RECT& rect, COLORREF color) {
  with_painter(dc, [&](QPainter& p) {
    p.setPen(QPen(to_qcolor(color), 1));
    p.setBrush(Qt::NoBrush);
    const QRect r = to_qrect(rect);
    // With a 1-pixel pen drawRect covers one column and one row more than the rectangle's size, so
    // it is shrunk by 1 to keep the frame inside. An empty rect draws nothing.
    if (r.width() > 0 && r.height() > 0) p.drawRect(r.adjusted(0, 0, -1, -1));
  });
}

int DrawTextA(HDC dc, const char* text, int count, RECT* rect, UINT format) {
  if (!dc || !text || !rect) return 0;
  // A negative count means the text ends at its NUL; otherwise exactly `count` bytes are read, and
  // that many must be available.
  const std::string bytes = count < 0 ? std::string(text) : std::string(text, static_cast<size_t>(count));
  QString shown = QString::fromStdString(display_utf8(bytes, dc_charset(dc)));
  // With the carriage returns gone, CR LF counts as a single line break, which then becomes one
  // space under DT_SINGLELINE.
  shown.remove(QLatin1Char('\r'));
  if (format & DT_SINGLELINE) shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
  int flags = 0;
  if (format & DT_CENTER) {
    flags |= Qt::AlignHCenter;
  } else if (format & DT_RIGHT) {
    flags |= Qt::AlignRight;
  } else {
    flags |= Qt::AlignLeft;
  }
  // Vertical centring and bottom alignment apply only together with DT_SINGLELINE; other text
  // starts at the top.
  if ((format & DT_SINGLELINE) && (format & DT_VCENTER)) {
    flags |= Qt::AlignVCenter;
  } else if ((format & DT_SINGLELINE) && (format & DT_BOTTOM)) {
    flags |= Qt::AlignBottom;
  } else {
    flags |= Qt::AlignTop;
  }
  if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
  // Unless DT_NOPREFIX is given, an ampersand marks the next letter for underlining and isn't
  // shown itself, which also affects the measured width.
  if (!(format & DT_NOPREFIX)) flags |= Qt::TextShowMnemonic;
  if (format & DT_NOCLIP) flags |= Qt::TextDontClip;
  const QFont font = dc_font(dc);
  const QRect area = to_qrect(*rect);
  QFontMetrics metrics(font);
  // Only word-broken text is measured against the rectangle's width, kept to at least 1; the
  // 100000 leaves other lines and the height practically unlimited.
  const QRect measure(area.left(), area.top(), (format & DT_WORDBREAK) ? std::max(1, area.width()) : 100000, 100000);
  // Measuring is done at the top left whatever the alignment; the other flags stay, so wrapping
  // and prefixes count as they do when drawn.
  const QRect bounds = metrics.boundingRect(
      measure, (flags & ~(Qt::AlignVertical_Mask | Qt::AlignHorizontal_Mask)) | Qt::AlignLeft | Qt::AlignTop, shown);
  // Measuring returns before with_painter, so it works on a memory DC that has no bitmap yet.
  if (format & DT_CALCRECT) {
    rect->right = rect->left + bounds.width();
    rect->bottom = rect->top + bounds.height();
    return bounds.height();
  }
  with_painter(dc, [&](QPainter& p) {
    p.setFont(font);
    if (dc->bk_mode == OPAQUE) {
      // The opaque background covers just the bounds of the aligned text, not the whole rectangle,
      // and has to be filled before the text is drawn.
      const QRect drawn = p.boundingRect(area, flags, shown);
      p.fillRect(drawn, to_qcolor(dc->bk_color));
    }
    p.setPen(to_qcolor(dc->text_color));
    p.drawText(area, flags, shown);
  });
  return bounds.height();
}
