/*
 * Paints solid or dashed frames and two-colour bevels out of filled rectangles. A frame or bevel
 * is split into thin side rectangles that end in the brush form of FillPixelRect; it drops empty
 * ones, so a side that comes out with no width needs no test of its own.
 */
#include "ui/controls/bevel_rect.h"

#include <algorithm>

#include <wx/pen.h>

namespace {

// One side of a frame, whole or as dashes along its longer direction.
void FillSide(wxDC& dc, const wxRect& side, const wxBrush& brush, int dash, int gap) {
  if (dash <= 0) {
    FillPixelRect(dc, side, brush);
    return;
  }
  const bool across = side.width >= side.height;
  const int length = across ? side.width : side.height;
  for (int at = 0; at < length; at += dash + gap) {
    // The last dash is cut at the end of the side: 10 px with dash 4 and gap 3 gives 4 px at 0 and
    // 3 px at 7.
    const int run = std::min(dash, length - at);
    FillPixelRect(dc, across ? wxRect(side.x + at, side.y, run, side.height) : wxRect(side.x, side.y + at, side.width, run),
                  brush);
  }
}

}  // namespace

void FillPixelRect(wxDC& dc, const wxRect& rect, const wxBrush& brush) {
  if (rect.width <= 0 || rect.height <= 0) return;
  const wxPen pen = dc.GetPen();
  const wxBrush before = dc.GetBrush();
  // With no outline pen, the fill alone decides which pixels are covered.
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(brush);
  dc.DrawRectangle(rect);
  dc.SetBrush(before);
  dc.SetPen(pen);
}

void FillPixelRect(wxDC& dc, const wxRect& rect, const wxColour& colour) {
  FillPixelRect(dc, rect, wxBrush(colour, wxBRUSHSTYLE_SOLID));
}

void FillFrame(wxDC& dc, const wxRect& rect, int thickness, const wxBrush& brush, int dash, int gap) {
  if (rect.width <= 0 || rect.height <= 0 || thickness <= 0) return;
  const int tx = std::min(thickness, rect.width);
  const int ty = std::min(thickness, rect.height);
  FillSide(dc, wxRect(rect.x, rect.y, rect.width, ty), brush, dash, gap);
  if (rect.height > ty) FillSide(dc, wxRect(rect.x, rect.GetBottom() + 1 - ty, rect.width, ty), brush, dash, gap);
  // The upright sides fit between the horizontal ones, so corners are not painted twice: a 10 x 10
  // frame 2 px thick has bands at y 0 and 8 and uprights 6 px high from y 2.
  const int inner = rect.height - 2 * ty;
  if (inner <= 0) return;
  FillSide(dc, wxRect(rect.x, rect.y + ty, tx, inner), brush, dash, gap);
  if (rect.width > tx) FillSide(dc, wxRect(rect.GetRight() + 1 - tx, rect.y + ty, tx, inner), brush, dash, gap);
}

void DrawBevelRect(wxDC& dc, const wxRect& rect, const wxColour& light, const wxColour& dark) {
  const int x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  if (w > 0 && h > 0) {
    // What the four lines (x, y+h-2)-(x, y), (x, y)-(x+w-1, y),
    // (x+w-1, y)-(x+w-1, y+h-1) and (x+w-1, y+h-1)-(x, y+h-1) paint
    // without their end points.
    FillPixelRect(dc, wxRect(x, y, w - 1, 1), light);
    FillPixelRect(dc, wxRect(x, y + 1, 1, h - 2), light);
    FillPixelRect(dc, wxRect(x + w - 1, y, 1, h - 1), dark);
    FillPixelRect(dc, wxRect(x + 1, y + h - 1, w - 1, 1), dark);
  }
  // Set outside the size test, so callers get this pen even when the rectangle was empty.
  dc.SetPen(wxPen(dark, 1, wxPENSTYLE_SOLID));
}
