#include "ui/app/main_frame.h"

#include <algorithm>

#include <wx/accel.h>
#include <wx/artprov.h>
#include <wx/hyperlink.h>
#include <wx/imaglist.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

#include "platform/security.h"
#include "storage/trace_log.h"
#include "ui/app/about_panel.h"
#include "ui/app/backup_panel.h"
#include "ui/app/check_image_dlg.h"
#include "ui/app/disk_panel.h"
#include "ui/app/job_flows.h"
#include "ui/app/restore_panel.h"
#include "ui/app/trace_level_dlg.h"
#include "ui/app/volume_panel.h"
#include "ui/controls/bar_notebook.h"
#include "ui/controls/disk_map.h"
#include "ui/controls/resource_images.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/controls/toolkit_port.h"

namespace {

const char kMakerAddress[] = "https://www.quendle.com";

wxImageList* PageIcons(const char* strip) {
  auto* list = new wxImageList(16, 16, true);
  const wxBitmap bitmap = TrxLoadBitmap(strip);
  if (bitmap.IsOk()) list->Add(bitmap, *wxWHITE);  // five icons, left to right
  return list;
}

}  // namespace

wxBEGIN_EVENT_TABLE(MyFrame, wxFrame)
  EVT_MENU(ID_MYFRAME_BACKUP, MyFrame::OnBackup)
  EVT_MENU(ID_MYFRAME_RESTORE, MyFrame::OnRestore)
  EVT_MENU(ID_MYFRAME_CHECK_IMAGE, MyFrame::OnCheckImage)
  EVT_MENU(ID_MYFRAME_REFRESH_STORAGE, MyFrame::OnRefreshStorage)
  EVT_MENU(ID_MYFRAME_TRACE_LEVEL, MyFrame::OnTraceLevel)
  EVT_COMMAND(wxID_ANY, EVT_MYFRAME_REFRESH_STORAGE, MyFrame::OnRefreshStorage)
  EVT_COMMAND(wxID_ANY, EVT_MYFRAME_REFRESH_BACKUP_JOBS, MyFrame::OnRefreshBackupJobs)
  EVT_COMMAND(wxID_ANY, EVT_MYFRAME_REFRESH_RESTORE_JOBS, MyFrame::OnRefreshRestoreJobs)
wxEND_EVENT_TABLE()

wxSize MainFrameInitialSize(const wxSize& screen) {
  if (screen.x > 1024 && screen.y > 768) return wxSize(1024, 768);
  if (screen.x > 800 && screen.y > 600) return wxSize(800, 600);
  return screen;
}

