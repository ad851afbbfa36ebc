#include "ui/app/trovex.h"

#include <unistd.h>

#include <cstdio>

#include <wx/cshelp.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include "ui/app/job_manager.h"
#include "ui/app/main_frame.h"
#include "ui/controls/storage_snapshot.h"

bool MyApp::OnInit() {
  if (!wxApp::OnInit()) return false;
  wxHelpProvider::Set(new wxSimpleHelpProvider);
  wxImage::AddHandler(new wxPNGHandler);
  // STUB: the splash screen with "Scan disks and volumes..." comes with
  // the splash control.
  // Before any window, so that every text comes out in one language; without
  // a catalog for it the English texts stay.
  m_Language.Load(wxLocale::GetSystemLanguage());

  // The snapshot sets up the trace log: it is the first of the program's
  // objects. A failed scan leaves the lists empty until "Refresh Storage".
  if (!g_StorageSnapshot) g_StorageSnapshot = new CStorageSnapshot;
  g_StorageSnapshot->Refresh();
  // The program never elevates itself: this computer's own disks take root.
  if (!wxGetEnv("TROVEX_MACHINE", nullptr) && ::geteuid() != 0)
    std::fprintf(stderr, "trovex: reading this computer's disks needs root: start it with \"sudo -E trovex\"\n");
  // STUB: the disk map and its legend join here when they are in the
  // program.
  CJobManager::Instance();

  (new MyFrame)->Show();
  return true;
}

int MyApp::OnExit() {
  // The jobs of this run are forgotten first: nothing keeps them.
  delete CJobManager::m_Instance;
  // The trace log goes with the snapshot, so the steps before still reach it.
  delete g_StorageSnapshot;
  g_StorageSnapshot = nullptr;
  return wxApp::OnExit();
}

void MyApp::OnFatalException() {
  // The toolkit calls this from its fatal-signal handler, on whichever
  // thread met the fault: no window may be shown there, so the report is
  // written without a preview.
  WriteDebugReport(false);
}
