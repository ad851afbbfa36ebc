// Real mouse and keyboard input for window tests: wxUIActionSimulator sends
// it through the X server (XTest), so it reaches the windows exactly as a
// user's would, with focus, grabs and GTK's own handling on the way. Points
// are in the window's client coordinates; every call pumps the events until
// the input has been handled.
#pragma once

#include <wx/defs.h>
#include <wx/gdicmn.h>
#include <wx/mousestate.h>

class wxWindow;

namespace uitest {

// The centre of the window's client area.
wxPoint CentreOf(wxWindow* window);

void MovePointer(wxWindow* window, wxPoint point);
void Click(wxWindow* window, wxPoint point, int button = wxMOUSE_BTN_LEFT);
inline void Click(wxWindow* window) { Click(window, CentreOf(window)); }
void DoubleClick(wxWindow* window, wxPoint point, int button = wxMOUSE_BTN_LEFT);
void Drag(wxWindow* window, wxPoint from, wxPoint to, int button = wxMOUSE_BTN_LEFT);
// To whichever window has the keyboard focus. `text` is ASCII letters,
// digits, blanks and the characters of numbers.
void TypeText(const char* text);
void PressKey(int keycode, int modifiers = wxMOD_NONE);

}  // namespace uitest
