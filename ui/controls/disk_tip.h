// The tip windows the disk views show over cut labels: each view keeps one
// tip pointer, which the tip clears itself when it closes.
#pragma once

#include <wx/gdicmn.h>
#include <wx/string.h>
#include <wx/tipwin.h>
#include <wx/window.h>

// Opens a tip over `parent` with its top-left corner at `screenPos`; it
// closes by itself once the mouse leaves `bounds` (screen coordinates), and
// then clears *slot.
void OpenDiskTip(wxWindow* parent, const wxString& text, int maxWidth, const wxPoint& screenPos,
                 const wxRect& bounds, wxTipWindow** slot);
// Closes the tip in *slot, if any. The tip forgets the slot first, so that
// an owner's destructor can call this and no tip that outlives its owner
// ever writes into it.
void CloseDiskTip(wxTipWindow** slot);
