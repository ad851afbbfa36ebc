#!/usr/bin/python3
"""Draws every picture of resources/pictures/ from code, so that each one can be
remade and changed in one place.

    tools/draw-pictures.py [--out DIR] [--preview DIR]

Needs Debian's python3-pil and fonts-dejavu-core. Output is byte-for-byte the
same on every run. Each file is named by the resource name the program loads it
under; the extension tells its type. --preview also writes enlarged contact
sheets for looking at the small pictures.

Shapes are drawn on a canvas several times finer than the picture and then
reduced by area averaging, which anti-aliases curves while edges that lie on
whole pixels stay sharp; the 16-pixel icons are laid out on the pixel grid with
that in mind.
"""

import argparse
import math
import os
import struct
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont, ImageMath, ImageOps

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
FONT_BOLD = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")
FONT_BOOK = os.path.join(FONT_DIR, "DejaVuSans.ttf")

# ---------------------------------------------------------------------------
# Palette: the product's blue and teal, steel greys for hardware, amber as the
# accent, green and red only for results. Nothing inside an icon is pure white,
# because white is the mask colour of the BMP strips.

INK = (22, 42, 68)
STEEL_DARK = (72, 86, 104)
STEEL = (134, 148, 166)
STEEL_MID = (176, 188, 202)
STEEL_LIGHT = (212, 220, 229)
STEEL_HI = (240, 244, 248)
PAPER = (246, 249, 252)
PAPER_SHADE = (218, 227, 237)
SLATE_LIGHT = (124, 146, 174)
SLATE = (80, 100, 128)
SLATE_DARK = (52, 68, 92)

BLUE_DEEP = (14, 52, 110)
BLUE_DARK = (20, 82, 164)
BLUE = (34, 119, 218)
BLUE_LIGHT = (96, 166, 242)
BLUE_PALE = (196, 224, 252)

TEAL_DARK = (0, 112, 116)
TEAL = (18, 160, 156)
TEAL_LIGHT = (88, 212, 196)

AMBER_DARK = (184, 104, 0)
AMBER = (245, 164, 32)
AMBER_LIGHT = (255, 206, 104)

GREEN_DARK = (24, 118, 52)
GREEN = (46, 164, 80)
GREEN_LIGHT = (124, 212, 128)

RED_DARK = (158, 30, 34)
RED = (218, 62, 54)
RED_LIGHT = (246, 124, 108)

NEAR_WHITE = (250, 252, 253)


def rgba(c, a=255):
    return (c[0], c[1], c[2], a) if len(c) == 3 else c


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


# ---------------------------------------------------------------------------
# Paints: a plain colour or a gradient with colour stops.


class Linear:
    """Gradient along the line from p0 to p1 (picture pixels); stops are
    (position 0..1, colour)."""

    def __init__(self, p0, p1, stops):
        self.p0, self.p1, self.stops = p0, p1, stops


class Radial:
    """Gradient out from centre c to radius r (or (rx, ry))."""

    def __init__(self, c, r, stops):
        self.c = c
        self.r = r if isinstance(r, tuple) else (r, r)
        self.stops = stops


def vgrad(y0, y1, top, bottom):
    return Linear((0, y0), (0, y1), [(0, top), (1, bottom)])


def _lut(stops):
    stops = [(t, rgba(c)) for t, c in stops]
    out = [[], [], [], []]
    for i in range(256):
        t = i / 255
        if t <= stops[0][0]:
            c = stops[0][1]
        elif t >= stops[-1][0]:
            c = stops[-1][1]
        else:
            for (ta, ca), (tb, cb) in zip(stops, stops[1:]):
                if ta <= t <= tb:
                    f = 0 if tb == ta else (t - ta) / (tb - ta)
                    c = tuple(ca[k] + (cb[k] - ca[k]) * f for k in range(4))
                    break
        for k in range(4):
            out[k].append(int(round(c[k])))
    return out


_PAD = 40 * 256
_RAMP = None
_RADIAL = None


def _ramp():
    global _RAMP
    if _RAMP is None:
        data = [0] * _PAD + list(range(256)) + [255] * _PAD
        _RAMP = Image.new("L", (len(data), 1))
        _RAMP.putdata(data)
    return _RAMP


def _radial_ramp():
    global _RADIAL
    if _RADIAL is None:
        n = 1024
        img = Image.new("L", (n, n))
        h = n / 2
        img.putdata([min(255, int(math.hypot(x + 0.5 - h, y + 0.5 - h) / h * 255))
                     for y in range(n) for x in range(n)])
        _RADIAL = img
    return _RADIAL


# ---------------------------------------------------------------------------
# Canvas: coordinates are picture pixels (floats); pixel i covers [i, i + 1).


