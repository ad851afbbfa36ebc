/*
 * Puts up the path field and its browse button, and guards the way from a typed path to the job's
 * record. Each change of the text re-evaluates the wizard's Next button by file name alone, so
 * nothing on disk is touched while typing. The costlier tests run in TransferDataFromWindow: a
 * path that is a machine disk, an existing file, then a target on the source itself. The disk
 * number and partition set must already be in the shared record by then, since the last test reads
 * them.
 */
#include "ui/app/backup_destination_page.h"

#include <algorithm>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "engine/operation_params.h"
#include "image/diff_chain.h"
#include "image/image_paths.h"
#include "platform/files.h"
#include "storage/disk_at_path.h"
#include "storage/partition_mask.h"
#include "ui/app/trx_util.h"
#include "ui/controls/file_chooser.h"
#include "ui/controls/storage_snapshot.h"

wxBEGIN_EVENT_TABLE(CBackupDestinationPage, CTocWizardPage)
  EVT_TEXT(CBackupDestinationPage::ID_PATH, CBackupDestinationPage::OnText)
  EVT_BUTTON(CBackupDestinationPage::ID_BROWSE, CBackupDestinationPage::OnBrowse)
wxEND_EVENT_TABLE()

namespace {

// Compares what follows the last dot, without regard to case: "D:\a.HPI" passes, "a.hdi" and a
// name with no dot do not.
bool IsFullImageName(const wxString& path) {
  const size_t dot = path.rfind('.');
  return dot != wxString::npos && path.Mid(dot + 1).IsSameAs("hpi", false);
}

// A directory, or a path whose attributes cannot be read, counts as no file, and MayReplace then
// asks nothing.
bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(LongPathW(path.c_str()).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Whether a differential image beside the file builds on it: replacing the
// file would leave that image's versions without their base.
bool HasDependentDiffImages(const std::wstring& path) {
  std::wstring pattern;
  if (!MakeSiblingPath(path.c_str(), L"*", &pattern)) return false;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(LongPathW(pattern.c_str()).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool depends = false;
  do {
    std::wstring candidate, base;
    // The search yields bare names, so each candidate's path is rebuilt beside the file before its
    // base is asked for. Directories and names that are not differential images drop out first,
    // and one match ends the loop.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && HbxIsDiffImagePath(found.cFileName) &&
        MakeSiblingPath(path.c_str(), found.cFileName, &candidate) &&
        HbxGetDiffImageBasePath(candidate.c_str(), &base) == 0 && path == base) {
      depends = true;
    }
  } while (!depends && FindNextFileW(find, &found));
  // The loop has no early return, so the search handle is closed whether or not a match was found.
  FindClose(find);
  return depends;
}

// The image is put at its path once it is complete: at a path that is one
// of the machine's disks it would take that disk's place.
bool RefusedAsMachineDisk(const wxString& path) {
  if (g_StorageSnapshot == nullptr) return false;
  std::vector<DWORD> numbers;
  // Negative numbers are left out: cast to DWORD, -1 would become 4294967295 and be looked up as a
  // disk.
  for (const DiskDesc& disk : g_StorageSnapshot->disks)
    if (disk.Number >= 0) numbers.push_back(static_cast<DWORD>(disk.Number));
  const int disk = FindDiskAtPath(path.wc_str(), numbers);
  if (disk < 0) return false;
  TrxMessageBox(wxString::Format(_("File %s is Disk %d of this computer: a backup to it would replace the disk. "
                                   "Choose another file."),
                                 path, disk),
                wxOK | wxICON_EXCLAMATION);
  return true;
}

}  // namespace

// The record is kept by pointer and stays the caller's, so it must outlive the page. The handlers
// use m_path unchecked, so this has to succeed before the page is shown.
bool CBackupDestinationPage::Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title,
                                    CreateImageParams* params) {
  if (!CTocWizardPage::Create(wizard, stepCaption, title)) return false;
  m_params = params;
  auto* caption =
      new wxStaticText(this, wxID_ANY, _("Backup destination:"), wxDefaultPosition, wxDefaultSize, 0, "staticText");
  m_path = new wxTextCtrl(this, ID_PATH, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                          "text");
  auto* browse = new wxButton(this, ID_BROWSE, "...", wxDefaultPosition, wxSize(28, -1), wxBU_EXACTFIT,
                              wxDefaultValidator, "button");
  // 28 pixels, or what the theme needs to show the label at all.
  browse->SetMinSize(wxSize(std::max(28, browse->GetBestSize().GetWidth()), -1));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(m_path, 1, wxALL, 2);
  row->Add(browse, 0);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(caption, 0, wxEXPAND);
  sizer->AddSpacer(5);
  sizer->Add(row, 0, wxEXPAND);
  SetSizer(sizer);
  return true;
}

void CBackupDestinationPage::UpdateButtons() {
  // Next belongs to the wizard, not to this page, so it is looked up by id through the parent. The
  // wizard also calls this after showing the page, because it enables Next on every page change.
  wxWindow* next = GetParent() != nullptr ? GetParent()->FindWindow(wxID_FORWARD) : nullptr;
  if (next != nullptr) next->Enable(IsFullImageName(m_path->GetValue()));
}

void CBackupDestinationPage::OnText(wxCommandEvent&) { UpdateButtons(); }

void CBackupDestinationPage::OnBrowse(wxCommandEvent&) {
  const wxString path = TrxChooseFile(
      {this, _("Select destination image file"), _("HBX image files (*.hpi)|*.hpi"), wxFD_SAVE, "filedlg"});
  // A cancelled chooser returns an empty path, which leaves the typed one in place.
  if (!path.empty()) m_path->SetValue(path);
  UpdateButtons();
}

// True without a question when no file is there. Otherwise only an explicit Yes agrees: No is the
// default button, so Return alone keeps the file.
bool CBackupDestinationPage::MayReplace(const wxString& path) const {
  const std::wstring wide = path.ToStdWstring();
  if (!FileExists(wide)) return true;
  // The file stays as it is until the new image is complete: the engine
  // writes under a temporary name and renames only at the end.
  const wxString question =
      HasDependentDiffImages(wide)
          ? wxString::Format(_("File %s is the full image that differential images beside it build on; they "
                               "cannot be restored once it is replaced. Overwrite it?"),
                             path)
          : wxString::Format(_("File %s already exists, overwrite it?"), path);
  return TrxMessageBox(question, wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION) == wxYES;
}

// Returning false keeps the wizard on this page. The record's path is written only after every
// test has passed, so a refusal leaves its earlier value.
bool CBackupDestinationPage::TransferDataFromWindow() {
  const wxString path = m_path->GetValue();
  // The disk test comes first, so a path refused there never raises the overwrite question.
  if (RefusedAsMachineDisk(path) || !MayReplace(path)) return false;
  // A whole disk is every partition it has, whatever their numbers.
  const DWORD set = m_params->PartitionSet != PARTITION_MASK_WHOLE_DISK ? m_params->PartitionSet : 0xFFFFFFFFu;
  const int disk = static_cast<int>(m_params->diskNumber);
  if (g_StorageSnapshot != nullptr && g_StorageSnapshot->IsPathOnPartitions(path.wc_str(), disk, set)) {
    TrxMessageBox(wxS("Image file should not be on the selected source disk/partitions"), wxOK | wxICON_EXCLAMATION);
    return false;
  }
  m_params->imagePath = path.ToStdWstring();
  return true;
}
