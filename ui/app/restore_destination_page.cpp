#include "ui/app/restore_destination_page.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "storage/partition_mask.h"
#include "ui/app/job_flows.h"
#include "ui/app/resize_workshop_dlg.h"
#include "ui/app/restore_wizard_buttons.h"
#include "ui/app/text_wrap.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/partition_tree_ctrl.h"
#include "ui/controls/toc_wizard.h"

wxBEGIN_EVENT_TABLE(CRestoreDestinationPage, CTocWizardPage)
  EVT_TREE_STATE_IMAGE_CLICK(CRestoreDestinationPage::ID_SOURCE_TREE, CRestoreDestinationPage::OnSourceTreeClick)
  EVT_TREE_STATE_IMAGE_CLICK(CRestoreDestinationPage::ID_DESTINATION_TREE,
                             CRestoreDestinationPage::OnDestinationTreeClick)
  EVT_CHECKBOX(CRestoreDestinationPage::ID_RESTORE_LAYOUT, CRestoreDestinationPage::OnRestoreLayout)
  EVT_BUTTON(CRestoreDestinationPage::ID_RESIZE, CRestoreDestinationPage::OnResizePartitions)
  EVT_COMBOBOX(CRestoreDestinationPage::ID_DISKS, CRestoreDestinationPage::OnDestinationSelected)
wxEND_EVENT_TABLE()

namespace {

constexpr DWORD kAreasOutside = 0x80000000u;

bool HoldsSystem(const DiskDesc& disk) {
  for (const PartitionDesc& p : disk.Partitions) {
    if (p.System != 0) return true;
    for (const PartitionDesc& c : p.Children)
      if (c.System != 0) return true;
  }
  return disk.HasSystem != 0;
}

INT64 LengthOf(const PartitionDesc* p) { return p != nullptr ? p->Entry.PartitionLength.QuadPart : 0; }

// The file system each backed-up partition holds, read from the restore
// point's own data: the workshop refuses grows the restore cannot make.
void ReadFileSystems(const RestoreImageParams& params, DiskDesc& disk) {
  RestoreImageParams point = params;
  if (MapRestorePoint(point))
    TrxReadImageFileSystems(disk, point.imagePath.c_str(), static_cast<int>(point.versionIndex), point.key);
}

int CountBits(DWORD set) {
  int n = 0;
  for (; set != 0; set &= set - 1) ++n;
  return n;
}

}  // namespace

CRestoreDestinationPage::CRestoreDestinationPage(RestoreImageParams* params, ImageBackupInfo* info,
                                                 CTocWizard* wizard, const wxString& stepCaption,
                                                 const wxString& title)
    : CTocWizardPage(wizard, stepCaption, title),
      m_Params(params),
      m_Info(info),
      m_RestoreLayout(params->destinationPartitionSet == 0),
      m_ChosenDestination(params->destinationPartitionSet) {
  m_BackedUpDisk.Number = -1;
  m_BackedUpDisk.Description = _("Backed up disk").ToStdWstring();

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Source:"), wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
             wxEXPAND);
  m_SourceTree = new CPartitionTreeCtrl(this, ID_SOURCE_TREE);
  // The two trees share the page's height, whatever each holds: a long
  // source list would otherwise leave the destination a single row.
  const wxSize treeMin(-1, 4 * GetCharHeight());
  m_SourceTree->SetMinSize(treeMin);
  sizer->Add(m_SourceTree, 1, wxEXPAND);
  sizer->AddSpacer(10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  m_Layout = new wxCheckBox(this, ID_RESTORE_LAYOUT, _("Restore drive layout"), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "check");
  row->Add(m_Layout, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(40);
  m_Resize = new wxButton(this, ID_RESIZE, _("Resize partitions..."), wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "button");
  row->Add(m_Resize, 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(row, 0, wxALIGN_RIGHT);
  sizer->AddSpacer(10);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Destination:"), wxDefaultPosition, wxDefaultSize, 0, "staticText"),
             0, wxEXPAND);
  sizer->AddSpacer(5);
  m_Disks = new wxComboBox(this, ID_DISKS, wxString(), wxDefaultPosition, wxDefaultSize, 0, nullptr,
                           wxCB_DROPDOWN | wxCB_READONLY, wxDefaultValidator, "comboBox");
  sizer->Add(m_Disks, 0, wxEXPAND);
  sizer->AddSpacer(5);
  m_DestinationTree = new CPartitionTreeCtrl(this, ID_DESTINATION_TREE);
  m_DestinationTree->SetMinSize(treeMin);
  sizer->Add(m_DestinationTree, 1, wxEXPAND);
  sizer->AddSpacer(5);
  m_Reason = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "reason");
  sizer->Add(m_Reason, 0, wxEXPAND);
  m_Reason->Hide();
  SetSizer(sizer);
  // The page's width is known only once the wizard lays it out.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    WrapReason();
  });

  m_Layout->SetValue(m_RestoreLayout);
  m_Resize->Enable(m_RestoreLayout);
  // Before the destination tree is filled: a partition of the running system
  // gets no check box only when the tree knows that as it adds it.
  SetTreeStyles(false);
  FillDestinationList(g_StorageSnapshot != nullptr ? g_StorageSnapshot->FindDisk(params->destinationDisk) : nullptr);
  ShowDestinationDisk();
}

