/*
 * Lists the restore points of the queried image and stores the chosen row as the record's version
 * index. The wizard calls FillList whenever the page appears, because the source page may have
 * loaded another image since. Selection events then switch Next on and off, and
 * TransferDataFromWindow checks the choice. GetNext branches to the disk or the volume page by the
 * kind the source page recorded.
 */
#include "ui/app/restore_version_page.h"

#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "image/image_paths.h"
#include "ui/app/restore_points.h"
#include "ui/app/restore_wizard_buttons.h"
#include "ui/app/trx_util.h"

wxBEGIN_EVENT_TABLE(CRestoreVersionPage, CTocWizardPage)
  EVT_LIST_ITEM_SELECTED(CRestoreVersionPage::ID_VERSIONS, CRestoreVersionPage::OnItemSelected)
  EVT_LIST_ITEM_DESELECTED(CRestoreVersionPage::ID_VERSIONS, CRestoreVersionPage::OnItemDeselected)
wxEND_EVENT_TABLE()

CRestoreVersionPage::CRestoreVersionPage(RestoreImageParams* params, ImageBackupInfo* info, CTocWizard* wizard,
                                         CTocWizardPage* diskPage, CTocWizardPage* volumePage,
                                         const wxString& stepCaption, const wxString& title)
    : CTocWizardPage(wizard, stepCaption, title),
      m_Params(params),
      m_Info(info),
      m_DiskPage(diskPage),
      m_VolumePage(volumePage) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Restore points:"), wxDefaultPosition, wxDefaultSize, 0,
                              "staticText"),
             0, wxEXPAND);
  sizer->AddSpacer(5);
  m_List = new wxListCtrl(this, ID_VERSIONS, wxDefaultPosition, wxDefaultSize,
                          wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator, "listCtrl");
  m_List->InsertColumn(0, _("Timestamp"), wxLIST_FORMAT_CENTRE, 128);
  m_List->InsertColumn(1, _("Type"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);
  m_List->InsertColumn(2, _("Data"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);
  m_List->InsertColumn(3, _("Image"), wxLIST_FORMAT_CENTRE, 200);
  sizer->Add(m_List, 1, wxEXPAND);
  SetSizer(sizer);
}

// The shared row filler covers columns 0 to 2 and selects the last row; the image column is filled
// and sized here.
void CRestoreVersionPage::FillList() {
  FillRestorePointRows(*m_List, *m_Info);
  // Row 0 is the full image a differential image builds on, row 1 the
  // differential image itself; its later versions live in the same file.
  std::wstring fullPath = m_Params->imagePath;
  if (HbxIsDiffImagePath(fullPath.c_str())) TrxDiffPathToParent(fullPath);
  for (long row = 0; row < m_List->GetItemCount(); ++row) {
    // Three versions of a differential image show the full image's path, the differential path and
    // "...". For a full image, rows 0 and 1 both show its own path.
    const wxString image = row == 0 ? wxString(fullPath) : row == 1 ? wxString(m_Params->imagePath) : wxString("...");
    m_List->SetItem(row, 3, image);
  }
  FitListColumns(*m_List, 3, 3);
  // An empty list has no selection, and the wizard enabled Next just before this call, so it has
  // to be switched off here.
  EnableWizardNext(this, m_List->GetSelectedItemCount() > 0);
}

// Worked out at each call, so a change of image kind on the first page takes effect without
// relinking the pages.
wxWizardPage* CRestoreVersionPage::GetNext() const {
  return m_Params->restoreToDisk != 0 ? m_DiskPage : m_VolumePage;
}

void CRestoreVersionPage::OnItemSelected(wxListEvent&) { EnableWizardNext(this, true); }

void CRestoreVersionPage::OnItemDeselected(wxListEvent&) { EnableWizardNext(this, false); }

bool CRestoreVersionPage::TransferDataFromWindow() {
  // GetNextItem returns -1 when nothing is selected, and returning false keeps the wizard on this
  // page.
  const long row = m_List->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row < 0) return false;
  // The first restore point of a differential image is its full image: one
  // that cannot be found must not let the job take the first version instead.
  std::wstring fullPath = m_Params->imagePath;
  if (row == 0 && HbxIsDiffImagePath(fullPath.c_str()) && !TrxDiffPathToParent(fullPath)) {
    TrxMessageBox(wxString::Format(_("%s is not a valid image file."), m_Params->imagePath), wxOK | wxICON_EXCLAMATION);
    return false;
  }
  // Rows are in version order, one per version, so the row number is the version index, with 0 for
  // the full image.
  m_Params->versionIndex = static_cast<DWORD>(row);
  return true;
}
