// The window shown while the program starts: the splash picture with one
// line of status text below it, centred, above other windows and without a
// task-bar button. It has no time-out; a posted notification closes it.
#pragma once

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

wxDECLARE_EVENT(EVT_SPLASHSCREEN_CLOSE, wxCommandEvent);

class CSplashScreenEx : public wxFrame {
 public:
  // A frame object with no window, for creation by name.
  CSplashScreenEx();
  // Shows the splash and paints it at once, before the slow start-up work.
  explicit CSplashScreenEx(const wxBitmap& bitmap);
  ~CSplashScreenEx() override;

  // Queues a close request. Safe in any order with the splash's deletion or
  // its own closing: a splash that no longer exists is not touched.
  static void PostClose(CSplashScreenEx* splash);
  // Whether the pointer names a splash that has not been destroyed.
  static bool IsAlive(const CSplashScreenEx* splash);

  wxStaticBitmap* m_bitmapWindow = nullptr;
  // The owner writes the status line through SetLabel.
  wxStaticText* m_statusText = nullptr;

 private:
  void OnCloseRequest(wxCommandEvent& event);
  void OnCloseWindow(wxCloseEvent& event);

  wxDECLARE_DYNAMIC_CLASS(CSplashScreenEx);
  wxDECLARE_EVENT_TABLE();
};