class Canvas:
    def __init__(self, w, h, ss=16, background=None):
        self.w, self.h, self.ss = w, h, ss
        self.W, self.H = w * ss, h * ss
        self.img = Image.new("RGBA", (self.W, self.H), rgba(background) if background else (0, 0, 0, 0))

    # -- masks -------------------------------------------------------------
    def mask(self):
        return Image.new("L", (self.W, self.H), 0)

    def _box(self, x0, y0, x1, y1):
        s = self.ss
        return [round(x0 * s), round(y0 * s), round(x1 * s) - 1, round(y1 * s) - 1]

    def rect(self, x0, y0, x1, y1, r=0):
        m = self.mask()
        d = ImageDraw.Draw(m)
        if r > 0:
            d.rounded_rectangle(self._box(x0, y0, x1, y1), radius=round(r * self.ss), fill=255)
        else:
            d.rectangle(self._box(x0, y0, x1, y1), fill=255)
        return m

    def ellipse(self, x0, y0, x1, y1):
        m = self.mask()
        ImageDraw.Draw(m).ellipse(self._box(x0, y0, x1, y1), fill=255)
        return m

    def circle(self, cx, cy, r):
        return self.ellipse(cx - r, cy - r, cx + r, cy + r)

    def poly(self, pts):
        m = self.mask()
        s = self.ss
        ImageDraw.Draw(m).polygon([(x * s, y * s) for x, y in pts], fill=255)
        return m

    def pie(self, cx, cy, r, a0, a1):
        """Sector of the circle from angle a0 to a1 (degrees, clockwise from 3 o'clock)."""
        m = self.mask()
        ImageDraw.Draw(m).pieslice(self._box(cx - r, cy - r, cx + r, cy + r), a0, a1, fill=255)
        return m

    def ring(self, cx, cy, r_out, r_in, a0=None, a1=None):
        m = sub(self.circle(cx, cy, r_out), self.circle(cx, cy, r_in))
        if a0 is not None:
            m = inter(m, self.pie(cx, cy, r_out + 2, a0, a1))
        return m

    def line(self, pts, width, round_caps=True):
        m = self.mask()
        s = self.ss
        d = ImageDraw.Draw(m)
        sp = [(x * s, y * s) for x, y in pts]
        d.line(sp, fill=255, width=max(1, round(width * s)), joint="curve")
        if round_caps:
            rr = width * s / 2
            for x, y in (sp[0], sp[-1]):
                d.ellipse([x - rr, y - rr, x + rr, y + rr], fill=255)
        return m

    def text(self, x, y, text, font, size, anchor="la", spacing=0):
        """Text mask; (x, y) is the anchor point in picture pixels. spacing
        adds that many picture pixels between letters."""
        m = self.mask()
        f = ImageFont.truetype(font, round(size * self.ss))
        d = ImageDraw.Draw(m)
        if spacing == 0:
            d.text((x * self.ss, y * self.ss), text, font=f, fill=255, anchor=anchor)
            return m
        widths = [f.getlength(ch) for ch in text]
        total = sum(widths) + spacing * self.ss * (len(text) - 1)
        if anchor[0] == "m":
            cx = x * self.ss - total / 2
        elif anchor[0] == "r":
            cx = x * self.ss - total
        else:
            cx = x * self.ss
        for ch, wch in zip(text, widths):
            d.text((cx, y * self.ss), ch, font=f, fill=255, anchor="l" + anchor[1])
            cx += wch + spacing * self.ss
        return m

    def pixels(self, x0, y0, rows, colours):
        """Hand-set pixels: rows of characters, each a key of colours ('.' and
        ' ' leave the pixel alone). Drawn as whole pixels, so they stay sharp."""
        s = self.ss
        for j, row in enumerate(rows):
            for i, ch in enumerate(row):
                if ch in ". ":
                    continue
                c = rgba(colours[ch])
                x, y = (x0 + i) * s, (y0 + j) * s
                layer = Image.new("RGBA", (s, s), c)
                base = self.img.crop((x, y, x + s, y + s))
                self.img.paste(Image.alpha_composite(base, layer), (x, y))

    # -- mask operations ---------------------------------------------------
    def _morph(self, m, d, square, pick):
        # Alternating 3x3 square and plus-shaped steps grow or shrink a shape
        # by close to the same distance in every direction. The margin keeps
        # shapes that touch the picture's edge from wrapping round.
        n = round(d * self.ss)
        m = ImageOps.expand(m, border=n + 2, fill=0)
        for i in range(n):
            if i % 2 == 0:
                m = m.filter(square(3))
            else:
                base = m
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    m = pick(m, ImageChops.offset(base, dx, dy))
        return m.crop((n + 2, n + 2, n + 2 + self.W, n + 2 + self.H))

    def erode(self, m, d):
        """Shrinks a mask by d picture pixels (close to a round pen)."""
        return self._morph(m, d, ImageFilter.MinFilter, ImageChops.darker)

    def dilate(self, m, d):
        return self._morph(m, d, ImageFilter.MaxFilter, ImageChops.lighter)

    def shift(self, m, dx, dy):
        out = self.mask()
        out.paste(m, (round(dx * self.ss), round(dy * self.ss)))
        return out

    def top_band(self, m, k):
        """The part of m within k pixels of its top edge."""
        return sub(m, self.shift(m, 0, k))

    def bottom_band(self, m, k):
        return sub(m, self.shift(m, 0, -k))

    # -- painting ----------------------------------------------------------
    def _paint_image(self, paint):
        if isinstance(paint, Linear):
            (ax, ay), (bx, by) = paint.p0, paint.p1
            s = self.ss
            ax, ay, bx, by = ax * s, ay * s, bx * s, by * s
            dx, dy = bx - ax, by - ay
            l2 = dx * dx + dy * dy
            k = 255 / l2
            t = _ramp().transform((self.W, self.H), Image.AFFINE,
                                  (k * dx, k * dy, _PAD - k * (ax * dx + ay * dy), 0, 0, 0.5),
                                  resample=Image.BILINEAR)
            stops = paint.stops
        elif isinstance(paint, Radial):
            (cx, cy), (rx, ry) = paint.c, paint.r
            s = self.ss
            n = _radial_ramp().size[0]
            h = n / 2
            fx, fy = h / (rx * s), h / (ry * s)
            t = _radial_ramp().transform((self.W, self.H), Image.AFFINE,
                                         (fx, 0, h - fx * cx * s, 0, fy, h - fy * cy * s),
                                         resample=Image.BILINEAR, fillcolor=255)
            stops = paint.stops
        else:
            return Image.new("RGBA", (self.W, self.H), rgba(paint))
        lut = _lut(stops)
        return Image.merge("RGBA", [t.point(lut[k]) for k in range(4)])

    def fill(self, m, paint, opacity=1.0):
        layer = self._paint_image(paint)
        a = ImageChops.multiply(layer.getchannel("A"), m)
        if opacity < 1:
            a = a.point(lambda v: int(round(v * opacity)))
        layer.putalpha(a)
        self.img = Image.alpha_composite(self.img, layer)

    def outlined(self, m, outline, paint, w=1.0):
        """Fills m with the outline colour and its inside (w pixels in) with paint;
        returns the inside mask."""
        self.fill(m, outline)
        inner = self.erode(m, w)
        self.fill(inner, paint)
        return inner

    def clear(self, m):
        """Makes the canvas transparent under the mask."""
        self.img.putalpha(ImageChops.subtract(self.img.getchannel("A"), m))

    def shadow(self, m, dx=0.0, dy=1.0, blur=1.0, colour=(0, 0, 0), opacity=0.3):
        sm = self.shift(m, dx, dy)
        if blur > 0:
            sm = sm.filter(ImageFilter.GaussianBlur(blur * self.ss))
        self.fill(sm, colour, opacity)

    def paste_smooth(self, picture, x, y, size):
        """Lays a picture drawn at a larger size onto the canvas at size x size."""
        big = picture.resize((round(size * self.ss), round(size * self.ss)), Image.LANCZOS)
        layer = Image.new("RGBA", (self.W, self.H), (0, 0, 0, 0))
        layer.paste(big, (round(x * self.ss), round(y * self.ss)))
        self.img = Image.alpha_composite(self.img, layer)

    def result(self):
        # Averaged with premultiplied alpha in floating point, so that faint
        # edge pixels keep their true colour (8-bit premultiplying makes noise
        # of them, which would show in the masked formats).
        size = (self.w, self.h)
        a_hi = self.img.getchannel("A").convert("F")
        a = a_hi.resize(size, Image.BOX)
        bands = []
        for ch in "RGB":
            c_hi = self.img.getchannel(ch).convert("F")
            p = ImageMath.eval("c * a", c=c_hi, a=a_hi).resize(size, Image.BOX)
            bands.append(ImageMath.eval("convert(min(p / (a + 0.0001) + 0.5, 255.0), 'L')", p=p, a=a))
        bands.append(ImageMath.eval("convert(min(a + 0.5, 255.0), 'L')", a=a))
        return Image.merge("RGBA", bands)


def union(*ms):
    out = ms[0]
    for m in ms[1:]:
        out = ImageChops.lighter(out, m)
    return out


def sub(a, b):
    return ImageChops.subtract(a, b)


def inter(a, b):
    return ImageChops.multiply(a, b)


# ---------------------------------------------------------------------------
# Shared pieces, in picture pixels.


def steel_body(y0, y1):
    return Linear((0, y0), (0, y1), [(0, STEEL_HI), (0.45, STEEL_LIGHT), (1, STEEL_MID)])


def drive_slab(cv, x0, y0, x1, y1, top, r=1.0, w=1.0, led=TEAL_LIGHT, vents=3):
    """A hard-disk drive seen from the front and a little above: a light top
    face `top` pixels deep over a steel front with vents and a lamp."""
    body = cv.rect(x0, y0, x1, y1, r)
    inner = cv.outlined(body, STEEL_DARK, steel_body(y0, y1), w)
    # top face, lit from above, and a darker seam under it
    face = inter(inner, cv.rect(x0, y0, x1, y0 + w + top))
    cv.fill(face, Linear((0, y0), (0, y0 + w + top), [(0, PAPER), (1, STEEL_LIGHT)]))
    cv.fill(inter(inner, cv.rect(x0, y0 + w + top, x1, y0 + w + top + w)), STEEL, 0.9)
    fy0, fy1 = y0 + 2 * w + top, y1 - w
    # vents on the left of the front
    unit = max(1.0, round(w))
    for i in range(vents):
        vx = x0 + w + unit * (1 + 2 * i)
        cv.fill(cv.rect(vx, fy0 + unit, vx + unit, fy1 - unit), STEEL_DARK, 0.75)
    if led:
        lw = 2 * unit
        lx1 = x1 - w - unit
        cv.fill(cv.rect(lx1 - lw, fy0 + unit, lx1, fy1 - unit), led)
    return body


