#include "ui/app/check_image_dlg.h"

#include <algorithm>

#include <wx/busyinfo.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "engine/operation_params.h"
#include "image/image_paths.h"
#include "ui/app/job_message.h"
#include "ui/app/key_text.h"
#include "ui/app/progress_dialog.h"
#include "ui/app/restore_points.h"
#include "ui/app/task_runner.h"
#include "ui/app/trx_util.h"
#include "ui/controls/disk_ctrl.h"
#include "ui/controls/default_button_keys.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/file_chooser.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/controls/toolkit_port.h"

wxBEGIN_EVENT_TABLE(CCheckImageDlg, wxDialog)
  EVT_TEXT(CCheckImageDlg::ID_IMAGE_PATH, CCheckImageDlg::OnPathChanged)
  EVT_BUTTON(CCheckImageDlg::ID_BROWSE, CCheckImageDlg::OnBrowse)
  EVT_BUTTON(CCheckImageDlg::ID_CHECK, CCheckImageDlg::OnCheck)
  EVT_CHECKBOX(CCheckImageDlg::ID_SHOW_KEY, CCheckImageDlg::OnShowKey)
wxEND_EVENT_TABLE()

CCheckImageDlg::CCheckImageDlg(wxWindow* parent, const wxString& title) { Create(parent, title); }

CCheckImageDlg::~CCheckImageDlg() {
  // The key's characters are not left to the freed text control alone.
  if (m_Key != nullptr) m_Key->ChangeValue(wxString());
}

