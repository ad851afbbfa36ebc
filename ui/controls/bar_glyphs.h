// The four expand/collapse glyphs of the bar's catalogs: 21 x 21 PNG pictures
// compiled into the program (drawn by tools/draw-bar-glyphs.py).
#pragma once

#include <wx/bitmap.h>

enum class BarGlyph { Collapsed, CollapsedHover, Expanded, ExpandedHover };

// The decoded glyph; the null bitmap when it cannot be decoded.
wxBitmap BarGlyphBitmap(BarGlyph glyph);