def arrow_down(cv, cx, y0, y1, shaft, head, head_len):
    """Arrow pointing down: shaft width, head width, head length."""
    hs, hh = shaft / 2, head / 2
    yb = y1 - head_len
    return cv.poly([(cx - hs, y0), (cx + hs, y0), (cx + hs, yb), (cx + hh, yb),
                    (cx, y1), (cx - hh, yb), (cx - hs, yb)])


def arc_arrow(cv, cx, cy, r, width, a0, a1, head, head_len, clockwise=True):
    """A ring segment from a0 to a1 degrees (clockwise from 3 o'clock) that
    ends in an arrow head at a1 (clockwise) or at a0 (counter-clockwise)."""
    m = cv.ring(cx, cy, r + width / 2, r - width / 2, a0, a1)
    a = math.radians(a1 if clockwise else a0)
    px, py = cx + r * math.cos(a), cy + r * math.sin(a)
    # direction of travel along the circle
    tx, ty = (-math.sin(a), math.cos(a)) if clockwise else (math.sin(a), -math.cos(a))
    nx, ny = math.cos(a), math.sin(a)
    hh = head / 2
    tip = (px + tx * head_len, py + ty * head_len)
    return union(m, cv.poly([(px + nx * hh, py + ny * hh), tip, (px - nx * hh, py - ny * hh)]))


def sheet(cv, x0, y0, x1, y1, fold, w=1.0):
    """A document sheet with its top right corner folded; returns the sheet mask."""
    m = cv.poly([(x0, y0), (x1 - fold, y0), (x1, y0 + fold), (x1, y1), (x0, y1)])
    cv.outlined(m, STEEL_DARK, Linear((x0, y0), (x1, y1), [(0, PAPER), (1, PAPER_SHADE)]), w)
    corner = cv.poly([(x1 - fold, y0), (x1 - fold, y0 + fold), (x1, y0 + fold)])
    cv.fill(corner, STEEL_DARK)
    cv.fill(cv.erode(corner, w * 0.9), STEEL_LIGHT)
    return m


def badge(cv, cx, cy, r, light, mid, dark, w=1.0):
    m = cv.circle(cx, cy, r)
    return cv.outlined(m, dark, Linear((cx, cy - r), (cx, cy + r), [(0, light), (1, mid)]), w)


# ---------------------------------------------------------------------------
# Result writers.


def save_png(img, path):
    img.save(path, "PNG", optimize=True)


