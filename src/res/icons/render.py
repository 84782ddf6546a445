#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Renders the program's icons and banner from the SVG files in src/ into the PNG files
beside this script, which the program compiles into its resources. Run it again after
changing a drawing:  /usr/bin/python3 src/res/icons/render.py

The program itself needs no SVG support: it only ever loads the PNG files.
Tango icons use the theme's own hand-tuned 16, 24 and 32 pixel images where the
installed theme (/usr/share/icons/Tango, Debian package tango-icon-theme) has them, and
are rendered from their SVG for the larger sizes. Needs librsvg and cairo (ctypes)."""
import ctypes
import glob
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "src")
TANGO = "/usr/share/icons/Tango"

# name: sizes. pk-* are this program's own drawings, the others are Tango icons.
ICONS = {
    "pk-app": [16, 24, 32, 48, 64, 128, 256],
    "pk-customer": [16, 24, 32, 48],
    "pk-cart": [16, 24, 32, 48],
    "pk-gift": [16, 24, 32, 48],
    "pk-chart": [16, 24, 32, 48],
    "pk-profit": [16, 24, 32, 48],
    "pk-phone": [16, 24, 32, 48],
    "pk-coin": [16, 24, 32, 48],
    "pk-tag": [16, 24, 32, 48],
    "pk-star": [16, 24, 32, 48],
    "system-lock-screen": [16, 24, 32, 48],
    "user-trash": [16, 24, 32, 48],
    "accessories-text-editor": [16, 24, 32, 48],
    "contact-new": [16, 24, 32, 48],
    "preferences-system": [16, 24, 32, 48],
    "system-log-out": [16, 24, 32, 48],
    "x-office-address-book": [16, 24, 32, 48],
    "x-office-spreadsheet": [16, 24, 32, 48],
    "x-office-calendar": [16, 24, 32, 48],
    "go-home": [16, 24, 32, 48],
    "help-browser": [16, 24, 32, 48],
    "document-save": [16, 24, 32, 48],
    "system-search": [16, 24, 32, 48],
}
BANNER = ("banner", 380, 80)

rsvg = ctypes.CDLL("librsvg-2.so.2")
cairo = ctypes.CDLL("libcairo.so.2")
gobject = ctypes.CDLL("libgobject-2.0.so.0")
P = ctypes.c_void_p


class Rect(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double),
                ("width", ctypes.c_double), ("height", ctypes.c_double)]


rsvg.rsvg_handle_new_from_file.restype = P
rsvg.rsvg_handle_new_from_file.argtypes = [ctypes.c_char_p, P]
rsvg.rsvg_handle_render_document.argtypes = [P, P, ctypes.POINTER(Rect), P]
cairo.cairo_image_surface_create.restype = P
cairo.cairo_create.restype = P
cairo.cairo_create.argtypes = [P]
cairo.cairo_surface_write_to_png.argtypes = [P, ctypes.c_char_p]
cairo.cairo_destroy.argtypes = [P]
cairo.cairo_surface_destroy.argtypes = [P]
gobject.g_object_unref.argtypes = [P]


def render(svg, png, width, height):
    handle = rsvg.rsvg_handle_new_from_file(svg.encode(), None)
    if not handle:
        raise SystemExit("cannot read " + svg)
    surface = cairo.cairo_image_surface_create(0, width, height)  # ARGB32
    cr = cairo.cairo_create(surface)
    rect = Rect(0, 0, width, height)
    if not rsvg.rsvg_handle_render_document(handle, cr, ctypes.byref(rect), None):
        raise SystemExit("cannot render " + svg)
    cairo.cairo_surface_write_to_png(surface, png.encode())
    cairo.cairo_destroy(cr)
    cairo.cairo_surface_destroy(surface)
    gobject.g_object_unref(handle)


def tango_png(name, size):
    hits = glob.glob(os.path.join(TANGO, "%dx%d" % (size, size), "*", name + ".png"))
    return hits[0] if hits else None


def main():
    for name, sizes in ICONS.items():
        svg = os.path.join(SRC, name + ".svg")
        for size in sizes:
            out = os.path.join(HERE, "%s-%d.png" % (name, size))
            hand_tuned = None if name.startswith("pk-") else tango_png(name, size)
            if hand_tuned:
                shutil.copyfile(hand_tuned, out)
            else:
                render(svg, out, size, size)
    name, w, h = BANNER
    svg = os.path.join(SRC, name + ".svg")
    render(svg, os.path.join(HERE, name + ".png"), w, h)
    render(svg, os.path.join(HERE, name + "@2x.png"), 2 * w, 2 * h)


if __name__ == "__main__":
    main()
