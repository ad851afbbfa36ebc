// The program's application object: it starts the windows and ends them,
// and keeps the UI language, which it saves as it goes.
#pragma once

#include <wx/app.h>

#include "ui/app/language_helper.h"

class MyApp : public wxApp {
 public:
  bool OnInit() override;

 private:
  CLanguageHelper m_Language{this};
};

wxDECLARE_APP(MyApp);
