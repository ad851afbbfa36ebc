// Small drawing helpers of the bar art. Lines and frames are filled one-pixel
// rectangles, which every DC paints exactly, where cairo's pen lines would
// also paint a line's end pixel.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

class wxDC;

// A masked bitmap in one colour from a picture of rows, '#' for ink and
// anything else clear. All rows have the width of the first.
wxBitmap BarBitmapFromRows(const char* const rows[], int height, const wxColour& colour);

// The text, cut at its end and closed with "..." when it is wider than
// maxWidth in the DC's font; "..." alone when no character fits.
wxString BarChopText(wxDC& dc, const wxString& text, int maxWidth);

void BarFillRect(wxDC& dc, const wxRect& rect, const wxColour& colour);
// The rectangle's outermost pixels, as a one-pixel pen frames it.
void BarFrameRect(wxDC& dc, const wxRect& rect, const wxColour& colour);
