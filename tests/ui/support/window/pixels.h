// What a window shows, as pixels: a snapshot of its area on the (virtual)
// screen, probes of single pixels, and PNG screenshots saved under the build
// tree (build/screenshots/) for a person to look at. Expected system colours
// come from wxSystemSettings, never from constants, since the theme draws them.
#pragma once

#include <string>

#include <wx/colour.h>
#include <wx/image.h>
#include <wx/settings.h>

class wxWindow;

namespace uitest {

// The window's client area (or, with `whole`, all of it, toolbar and borders
// included) after every pending paint, children as they appear on screen.
wxImage Snapshot(wxWindow* window, bool whole = false);
// The window's client area as the screen shows it once the pending events
// and paints are done, without asking it to paint again first: a window that
// was never told its contents changed shows its old picture here.
wxImage ShownNow(wxWindow* window);

wxColour PixelAt(const wxImage& image, int x, int y);
inline wxColour PixelAt(const wxImage& image, const wxPoint& at) { return PixelAt(image, at.x, at.y); }
// Equal in red, green and blue within `tolerance` each (anti-aliased edges).
bool SameColour(const wxColour& a, const wxColour& b, int tolerance = 0);
std::string ColourText(const wxColour& colour);
inline wxColour SystemColour(wxSystemColour which) { return wxSystemSettings::GetColour(which); }

// Saves the whole window as <screenshot folder>/<name>.png and returns the
// path; without a name, the running test's "Suite.Test".
std::string SaveScreenshot(wxWindow* window, const std::string& name = "");
std::string ScreenshotFolder();

}  // namespace uitest
