// The "About" page: the product picture, the version line and the maker's
// rights notice. Fixed once built.
#pragma once

#include <wx/panel.h>

class CAboutPanel : public wxPanel {
 public:
  explicit CAboutPanel(wxWindow* parent);

 private:
  wxDECLARE_EVENT_TABLE();
};
