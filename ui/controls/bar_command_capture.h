// CBarCommandCapture: pushed onto a window while the bar's drop-down menu is
// up, it keeps the chosen menu command and lets every other event through.
#pragma once

#include <wx/event.h>

class CBarCommandCapture : public wxEvtHandler {
 public:
  CBarCommandCapture() = default;

  int GetCommandId() const { return m_lastId; }

  bool ProcessEvent(wxEvent& event) override;

 private:
  int m_lastId = 0;
};
