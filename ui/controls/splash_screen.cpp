#include "ui/controls/splash_screen.h"

#include <algorithm>
#include <vector>

#include <wx/app.h>
#include <wx/sizer.h>

wxDEFINE_EVENT(EVT_SPLASHSCREEN_CLOSE, wxCommandEvent);

wxIMPLEMENT_DYNAMIC_CLASS(CSplashScreenEx, wxFrame);

wxBEGIN_EVENT_TABLE(CSplashScreenEx, wxFrame)
  EVT_COMMAND(1, EVT_SPLASHSCREEN_CLOSE, CSplashScreenEx::OnCloseRequest)
  EVT_CLOSE(CSplashScreenEx::OnCloseWindow)
wxEND_EVENT_TABLE()

namespace {

constexpr int kCloseId = 1;

// Splashes not yet destroyed (main thread only). A pointer is only compared
// against them, never followed, so a deleted splash is simply not found.
std::vector<const CSplashScreenEx*>& LiveSplashes() {
  static std::vector<const CSplashScreenEx*> live;
  return live;
}

}  // namespace

CSplashScreenEx::CSplashScreenEx() = default;

CSplashScreenEx::CSplashScreenEx(const wxBitmap& bitmap)
    : wxFrame(nullptr, wxID_ANY, wxEmptyString, wxPoint(0, 0), wxSize(100, 100),
              wxBORDER_SIMPLE | wxSTAY_ON_TOP | wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR, "frame") {
  LiveSplashes().push_back(this);
  SetExtraStyle(GetExtraStyle() | wxWS_EX_TRANSIENT);
  m_bitmapWindow = new wxStaticBitmap(this, wxID_ANY, bitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                      "staticBitmap");
  m_statusText = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE, "staticText");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_bitmapWindow, 0, 0, 0);
  sizer->Add(m_statusText, 0, wxEXPAND, 0);
  SetSizerAndFit(sizer);
  Centre(wxBOTH);
  Show();
  m_bitmapWindow->SetFocus();
  Update();
}

CSplashScreenEx::~CSplashScreenEx() {
  auto& live = LiveSplashes();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  // A splash that closed itself waits for the toolkit's deferred deletion;
  // deleted by its owner first, it must not be deleted a second time.
  wxPendingDelete.DeleteObject(this);
}

bool CSplashScreenEx::IsAlive(const CSplashScreenEx* splash) {
  const auto& live = LiveSplashes();
  return splash && std::find(live.begin(), live.end(), splash) != live.end();
}

void CSplashScreenEx::PostClose(CSplashScreenEx* splash) {
  if (!IsAlive(splash) || splash->IsBeingDeleted()) return;
  wxCommandEvent close(EVT_SPLASHSCREEN_CLOSE, kCloseId);
  wxPostEvent(splash, close);
}

void CSplashScreenEx::OnCloseRequest(wxCommandEvent&) {
  Close(true);
}

void CSplashScreenEx::OnCloseWindow(wxCloseEvent&) {
  Destroy();
}