CRestoreDestinationPage::~CRestoreDestinationPage() {
  // The trees point into the disks they show; they go first.
  m_SourceTree->SetDisk(nullptr, 0);
  m_DestinationTree->SetDisk(nullptr, 0);
}

const DiskDesc* CRestoreDestinationPage::GetSelectedDisk() const {
  const int selection = m_Disks->GetSelection();
  if (selection == wxNOT_FOUND) return nullptr;
  return static_cast<const DiskDesc*>(m_Disks->GetClientData(static_cast<unsigned>(selection)));
}

void CRestoreDestinationPage::FillDestinationList(const DiskDesc* select) {
  m_Disks->Clear();
  int wanted = wxNOT_FOUND;
  if (g_StorageSnapshot != nullptr) {
    for (const DiskDesc& disk : g_StorageSnapshot->disks) {
      // A new layout cannot be written under the running system.
      if (m_RestoreLayout && HoldsSystem(disk)) continue;
      const int at = m_Disks->Append(FormatDiskText(disk), const_cast<DiskDesc*>(&disk));
      if (&disk == select) wanted = at;
    }
  }
  // A disk that was asked for but cannot be offered selects nothing: the
  // user chooses, rather than find another disk chosen for them.
  if (wanted == wxNOT_FOUND && select == nullptr && m_Disks->GetCount() > 0) wanted = 0;
  if (wanted != wxNOT_FOUND) m_Disks->SetSelection(wanted);
}

void CRestoreDestinationPage::ShowDestinationDisk() {
  const DiskDesc* disk = GetSelectedDisk();
  m_DestinationTree->SetDisk(disk, m_Params->destinationPartitionSet);
  if (disk != nullptr && m_DestinationTree->GetRootItem().IsOk()) m_DestinationTree->Expand(m_DestinationTree->GetRootItem());
}

bool CRestoreDestinationPage::IsSameLayout() const {
  const DiskDesc* disk = GetSelectedDisk();
  if (disk == nullptr) return false;
  const DRIVE_LAYOUT_INFORMATION_EX* a = disk->Layout.layout;
  const DRIVE_LAYOUT_INFORMATION_EX* b = m_BackedUpDisk.Layout.layout;
  if (a == nullptr || b == nullptr) return false;
  if (a->PartitionStyle != b->PartitionStyle || a->PartitionCount != b->PartitionCount) return false;
  for (DWORD i = 0; i < a->PartitionCount; ++i) {
    if (a->PartitionEntry[i].StartingOffset.QuadPart != b->PartitionEntry[i].StartingOffset.QuadPart ||
        a->PartitionEntry[i].PartitionLength.QuadPart != b->PartitionEntry[i].PartitionLength.QuadPart)
      return false;
  }
  return true;
}