MyFrame::MyFrame()
    : wxFrame(nullptr, wxID_ANY, "trovex", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame") {
  const wxIconBundle icons = TrxLoadIconBundle("appicon");
  if (!icons.IsEmpty()) SetIcons(icons);

  // "Trace Level..." is in the frame's system menu where the toolkit gives
  // it one (Windows), and always in the log pane's context menu and on
  // Ctrl+Shift+L.
  AddToSystemMenu(this, ID_MYFRAME_TRACE_LEVEL, _("Trace Level..."));
  wxAcceleratorEntry keys[1];
  keys[0].Set(wxACCEL_CTRL | wxACCEL_SHIFT, 'L', ID_MYFRAME_TRACE_LEVEL);
  SetAcceleratorTable(wxAcceleratorTable(1, keys));

  const wxBitmap storage = TrxLoadBitmap("BAR_CAT_BMP_STORAGE");
  const wxBitmap backRest = TrxLoadBitmap("BAR_CAT_BMP_BACKREST");
  const wxBitmap help = TrxLoadBitmap("BAR_CAT_BMP_HELP");

  m_MessageIcons = new wxImageList(32, 32, true);
  for (const char* art : {wxART_INFORMATION, wxART_QUESTION, wxART_WARNING, wxART_ERROR})
    m_MessageIcons->Add(wxArtProvider::GetBitmap(art, wxART_OTHER, wxSize(32, 32)));
  m_StorageIcons = PageIcons("BAR_PG_BMP_STORAGE");
  m_BackRestIcons = PageIcons("BAR_PG_BMP_BACKREST");
  m_HelpIcons = PageIcons("BAR_PG_BMP_HELP");

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  m_ToolBar = CreateToolBar(wxTB_FLAT | wxTB_DOCKABLE, ID_MYFRAME_TOOLBAR, "toolbar");
  InitToolBar(m_ToolBar);

  m_Notebook = new CBarNotebook(this);
  m_Notebook->SetImageList(m_MessageIcons);
  sizer->Add(m_Notebook, 1, wxEXPAND);
  m_Notebook->AddCatalog(0, _("Storages"), storage, m_StorageIcons);
  m_Notebook->AddCatalog(1, _("Backup & Restore"), backRest, m_BackRestIcons);
  m_Notebook->AddCatalog(2, _("Help"), help, m_HelpIcons);

  m_LogPane = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(-1, 40),
                             wxTE_MULTILINE | wxTE_READONLY, wxDefaultValidator, "text");
  // At least the last two lines, whole. Every line ends with a newline, so
  // the text view keeps an empty line below them: three lines of the pane's
  // font, each a pixel taller than the font as the text view spaces them,
  // and the pane's frame. 40 pixels hold a single line there, and are less
  // than the pane's scroll bar needs, which GTK then complains of.
  const int logLine = m_LogPane->GetCharHeight() + 1;
  m_LogPane->SetInitialSize(wxSize(-1, std::max(40, 3 * logLine + 4)));
  sizer->Add(m_LogPane, 0, wxEXPAND);
  m_LogPane->Bind(wxEVT_CONTEXT_MENU, &MyFrame::OnLogPaneMenu, this);
  m_PreviousLog = wxLog::SetActiveTarget(new wxLogTextCtrl(m_LogPane));

  m_DiskPanel = new CDiskPanel(this);
  m_VolumePanel = new CVolumePanel(this);
  m_BackupPanel = new CBackupPanel(this);
  m_RestorePanel = new CRestorePanel(this);
  m_AboutPanel = new CAboutPanel(this);
  m_Notebook->AddCatalogPageByImage(0, 1, m_DiskPanel, _("Disks"), 0);
  m_Notebook->AddCatalogPageByImage(0, 2, m_VolumePanel, _("Volumes"), 1);
  m_Notebook->AddCatalogPageByImage(1, 3, m_BackupPanel, _("Backup"), 0);
  m_Notebook->AddCatalogPageByImage(1, 4, m_RestorePanel, _("Restore"), 1);
  m_Notebook->AddCatalogPageByImage(2, 6, m_AboutPanel, _("About"), 1);  // page id 5 is not used
  m_Notebook->SetSelection(1);

  SetSizerAndFit(sizer);
  const wxSize screen(wxSystemSettings::GetMetric(wxSYS_SCREEN_X), wxSystemSettings::GetMetric(wxSYS_SCREEN_Y));
  const wxSize initial = MainFrameInitialSize(screen);
  SetInitialSize(initial);
  Centre(wxBOTH);
  // A frame of the whole screen does not fit beside a window manager's
  // title bar and panels, which then places it where it likes, partly off
  // the screen: it asks to be maximized into what the screen leaves free.
  if (initial == screen) Maximize();
}

MyFrame::~MyFrame() {
  delete wxLog::SetActiveTarget(m_PreviousLog);
  delete m_MessageIcons;
  delete m_StorageIcons;
  delete m_BackRestIcons;
  delete m_HelpIcons;
}

