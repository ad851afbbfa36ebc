// The program's entry point: the toolkit's entry with MyApp, the fatal-signal
// handling on, no assertion dialogs and the log at the information level.
#include <wx/log.h>

#include "ui/app/trovex.h"

namespace {

wxAppConsole* CreateTrovexApp() {
  wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "trovex");
  auto* app = new MyApp;
  // Not in every port: mingw-w64's wxMSW has no structured exceptions.
#if wxUSE_ON_FATAL_EXCEPTION
  wxHandleFatalExceptions(true);
#endif
  return app;
}

wxAppInitializer g_Initializer(CreateTrovexApp);

}  // namespace

MyApp& wxGetApp() { return *static_cast<MyApp*>(wxApp::GetInstance()); }

int main(int argc, char** argv) {
  wxDisableAsserts();
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