// On a disk of the image's layout several source partitions go each to the
// partition of the same number, and the destination tree shows them; one
// goes to the one destination partition chosen, so that the erase question
// names exactly the partition written. A restored layout takes every
// partition the image holds: its source checks cannot be taken off, or the
// restore would write partitions it was not given the data of.
void CRestoreDestinationPage::SetTreeStyles(bool sameLayout) {
  const uint32_t destination = PARTITIONTREE_NO_SYSTEM | PARTITIONTREE_RESTORABLE;
  if (sameLayout) {
    const bool choose = !m_RestoreLayout && CountBits(m_SourceTree->GetCheckedMask()) <= 1;
    m_SourceTree->SetExtraStyle(m_RestoreLayout ? PARTITIONTREE_FIXED : 0);
    m_DestinationTree->SetExtraStyle(choose ? destination | PARTITIONTREE_SINGLE_CHOICE : destination);
    m_DestinationTree->Enable(choose);
    return;
  }
  m_SourceTree->SetExtraStyle(m_RestoreLayout ? PARTITIONTREE_FIXED : PARTITIONTREE_SINGLE_CHOICE);
  m_DestinationTree->SetExtraStyle(m_RestoreLayout ? destination : destination | PARTITIONTREE_SINGLE_CHOICE);
  m_DestinationTree->Enable(!m_RestoreLayout);
}

void CRestoreDestinationPage::DestinationChanged(const DiskDesc* before) {
  if (GetSelectedDisk() != before) m_Params->plannedChanges.clear();
}

void CRestoreDestinationPage::PrepareSource() {
  m_SourceTree->SetDisk(nullptr, 0);
  TrxBackupStorageToDisk(m_BackedUpDisk, *m_Info);
  m_BackedUpDisk.Description = _("Backed up disk").ToStdWstring();
  // An image of chosen partitions holds no drive layout: only its
  // partitions can go back, each into a partition of the user's choice.
  const bool holdsLayout = (m_Info->PartitionSet & PARTITION_MASK_OUTSIDE) != 0;
  m_Layout->Enable(holdsLayout);
  if (!holdsLayout && m_RestoreLayout) {
    m_RestoreLayout = false;
    m_Layout->SetValue(false);
    const DiskDesc* before = GetSelectedDisk();
    FillDestinationList(before);
    DestinationChanged(before);
    ShowDestinationDisk();
  }
  if (m_Params->destinationDisk == -1 && !m_DiskChosen) {
    const DiskDesc* before = GetSelectedDisk();
    for (unsigned i = 0; i < m_Disks->GetCount(); ++i) {
      m_Disks->SetSelection(static_cast<int>(i));
      if (IsSameLayout()) break;
      m_Disks->SetSelection(wxNOT_FOUND);
    }
    // No disk of the same layout: the first choice stays.
    if (GetSelectedDisk() == nullptr && before != nullptr) {
      for (unsigned i = 0; i < m_Disks->GetCount(); ++i)
        if (m_Disks->GetClientData(i) == before) m_Disks->SetSelection(static_cast<int>(i));
    }
    DestinationChanged(before);
    ShowDestinationDisk();
  }
  m_SourceTree->m_backedUpSet = m_Info->PartitionSet;
  m_SourceTree->SetDisk(&m_BackedUpDisk, m_RestoreLayout ? m_Info->PartitionSet : 0);
  if (m_SourceTree->GetRootItem().IsOk()) m_SourceTree->Expand(m_SourceTree->GetRootItem());
  UpdateTrees();
}

