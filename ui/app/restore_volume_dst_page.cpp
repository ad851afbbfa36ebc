/*
 * Pairs the one backed-up volume with a single volume of this machine and stores the latter in the
 * record. The destination rows are made once, in the constructor, from the storage snapshot;
 * PrepareSource later decides which of them can be checked, since that depends on the image. It
 * needs the image information and the version index, so the two earlier pages must be completed
 * first. Check events keep at most one destination checked and update Next.
 */
#include "ui/app/restore_volume_dst_page.h"

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/app/restore_points.h"
#include "ui/app/restore_wizard_buttons.h"
#include "ui/app/trx_util.h"
#include "ui/controls/checked_list_ctrl.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"

namespace {

bool AnyChecked(const wxCheckedListCtrl& list) {
  for (long row = 0; row < list.GetItemCount(); ++row)
    if (list.IsChecked(row)) return true;
  return false;
}

}  // namespace

CRestoreVolumeDstPage::CRestoreVolumeDstPage(RestoreImageParams* params, ImageBackupInfo* info, CTocWizard* wizard,
                                             const wxString& stepCaption, const wxString& title)
    : CTocWizardPage(wizard, stepCaption, title), m_Params(params), m_Info(info) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Source:"), wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
             wxEXPAND);
  m_Source = new wxCheckedListCtrl();
  m_Source->Create(this, ID_SOURCE, "listCtrl");
  m_Source->InsertColumn(0, _("Backed up volume"), wxLIST_FORMAT_CENTRE, 300);
  m_Source->InsertColumn(1, _("Length"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE_USEHEADER);
  m_Source->InsertColumn(2, _("Data"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE_USEHEADER);
  sizer->Add(m_Source, 1, wxEXPAND);
  sizer->AddSpacer(10);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Destination:"), wxDefaultPosition, wxDefaultSize, 0, "staticText"),
             0, wxEXPAND);
  m_Destination = new wxCheckedListCtrl();
  m_Destination->Create(this, ID_DESTINATION, "listCtrl");
  m_Destination->InsertColumn(0, _("Volume"), wxLIST_FORMAT_CENTRE, 300);
  m_Destination->InsertColumn(1, _("Length"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE_USEHEADER);
  sizer->Add(m_Destination, 1, wxEXPAND);
  SetSizer(sizer);

  // The lists are told apart by id. Other wizard pages use the same numbers, but these handlers
  // are bound to this page and so serve its own children.
  Bind(EVT_CHECKEDLIST_ITEM_CHECKED, &CRestoreVolumeDstPage::OnSourceChanged, this, ID_SOURCE);
  Bind(EVT_CHECKEDLIST_ITEM_UNCHECKED, &CRestoreVolumeDstPage::OnSourceChanged, this, ID_SOURCE);
  Bind(EVT_CHECKEDLIST_ITEM_CHECKED, &CRestoreVolumeDstPage::OnDestinationChecked, this, ID_DESTINATION);
  Bind(EVT_CHECKEDLIST_ITEM_UNCHECKED, &CRestoreVolumeDstPage::OnDestinationUnchecked, this, ID_DESTINATION);
  FillDestinationList();
}

void CRestoreVolumeDstPage::FillDestinationList() {
  m_Destination->DeleteAllItems();
  // Without a snapshot the list stays empty, so nothing can be checked and Next stays disabled.
  if (g_StorageSnapshot == nullptr) return;
  for (const VolumeDesc& volume : g_StorageSnapshot->volumes) {
    const long row = m_Destination->InsertItemText(m_Destination->GetItemCount(),
                                                   FormatVolumeName(volume.MountPath, volume.Label));
    m_Destination->SetItem(row, 1, FormatSize(volume.Length));
    // The row holds a pointer into the snapshot's volumes, not a copy. Those entries must stay in
    // place for as long as the page uses its rows.
    m_Destination->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(&volume));
    m_Destination->SetItemState(row, 0, CHECKEDLIST_STATE_CHECKED);
  }
}

