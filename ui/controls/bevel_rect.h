// The one-pixel frames every disk view and the resize control draw, painted
// as filled rectangles: a line primitive under cairo would also paint the end
// points that the pictures leave out.
#pragma once

#include <wx/brush.h>
#include <wx/colour.h>
#include <wx/dc.h>
#include <wx/gdicmn.h>

// Fills `rect` with `colour` and nothing else; an empty or negative rectangle
// paints nothing. The device context's pen and brush are left as they were.
void FillPixelRect(wxDC& dc, const wxRect& rect, const wxBrush& brush);
void FillPixelRect(wxDC& dc, const wxRect& rect, const wxColour& colour);

// A frame `thickness` px wide on the inside of `rect`; when dashes are
// given, each side is painted as `dash` px on and `gap` px off from its
// start.
void FillFrame(wxDC& dc, const wxRect& rect, int thickness, const wxBrush& brush, int dash = 0, int gap = 0);

// A raised (light top-left, dark bottom-right) or sunken (the other way
// round) frame on the outermost pixels of `rect`. The top row and left column
// are `light` except the top-right pixel; the right column and bottom row are
// `dark` except the bottom-left pixel, which stays unpainted. Leaves a 1-px
// solid pen of `dark` selected, which callers draw the next outline with.
void DrawBevelRect(wxDC& dc, const wxRect& rect, const wxColour& light, const wxColour& dark);
