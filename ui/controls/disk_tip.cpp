#include "ui/controls/disk_tip.h"

void OpenDiskTip(wxWindow* parent, const wxString& text, int maxWidth, const wxPoint& screenPos,
                 const wxRect& bounds, wxTipWindow** slot) {
  wxRect rect = bounds;
  *slot = new wxTipWindow(parent, text, maxWidth, slot, &rect);
  (*slot)->Move(screenPos);
}

void CloseDiskTip(wxTipWindow** slot) {
  if (*slot == nullptr) return;
  wxTipWindow* tip = *slot;
  *slot = nullptr;
  tip->SetTipWindowPtr(nullptr);
  tip->Close();
}
