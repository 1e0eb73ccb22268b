#!/usr/bin/python3
"""Draws the program's art: the three handheld backgrounds, the picture
buttons and the icon.  Run with Debian's python3-pil:

    /usr/bin/python3 resources/art/make_art.py

The results are committed; the build only packs them.  Every screen hole is
drawn exactly where the device table puts the preview box, so keep the
numbers here in step with it."""

import os
from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
RES = os.path.join(HERE, "..", "res")
ICONS = os.path.join(HERE, "..", "icons")

# The main window's client area: the template's time bar ends at
# (371, 307) dialog units, i.e. 556 x 498 pixels after the layout rule.
WIDTH, HEIGHT = 556, 498
TIME_BAR = 32
# The tall portrait screen (160 x 240 at 219, 210) ends at 450: its picture
# is taller, so that the subtitle strip fits under the screen and the time
# bar under the strip, and the handheld starts below the Play row (which
# ends at y 193).
PORTRAIT_HEIGHT = 560

CINNABAR = (227, 66, 52)
INK = (40, 44, 52)

FONT_BOLD = "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"
FONT = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"


def font(path, size):
    try:
        return ImageFont.truetype(path, size)
    except OSError:
        return ImageFont.load_default()


def vertical_gradient(size, top, bottom):
    w, h = size
    img = Image.new("RGB", size, top)
    d = ImageDraw.Draw(img)
    for y in range(h):
        t = y / max(1, h - 1)
        c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
        d.line([(0, y), (w, y)], fill=c)
    return img


def backdrop(height=HEIGHT):
    img = vertical_gradient((WIDTH, height), (240, 242, 246), (214, 219, 228))
    d = ImageDraw.Draw(img)
    # Soft panels behind the two control columns keep their text readable.
    panel = (250, 251, 253)
    d.rounded_rectangle([3, 3, 302, 164], radius=8, fill=panel, outline=(205, 210, 220))
    d.rounded_rectangle([3, 168, 160, 462], radius=8, fill=panel, outline=(205, 210, 220))
    d.rounded_rectangle([416, 52, 553, 462], radius=8, fill=panel, outline=(205, 210, 220))
    # The time bar strip at the bottom.
    d.rectangle([0, height - TIME_BAR, WIDTH, height], fill=(226, 230, 237))
    d.line([(0, height - TIME_BAR), (WIDTH, height - TIME_BAR)], fill=(196, 202, 214))
    # Brand mark, top right.
    d.text((424, 10), "Cinnabrook", font=font(FONT_BOLD, 20), fill=CINNABAR)
    d.text((425, 33), "Mobile Video Converter", font=font(FONT, 10), fill=(110, 116, 128))
    return img


def handheld(img, body, hole, chin_buttons=True, glass_top=12, glass_bottom=None):
    """Draws a handheld with its screen hole at `hole` (x, y, w, h); the dark
    glass starts `glass_top` above the hole and ends at `glass_bottom`
    (default: just under the hole, reaching the subtitle lines)."""
    x0, y0, x1, y1 = body
    hx, hy, hw, hh = hole
    shadow = Image.new("L", img.size, 0)
    ImageDraw.Draw(shadow).rounded_rectangle([x0 + 4, y0 + 6, x1 + 4, y1 + 6], radius=26, fill=110)
    shadow = shadow.filter(ImageFilter.GaussianBlur(6))
    img.paste((90, 96, 110), (0, 0), shadow)

    d = ImageDraw.Draw(img)
    # Brushed silver body with a darker rim.
    body_img = vertical_gradient((x1 - x0, y1 - y0), (206, 210, 218), (160, 166, 178))
    mask = Image.new("L", body_img.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, x1 - x0 - 1, y1 - y0 - 1], radius=26, fill=255)
    img.paste(body_img, (x0, y0), mask)
    d.rounded_rectangle([x0, y0, x1, y1], radius=26, outline=(120, 126, 140), width=2)
    d.rounded_rectangle([x0 + 3, y0 + 3, x1 - 3, y1 - 3], radius=23, outline=(228, 231, 236), width=1)

    # Dark glass around the screen, reaching down under it so that the
    # white subtitle text below the picture stays readable.
    gx0, gy0 = min(hx - 10, 168), hy - glass_top
    gx1, gy1 = max(hx + hw + 10, 418), glass_bottom or min(max(hy + hh + 6, 446), y1 - 18)
    d.rounded_rectangle([gx0, gy0, gx1, gy1], radius=10, fill=(28, 30, 36), outline=(70, 74, 84))
    d.rectangle([hx - 2, hy - 2, hx + hw + 1, hy + hh + 1], outline=(60, 64, 72))
    d.rectangle([hx, hy, hx + hw - 1, hy + hh - 1], fill=(0, 0, 0))

    # Speaker slot and the four application buttons on the chin.
    cx = (x0 + x1) // 2
    if gy0 - y0 >= 16:
        d.rounded_rectangle([cx - 18, y0 + 8, cx + 18, y0 + 11], radius=2, fill=(120, 126, 140))
    if chin_buttons:
        by = y1 - 9
        for i, off in enumerate((-66, -34, 34, 66)):
            d.ellipse([cx + off - 5, by - 5, cx + off + 5, by + 5], fill=(184, 188, 198), outline=(118, 124, 138))
        d.ellipse([cx - 8, by - 6, cx + 8, by + 6], fill=CINNABAR, outline=(150, 40, 32))


