// The program's application object: it starts the windows and ends them,
// keeps the UI language, which it saves as it goes, and writes a debug
// report when a toolkit thread meets a fatal signal.
#pragma once

#include <wx/app.h>

#include "ui/app/language_helper.h"

class MyApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override;
  void OnFatalException() override;

 private:
  CLanguageHelper m_Language{this};
};

wxDECLARE_APP(MyApp);

// The process-wide objects the windows use, made and deleted in the order
// they depend on each other: storage snapshot (with the trace log), disk map
// built from it, the legend's texts and brushes, job manager; deleted the
// other way round.
void CreateProgramObjects();
void DeleteProgramObjects();

// The compressed debug report of a fatal signal, with the toolkit's
// context files and "timestamp.my". With `preview` the user sees the
// report first and may decline it; without, it is written at once.
void WriteDebugReport(bool preview);
// The report as a user asks for it: previewed on the main thread, written
// without a window on any other.
void GenerateReport();
