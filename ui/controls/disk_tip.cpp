#include "ui/controls/disk_tip.h"

#include "ui/controls/toolkit_port.h"

#include <wx/utils.h>

namespace {

// The owner's events a tip goes with: a press (the click itself goes on to
// the owner) and a turn of the wheel.
const wxEventTypeTag<wxMouseEvent> kClosingEvents[] = {wxEVT_LEFT_DOWN,  wxEVT_LEFT_DCLICK, wxEVT_RIGHT_DOWN,
                                                       wxEVT_RIGHT_DCLICK, wxEVT_MIDDLE_DOWN, wxEVT_MOUSEWHEEL};

// A tip that watches its owner: the owner's leave events and the idle
// time after every batch of events tell it when the pointer has gone from
// the owner, or the owner has gone from the screen.
class CDiskTipWindow : public wxTipWindow {
 public:
  CDiskTipWindow(wxWindow* owner, const wxString& text, int maxWidth, wxTipWindow** slot, wxRect* bounds)
      : wxTipWindow(owner, text, maxWidth, slot, bounds), m_owner(owner) {
    m_owner->Bind(wxEVT_LEAVE_WINDOW, &CDiskTipWindow::OnOwnerLeave, this);
    for (const auto& type : kClosingEvents) m_owner->Bind(type, &CDiskTipWindow::OnOwnerButton, this);
    Bind(wxEVT_IDLE, &CDiskTipWindow::OnIdle, this);
  }
  ~CDiskTipWindow() override {
    m_owner->Unbind(wxEVT_LEAVE_WINDOW, &CDiskTipWindow::OnOwnerLeave, this);
    for (const auto& type : kClosingEvents) m_owner->Unbind(type, &CDiskTipWindow::OnOwnerButton, this);
  }

 private:
  void OnOwnerButton(wxMouseEvent& event) {
    event.Skip();
    if (IsShown()) Close();
  }
  void CloseWhenStale() {
    if (!IsShown()) return;  // closed already, deleted at the next idle time
    // A leave event also comes when a window is mapped under the pointer:
    // the pointer's place decides.
    if (m_owner->IsShownOnScreen() && m_owner->GetScreenRect().Contains(wxGetMousePosition())) return;
    Close();
  }
  void OnOwnerLeave(wxMouseEvent& event) {
    event.Skip();
    CloseWhenStale();
  }
  void OnIdle(wxIdleEvent& event) {
    event.Skip();
    CloseWhenStale();
  }

  wxWindow* m_owner;
};

}  // namespace

void OpenDiskTip(wxWindow* owner, const wxString& text, int maxWidth, const wxPoint& screenPos,
                 const wxRect& bounds, wxTipWindow** slot) {
  wxRect rect = bounds;
  wxTipWindow* tip = new CDiskTipWindow(owner, text, maxWidth, slot, &rect);
  *slot = tip;
  // Under GTK the tip pops up as a transient window that grabs the pointer,
  // and its text captures the mouse. Shown again as a plain popup, below
  // the pointer as the toolkit first placed it, it takes no input, and only
  // then moves over the label: the pointer never crosses into it.
  for (wxWindow* child : tip->GetChildren())
    if (child->HasCapture()) child->ReleaseMouse();
  tip->wxPopupTransientWindow::Show(false);
  LetPointerThrough(tip);
  tip->Move(screenPos);
  tip->wxPopupWindow::Show(true);
}

void MoveDiskTip(wxTipWindow* tip, const wxPoint& screenPos, const wxRect& bounds) {
  tip->SetBoundingRect(bounds);
  if (tip->GetScreenPosition() != screenPos) tip->Move(screenPos);
}

void CloseDiskTip(wxTipWindow** slot) {
  if (*slot == nullptr) return;
  wxTipWindow* tip = *slot;
  *slot = nullptr;
  tip->SetTipWindowPtr(nullptr);
  tip->Close();
}
