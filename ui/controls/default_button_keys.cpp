#include "ui/controls/default_button_keys.h"

#include <wx/anybutton.h>
#include <wx/button.h>
#include <wx/event.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

namespace {

bool KeepsReturn(const wxWindow* focus) {
  if (focus == nullptr) return false;
  if (dynamic_cast<const wxAnyButton*>(focus) != nullptr) return true;
  const auto* text = dynamic_cast<const wxTextCtrl*>(focus);
  if (text == nullptr) return false;
  return text->HasFlag(wxTE_PROCESS_ENTER) || (text->IsMultiLine() && text->IsEditable());
}

}  // namespace

void PressDefaultOnReturn(wxTopLevelWindow* window) {
  window->Bind(wxEVT_CHAR_HOOK, [window](wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    auto* button = dynamic_cast<wxButton*>(window->GetDefaultItem());
    if ((key != WXK_RETURN && key != WXK_NUMPAD_ENTER) || event.HasAnyModifiers() || button == nullptr ||
        KeepsReturn(wxWindow::FindFocus())) {
      event.Skip();
      return;
    }
    // A default button that cannot be pressed now takes the key all the
    // same: Return never falls through to toggle a check box.
    if (!button->IsEnabled() || !button->IsShownOnScreen()) return;
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
  });
}
