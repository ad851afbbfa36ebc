// The one place that asks the user for a file. Windows call TrxChooseFile
// instead of running a wxFileDialog themselves, so that a test, which cannot
// script the GTK chooser, can answer in its place.
#pragma once

#include <functional>

#include <wx/string.h>

class wxWindow;

struct TrxFileRequest {
  wxWindow* parent;
  wxString message;   // the dialog's title line, already translated
  wxString wildcard;  // "Description|*.ext" pairs, already translated
  long style;         // wxFD_OPEN, wxFD_SAVE, wxFD_FILE_MUST_EXIST...
  wxString name;      // the dialog window's name
};

// Shows a file dialog centred on its parent and opened in the user's home
// folder; the chosen path, or an empty string when the user cancelled.
wxString TrxChooseFile(const TrxFileRequest& request);

using TrxFileChooser = std::function<wxString(const TrxFileRequest&)>;
// Puts `chooser` in the dialog's place (an empty one brings the dialog back)
// and returns the one it replaces.
TrxFileChooser TrxSetFileChooser(TrxFileChooser chooser);