bool CRestoreVolumeDstPage::CanReceive(const VolumeDesc& volume) const {
  // The whole length of the source counts, not its data bytes: a 100 GB volume holding 20 GB of
  // data still needs 100 GB. An equal length is enough.
  if (volume.Length < m_Info->SourceSize) return false;
  if (volume.System != 0) return false;
  // By identity: the image's path and the volume's mount path need not be
  // written alike (a host path, a mount folder, a GUID path).
  return !IsPathOnVolume(m_Params->imagePath.c_str(), volume);
}

// Safe to repeat: the source row is rebuilt and the state of each destination row is set anew.
void CRestoreVolumeDstPage::PrepareSource() {
  m_Source->DeleteAllItems();
  const VolumeDesc* known = g_StorageSnapshot != nullptr ? g_StorageSnapshot->FindVolumeByName(m_Info->VolumeName)
                                                         : nullptr;
  // A source volume that this machine does not list, such as one from another computer, appears
  // under the name stored in the image.
  const wxString name = known != nullptr ? FormatVolumeName(known->MountPath, known->Label)
                                         : wxString(m_Info->VolumeName);
  const long row = m_Source->InsertItemText(0, name);
  m_Source->SetItem(row, 1, FormatSize(m_Info->SourceSize));
  m_Source->SetItem(row, 2, FormatSize(RestorePointDataBytes(*m_Info, m_Params->versionIndex)));
  // The one backed-up volume always goes: checked, and not to be unchecked.
  m_Source->SetItemState(row, CHECKEDLIST_STATE_CHECKED, CHECKEDLIST_STATE_CHECKED | CHECKEDLIST_STATE_ENABLED);

  for (long i = 0; i < m_Destination->GetItemCount(); ++i) {
    const auto* volume = reinterpret_cast<const VolumeDesc*>(m_Destination->GetItemData(i));
    const bool enabled = volume != nullptr && CanReceive(*volume);
    // The mask includes the checked bit, so entering the page forward drops an earlier choice. A
    // volume that suited the previous image cannot stay checked for one it is too small for.
    m_Destination->SetItemState(i, enabled ? CHECKEDLIST_STATE_ENABLED : 0,
                                CHECKEDLIST_STATE_CHECKED | CHECKEDLIST_STATE_ENABLED);
  }
}

void CRestoreVolumeDstPage::UpdateButtons() {
  EnableWizardNext(this, AnyChecked(*m_Source) && AnyChecked(*m_Destination));
}

// The source row is fixed by PrepareSource, so there is no user choice to react to.
void CRestoreVolumeDstPage::OnSourceChanged(wxListEvent&) {}

void CRestoreVolumeDstPage::OnDestinationChecked(wxListEvent& event) {
  // One destination at a time.
  for (long row = 0; row < m_Destination->GetItemCount(); ++row) {
    // The row just checked is skipped. With row 0 checked and row 2 now clicked, row 0 is cleared
    // and row 2 stays.
    if (row != event.GetIndex() && m_Destination->IsChecked(row))
      m_Destination->SetItemState(row, 0, CHECKEDLIST_STATE_CHECKED);
  }
  UpdateButtons();
}

void CRestoreVolumeDstPage::OnDestinationUnchecked(wxListEvent&) { UpdateButtons(); }

bool CRestoreVolumeDstPage::TransferDataFromWindow() {
  for (long row = 0; row < m_Destination->GetItemCount(); ++row) {
    if (!m_Destination->IsChecked(row)) continue;
    const auto* volume = reinterpret_cast<const VolumeDesc*>(m_Destination->GetItemData(row));
    // A row without a volume counts as no choice: leaving the loop leads to the message below.
    if (volume == nullptr) break;
    // The summary looks the volume up by this name and falls back on the mount path and name if it
    // is no longer listed.
    m_Params->volumeName = volume->Name;
    m_Params->volumeMountPath = volume->MountPath;
    return true;
  }
  // Next is disabled without a checked row; should it come anyway, the page
  // stays rather than pass on a record with no destination.
  TrxMessageBox(_("Please select a destination volume."), wxOK | wxICON_EXCLAMATION);
  return false;
}
