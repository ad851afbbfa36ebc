// CRestoreSourcePage: the restore wizard's first page. The user names the
// image file and types its key; on Next the image is queried, and its kind
// decides between a disk and a volume restore.
#pragma once

#include "image/image_version_info.h"
#include "platform/types.h"
#include "ui/app/restore_image_params.h"
#include "ui/controls/toc_wizard_page.h"

class wxCheckBox;
class wxCommandEvent;
class wxTextCtrl;

class CRestoreSourcePage : public CTocWizardPage {
 public:
  enum { ID_IMAGE_PATH = 140, ID_BROWSE = 141, ID_KEY = 142, ID_SHOW_KEY = 143 };

  CRestoreSourcePage(RestoreImageParams* params, ImageBackupInfo* info, CTocWizard* wizard,
                     const wxString& stepCaption, const wxString& title);
  ~CRestoreSourcePage() override;

  // Whether the path names an image by its extension; sets Next to match.
  bool UpdateButtons();
  bool TransferDataFromWindow() override;

  // Set when Next took another image file than the record held; read and
  // cleared by the wizard.
  bool m_ImageChanged = false;

 private:
  DWORD QueryImage();
  void StoreKey();

  void OnPathChanged(wxCommandEvent& event);
  void OnBrowse(wxCommandEvent& event);
  void OnShowKey(wxCommandEvent& event);

  RestoreImageParams* m_Params;
  ImageBackupInfo* m_Info;
  // The flow named the destination disk before the wizard ran ("Restore
  // Disk" or "Restore Partition"); a later page's choice is no preset.
  bool m_PresetDisk;
  wxTextCtrl* m_Path = nullptr;
  wxTextCtrl* m_Key = nullptr;
  wxCheckBox* m_ShowKey = nullptr;

  wxDECLARE_EVENT_TABLE();
};
