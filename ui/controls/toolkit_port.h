// What the windows need of the toolkit's port beneath wxWidgets that
// wxWidgets does not give alike on GTK and on Windows: one function a need.
// toolkit_port.cpp is GTK's form, windows/toolkit_port.cpp the Win32 one.
#pragma once

class wxFrame;
class wxRect;
class wxString;
class wxTextCtrl;
class wxToolBar;
class wxWindow;

// Where the toolbar's tool at `position` lies on the screen: tools are not
// windows of their own. False when the toolkit cannot tell.
bool ToolScreenRect(wxToolBar* bar, int position, wxRect& rect);

// Every motion, click and wheel turn over `tip` goes on to the window
// beneath, as if the tip were not there.
void LetPointerThrough(wxWindow* tip);

// Shows a password field's text, or hides it again, keeping what it holds.
void ShowPasswordText(wxTextCtrl* field, bool show);

// Adds a command to the frame's system menu, where the toolkit gives a frame
// one (its events come as the frame's menu events); false where it has none.
bool AddToSystemMenu(wxFrame* frame, int id, const wxString& label);

// Whether `folder` is a folder of this user's that no one else but the
// administrator can write into (on Linux, nor read): commands taken from it
// drive the whole program.
bool IsFolderOfThisUserAlone(const wxString& folder);
