#include "ui/app/trovex.h"

#include <cstdio>

#include <wx/cshelp.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include "platform/crash.h"
#include "platform/security.h"
#include "ui/app/automation_hook.h"
#include "ui/app/job_manager.h"
#include "ui/app/main_frame.h"
#include "ui/controls/disk_map.h"
#include "ui/controls/resource_images.h"
#include "ui/controls/splash_screen.h"
#include "ui/controls/storage_snapshot.h"

bool MyApp::OnInit() {
  if (!wxApp::OnInit()) return false;
  // First, so that a test can see every window, the splash's among them.
  StartAutomationHook();
  wxHelpProvider::Set(new wxSimpleHelpProvider);
  wxImage::AddHandler(new wxPNGHandler);
  auto* splash = new CSplashScreenEx(TrxLoadBitmap("BMP_SPLASH"));
  // Before any text, so that every text, the splash's first, comes out in
  // one language; without a catalog for it the English texts stay.
  m_Language.Load(wxLocale::GetSystemLanguage());
  // The scan blocks the main thread: the text is painted first.
  splash->m_statusText->SetLabel(_("Scan disks and volumes..."));
  splash->Refresh(true);
  wxYield();
  HoldForAutomation();

  CreateProgramObjects();
  // The program never elevates itself: this computer's own disks take root.
  if (!wxGetEnv("TROVEX_MACHINE", nullptr) && !IsUserAnAdmin())
    std::fprintf(stderr, "trovex: reading this computer's disks needs root: start it with \"sudo -E trovex\"\n");

  CSplashScreenEx::PostClose(splash);
  delete splash;
  (new MyFrame)->Show();
  return true;
}

int MyApp::OnExit() {
  StopAutomationHook();
  DeleteProgramObjects();
  m_Language.Save();
  return wxApp::OnExit();
}

void CreateProgramObjects() {
  // The snapshot sets up the trace log: it is the first of the program's
  // objects. A failed scan leaves the lists empty until "Refresh Storage".
  if (!g_StorageSnapshot) g_StorageSnapshot = new CStorageSnapshot;
  g_StorageSnapshot->Refresh();
  if (!g_DiskMap) g_DiskMap = new CDiskMap;
  g_DiskMap->Rebuild();
  InitDiskMapResources();
  CJobManager::Instance();
}

void DeleteProgramObjects() {
  // The jobs of this run are forgotten first: nothing keeps them.
  delete CJobManager::m_Instance;
  FreeDiskMapResources();
  DeleteDiskMap();
  // The trace log goes with the snapshot, so the steps before still reach it.
  delete g_StorageSnapshot;
  g_StorageSnapshot = nullptr;
}

void MyApp::OnFatalException() {
  // The engine's threads run under its own crash report, whose filter
  // passes the fault on to the toolkit's handler: that report is the one.
  if (CrashCurrentThreadId() != 0) return;
  // The toolkit calls this from its fatal-signal handler, on whichever
  // thread met the fault: no window may be shown there, so the report is
  // written without a preview.
  WriteDebugReport(false);
}
