// A text put in lines that fit a width on screen, for labels that would
// otherwise run off their window: a long file name, a sentence in a narrow
// page.
#pragma once

#include <wx/string.h>
#include <wx/window.h>

// The text in lines no wider than `width` pixels in the window's font: each
// line ends at its last break, or where it must when a run has none, so a
// long file name reads whole rather than running off the dialog. Its own
// line ends are kept.
wxString WrapToWidth(const wxWindow& window, const wxString& text, int width);
