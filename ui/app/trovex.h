// The program's application object: it starts the windows and ends them.
#pragma once

#include <wx/app.h>

class MyApp : public wxApp {
 public:
  bool OnInit() override;
};

wxDECLARE_APP(MyApp);