void MyFrame::InitToolBar(wxToolBar* toolBar) {
  const wxBitmap backup = TrxLoadBitmap("BMP_BACKUP");
  const wxBitmap restore = TrxLoadBitmap("BMP_RESTORE");
  const wxBitmap check = TrxLoadBitmap("BMP_CHECK");
  const wxBitmap refresh = TrxLoadBitmap("BMP_REFRESH");
  if (backup.IsOk()) toolBar->SetToolBitmapSize(backup.GetSize());

  toolBar->AddControl(new wxStaticBitmap(toolBar, wxID_ANY, TrxLoadBitmap("BMP_QUENDLE"), wxDefaultPosition,
                                         wxDefaultSize, 0, "staticBitmap"));
  auto* link = new wxHyperlinkCtrl(toolBar, wxID_ANY, kMakerAddress, kMakerAddress, wxDefaultPosition,
                                   wxDefaultSize, wxHL_CONTEXTMENU | wxHL_ALIGN_LEFT | wxNO_BORDER, "hyperlink");
  // A browser started as root would run with every right: as root the link
  // only shows the address.
  link->Bind(wxEVT_HYPERLINK, [](wxHyperlinkEvent& event) {
    if (!IsUserAnAdmin()) event.Skip();
  });
  toolBar->AddControl(link);
  toolBar->AddStretchableSpace();
  toolBar->AddSeparator();
  toolBar->AddTool(ID_MYFRAME_BACKUP, wxEmptyString, backup, _("Backup"));
  toolBar->AddTool(ID_MYFRAME_RESTORE, wxEmptyString, restore, _("Restore"));
  toolBar->AddTool(ID_MYFRAME_CHECK_IMAGE, wxEmptyString, check, _("Check Image"));
  toolBar->AddSeparator();
  toolBar->AddTool(ID_MYFRAME_REFRESH_STORAGE, wxEmptyString, refresh, _("Refresh Storage"));
  toolBar->Realize();
}

void MyFrame::OnLogPaneMenu(wxContextMenuEvent&) {
  wxMenu menu;
  menu.Append(wxID_COPY);
  menu.Append(wxID_SELECTALL);
  menu.AppendSeparator();
  menu.Append(ID_MYFRAME_TRACE_LEVEL, _("Trace Level..."), wxEmptyString);
  long from = 0, to = 0;
  m_LogPane->GetSelection(&from, &to);
  menu.Enable(wxID_COPY, from != to);
  switch (m_LogPane->GetPopupMenuSelectionFromUser(menu)) {
    case wxID_COPY: m_LogPane->Copy(); break;
    case wxID_SELECTALL: m_LogPane->SelectAll(); break;
    case ID_MYFRAME_TRACE_LEVEL: {
      wxCommandEvent choose(wxEVT_MENU, ID_MYFRAME_TRACE_LEVEL);
      ProcessWindowEvent(choose);
      break;
    }
    default: break;
  }
}

void MyFrame::OnTraceLevel(wxCommandEvent&) {
  CTraceLevelDlg dialog(g_TraceLevel - 5);
  if (!dialog.Create(this, _("Trace Level"))) return;
  // Not saved: every start begins at the brief level.
  if (dialog.ShowModal() == wxID_OK) g_TraceLevel = dialog.GetValue() + 5;
}

void MyFrame::OnBackup(wxCommandEvent&) { StartBackup(this); }

void MyFrame::OnRestore(wxCommandEvent&) { StartRestore(this); }

void MyFrame::OnCheckImage(wxCommandEvent&) {
  CCheckImageDlg dialog(this, _("Check Image"));
  dialog.ShowModal();
}

void MyFrame::OnRefreshStorage(wxCommandEvent&) {
  // Nothing may point into the snapshot's old records while it refreshes:
  // the disk views (and the map's selection with them) and the volume rows
  // go first.
  if (g_DiskMap) g_DiskMap->Clear();
  m_DiskPanel->Refresh();
  m_VolumePanel->GetList()->DeleteAllItems();
  if (g_StorageSnapshot) g_StorageSnapshot->Refresh();
  if (g_DiskMap) {
    g_DiskMap->Rebuild();
    if (!g_DiskMap->Models.empty()) g_DiskMap->Layout(g_DiskMap->LastRect);
  }
  m_DiskPanel->Refresh();
  m_VolumePanel->FillList();
}

void MyFrame::OnRefreshBackupJobs(wxCommandEvent&) { m_BackupPanel->RefreshJobList(); }

void MyFrame::OnRefreshRestoreJobs(wxCommandEvent&) { m_RestorePanel->RefreshJobList(); }
