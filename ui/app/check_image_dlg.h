// CCheckImageDlg: the "Check Image" dialog. The user picks a full (".hpi")
// or differential (".hdi") image, types its key when it has one, sees the
// backed-up disk and the image's restore points, and checks one of them as
// a job under the progress dialog; the dialog stays for further checks
// until "Close".
#pragma once

#include <wx/dialog.h>

#include "engine/task_result.h"
#include "image/image_version_info.h"

class CDiskCtrl;
class wxButton;
class wxCheckBox;
class wxCommandEvent;
class wxListCtrl;
class wxTextCtrl;

class CCheckImageDlg : public wxDialog {
 public:
  enum {
    ID_IMAGE_PATH = 140,
    ID_BROWSE = 141,
    ID_KEY = 142,
    ID_SHOW_KEY = 143,
    ID_DISK = 144,
    ID_VERSIONS = 145,
    ID_CHECK = 146,
  };

  CCheckImageDlg(wxWindow* parent, const wxString& title);
  ~CCheckImageDlg() override;

  bool Create(wxWindow* parent, const wxString& title);
  // The path field names an image by its extension.
  bool ValidatePath();
  // The query of the path's image, under a busy note.
  TaskResultCode DoQuery();
  // Queries and shows the disk and the restore points; false clears them.
  bool QueryImage();

 private:
  void ClearImage();
  void EnableCheck();

  void OnPathChanged(wxCommandEvent& event);
  void OnBrowse(wxCommandEvent& event);
  void OnCheck(wxCommandEvent& event);
  void OnShowKey(wxCommandEvent& event);

  wxTextCtrl* m_Path = nullptr;
  wxTextCtrl* m_Key = nullptr;
  wxCheckBox* m_ShowKey = nullptr;
  CDiskCtrl* m_Disk = nullptr;
  wxListCtrl* m_Versions = nullptr;
  wxButton* m_Check = nullptr;
  ImageBackupInfo m_Info;

  wxDECLARE_EVENT_TABLE();
};