void CRestoreDestinationPage::UpdateTrees() {
  const DiskDesc* disk = GetSelectedDisk();
  m_Resize->Enable(m_RestoreLayout && disk != nullptr && disk->Length > m_BackedUpDisk.Length);
  const bool same = IsSameLayout();
  SetTreeStyles(same);
  if (same && m_DestinationTree->GetRootItem().IsOk()) {
    const DWORD sources = m_SourceTree->GetCheckedMask();
    // A partition chosen as the destination stays chosen while one source
    // partition goes to it.
    const bool keep = !m_RestoreLayout && CountBits(sources) <= 1 && m_ChosenDestination != 0;
    m_DestinationTree->ApplyMask(m_DestinationTree->GetRootItem(), keep ? m_ChosenDestination : sources);
  }
}

void CRestoreDestinationPage::UpdateButtons() {
  const DiskDesc* disk = GetSelectedDisk();
  bool ok = false;
  wxString refusal;
  if (disk != nullptr && m_RestoreLayout) {
    ok = disk->Length >= m_BackedUpDisk.Length;
    if (!ok)
      refusal = wxString::Format(_("The destination disk (%s) is smaller than the backed up disk (%s)."),
                                 FormatSize(static_cast<UINT64>(disk->Length)),
                                 FormatSize(static_cast<UINT64>(m_BackedUpDisk.Length)));
  } else if (disk != nullptr) {
    const PartitionDesc* source = m_SourceTree->GetFirstChecked(m_SourceTree->GetRootItem());
    const PartitionDesc* destination = m_DestinationTree->GetFirstChecked(m_DestinationTree->GetRootItem());
    ok = source != nullptr && destination != nullptr && LengthOf(destination) >= LengthOf(source);
    if (source != nullptr && destination != nullptr && !ok)
      refusal = wxString::Format(_("The destination partition (%s) is smaller than the source partition (%s)."),
                                 FormatSize(static_cast<UINT64>(LengthOf(destination))),
                                 FormatSize(static_cast<UINT64>(LengthOf(source))));
  }
  EnableWizardNext(this, ok);
  ShowReason(refusal);
}

wxString CRestoreDestinationPage::HeldDisksText() const {
  wxString lines;
  if (g_StorageSnapshot == nullptr || !m_RestoreLayout) return lines;
  for (const DiskDesc& disk : g_StorageSnapshot->disks) {
    if (!HoldsSystem(disk)) continue;
    if (!lines.empty()) lines += "\n";
    lines += wxString::Format(_("%s is not offered: it holds the running system."),
                              FormatDiskNumber(disk));
  }
  return lines;
}

void CRestoreDestinationPage::ShowReason(const wxString& refusal) {
  wxString text = HeldDisksText();
  if (!refusal.empty()) text += (text.empty() ? wxString() : wxString("\n")) + refusal;
  if (text == m_ReasonText) return;
  m_ReasonText = text;
  WrapReason();
}

void CRestoreDestinationPage::WrapReason() {
  // In lines the page's width holds, or a long size's sentence runs off it.
  const int width = GetClientSize().GetWidth();
  const wxString shown = width > 0 ? WrapToWidth(*m_Reason, m_ReasonText, width) : m_ReasonText;
  if (shown == m_Reason->GetLabelText() && m_Reason->IsShown() == !shown.empty()) return;
  m_Reason->SetLabelText(shown);
  m_Reason->Show(!shown.empty());
  Layout();
}

void CRestoreDestinationPage::OnSourceTreeClick(wxTreeEvent&) {
  UpdateTrees();
  UpdateButtons();
}

void CRestoreDestinationPage::OnDestinationTreeClick(wxTreeEvent&) {
  m_ChosenDestination = m_DestinationTree->GetCheckedMask();
  UpdateButtons();
}

void CRestoreDestinationPage::OnRestoreLayout(wxCommandEvent&) {
  m_RestoreLayout = m_Layout->GetValue();
  const DiskDesc* before = GetSelectedDisk();
  FillDestinationList(before);
  DestinationChanged(before);
  if (!m_RestoreLayout && !IsSameLayout()) m_SourceTree->UncheckAll();
  if (m_RestoreLayout && m_SourceTree->GetRootItem().IsOk())
    m_SourceTree->ApplyMask(m_SourceTree->GetRootItem(), m_Info->PartitionSet);
  ShowDestinationDisk();
  UpdateTrees();
  UpdateButtons();
}

