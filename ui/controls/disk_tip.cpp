#include "ui/controls/disk_tip.h"

void OpenDiskTip(wxWindow* parent, const wxString& text, int maxWidth, const wxPoint& screenPos,
                 const wxRect& bounds, wxTipWindow** slot) {
  wxRect rect = bounds;
  wxTipWindow* tip = new wxTipWindow(parent, text, maxWidth, slot, &rect);
  *slot = tip;
  // Under GTK the tip pops up as a transient window that grabs the pointer,
  // and its text captures the mouse, so a click anywhere would only close
  // the tip and never reach the view under the pointer. Shown again as a
  // plain popup it stays out of the way as tips do elsewhere: the views
  // follow the pointer themselves, and the tip watches it only while the
  // pointer is over the tip.
  for (wxWindow* child : tip->GetChildren())
    if (child->HasCapture()) child->ReleaseMouse();
  tip->wxPopupTransientWindow::Show(false);
  tip->Move(screenPos);
  tip->wxPopupWindow::Show(true);
}

void CloseDiskTip(wxTipWindow** slot) {
  if (*slot == nullptr) return;
  wxTipWindow* tip = *slot;
  *slot = nullptr;
  tip->SetTipWindowPtr(nullptr);
  tip->Close();
}
