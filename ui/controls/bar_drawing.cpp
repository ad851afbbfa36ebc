/*
 * Turns rows of characters into masked bitmaps, shortens text to a pixel width, and paints solid
 * rectangles and one-pixel frames. The functions share no state. BarFrameRect draws its edges
 * through BarFillRect, which restores the device context's pen and brush.
 */
#include "ui/controls/bar_drawing.h"

#include <wx/dc.h>
#include <wx/image.h>

#include <cstring>

wxBitmap BarBitmapFromRows(const char* const rows[], int height, const wxColour& colour) {
  // The first row sets the width: shorter rows are padded with the clear colour, longer ones are
  // cut.
  const int width = height > 0 ? static_cast<int>(std::strlen(rows[0])) : 0;
  if (width <= 0) {
    return wxNullBitmap;
  }
  // The clear colour only has to differ from the ink.
  const unsigned char clearR = colour.Red() ^ 0xFF;
  const unsigned char clearG = colour.Green() ^ 0xFF;
  const unsigned char clearB = colour.Blue() ^ 0xFF;
  wxImage image(width, height);
  for (int y = 0; y < height; ++y) {
    const size_t rowLength = std::strlen(rows[y]);
    for (int x = 0; x < width; ++x) {
      const bool ink = static_cast<size_t>(x) < rowLength && rows[y][x] == '#';
      if (ink) {
        image.SetRGB(x, y, colour.Red(), colour.Green(), colour.Blue());
      } else {
        image.SetRGB(x, y, clearR, clearG, clearB);
      }
    }
  }
  // Pixels of this colour become transparent. XOR with 0xFF changes every channel, 0x80 to 0x7F
  // for example, so no ink pixel is lost.
  image.SetMaskColour(clearR, clearG, clearB);
  return wxBitmap(image);
}

wxString BarChopText(wxDC& dc, const wxString& text, int maxWidth) {
  wxCoord width = 0;
  wxCoord height = 0;
  dc.GetTextExtent(text, &width, &height);
  if (width <= maxWidth) {
    return text;
  }
  // Longest prefix that still fits with the ellipsis: binary search, since
  // a prefix's width grows with its length.
  size_t low = 0;
  size_t high = text.length();
  while (low < high) {
    // Rounded up so that `low = mid` always makes progress: with low 3 and high 4, rounding down
    // would give 3 again and the loop could not end.
    const size_t mid = (low + high + 1) / 2;
    dc.GetTextExtent(text.Left(mid) + "...", &width, &height);
    if (width <= maxWidth) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // When no character fits, low is 0 and the ellipsis comes back alone, even if it is wider than
  // maxWidth.
  return text.Left(low) + "...";
}

void BarFillRect(wxDC& dc, const wxRect& rect, const wxColour& colour) {
  if (rect.width <= 0 || rect.height <= 0) {
    return;
  }
  const wxPen oldPen = dc.GetPen();
  const wxBrush oldBrush = dc.GetBrush();
  // DrawRectangle outlines with the current pen, so a transparent one leaves just the fill.
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(colour));
  dc.DrawRectangle(rect);
  dc.SetPen(oldPen);
  dc.SetBrush(oldBrush);
}

void BarFrameRect(wxDC& dc, const wxRect& rect, const wxColour& colour) {
  if (rect.width <= 0 || rect.height <= 0) {
    return;
  }
  BarFillRect(dc, wxRect(rect.x, rect.y, rect.width, 1), colour);
  // The last row inside the rectangle: y 10 with height 5 puts this edge at 14.
  BarFillRect(dc, wxRect(rect.x, rect.y + rect.height - 1, rect.width, 1), colour);
  BarFillRect(dc, wxRect(rect.x, rect.y, 1, rect.height), colour);
  BarFillRect(dc, wxRect(rect.x + rect.width - 1, rect.y, 1, rect.height), colour);
}