def background(name, body, hole, height=HEIGHT, **glass):
    img = backdrop(height)
    handheld(img, body, hole, **glass)
    # The time bar lies over the picture's bottom; keep that strip plain.
    d = ImageDraw.Draw(img)
    d.rectangle([0, height - TIME_BAR, WIDTH, height], fill=(226, 230, 237))
    d.line([(0, height - TIME_BAR), (WIDTH, height - TIME_BAR)], fill=(196, 202, 214))
    img.save(os.path.join(RES, name), "JPEG", quality=92, subsampling=0)


def button_cell(kind, state):
    s = 48
    cell = Image.new("RGB", (s, s), (240, 242, 246))
    d = ImageDraw.Draw(cell)
    if state == "pressed":
        top, bottom, rim = (196, 202, 214), (226, 230, 237), (120, 126, 140)
    else:
        top, bottom, rim = (252, 252, 254), (220, 225, 233), (160, 166, 178)
    grad = vertical_gradient((s - 4, s - 4), top, bottom)
    mask = Image.new("L", grad.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, s - 5, s - 5], radius=8, fill=255)
    cell.paste(grad, (2, 2), mask)
    d.rounded_rectangle([2, 2, s - 3, s - 3], radius=8, outline=rim)

    off = 1 if state == "pressed" else 0
    accent = CINNABAR if state != "disabled" else (170, 170, 170)
    ink = INK if state != "disabled" else (150, 150, 150)
    paper = (255, 255, 255) if state != "disabled" else (228, 228, 228)
    ox, oy = 12 + off, 6 + off  # glyph box 24 x 22; the caption goes below it

    if kind == "open":  # a film frame with a play mark
        d.rounded_rectangle([ox, oy + 2, ox + 24, oy + 20], radius=3, fill=ink)
        for i in range(4):
            d.rectangle([ox + 2 + i * 6, oy + 3, ox + 4 + i * 6, oy + 4], fill=paper)
            d.rectangle([ox + 2 + i * 6, oy + 18, ox + 4 + i * 6, oy + 19], fill=paper)
        d.polygon([(ox + 9, oy + 7), (ox + 9, oy + 15), (ox + 17, oy + 11)], fill=accent)
    elif kind == "convert":  # an arrow into a handheld
        d.rounded_rectangle([ox + 13, oy, ox + 25, oy + 22], radius=3, fill=ink)
        d.rectangle([ox + 15, oy + 3, ox + 23, oy + 15], fill=paper)
        d.polygon([(ox, oy + 8), (ox + 7, oy + 8), (ox + 7, oy + 4), (ox + 13, oy + 11),
                   (ox + 7, oy + 18), (ox + 7, oy + 14), (ox, oy + 14)], fill=accent)
    elif kind == "help":  # a question mark in a disc
        d.ellipse([ox + 1, oy, ox + 23, oy + 22], fill=accent)
        d.text((ox + 6, oy + 1), "?", font=font(FONT_BOLD, 19), fill=paper)
    elif kind == "files":  # an open folder
        d.polygon([(ox, oy + 4), (ox + 9, oy + 4), (ox + 11, oy + 7), (ox + 24, oy + 7),
                   (ox + 24, oy + 20), (ox, oy + 20)], fill=ink)
        d.polygon([(ox + 3, oy + 10), (ox + 27, oy + 10), (ox + 24, oy + 20), (ox, oy + 20)], fill=accent)
    return cell


def buttons():
    img = Image.new("RGB", (144, 192))
    for row, kind in enumerate(("open", "convert", "help", "files")):
        for col, state in enumerate(("normal", "disabled", "pressed")):
            img.paste(button_cell(kind, state), (col * 48, row * 48))
    # A Windows bitmap without colour table: 24 bits, bottom-up.
    img.save(os.path.join(RES, "buttons.bmp"), "BMP")


def icon():
    os.makedirs(ICONS, exist_ok=True)
    big = 256
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([48, 8, 208, 248], radius=34, fill=(172, 178, 190, 255), outline=(96, 102, 116, 255), width=6)
    d.rounded_rectangle([68, 34, 188, 190], radius=10, fill=(28, 30, 36, 255))
    d.polygon([(108, 78), (108, 146), (160, 112)], fill=CINNABAR + (255,))
    d.ellipse([112, 204, 144, 236], fill=CINNABAR + (255,), outline=(150, 40, 32, 255), width=3)
    sizes = (16, 24, 32, 48, 64, 128, 256)
    for s in sizes:
        img.resize((s, s), Image.LANCZOS).save(os.path.join(ICONS, "cinnabrook-%d.png" % s))
    img.save(os.path.join(ICONS, "cinnabrook.ico"), sizes=[(s, s) for s in sizes if s <= 256])


def main():
    os.makedirs(RES, exist_ok=True)
    # Holes: (x, y, w, h) = the device table's origin and preview size.
    # "Palm" serves rows 0 and 1 in portrait (160 x 240 and 160 x 160 at
    # 219, 210); "Palm_land" row 0 in landscape; "Palm_lores" row 2.
    # The strip goes under the screen there: 454 to 502, on the glass.
    background("Palm.jpg", (166, 196, 420, PORTRAIT_HEIGHT - TIME_BAR - 4), (219, 210, 160, 240),
               height=PORTRAIT_HEIGHT, glass_top=7, glass_bottom=506)
    background("Palm_land.jpg", (163, 196, 423, 464), (173, 245, 240, 160))
    background("Palm_lores.jpg", (166, 190, 414, 464), (210, 250, 160, 160))
    buttons()
    icon()


if __name__ == "__main__":
    main()
