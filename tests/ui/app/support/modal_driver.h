// Acting on a modal dialog from a test: ShowModal does not return until the
// dialog ends, so what the user does meanwhile runs from inside its loop.
#pragma once

#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/window.h>

#include "ui/support/window/dialog_script.h"

namespace uitest {

// Runs `actions` once the next modal loop (the one ShowModal is about to
// start) handles its queued events.
inline void WhileModal(std::function<void()> actions) { wxTheApp->CallAfter(std::move(actions)); }

// Shows the program's own dialog for real: the script lets it run (steps
// queued before this one answer earlier dialogs).
inline int ShowModalForReal(wxDialog& dialog) {
  Dialogs().Then([](wxDialog&) { return wxID_NONE; });
  return dialog.ShowModal();
}

// The text shown right after the label `label` among the window's children:
// the value of a label-and-value row.
inline wxString ValueAfterLabel(wxWindow* window, const wxString& label) {
  bool next = false;
  for (wxWindow* child : window->GetChildren()) {
    auto* text = dynamic_cast<wxStaticText*>(child);
    if (text == nullptr) continue;
    if (next) return text->GetLabel();
    next = text->GetLabel() == label;
  }
  return "(no row " + label + ")";
}

}  // namespace uitest