void CRestoreDestinationPage::OnDestinationSelected(wxCommandEvent&) {
  m_DiskChosen = true;
  m_Params->destinationPartitionSet = 0;
  m_ChosenDestination = 0;
  // The plan was made for the disk chosen before; the workshop plans anew
  // for this one.
  m_Params->plannedChanges.clear();
  ShowDestinationDisk();
  UpdateTrees();
  if (!IsSameLayout()) {
    if (m_RestoreLayout) {
      m_DestinationTree->UncheckAll();
    } else {
      m_SourceTree->UncheckAll();
    }
  }
  UpdateButtons();
}

void CRestoreDestinationPage::OnResizePartitions(wxCommandEvent&) {
  const DiskDesc* disk = GetSelectedDisk();
  if (disk == nullptr) return;
  // The workshop copies the disk for its preview and keeps the plan on OK.
  DiskDesc backedUp;
  if (backedUp.Assign(m_BackedUpDisk) != 0) return;
  ReadFileSystems(*m_Params, backedUp);
  RunResizeWorkshop(backedUp, disk->Length, disk->TracksPerCylinder, disk->SectorsPerTrack,
                    disk->BytesPerSector, m_Params->plannedChanges, GetParent());
}

bool CRestoreDestinationPage::TransferDataFromWindow() {
  const DiskDesc* disk = GetSelectedDisk();
  if (disk == nullptr) return false;
  // Every partition the disk has: a new layout replaces them all, those
  // numbered 17 to 31 of a GPT disk included.
  const DWORD onDestination = m_RestoreLayout ? TrxPartitionNumberMask(disk->Partitions) | kAreasOutside
                                              : m_DestinationTree->GetCheckedMask();
  if (g_StorageSnapshot->IsPathOnPartitions(m_Params->imagePath.c_str(), disk->Number, onDestination)) {
    TrxMessageBox(_("Image file should not be on the selected destination disk/partitions."),
                  wxOK | wxICON_EXCLAMATION);
    return false;
  }
  if (!m_RestoreLayout && !CheckPairs(m_SourceTree->GetCheckedMask(), m_DestinationTree->GetCheckedMask()))
    return false;
  m_Params->sourcePartitionSet = m_SourceTree->GetCheckedMask();
  m_Params->destinationDisk = disk->Number;
  m_Params->destinationPartitionSet = m_DestinationTree->GetCheckedMask();
  if (m_RestoreLayout) {
    m_Params->sourcePartitionSet |= kAreasOutside;
    m_Params->destinationPartitionSet = 0;
  } else {
    m_Params->plannedChanges.clear();
  }
  return true;
}

bool CRestoreDestinationPage::CheckPairs(DWORD sources, DWORD destinations) {
  if (CountBits(sources) == 1 && CountBits(destinations) == 1) return true;
  if (sources == destinations && IsSameLayout()) return true;
  // The first source partition whose partition of the same number is not
  // written; without one, the first at all.
  const DWORD unpaired = (sources & ~destinations) != 0 ? sources & ~destinations : sources;
  DWORD number = 1;
  while (number < 32 && (unpaired & (1u << (number - 1))) == 0) ++number;
  const PartitionDesc* source = FindPartitionDesc(m_BackedUpDisk.Partitions, number);
  const wxString name = source != nullptr ? FormatPartitionNumber(*source)
                                          : wxString::Format(_("Partition %u"), static_cast<unsigned>(number));
  TrxMessageBox(wxString::Format(_("%s of the backed up disk has no destination partition: the partition of the "
                                   "same number on the destination disk cannot be written.\r\n\r\nUncheck it, or "
                                   "restore it alone to a partition of your choice."),
                                 name),
                wxOK | wxICON_EXCLAMATION);
  return false;
}