bool CCheckImageDlg::Create(wxWindow* parent, const wxString& title) {
  if (!wxDialog::Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog"))
    return false;
  const wxSize outer = parent != nullptr ? parent->GetSize() : wxGetDisplaySize();
  const wxSize initial(outer.GetWidth() * 3 / 4, outer.GetHeight() * 3 / 4);

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(10);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Image path:"), wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
             wxLEFT, 10);

  auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
  m_Path = new wxTextCtrl(this, ID_IMAGE_PATH, wxString(), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                          "text");
  pathRow->Add(m_Path, 1, wxALL, 2);
  auto* browse = new wxButton(this, ID_BROWSE, "...", wxDefaultPosition, wxSize(28, -1), wxBU_EXACTFIT,
                              wxDefaultValidator, "button");
  // 28 pixels, or what the theme needs to show the label at all.
  browse->SetMinSize(wxSize(std::max(28, browse->GetBestSize().GetWidth()), -1));
  pathRow->Add(browse, 0, wxALIGN_CENTRE_VERTICAL);
  sizer->Add(pathRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

  auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
  keyRow->AddSpacer(100);
  keyRow->Add(new wxStaticText(this, wxID_ANY, _("Encryption key:")), 0, wxALIGN_CENTRE_VERTICAL | wxRIGHT, 4);
  // Masked by the toolkit's password mode; "Show" switches it off and on.
  m_Key = new wxTextCtrl(this, ID_KEY, wxString(), wxDefaultPosition, wxSize(240, -1), wxTE_PASSWORD,
                         wxDefaultValidator, "text");
  keyRow->Add(m_Key, 0, wxALIGN_CENTRE_VERTICAL);
  m_ShowKey = new wxCheckBox(this, ID_SHOW_KEY, _("Show"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                             "check");
  keyRow->Add(m_ShowKey, 0, wxALL | wxALIGN_CENTRE_VERTICAL, 3);
  sizer->Add(keyRow, 0, wxLEFT | wxRIGHT, 10);

  sizer->AddSpacer(10);
  m_Disk = new CDiskCtrl(this, ID_DISK, "DiskCtrl");
  sizer->Add(m_Disk, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  sizer->AddSpacer(20);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Versions:")), 0, wxLEFT | wxRIGHT, 10);
  m_Versions = new wxListCtrl(this, ID_VERSIONS, wxDefaultPosition, wxDefaultSize,
                              wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator, "listCtrl");
  m_Versions->InsertColumn(0, _("Timestamp"), wxLIST_FORMAT_CENTRE, 200);
  m_Versions->InsertColumn(1, _("Type"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);
  m_Versions->InsertColumn(2, _("Data"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);
  // The list gives up rows (it scrolls them) before the dialog grows past a
  // small screen: a few lines of its font at the least.
  m_Versions->SetMinSize(wxSize(-1, 6 * m_Versions->GetCharHeight()));
  sizer->Add(m_Versions, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
  sizer->AddStretchSpacer(1);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  m_Check = new wxButton(this, ID_CHECK, _("Check"));
  m_Check->Disable();
  // Return starts the check from the key, its "Show" box or the versions.
  m_Check->SetDefault();
  PressDefaultOnReturn(this);
  buttons->Add(m_Check, 0);
  buttons->Add(initial.GetWidth() / 3, 0);
  buttons->Add(new wxButton(this, wxID_OK, _("Close")), 0);
  sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);

  SetSizer(sizer);
  sizer->Fit(this);
  // Three quarters of the parent, but never past the screen the dialog
  // opens on, nor smaller than its controls need: a size below that would
  // be overridden once shown, after the dialog was centred for the smaller
  // one, and its buttons would lie below the screen.
  wxSize size = initial;
  size.DecTo(wxDisplay(parent != nullptr ? parent : static_cast<wxWindow*>(this)).GetClientArea().GetSize());
  size.IncTo(GetSize());
  SetInitialSize(size);
  CentreOnScreen();
  return true;
}

bool CCheckImageDlg::ValidatePath() { return HbxIsImagePath(m_Path->GetValue().wc_str()); }

TaskResultCode CCheckImageDlg::DoQuery() {
  wxBusyInfo busy(_("Querying image..."), this);
  return HbxImageGetVersionInfo(m_Path->GetValue().wc_str(), &m_Info);
}

bool CCheckImageDlg::QueryImage() {
  if (DoQuery() != 0) {
    ClearImage();
    return false;
  }
  {
    DiskDesc disk;
    if (m_Info.PartitionSet != 0) {
      TrxBackupStorageToDisk(disk, m_Info);
    } else {
      TrxBackupStorageVolumeToDisk(disk, m_Info);
    }
    m_Disk->SetDisk(&disk, 0);
  }
  FillRestorePointRows(*m_Versions, m_Info);
  if (m_Versions->GetItemCount() > 0) m_Versions->SetFocus();
  return true;
}

void CCheckImageDlg::ClearImage() {
  m_Disk->SetDisk(nullptr, 0);
  m_Disk->Refresh();
  m_Versions->DeleteAllItems();
  m_Check->Disable();
}

void CCheckImageDlg::EnableCheck() { m_Check->Enable(m_Versions->GetItemCount() > 0); }

void CCheckImageDlg::OnPathChanged(wxCommandEvent&) {
  if (!ValidatePath()) {
    ClearImage();
    return;
  }
  QueryImage();
  EnableCheck();
}

void CCheckImageDlg::OnBrowse(wxCommandEvent&) {
  const wxString path = TrxChooseFile({this, _("Select source image file"),
                                       _("HBX image files (*.hpi;*.hdi)|*.hpi;*.hdi"),
                                       wxFD_OPEN | wxFD_FILE_MUST_EXIST, "filedlg"});
  if (path.empty()) return;
  // Raises the text event: the image is queried there too.
  m_Path->SetValue(path);
  if (!ValidatePath()) {
    ClearImage();
    return;
  }
  if (!QueryImage())
    TrxMessageBox(wxString::Format(_("%s is not a valid image file."), path), wxOK | wxICON_EXCLAMATION);
  EnableCheck();
}

void CCheckImageDlg::OnShowKey(wxCommandEvent&) {
  ShowPasswordText(m_Key, m_ShowKey->IsChecked());
  m_Key->SetFocus();
}

void CCheckImageDlg::OnCheck(wxCommandEvent&) {
  const long row = m_Versions->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row < 0) return;
  std::wstring path = m_Path->GetValue().ToStdWstring();
  // Row 0 of a differential image is its full image; row k its version k-1.
  int versionIndex = 0;
  if (HbxIsDiffImagePath(path.c_str())) {
    if (row == 0 && !TrxDiffPathToParent(path)) {
      TrxMessageBox(wxString::Format(_("%s is not a valid image file."), m_Path->GetValue()), wxOK | wxICON_EXCLAMATION);
      return;
    }
    if (row > 0) versionIndex = static_cast<int>(row - 1);
  }
  VerifyImageParams params;
  params.imagePath = path;
  params.versionIndex = versionIndex;
  wxString keyText = m_Key->GetValue();
  KeyTextToBytes(keyText, params.key);
  WipeKeyText(keyText);
  CVerifyImageRunner runner(params);
  CopyKeyText(params.key, nullptr);

  CTaskProgressDlg progress(&runner, _("Checking image..."), wxString::Format(_("Check image: %s"), path), this);
  if (progress.ShowModal() != wxID_OK && !progress.JobEnded()) return;
  const TaskResultCode result = runner.GetResult();
  // The check's own words follow the box's line: what it found wrong, or
  // on success a damaged header copy the image can still be mended from.
  const std::wstring message = progress.GetMessageText();
  if (result == 0) {
    TrxMessageBox(ResultBoxText(_("Checking image completed. No errors found."), message, TaskResultText(0)),
                  wxOK | wxCENTRE);
  } else {
    const wxString line = wxString::Format(_("Checking image failed, %s(%u)"), ImageTaskResultText(result),
                                           static_cast<unsigned>(result));
    TrxMessageBox(ResultBoxText(line, message, ImageTaskResultText(result)), wxOK | wxICON_HAND);
  }
}
