// The program's only top-level window: a toolbar with the program's jobs, the
// bar notebook with the "Storages", "Backup & Restore" and "Help" catalogs,
// and a log pane that shows the toolkit's log, job results included.
#pragma once

#include <wx/frame.h>

class CAboutPanel;
class CBackupPanel;
class CBarNotebook;
class CDiskPanel;
class CRestorePanel;
class CVolumePanel;
class wxImageList;
class wxLog;
class wxTextCtrl;
class wxToolBar;

enum {
  ID_MYFRAME_BACKUP = 200,
  ID_MYFRAME_RESTORE = 201,
  ID_MYFRAME_CHECK_IMAGE = 202,
  ID_MYFRAME_REFRESH_STORAGE = 203,
  ID_MYFRAME_TRACE_LEVEL = 256,
  ID_MYFRAME_TOOLBAR = 500,
};

// 1024 x 768 on a screen larger in both directions, else 800 x 600 on one
// larger than that in both, else the whole screen.
wxSize MainFrameInitialSize(const wxSize& screen);

class MyFrame : public wxFrame {
 public:
  MyFrame();
  ~MyFrame() override;

  CBarNotebook* GetNotebook() const { return m_Notebook; }
  CDiskPanel* GetDiskPanel() const { return m_DiskPanel; }
  wxTextCtrl* GetLogPane() const { return m_LogPane; }
  CVolumePanel* GetVolumePanel() const { return m_VolumePanel; }
  CAboutPanel* GetAboutPanel() const { return m_AboutPanel; }
  CBackupPanel* GetBackupPanel() const { return m_BackupPanel; }
  CRestorePanel* GetRestorePanel() const { return m_RestorePanel; }

 private:
  void InitToolBar(wxToolBar* toolBar);
  void OnBackup(wxCommandEvent& event);
  void OnRestore(wxCommandEvent& event);
  void OnCheckImage(wxCommandEvent& event);
  void OnRefreshStorage(wxCommandEvent& event);
  void OnRefreshBackupJobs(wxCommandEvent& event);
  void OnRefreshRestoreJobs(wxCommandEvent& event);
  void OnTraceLevel(wxCommandEvent& event);
  void OnLogPaneMenu(wxContextMenuEvent& event);

  wxLog* m_PreviousLog = nullptr;
  wxToolBar* m_ToolBar = nullptr;
  wxTextCtrl* m_LogPane = nullptr;
  wxImageList* m_MessageIcons = nullptr;
  wxImageList* m_StorageIcons = nullptr;
  wxImageList* m_BackRestIcons = nullptr;
  wxImageList* m_HelpIcons = nullptr;
  CBarNotebook* m_Notebook = nullptr;
  CDiskPanel* m_DiskPanel = nullptr;
  CVolumePanel* m_VolumePanel = nullptr;
  CAboutPanel* m_AboutPanel = nullptr;
  CBackupPanel* m_BackupPanel = nullptr;
  CRestorePanel* m_RestorePanel = nullptr;

  wxDECLARE_EVENT_TABLE();
};
