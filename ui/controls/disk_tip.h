// The tip windows the disk views show over cut labels: each view keeps one
// tip pointer, which the tip clears itself when it closes. A tip lets the
// pointer through to the view under it, and closes by itself once the
// pointer has left that view or the view is no longer shown (its page was
// changed); the view closes it when the pointer leaves the row.
#pragma once

#include <wx/gdicmn.h>
#include <wx/string.h>
#include <wx/tipwin.h>
#include <wx/window.h>

// Opens a tip over `owner` with its top-left corner at `screenPos`;
// `bounds` (screen coordinates) is the area it stands for. When it closes
// it clears *slot.
void OpenDiskTip(wxWindow* owner, const wxString& text, int maxWidth, const wxPoint& screenPos,
                 const wxRect& bounds, wxTipWindow** slot);
// Moves an open tip so that its top-left corner is at `screenPos`.
void MoveDiskTip(wxTipWindow* tip, const wxPoint& screenPos, const wxRect& bounds);
// Closes the tip in *slot, if any. The tip forgets the slot first, so that
// an owner's destructor can call this and no tip that outlives its owner
// ever writes into it.
void CloseDiskTip(wxTipWindow** slot);