def _bmp(width, height, bpp, rows):
    """A bottom-up BMP with a BITMAPINFOHEADER; rows are top-down byte strings."""
    stride = (width * bpp // 8 + 3) & ~3
    pixels = b"".join(r + b"\0" * (stride - len(r)) for r in reversed(rows))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0, len(pixels), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + pixels


def masked_rgb(img, matte):
    """RGBA to RGB with pure white wherever the picture is (nearly) transparent;
    the few edge pixels take their colour over the matte. Pure white never
    occurs inside the picture."""
    out = Image.new("RGB", img.size)
    px = []
    for r, g, b, a in img.getdata():
        if a < 80:
            px.append((255, 255, 255))
        else:
            t = a / 255
            c = tuple(int(round(v * t + m * (1 - t))) for v, m in zip((r, g, b), matte))
            px.append((254, 254, 254) if c == (255, 255, 255) else c)
    out.putdata(px)
    return out


def save_bmp24_masked(img, path, matte):
    rgb = masked_rgb(img, matte)
    w, h = rgb.size
    data = rgb.tobytes("raw", "BGR")
    rows = [data[y * w * 3:(y + 1) * w * 3] for y in range(h)]
    with open(path, "wb") as f:
        f.write(_bmp(w, h, 24, rows))
    return rgb


def save_bmp32_masked(img, path):
    """32-bit BMP with real alpha; fully transparent pixels are pure white so
    that a reader that goes by the white mask colour sees the same shape."""
    w, h = img.size
    px = []
    for r, g, b, a in img.getdata():
        if a == 0:
            px.append((255, 255, 255, 0))
        else:
            px.append((254, 254, 254, a) if (r, g, b) == (255, 255, 255) else (r, g, b, a))
    clean = Image.new("RGBA", img.size)
    clean.putdata(px)
    data = clean.tobytes("raw", "BGRA")
    rows = [data[y * w * 4:(y + 1) * w * 4] for y in range(h)]
    with open(path, "wb") as f:
        f.write(_bmp(w, h, 32, rows))
    return clean


def ico_bytes(images):
    """An .ico whose entries are all 32-bit DIBs with an AND mask (readable by
    every icon reader, including the toolkit's own)."""
    entries, blobs = [], []
    for img in images:
        w, h = img.size
        data = img.tobytes("raw", "BGRA")
        rows = [data[y * w * 4:(y + 1) * w * 4] for y in range(h)]
        xor = b"".join(reversed(rows))
        mstride = ((w + 31) // 32) * 4
        mask_rows = []
        alpha = img.getchannel("A").tobytes()
        for y in range(h):
            bits = bytearray(mstride)
            for x in range(w):
                if alpha[y * w + x] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask_rows.append(bytes(bits))
        andm = b"".join(reversed(mask_rows))
        info = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(andm), 0, 0, 0, 0)
        blobs.append(info + xor + andm)
        entries.append((w, h))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (w, h), blob in zip(entries, blobs):
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return out + b"".join(blobs)


# ---------------------------------------------------------------------------
# 16 x 16 icons: page icons of the bar and the job results.


def icon16_disk():
    """A hard disk seen from above: case, platter, hub and head arm."""
    cv = Canvas(16, 16)
    case = cv.rect(2, 1, 14, 15, 1.5)
    cv.outlined(case, INK, Linear((0, 1), (0, 15), [(0, SLATE_LIGHT), (1, SLATE)]))
    plat = cv.circle(8, 7, 5)
    cv.fill(plat, SLATE_DARK)
    cv.fill(cv.erode(plat, 1), Radial((6.5, 5.5), 6, [(0, PAPER), (0.6, STEEL_HI), (1, STEEL_LIGHT)]))
    cv.fill(cv.rect(7, 6, 9, 8), BLUE_DARK)
    cv.pixels(9, 9, ["x..",
                     ".x.",
                     "..x",
                     "..o"], {"x": BLUE_DARK, "o": STEEL_LIGHT})
    cv.pixels(11, 12, ["oo",
                       "oo"], {"o": STEEL_LIGHT})
    return cv.result()


def icon16_volume():
    """A volume: a drive with its fill level under it."""
    cv = Canvas(16, 16)
    drive_slab(cv, 1, 2, 15, 10, top=2)
    bar = cv.rect(1, 11, 15, 15, 1)
    inner = cv.outlined(bar, STEEL_DARK, STEEL_HI)
    cv.fill(inter(inner, cv.rect(2, 12, 10, 14)), vgrad(12, 14, BLUE_LIGHT, BLUE))
    return cv.result()


def icon16_usb():
    cv = Canvas(16, 16)
    plug = cv.rect(5, 1, 11, 6)
    cv.outlined(plug, STEEL_DARK, steel_body(1, 6))
    cv.fill(cv.rect(6, 3, 7, 4), STEEL_DARK)
    cv.fill(cv.rect(9, 3, 10, 4), STEEL_DARK)
    body = cv.rect(4, 5, 12, 15, 1.5)
    cv.outlined(body, BLUE_DARK, Linear((4, 0), (12, 0), [(0, BLUE_LIGHT), (1, BLUE)]))
    cv.fill(cv.rect(7, 11, 9, 13), TEAL_LIGHT)
    return cv.result()


def icon16_optical():
    cv = Canvas(16, 16)
    disc = cv.circle(8, 8, 7.5)
    cv.outlined(disc, (110, 124, 142), Linear((2, 2), (14, 14), [(0, PAPER), (0.3, (178, 212, 250)), (0.5, STEEL_HI),
                                                                  (0.7, (184, 236, 214)), (0.85, (250, 226, 190)),
                                                                  (1, STEEL_LIGHT)]))
    cv.fill(cv.ring(8, 8, 3, 1), STEEL)
    return _punch(cv.result(), 8, 8, 1)


def _punch(img, cx, cy, r):
    """Clears a round hole in a finished picture."""
    cv = Canvas(img.width, img.height)
    hole = cv.circle(cx, cy, r).resize(img.size, Image.BOX)
    a = ImageChops.subtract(img.getchannel("A"), hole)
    out = img.copy()
    out.putalpha(a)
    return out


def icon16_network():
    cv = Canvas(16, 16)
    drive_slab(cv, 1, 1, 15, 9, top=2)
    cv.fill(cv.rect(7, 9, 9, 13), STEEL_DARK)
    cv.fill(cv.rect(1, 12, 15, 14), STEEL_DARK)
    cv.fill(cv.rect(6, 11, 10, 15, 1), BLUE_DARK)
    cv.fill(cv.rect(7, 12, 9, 14), BLUE_LIGHT)
    return cv.result()


def icon16_backup():
    """Backup: an arrow that goes down into the drive."""
    cv = Canvas(16, 16)
    drive_slab(cv, 1, 9, 15, 15, top=1, vents=2)
    a = arrow_down(cv, 8, 0, 11, 4, 10, 5)
    cv.shadow(a, 0, 0.6, 0.5, INK, 0.35)
    cv.outlined(a, BLUE_DARK, vgrad(0, 11, BLUE_LIGHT, BLUE))
    return cv.result()


def icon16_restore():
    """Restore: an undo arrow that turns back down into the drive."""
    cv = Canvas(16, 16)
    drive_slab(cv, 1, 9, 15, 15, top=1, vents=2)
    a = union(cv.poly([(0.5, 5), (5, 0.5), (5, 9.5)]),
              cv.rect(4.5, 3, 10, 7),
              cv.pie(10, 7, 4, 270, 360),
              cv.rect(10, 7, 14, 11.5))
    cv.shadow(a, 0, 0.6, 0.5, INK, 0.35)
    cv.outlined(a, TEAL_DARK, vgrad(1, 11, TEAL_LIGHT, TEAL))
    return cv.result()


def icon16_check():
    """Check image: the image file with a green tick."""
    cv = Canvas(16, 16)
    sheet(cv, 2, 0, 12, 14, 3)
    image_mark16(cv, 6, 6)
    cv.fill(cv.rect(4, 11, 8, 12), STEEL_MID)
    b = cv.circle(11.5, 11.5, 4.5)
    cv.clear(cv.dilate(b, 1))
    badge(cv, 11.5, 11.5, 4.5, GREEN_LIGHT, GREEN, GREEN_DARK)
    cv.pixels(9, 9, ["....x",
                     "...xx",
                     "x.xx.",
                     "xxx..",
                     ".x..."], {"x": NEAR_WHITE})
    return cv.result()


def image_mark16(cv, x0, y0):
    """The disk image emblem on the pixel grid: 6 x 6, a blue disc with the
    upper right quarter in amber and a light hub."""
    cv.pixels(x0 - 3, y0 - 3, [".bbaa.",
                               "bBBAAa",
                               "bBhhAa",
                               "bBhhBb",
                               "bBBBBb",
                               ".bbbb."], {"b": BLUE_DARK, "B": BLUE, "a": AMBER_DARK, "A": AMBER, "h": PAPER})


def icon16_clock():
    cv = Canvas(16, 16)
    face = cv.circle(7.5, 7.5, 7.5)
    cv.outlined(face, BLUE_DARK, Linear((0, 1), (0, 15), [(0, PAPER), (1, PAPER_SHADE)]))
    for x, y in ((7, 2), (12, 7), (7, 12), (2, 7)):
        cv.fill(cv.rect(x, y, x + 1, y + 1), STEEL)
    cv.fill(cv.rect(7, 3, 8, 8), INK)
    cv.fill(cv.rect(7, 7, 11, 8), INK)
    cv.fill(cv.rect(7, 7, 8, 8), AMBER_DARK)
    return cv.result()


def icon16_image():
    """An image file: a sheet carrying the product's disk-and-sector mark."""
    cv = Canvas(16, 16)
    sheet(cv, 2, 0, 14, 16, 4)
    image_mark16(cv, 8, 9)
    return cv.result()


def glyph_mask(cv, glyph, cx, cy, size, font=FONT_BOLD):
    return cv.text(cx, cy, glyph, font, size, anchor="mm")


def badge16(colours, x0, y0, rows, ink):
    """A round 16-pixel badge with a sign set by hand on the pixel grid."""
    cv = Canvas(16, 16)
    badge(cv, 8, 8, 7.5, *colours)
    cv.pixels(x0, y0, rows, ink)
    return cv.result()


def icon16_help():
    return badge16((BLUE_LIGHT, BLUE, BLUE_DARK), 5, 3,
                   ["o####o",
                    "##oo##",
                    "....##",
                    "..o##o",
                    "..##o.",
                    "..##..",
                    "......",
                    "..##..",
                    "..##.."], {"#": NEAR_WHITE, "o": (176, 208, 246)})


def icon16_about():
    return badge16((TEAL_LIGHT, TEAL, TEAL_DARK), 6, 3,
                   [".##.",
                    ".##.",
                    "....",
                    "###.",
                    ".##.",
                    ".##.",
                    ".##.",
                    ".##.",
                    "####"], {"#": NEAR_WHITE})


def icon16_success():
    return badge16((GREEN_LIGHT, GREEN, GREEN_DARK), 4, 4,
                   [".......o",
                    "......##",
                    ".....##o",
                    "o...##o.",
                    "##o##o..",
                    "o###o...",
                    ".o#o...."], {"#": NEAR_WHITE, "o": (176, 228, 184)})


def icon16_failure():
    return badge16((RED_LIGHT, RED, RED_DARK), 4, 4,
                   ["o#....#o",
                    "##o..o##",
                    "o##oo##o",
                    ".o####o.",
                    ".o####o.",
                    "o##oo##o",
                    "##o..o##",
                    "o#....#o"], {"#": NEAR_WHITE, "o": (246, 178, 170)})


def icon16_web():
    cv = Canvas(16, 16)
    g = cv.circle(8, 8, 7)
    inner = cv.outlined(g, BLUE_DARK, Radial((6, 5), 9, [(0, BLUE_LIGHT), (1, BLUE)]))
    land = union(cv.poly([(4, 3), (8, 2.5), (9, 5), (7, 7), (8, 9), (6, 12), (4.5, 10), (4, 7), (2.5, 6)]),
                 cv.poly([(10, 8), (13, 7.5), (13.5, 11), (11, 13), (10, 11)]))
    cv.fill(inter(land, inner), TEAL_LIGHT)
    return cv.result()


def icon16_book():
    cv = Canvas(16, 16)
    cover = cv.rect(3, 1, 13, 15, 1)
    cv.outlined(cover, BLUE_DEEP, Linear((3, 0), (13, 0), [(0, BLUE), (1, BLUE_DARK)]))
    cv.fill(cv.rect(3, 12, 13, 15, 1), BLUE_DEEP)
    cv.fill(cv.rect(5, 12, 13, 14), PAPER)
    cv.fill(cv.rect(6, 4, 11, 5), BLUE_PALE)
    cv.fill(cv.rect(6, 6, 10, 7), BLUE_PALE)
    return cv.result()


def icon16_tip():
    cv = Canvas(16, 16)
    bulb = union(cv.circle(8, 6.5, 5), cv.poly([(5, 9), (11, 9), (10, 12), (6, 12)]))
    cv.outlined(bulb, AMBER_DARK, Radial((7, 5), 6, [(0, (255, 236, 170)), (1, AMBER)]))
    cv.fill(cv.rect(6, 12, 10, 15, 1), STEEL_DARK)
    cv.fill(cv.rect(6, 13, 10, 14), STEEL_LIGHT)
    return cv.result()


def icon16_warning():
    cv = Canvas(16, 16)
    tri = cv.poly([(8, 0.6), (15.6, 15), (0.4, 15)])
    cv.outlined(tri, AMBER_DARK, vgrad(1, 15, AMBER_LIGHT, AMBER))
    cv.pixels(7, 5, ["##",
                     "##",
                     "##",
                     "##",
                     "##",
                     "..",
                     "##",
                     "##"], {"#": INK})
    return cv.result()


def strip(icons):
    out = Image.new("RGBA", (16 * len(icons), 16), (0, 0, 0, 0))
    for i, f in enumerate(icons):
        out.paste(f(), (16 * i, 0))
    return out


PAGE_STRIPS = {
    # index 0 "Disks", 1 "Volumes"; the others are spares in the same style
    "BAR_PG_BMP_STORAGE": [icon16_disk, icon16_volume, icon16_usb, icon16_optical, icon16_network],
    # index 0 "Backup", 1 "Restore"
    "BAR_PG_BMP_BACKREST": [icon16_backup, icon16_restore, icon16_check, icon16_clock, icon16_image],
    # index 1 "About"
    "BAR_PG_BMP_HELP": [icon16_help, icon16_about, icon16_web, icon16_book, icon16_tip],
}

# the bar's background, over which the few half-covered edge pixels are mixed
BAR_MATTE = (228, 228, 228)


# ---------------------------------------------------------------------------
# Previews: enlarged contact sheets over a light, a mid and a dark background.


def preview_sheet(items, scale, backgrounds=((255, 255, 255), (226, 226, 226), (60, 64, 72))):
    pad = 8
    cols = []
    for name, img in items:
        cols.append(img)
    w = sum(i.width * scale + pad for i in cols) + pad
    h = (max(i.height for i in cols) * scale + pad) * len(backgrounds) + pad
    sheet_img = Image.new("RGB", (w, h), (128, 128, 128))
    y = pad
    for bg in backgrounds:
        x = pad
        for img in cols:
            tile = Image.new("RGBA", img.size, rgba(bg))
            tile = Image.alpha_composite(tile, img.convert("RGBA"))
            sheet_img.paste(tile.resize((img.width * scale, img.height * scale), Image.NEAREST), (x, y))
            x += img.width * scale + pad
        y += max(i.height for i in cols) * scale + pad
    return sheet_img


# ---------------------------------------------------------------------------
# 32 x 32 catalog icons and 48 x 48 toolbar icons.


def platter(cv, cx, cy, r, hub, tracks=2, rim=STEEL, w=1.0):
    m = cv.circle(cx, cy, r)
    inner = cv.outlined(m, rim, Radial((cx - r * 0.25, cy - r * 0.3), r * 1.3,
                                       [(0, PAPER), (0.55, STEEL_LIGHT), (1, STEEL_MID)]), w)
    for i in range(tracks):
        rr = hub + (r - hub) * (i + 1) / (tracks + 1)
        cv.fill(cv.ring(cx, cy, rr + 0.35, rr - 0.35), STEEL, 0.35)
    # the sheen of a spinning disk
    cv.fill(inter(inner, cv.pie(cx, cy, r, 200, 250)), NEAR_WHITE, 0.55)
    cv.fill(inter(inner, cv.pie(cx, cy, r, 20, 70)), NEAR_WHITE, 0.3)
    hm = cv.circle(cx, cy, hub)
    cv.outlined(hm, BLUE_DARK, Radial((cx - hub * 0.3, cy - hub * 0.3), hub * 1.4, [(0, BLUE_LIGHT), (1, BLUE)]), w)
    cv.fill(cv.circle(cx, cy, hub * 0.35), STEEL_HI)
    return m


def head_arm(cv, px, py, tx, ty, width, pivot, w=1.0):
    arm = union(cv.line([(px, py), (tx, ty)], width), cv.circle(px, py, pivot))
    cv.shadow(arm, 0.3, 0.6, 0.6, INK, 0.3)
    cv.outlined(arm, STEEL_DARK, Linear((px, py - pivot), (px, py + pivot), [(0, STEEL_LIGHT), (1, STEEL)]), w)
    cv.fill(cv.circle(px, py, pivot * 0.45), BLUE_DARK)
    cv.fill(cv.circle(tx, ty, width * 0.5), BLUE)


def cat_storage():
    cv = Canvas(32, 32, 8)
    case = cv.rect(4, 1, 28, 31, 3)
    cv.shadow(case, 0, 1, 1, INK, 0.3)
    inner = cv.outlined(case, INK, Linear((0, 1), (0, 31), [(0, SLATE_LIGHT), (1, SLATE)]))
    cv.fill(cv.top_band(inner, 1), NEAR_WHITE, 0.35)
    for x, y in ((6.5, 3.5), (25.5, 3.5), (6.5, 28.5), (25.5, 28.5)):
        cv.fill(cv.circle(x, y, 1), SLATE_DARK)
    platter(cv, 16, 13, 10, 3, tracks=3)
    head_arm(cv, 23.5, 26, 18.2, 17.5, 2.2, 2.6)
    cv.fill(cv.rect(7, 25, 10, 27, 0.6), TEAL_LIGHT)
    return cv.result()


def cycle_arrows(cv, cx, cy, r, width, head, head_len, gap, colours):
    """Two arrows chasing each other round a circle: the upper one runs
    clockwise to the right, the lower one back to the left."""
    out = []
    for (a0, a1), (light, mid, dark) in zip(((180 + gap, 360 - gap - 8), (gap, 180 - gap - 8)), colours):
        m = arc_arrow(cv, cx, cy, r, width, a0, a1, head, head_len)
        out.append((m, light, mid, dark))
    return out


def cat_backrest():
    cv = Canvas(32, 32, 8)
    arrows = cycle_arrows(cv, 16, 16.5, 11.5, 4, 9, 5.5, 12,
                          [(BLUE_LIGHT, BLUE, BLUE_DARK), (TEAL_LIGHT, TEAL, TEAL_DARK)])
    for m, light, mid, dark in arrows:
        cv.shadow(m, 0, 0.8, 0.8, INK, 0.3)
        cv.outlined(m, dark, Radial((12, 8), 20, [(0, light), (1, mid)]))
    d = cv.rect(6, 11, 26, 22, 1.5)
    cv.shadow(d, 0, 1, 1, INK, 0.35)
    drive_slab(cv, 6, 11, 26, 22, top=3, r=1.5)
    return cv.result()


def cat_help():
    cv = Canvas(32, 32, 8)
    m = cv.circle(16, 16, 14.5)
    cv.shadow(m, 0, 1, 1, INK, 0.35)
    inner = badge(cv, 16, 16, 14.5, BLUE_LIGHT, BLUE, BLUE_DARK)
    cv.fill(inter(inner, cv.ellipse(5, 2.5, 27, 17)), NEAR_WHITE, 0.18)
    q = glyph_mask(cv, "?", 16.3, 17, 22)
    cv.shadow(q, 0, 1, 0.5, BLUE_DEEP, 0.5)
    cv.fill(q, NEAR_WHITE)
    return cv.result()


def drive_box(cv, x0, y0, x1, y1, depth, r, w=1.0):
    """A larger drive: a lit top face in perspective above the front."""
    top = cv.poly([(x0 + depth, y0), (x1 - depth, y0), (x1, y0 + depth), (x0, y0 + depth)])
    front = cv.rect(x0, y0 + depth - r, x1, y1, r)
    whole = union(top, front)
    cv.shadow(whole, 0, 1.5, 1.5, INK, 0.35)
    cv.fill(whole, STEEL_DARK)
    cv.fill(cv.erode(top, w), Linear((0, y0), (0, y0 + depth), [(0, PAPER), (1, STEEL_LIGHT)]))
    fi = cv.erode(front, w)
    fi = sub(fi, cv.rect(x0, 0, x1, y0 + depth + w))
    cv.fill(fi, steel_body(y0 + depth, y1))
    cv.fill(cv.top_band(fi, 1), PAPER, 0.7)
    fy0, fy1 = y0 + depth + w, y1 - w
    for i in range(4):
        vx = x0 + 4 + 3 * i
        cv.fill(cv.rect(vx, fy0 + 3, vx + 1.5, fy1 - 3, 0.5), STEEL_DARK, 0.7)
    cv.fill(cv.rect(x1 - 9, fy0 + (fy1 - fy0) / 2 - 1.2, x1 - 4, fy0 + (fy1 - fy0) / 2 + 1.2, 1), TEAL_LIGHT)
    return whole


def tool_backup():
    cv = Canvas(48, 48, 8)
    drive_box(cv, 3, 27, 45, 45, 6, 2.5, 1.25)
    a = arrow_down(cv, 24, 1.5, 35, 13, 28, 14)
    cv.shadow(a, 0, 1.5, 1.5, INK, 0.4)
    inner = cv.outlined(a, BLUE_DARK, vgrad(1, 35, BLUE_LIGHT, BLUE), 1.25)
    cv.fill(inter(inner, cv.rect(0, 0, 24, 48)), NEAR_WHITE, 0.12)
    return cv.result()


def tool_restore():
    cv = Canvas(48, 48, 8)
    drive_box(cv, 3, 27, 45, 45, 6, 2.5, 1.25)
    a = arc_arrow(cv, 25, 19.5, 9.5, 7.5, 270, 450, 17, 11, clockwise=False)
    cv.shadow(a, 0, 1.5, 1.5, INK, 0.4)
    inner = cv.outlined(a, TEAL_DARK, vgrad(2, 34, TEAL_LIGHT, TEAL), 1.25)
    cv.fill(inter(inner, cv.rect(0, 0, 48, 15)), NEAR_WHITE, 0.12)
    return cv.result()


def image_mark(cv, cx, cy, r, w=1.0):
    """The disk image emblem: a platter with one sector lit in the accent."""
    m = cv.circle(cx, cy, r)
    inner = cv.outlined(m, BLUE_DARK, Radial((cx - r * 0.3, cy - r * 0.3), r * 1.5, [(0, BLUE_LIGHT), (1, BLUE)]), w)
    cv.fill(inter(inner, cv.pie(cx, cy, r, 270, 360)), Radial((cx, cy), r, [(0, AMBER_LIGHT), (1, AMBER)]))
    cv.fill(cv.ring(cx, cy, r * 0.62 + 0.3, r * 0.62 - 0.3), BLUE_DEEP, 0.25)
    cv.fill(cv.circle(cx, cy, r * 0.25), PAPER)
    return m


def tool_check():
    cv = Canvas(48, 48, 8)
    s = cv.poly([(7, 2), (29, 2), (38, 11), (38, 45), (7, 45)])
    cv.shadow(s, 0, 1.5, 1.5, INK, 0.35)
    sheet(cv, 7, 2, 38, 45, 9, 1.25)
    image_mark(cv, 20, 20, 9, 1.25)
    for y in (34, 38):
        cv.fill(cv.rect(12, y, 26, y + 1.5, 0.75), STEEL_MID)
    b = cv.circle(35, 35, 11.5)
    cv.clear(cv.dilate(b, 1.5))
    cv.shadow(b, 0, 1.5, 1.5, INK, 0.4)
    badge(cv, 35, 35, 11.5, GREEN_LIGHT, GREEN, GREEN_DARK, 1.25)
    t = cv.line([(29.5, 35.5), (33.5, 39.5), (40.5, 31)], 3.6)
    cv.shadow(t, 0, 0.8, 0.5, GREEN_DARK, 0.6)
    cv.fill(t, NEAR_WHITE)
    return cv.result()


def tool_refresh():
    cv = Canvas(48, 48, 8)
    for m, light, mid, dark in cycle_arrows(cv, 24, 24, 15, 7, 17, 10, 10,
                                            [(BLUE_LIGHT, BLUE, BLUE_DARK), (BLUE_LIGHT, BLUE, BLUE_DARK)]):
        cv.shadow(m, 0, 1.5, 1.5, INK, 0.4)
        cv.outlined(m, dark, vgrad(4, 44, light, mid), 1.25)
    d = cv.circle(24, 24, 7.5)
    cv.shadow(d, 0, 1, 1, INK, 0.3)
    platter(cv, 24, 24, 7.5, 2.4, tracks=1, rim=STEEL_DARK, w=1.0)
    return cv.result()


# ---------------------------------------------------------------------------
# The product's mark (application icon, splash, about picture): a rounded
# blue-to-teal tile carrying a disk platter with one sector lit in amber, the
# sector being the part an image copies.

TILE_TOP = (38, 126, 230)
TILE_BOTTOM = (14, 158, 150)
TILE_EDGE = (12, 72, 130)


def app_mark(size, ss=None):
    if size == 16:
        return app_mark16()
    s = size
    ss = ss or max(2, min(16, 512 // s))
    cv = Canvas(s, s, ss)
    k = s / 256
    w = max(1.0, 3.5 * k)
    pad = 0 if s <= 32 else 8 * k
    tile = cv.rect(pad, pad, s - pad, s - pad, (s - 2 * pad) * 0.22)
    if s > 32:
        cv.shadow(tile, 0, 6 * k, 6 * k, INK, 0.35)
    inner = cv.outlined(tile, TILE_EDGE, Linear((s * 0.2, 0), (s * 0.8, s), [(0, TILE_TOP), (1, TILE_BOTTOM)]), w)
    cv.fill(inter(inner, cv.ellipse(-s * 0.3, -s * 0.9, s * 1.3, s * 0.45)), NEAR_WHITE, 0.12)
    c = s / 2
    r = s * 0.345
    disc = cv.circle(c, c, r)
    cv.shadow(disc, 0, max(0.6, 5 * k), max(0.5, 6 * k), BLUE_DEEP, 0.45)
    di = cv.outlined(disc, (150, 176, 204), Radial((c - r * 0.3, c - r * 0.35), r * 1.45,
                                                   [(0, PAPER), (0.6, (226, 234, 242)), (1, STEEL_MID)]), max(1.0, 4 * k))
    if s >= 48:
        for f in (0.55, 0.78):
            rr = r * f
            t = max(0.4, 1.6 * k)
            cv.fill(cv.ring(c, c, rr + t, rr - t), STEEL, 0.35)
    sector = inter(di, cv.pie(c, c, r, 270, 360))
    cv.fill(sector, Radial((c, c), r, [(0, AMBER_LIGHT), (1, AMBER)]))
    cv.fill(cv.line([(c, c), (c, c - r)], max(0.8, 3 * k), round_caps=False), AMBER_DARK, 0.5)
    cv.fill(cv.line([(c, c), (c + r, c)], max(0.8, 3 * k), round_caps=False), AMBER_DARK, 0.5)
    hub = r * 0.3
    cv.fill(cv.circle(c, c, hub), BLUE_DARK)
    cv.fill(cv.circle(c, c, hub - max(0.8, 5 * k)), Radial((c - hub * 0.3, c - hub * 0.3), hub * 1.6,
                                                            [(0, BLUE_LIGHT), (1, BLUE)]))
    cv.fill(cv.circle(c, c, hub * 0.38), PAPER)
    return cv.result()


APP16_DISC = [
    "..e####e..",
    ".e######e.",
    "e########e",
    "##########",
    "##########",
    "##########",
    "##########",
    "e########e",
    ".e######e.",
    "..e####e..",
]


def app_mark16():
    """The mark on the pixel grid: the disc is a hand-set 10-pixel circle."""
    cv = Canvas(16, 16)
    tile = cv.rect(0, 0, 16, 16, 3)
    cv.outlined(tile, TILE_EDGE, Linear((3, 0), (13, 16), [(0, TILE_TOP), (1, TILE_BOTTOM)]))
    cv.fill(cv.rect(5, 13, 11, 14), BLUE_DEEP, 0.35)
    for j, row in enumerate(APP16_DISC):
        for i, ch in enumerate(row):
            if ch == ".":
                continue
            t = (i + j) / 18
            amber = i >= 5 and j <= 4
            c = mix(AMBER_LIGHT, AMBER, t * 1.6) if amber else mix(PAPER, (196, 210, 226), t)
            if (i, j) in ((4, 4), (5, 4), (4, 5), (5, 5)):
                c = BLUE_DARK
            cv.pixels(3 + i, 3 + j, ["x"], {"x": rgba(c, 120 if ch == "e" else 255)})
    return cv.result()


def app_icon_set():
    return [app_mark(16), app_mark(32), app_mark(48), app_mark(256)]


# ---------------------------------------------------------------------------
# The maker's logo for the toolbar: a Q monogram over the word Quendle.

MAKER_INK = (20, 40, 78)
MAKER_INK_LIGHT = (44, 82, 140)


def maker_logo():
    cv = Canvas(64, 48, 8)
    ring = cv.ring(32, 16, 12.5, 7.5)
    tail = cv.line([(35.5, 19.5), (43.5, 27.5)], 4.6)
    cv.shadow(union(ring, tail), 0, 0.8, 0.8, INK, 0.25)
    cv.fill(ring, Linear((0, 3), (0, 29), [(0, MAKER_INK_LIGHT), (1, MAKER_INK)]))
    cv.fill(cv.ring(32, 16, 12.5, 11.8, 200, 340), NEAR_WHITE, 0.25)
    # a thin gap round the tail, so that it reads as laid over the ring
    cv.clear(cv.dilate(tail, 1.2))
    cv.fill(tail, Linear((35, 19), (44, 28), [(0, AMBER_LIGHT), (1, AMBER)]))
    word = cv.text(32, 44.5, "Quendle", FONT_BOLD, 12.5, anchor="ms", spacing=0.2)
    cv.fill(word, MAKER_INK)
    return cv.result()


# ---------------------------------------------------------------------------
# Splash (320 x 240) and the about page's product picture (420 x 120).

BANNER_STOPS = [(0, (13, 40, 88)), (0.55, (22, 88, 168)), (1, (12, 128, 140))]
TAG_LINE = "Disk imaging, backup and restore"
TAG_COLOUR = (196, 224, 246)


def splash():
    w, h = 320, 240
    strip_top = 204
    cv = Canvas(w, h, 4)
    cv.fill(cv.rect(0, 0, w, h), Linear((0, 0), (w * 0.55, h * 1.05), BANNER_STOPS))
    # ripples of a platter round the mark, kept out of the bottom strip
    cx, cy = 160, 74
    upper = cv.rect(0, 0, w, strip_top)
    for i, r in enumerate((58, 84, 110, 136, 162, 188)):
        cv.fill(inter(upper, cv.ring(cx, cy, r + 0.5, r - 0.5)), NEAR_WHITE, 0.11 - 0.012 * i)
    cv.fill(inter(upper, cv.ring(cx, cy, 58.75, 57.25, 292, 338)), AMBER, 0.6)
    # the calm strip along the bottom, which the status line below continues
    cv.fill(cv.rect(0, strip_top, w, h), Linear((0, strip_top), (0, h), [(0, (11, 36, 76)), (1, (9, 30, 64))]))
    cv.fill(cv.rect(0, strip_top, w, strip_top + 1), TEAL_LIGHT, 0.3)
    mark = app_mark(256)
    cv.paste_smooth(mark, cx - 42, cy - 42, 84)
    title = cv.text(cx, 160, "Trovex", FONT_BOLD, 40, anchor="ms")
    cv.shadow(title, 0, 1.5, 1.5, (0, 0, 0), 0.35)
    cv.fill(title, Linear((0, 130), (0, 160), [(0, NEAR_WHITE), (1, (214, 234, 250))]))
    cv.fill(cv.text(cx, 182, TAG_LINE, FONT_BOOK, 12, anchor="ms"), TAG_COLOUR)
    return cv.result()


def about_picture():
    w, h = 420, 120
    cv = Canvas(w, h, 4)
    box = cv.rect(0, 0, w, h, 10)
    cv.fill(box, Linear((0, 0), (w * 0.6, h * 2.2), BANNER_STOPS))
    cx, cy = 400, 60
    for i, r in enumerate((30, 54, 78, 102, 126, 150)):
        cv.fill(inter(box, cv.ring(cx, cy, r + 0.5, r - 0.5)), NEAR_WHITE, 0.12 - 0.012 * i)
    cv.fill(inter(box, cv.ring(cx, cy, 78.75, 77.25, 200, 250)), AMBER, 0.55)
    edge = sub(box, cv.erode(box, 1))
    cv.fill(edge, (6, 24, 52), 0.6)
    cv.paste_smooth(app_mark(256), 18, 14, 92)
    title = cv.text(128, 66, "Trovex", FONT_BOLD, 46, anchor="ls")
    cv.shadow(title, 0, 1.5, 1.5, (0, 0, 0), 0.35)
    cv.fill(title, Linear((0, 28), (0, 66), [(0, NEAR_WHITE), (1, (214, 234, 250))]))
    # The tag line is the about page's to draw, in the user's language, at
    # (131, 90) on its baseline in TAG_COLOUR; only its amber underline is here.
    cv.fill(cv.rect(131, 100, 131 + 40, 102, 1), AMBER)
    return cv.result()


# ---------------------------------------------------------------------------
# The bar's expand/collapse glyphs: 21 x 21, a white round button with a
# grey-blue rim and a double chevron, down while collapsed and up while
# expanded, dark blue and light blue when hovered.

GLYPH_RIM = (176, 183, 214)
GLYPH_DARK = (0, 60, 165)
GLYPH_HOVER = (66, 142, 255)


def bar_glyph(down, colour):
    cv = Canvas(21, 21, 16)
    m = cv.circle(10.5, 10.5, 10)
    cv.fill(m, GLYPH_RIM)
    cv.fill(cv.erode(m, 1), Linear((0, 1), (0, 20), [(0, (255, 255, 255)), (0.6, (255, 255, 255)), (1, (234, 238, 248))]))
    for k in (0, 4):
        if down:
            y0, y1 = 6.5 + k, 9.5 + k
        else:
            y0, y1 = 14.5 - k, 11.5 - k
        cv.fill(cv.line([(6.5, y0), (10.5, y1), (14.5, y0)], 1.7), colour)
    return cv.result()


BAR_GLYPHS = {
    "BAR_GLYPH_COLLAPSED": (True, GLYPH_DARK),
    "BAR_GLYPH_COLLAPSED_HOVER": (True, GLYPH_HOVER),
    "BAR_GLYPH_EXPANDED": (False, GLYPH_DARK),
    "BAR_GLYPH_EXPANDED_HOVER": (False, GLYPH_HOVER),
}


# ---------------------------------------------------------------------------
# The resize control's edge cursor: 32 x 32, one bit, the black outline of a
# horizontal double-headed arrow round the hot spot (15, 15), transparent
# everywhere else, inside included.

CURSOR_HOTSPOT = (15, 15)


def dblarrow_cursor():
    hx, hy = CURSOR_HOTSPOT
    reach, head, shaft = 11, 6, 2      # tip distance, head length, shaft half height

    def inside(x, y):
        dx, dy = abs(x - hx), abs(y - hy)
        if dx > reach:
            return False
        if dx >= reach - head:          # in a head: a 45-degree triangle
            return dy <= reach - dx
        return dy <= shaft

    img = Image.new("RGBA", (32, 32), (0, 0, 0, 0))
    for y in range(32):
        for x in range(32):
            if inside(x, y) and not all(inside(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                img.putpixel((x, y), (0, 0, 0, 255))
    return img


# ---------------------------------------------------------------------------
# The checked list's four row images, 16 x 16 each in one strip: enabled
# unchecked, enabled checked, disabled unchecked, disabled checked.

CHECK_RIM = (131, 135, 147)
CHECK_INNER = (196, 199, 207)
CHECK_CORNER = (204, 206, 211)
CHECK_TICK_ROWS = [
    "......x",
    ".....xx",
    "x...xxx",
    "xx.xxx.",
    "xxxxx..",
    ".xxx...",
    "..x....",
]


def _tick(img, x0, y0, colour):
    for j, row in enumerate(CHECK_TICK_ROWS):
        for i, ch in enumerate(row):
            if ch == "x":
                img.putpixel((x0 + i, y0 + j), rgba(colour))


def check_images():
    out = Image.new("RGBA", (64, 16), (0, 0, 0, 0))
    for checked in (0, 1):
        img = Image.new("RGBA", (16, 16), (0, 0, 0, 0))
        x0, y0 = 1, 1                   # a 13 x 13 box
        for j in range(13):
            for i in range(13):
                edge = i in (0, 12) or j in (0, 12)
                corner = i in (0, 12) and j in (0, 12)
                if corner:
                    c = CHECK_CORNER
                elif edge:
                    c = CHECK_RIM
                elif i == 1 or j == 1:
                    c = CHECK_INNER
                else:
                    c = mix((245, 245, 245), (255, 255, 255), (j - 2) / 9)
                img.putpixel((x0 + i, y0 + j), rgba(c))
        if checked:
            _tick(img, x0 + 3, y0 + 3, (0, 0, 0))
        out.paste(img, (16 * checked, 0))
    for checked in (0, 1):
        img = Image.new("RGBA", (16, 16), (0, 0, 0, 0))
        x0, y0 = 2, 2                   # a sunken 12 x 12 box
        for j in range(12):
            for i in range(12):
                if (i == 0 and j < 11) or (j == 0 and i < 11):
                    c = (128, 128, 128)
                elif (i == 1 and 0 < j < 10) or (j == 1 and 0 < i < 10):
                    c = (0, 0, 0)
                else:
                    c = (192, 192, 192)
                img.putpixel((x0 + i, y0 + j), rgba(c))
        if checked:
            _tick(img, x0 + 3, y0 + 3, (128, 128, 128))
        out.paste(img, (32 + 16 * checked, 0))
    return out


# ---------------------------------------------------------------------------


def pictures():
    """Every picture: resource name -> (kind, image). Kinds: png, bmp24 (white
    mask), bmp32 (alpha, white where transparent), ico (list of images)."""
    out = {}
    for name, icons in PAGE_STRIPS.items():
        out[name] = ("bmp24", strip(icons))
    out["BMP_STATUS"] = ("bmp32", strip([icon16_success, icon16_warning, icon16_failure]))
    out["BAR_CAT_BMP_STORAGE"] = ("png", cat_storage())
    out["BAR_CAT_BMP_BACKREST"] = ("png", cat_backrest())
    out["BAR_CAT_BMP_HELP"] = ("png", cat_help())
    out["BMP_BACKUP"] = ("png", tool_backup())
    out["BMP_RESTORE"] = ("png", tool_restore())
    out["BMP_CHECK"] = ("png", tool_check())
    out["BMP_REFRESH"] = ("png", tool_refresh())
    out["BMP_QUENDLE"] = ("png", maker_logo())
    out["BMP_HBX"] = ("png", about_picture())
    out["BMP_SPLASH"] = ("png", splash().convert("RGB"))
    out["appicon"] = ("ico", app_icon_set())
    out["CURSOR_DBLARROW"] = ("png", dblarrow_cursor())
    for name, (down, colour) in BAR_GLYPHS.items():
        out[name] = ("png", bar_glyph(down, colour))
    out["BMP_CHECKLIST"] = ("png", check_images())
    return out


EXTENSIONS = {"png": ".png", "bmp24": ".bmp", "bmp32": ".bmp", "ico": ".ico"}


def write_all(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    written = {}
    for name, (kind, img) in pictures().items():
        path = os.path.join(out_dir, name + EXTENSIONS[kind])
        if kind == "png":
            save_png(img, path)
            shown = img
        elif kind == "bmp24":
            shown = save_bmp24_masked(img, path, BAR_MATTE)
        elif kind == "bmp32":
            shown = save_bmp32_masked(img, path)
        else:
            with open(path, "wb") as f:
                f.write(ico_bytes(img))
            shown = img
        written[name] = (kind, shown)
    # nothing stale stays behind
    keep = {n + EXTENSIONS[k] for n, (k, _) in written.items()}
    for f in os.listdir(out_dir):
        if f not in keep:
            os.remove(os.path.join(out_dir, f))
    return written


def as_shown(kind, img):
    """The picture as the program shows it: white is transparent in the BMP strips."""
    if kind == "bmp24":
        rgba_img = img.convert("RGBA")
        rgba_img.putdata([(r, g, b, 0) if (r, g, b) == (255, 255, 255) else (r, g, b, 255)
                          for r, g, b, _ in rgba_img.getdata()])
        return rgba_img
    if kind == "ico":
        return img[-1]
    return img.convert("RGBA")


def write_previews(written, preview_dir):
    os.makedirs(preview_dir, exist_ok=True)
    small = [(n, as_shown(k, i)) for n, (k, i) in written.items()
             if n.startswith("BAR_PG") or n in ("BMP_STATUS", "BMP_CHECKLIST")]
    small += [("appicon%d" % i.width, i) for i in written["appicon"][1][:3]]
    preview_sheet(small, 6).save(os.path.join(preview_dir, "small-x6.png"))
    preview_sheet(small, 1).save(os.path.join(preview_dir, "small-x1.png"))
    mid = [(n, as_shown(k, i)) for n, (k, i) in written.items()
           if n.startswith("BAR_CAT") or n.startswith("BAR_GLYPH") or n == "CURSOR_DBLARROW"]
    preview_sheet(mid, 4).save(os.path.join(preview_dir, "mid-x4.png"))
    tools = [(n, as_shown(k, i)) for n, (k, i) in written.items()
             if n in ("BMP_BACKUP", "BMP_RESTORE", "BMP_CHECK", "BMP_REFRESH", "BMP_QUENDLE")]
    preview_sheet(tools, 3).save(os.path.join(preview_dir, "tools-x3.png"))
    preview_sheet(tools + mid[:3], 1).save(os.path.join(preview_dir, "tools-x1.png"))
    for n in ("BMP_SPLASH", "BMP_HBX"):
        preview_sheet([(n, as_shown(*written[n]))], 2, backgrounds=((240, 240, 240),)).save(
            os.path.join(preview_dir, n + "-x2.png"))
    preview_sheet([("appicon256", written["appicon"][1][-1])], 1).save(os.path.join(preview_dir, "appicon256.png"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(here, "..", "resources", "pictures"))
    ap.add_argument("--preview", help="also write enlarged contact sheets into this folder")
    args = ap.parse_args()
    written = write_all(os.path.normpath(args.out))
    if args.preview:
        write_previews(written, args.preview)
    return 0


if __name__ == "__main__":
    sys.exit(main())
