/*
 * Collects the image path and key for a restore and, on Next, queries the image to learn whether
 * it holds a disk or a volume. While the user types or browses, the path text alone decides
 * whether Next is enabled; the image itself is opened in TransferDataFromWindow. The query fills
 * the ImageBackupInfo that the later pages read, so they depend on this page having been left
 * successfully. The caller's record is written after both checks pass, so a refused image leaves
 * it as it was.
 */
#include "ui/app/restore_source_page.h"

#include <algorithm>

#include <wx/busyinfo.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/app/key_text.h"
#include "ui/app/restore_wizard_buttons.h"
#include "ui/app/trx_util.h"
#include "ui/controls/file_chooser.h"
#include "ui/controls/toolkit_port.h"

wxBEGIN_EVENT_TABLE(CRestoreSourcePage, CTocWizardPage)
  EVT_TEXT(CRestoreSourcePage::ID_IMAGE_PATH, CRestoreSourcePage::OnPathChanged)
  EVT_BUTTON(CRestoreSourcePage::ID_BROWSE, CRestoreSourcePage::OnBrowse)
  EVT_CHECKBOX(CRestoreSourcePage::ID_SHOW_KEY, CRestoreSourcePage::OnShowKey)
wxEND_EVENT_TABLE()

CRestoreSourcePage::CRestoreSourcePage(RestoreImageParams* params, ImageBackupInfo* info, CTocWizard* wizard,
                                       const wxString& stepCaption, const wxString& title)
    : CTocWizardPage(wizard, stepCaption, title),
      m_Params(params),
      m_Info(info),
      m_PresetDisk(params->destinationDisk != -1) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Source image path:"), wxDefaultPosition, wxDefaultSize, 0,
                              "staticText"),
             0, wxEXPAND);
  sizer->AddSpacer(5);
  auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
  m_Path = new wxTextCtrl(this, ID_IMAGE_PATH, wxString(), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                          "text");
  pathRow->Add(m_Path, 1, wxALIGN_CENTER_VERTICAL);
  auto* browse = new wxButton(this, ID_BROWSE, "...", wxDefaultPosition, wxSize(28, -1), wxBU_EXACTFIT,
                              wxDefaultValidator, "button");
  // 28 pixels, or what the theme needs to show the label at all.
  browse->SetMinSize(wxSize(std::max(28, browse->GetBestSize().GetWidth()), -1));
  pathRow->Add(browse, 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(pathRow, 0, wxEXPAND);
  sizer->AddSpacer(40);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Encryption key:"), wxDefaultPosition, wxDefaultSize, 0,
                              "staticText"),
             0, wxEXPAND);
  sizer->AddSpacer(5);
  // Masked by the toolkit's password mode; "Show" switches it off and on.
  m_Key = new wxTextCtrl(this, ID_KEY, wxString(), wxDefaultPosition, wxSize(240, -1), wxTE_PASSWORD,
                         wxDefaultValidator, "text");
  sizer->Add(m_Key, 0);
  sizer->AddSpacer(5);
  auto* showRow = new wxBoxSizer(wxHORIZONTAL);
  showRow->AddSpacer(10);
  m_ShowKey = new wxCheckBox(this, ID_SHOW_KEY, _("Show"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                             "check");
  showRow->Add(m_ShowKey, 0, wxEXPAND);
  sizer->Add(showRow, 0, wxEXPAND);
  SetSizer(sizer);
}

// The window base class destroys child controls after this body has run, so the key control still
// exists here.
CRestoreSourcePage::~CRestoreSourcePage() {
  // The key's characters are not left to the freed text control alone.
  if (m_Key != nullptr) m_Key->ChangeValue(wxString());
}

// A path that passes here can still be refused: whether the image can be read is found out in
// TransferDataFromWindow.
bool CRestoreSourcePage::UpdateButtons() {
  const bool ok = HbxIsImagePath(m_Path->GetValue().wc_str());
  EnableWizardNext(this, ok);
  return ok;
}

void CRestoreSourcePage::OnPathChanged(wxCommandEvent&) { UpdateButtons(); }

void CRestoreSourcePage::OnBrowse(wxCommandEvent&) {
  const wxString path = TrxChooseFile({this, _("Select source image file"),
                                       _("HBX image files (*.hpi;*.hdi)|*.hpi;*.hdi"),
                                       wxFD_OPEN | wxFD_FILE_MUST_EXIST, "filedlg"});
  // SetValue sends a text event, so a chosen file takes the same route as a typed one. An empty
  // result leaves the path already entered in place.
  if (!path.empty()) m_Path->SetValue(path);
  UpdateButtons();
}

void CRestoreSourcePage::OnShowKey(wxCommandEvent&) {
  ShowPasswordText(m_Key, m_ShowKey->IsChecked());
}

DWORD CRestoreSourcePage::QueryImage() {
  // The notice lives as long as this scope, so it is gone before the caller puts up an error box.
  wxBusyInfo busy(_("Querying image..."), this);
  return HbxImageGetVersionInfo(m_Path->GetValue().wc_str(), m_Info);
}

// Runs on each accepted Next, even with an unchanged path, so a corrected key replaces the earlier
// one. The local copy of the text is wiped once converted.
void CRestoreSourcePage::StoreKey() {
  // UTF-8 whatever the locale, so the same typed key always opens the image.
  wxString text = m_Key->GetValue();
  KeyTextToBytes(text, m_Params->key);
  WipeKeyText(text);
}

bool CRestoreSourcePage::TransferDataFromWindow() {
  if (QueryImage() != 0) {
    TrxMessageBox(_("Could not query image information"), wxOK | wxICON_ERROR);
    return false;
  }
  // A partition set of zero marks an image of a volume. A flow that started from a given disk
  // cannot use one, so it is refused before the record changes.
  const bool diskImage = m_Info->PartitionSet != 0;
  if (m_PresetDisk && !diskImage) {
    TrxMessageBox(_("The select image file is not for disk."), wxOK | wxICON_EXCLAMATION);
    return false;
  }
  const DWORD toDisk = diskImage ? 1 : 0;
  // The wizard starts with restoreToDisk at 1. A disk image on the first Next therefore clears
  // nothing, while a volume image gives 0, differs, and resets the destination fields.
  if (toDisk != m_Params->restoreToDisk) {
    // The destination chosen for the other kind of image means nothing now:
    // a stale partition set would make a volume restore look like a
    // partition restore, and a stale disk like a preset one.
    m_Params->sourcePartitionSet = 0;
    m_Params->destinationPartitionSet = 0;
    // A preset disk belongs to the caller and is kept; -1 means that no disk is chosen.
    if (!m_PresetDisk) m_Params->destinationDisk = -1;
    m_Params->volumeName.clear();
    m_Params->volumeMountPath.clear();
  }
  m_Params->restoreToDisk = toDisk;
  const std::wstring path = m_Path->GetValue().ToStdWstring();
  // Compared as text, so another spelling of the same file counts as a new image. The flag is not
  // lowered here: the wizard does that once it has dropped the old plan.
  if (path != m_Params->imagePath) m_ImageChanged = true;
  m_Params->imagePath = path;
  StoreKey();
  return true;
}
