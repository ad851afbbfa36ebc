// The restore wizard's pages enable the wizard's Next button themselves.
#pragma once

class wxWindow;

// Enables or disables the Next button (wxID_FORWARD) among the children of
// the page's parent, the wizard.
void EnableWizardNext(wxWindow* page, bool enable);
