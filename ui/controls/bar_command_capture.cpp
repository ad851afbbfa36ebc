/*
 * Keeps a menu event's id and stops it there; other events go on.
 */
#include "ui/controls/bar_command_capture.h"

bool CBarCommandCapture::ProcessEvent(wxEvent& event) {
  if (event.GetEventType() == wxEVT_MENU) {
    m_lastId = event.GetId();
    return true;
  }
  if (GetNextHandler()) {
    return GetNextHandler()->ProcessEvent(event);
  }
  return false;
}
