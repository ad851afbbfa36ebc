/*
 * Finds Next through the page's parent; a missing page, parent or button changes nothing.
 */
#include "ui/app/restore_wizard_buttons.h"

#include <wx/window.h>

void EnableWizardNext(wxWindow* page, bool enable) {
  wxWindow* parent = page != nullptr ? page->GetParent() : nullptr;
  wxWindow* next = parent != nullptr ? parent->FindWindow(wxID_FORWARD) : nullptr;
  if (next != nullptr) next->Enable(enable);
}
