/*
 * Runs the restore wizard: source, restore point, disk or volume destination, then confirmation.
 * The pages share the caller's record and one ImageBackupInfo owned by the wizard; each page
 * writes its part on Next, and later pages build on it. OnPageChanging handles the page being
 * left, dropping an outdated plan or building the summary, while OnPageChanged prepares the page
 * being entered. The summaries are made from the record and the storage snapshot, so they must
 * come after the destination page has stored its choice.
 */
#include "ui/app/restore_wizard.h"

#include <algorithm>

#include <wx/intl.h>
#include <wx/sizer.h>

#include "storage/partition_mask.h"
#include "ui/app/confirm_page.h"
#include "ui/app/job_flows.h"
#include "ui/app/restore_destination_page.h"
#include "ui/app/restore_points.h"
#include "ui/app/restore_source_page.h"
#include "ui/app/restore_version_page.h"
#include "ui/app/restore_volume_dst_page.h"
#include "ui/app/restore_wizard_buttons.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"

wxBEGIN_EVENT_TABLE(CRestoreWizard, CTocWizard)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, CRestoreWizard::OnPageChanging)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, CRestoreWizard::OnPageChanged)
wxEND_EVENT_TABLE()

namespace {

// wxString takes the character first and the count second, the reverse of std::wstring.
const wxString kIndent(' ', 4);

// The partition number of a set that holds exactly one, else 0.
DWORD OnlyPartition(DWORD partitionSet) {
  partitionSet &= ~PARTITION_MASK_OUTSIDE;
  // Clearing the lowest set bit leaves zero only if it was the sole one: 4 & 3 is 0, so 4 passes,
  // while 6 & 5 is 4, so 6 is refused.
  if (partitionSet == 0 || (partitionSet & (partitionSet - 1)) != 0) return 0;
  DWORD number = 1;
  // Bit 0 stands for partition 1. A set of 4 is shifted twice, to 2 and then 1, which gives number
  // 3.
  while ((partitionSet & 1) == 0) {
    partitionSet >>= 1;
    ++number;
  }
  return number;
}

// One partition restored into a larger one takes the image partition's
// length: the rest of the destination becomes free space, which the user
// reads before the disk is written. Empty for every other restore.
wxString ShrinkLine(DWORD sourceSet, const std::vector<PartitionDesc>& backedUp, DWORD destinationSet,
                    const std::vector<PartitionDesc>& destination) {
  const PartitionDesc* from = FindPartitionDesc(backedUp, OnlyPartition(sourceSet));
  const PartitionDesc* into = FindPartitionDesc(destination, OnlyPartition(destinationSet));
  if (from == nullptr || into == nullptr) return wxString();
  // The lengths are signed in the partition entry. A negative one is raised to 0 before the cast,
  // which would otherwise turn it into a huge size.
  const UINT64 length = static_cast<UINT64>(std::max<INT64>(from->Entry.PartitionLength.QuadPart, 0));
  const UINT64 room = static_cast<UINT64>(std::max<INT64>(into->Entry.PartitionLength.QuadPart, 0));
  // This also keeps the unsigned subtraction below from wrapping. Restoring 40 GB into 100 GB
  // reports 40 GB made and 60 GB unallocated; equal lengths give no line.
  if (length >= room) return wxString();
  return kIndent + wxString::Format(_("Partition %u will be made %s; %s becomes unallocated"),
                                    static_cast<unsigned>(into->Index), FormatSize(length), FormatSize(room - length)) +
         "\r\n";
}

}  // namespace

CRestoreWizard::CRestoreWizard(RestoreImageParams* params, wxWindow* parent)
    : CTocWizard(parent, _("Restore Wizard")), m_Params(params) {
  m_SourcePage = new CRestoreSourcePage(params, &m_Info, this, _("Source"), _("Select source image"));
  m_DestinationPage = new CRestoreDestinationPage(params, &m_Info, this, _("Destination"),
                                                  _("Customize source and select destination"));
  m_VolumeDstPage = new CRestoreVolumeDstPage(params, &m_Info, this, _("Destination"),
                                              _("Customize source and select destination"));
  // Created after both destination pages because it takes their pointers to choose between them.
  m_VersionPage = new CRestoreVersionPage(params, &m_Info, this, m_DestinationPage, m_VolumeDstPage, _("Timestamp"),
                                          _("Select restore point"));
  m_ConfirmPage = new CConfirmPage(this, _("Confirmation"), _("Confirm configuration and start job"));
  m_Summary.clear();
  // Disk is the starting assumption. The source page compares against it and resets the
  // destination fields when the image turns out to be of a volume.
  params->restoreToDisk = 1;
  AddPage(m_SourcePage);
  AddPage(m_VersionPage);
  AddPage(m_DestinationPage);
  AddPage(m_ConfirmPage);
  m_ConfirmPage->SetLabel(_("Job summary:"));
  // The volume page stands beside the disk page rather than after it, so it is linked by hand
  // between the restore points and the confirmation.
  m_VolumeDstPage->SetPrev(m_VersionPage);
  m_VolumeDstPage->SetNext(m_ConfirmPage);
  GetPageAreaSizer()->Add(m_SourcePage);
  SetPageSize(wxSize(480, 360));
}

// The event carries the page being left. On Next its TransferDataFromWindow has already succeeded,
// so the record holds that page's values. Going back changes nothing here.
void CRestoreWizard::OnPageChanging(wxWizardEvent& event) {
  wxWizardPage* page = event.GetPage();
  if (event.GetDirection()) {
    if (page == m_SourcePage && m_SourcePage->m_ImageChanged) {
      // A plan made for one image's partitions means nothing for another's.
      m_Params->plannedChanges.clear();
      m_SourcePage->m_ImageChanged = false;
    } else if (page == m_DestinationPage || page == m_VolumeDstPage) {
      m_Summary = page == m_DestinationPage ? GetDiskRestoreSummary() : GetVolumeRestoreSummary();
      // Back from the summary returns to the page that was used.
      m_ConfirmPage->SetPrev(static_cast<CTocWizardPage*>(page));
      m_ConfirmPage->SetSummary(m_Summary);
    }
  }
  // The event is not skipped, so the base class learns of it through this call; without it the
  // base handling would be lost.
  CTocWizard::OnWizEvent(event);
}

void CRestoreWizard::OnPageChanged(wxWizardEvent& event) {
  // The pages share one Next button, and the previous page may have left it disabled. It is
  // enabled first, so that the page-specific calls below have the last word.
  if (wxWindow* next = FindWindow(wxID_FORWARD)) next->Enable();
  wxWizardPage* page = event.GetPage();
  if (page == m_SourcePage) {
    m_SourcePage->UpdateButtons();
  } else if (page == m_VersionPage) {
    // Done in both directions, unlike the destination pages. Those are prepared on forward entry
    // alone, so that Back from the summary finds the user's choice intact.
    m_VersionPage->FillList();
  } else if (page == m_DestinationPage && event.GetDirection()) {
    m_DestinationPage->PrepareSource();
    m_DestinationPage->UpdateButtons();
  } else if (page == m_VolumeDstPage && event.GetDirection()) {
    m_VolumeDstPage->PrepareSource();
    m_VolumeDstPage->UpdateButtons();
  }
  CTocWizard::OnWizEvent(event);
}

// An index beyond the version list leaves the time empty, but the line itself still appears.
wxString CRestoreWizard::TimestampLine() const {
  wxString time;
  if (m_Params->versionIndex < m_Info.Versions.size())
    time = FormatFileTime(VersionFileTime(m_Info.Versions[m_Params->versionIndex].CreationTime));
  return kIndent + wxString::Format(_("timestamp: %s"), time);
}

wxString CRestoreWizard::GetDiskRestoreSummary() const {
  wxString text = _("Restore image:") + "\r\n" + kIndent + m_Params->imagePath + "\r\n";
  const std::vector<PartitionDesc>& backedUp = m_DestinationPage->GetBackedUpDisk().Partitions;
  // Without the outside flag, the set names just the partitions to restore, and they are listed
  // directly.
  if ((m_Params->sourcePartitionSet & PARTITION_MASK_OUTSIDE) == 0) {
    AppendPartitionSummary(text, m_Params->sourcePartitionSet, backedUp);
  } else {
    // A restored layout makes every partition of the backed up disk; those
    // the image holds no data of come typed and empty, and the user reads
    // which before the disk is erased.
    const DWORD restored = m_Params->sourcePartitionSet & ~PARTITION_MASK_OUTSIDE;
    // With partitions 1 to 4 on the backed-up disk and 1, 2 and 4 restored, 1111 & ~1011 leaves
    // 0100: partition 3 is created without data. If nothing is left over, no partitions are
    // listed.
    const DWORD empty = TrxPartitionNumberMask(backedUp) & ~restored;
    if (empty != 0) {
      text += kIndent + _("Partitions restored:") + "\r\n";
      AppendPartitionSummary(text, restored, backedUp);
      text += kIndent + _("Partitions created without their data:") + "\r\n";
      AppendPartitionSummary(text, empty, backedUp);
    }
  }
  text += TimestampLine() + "\r\n\r\n";
  text += _("To destination:") + "\r\n";
  const DiskDesc* disk = g_StorageSnapshot != nullptr ? g_StorageSnapshot->FindDisk(m_Params->destinationDisk)
                                                      : nullptr;
  if (disk != nullptr) {
    text += kIndent + FormatDiskText(*disk) + "\r\n";
    if (m_Params->destinationPartitionSet != 0) {
      AppendPartitionSummary(text, m_Params->destinationPartitionSet, disk->Partitions);
      text += ShrinkLine(m_Params->sourcePartitionSet, backedUp, m_Params->destinationPartitionSet, disk->Partitions);
      text += "\r\n";
    }
  } else {
    // The machine no longer lists the disk: its number is all there is.
    DiskDesc gone;
    gone.Number = m_Params->destinationDisk;
    text += kIndent + FormatDiskNumber(gone) + "\r\n";
  }
  // An empty destination set means that the whole disk is laid out anew instead of single
  // partitions being filled.
  const bool layout = m_Params->destinationPartitionSet == 0;
  text += kIndent + wxString::Format(_("Restore drive layout: %s"), YesNoText(layout));
  // Planned moves and resizes apply to a layout restore, so a plan still in the record is not
  // shown for a partition restore.
  if (layout && !m_Params->plannedChanges.empty()) {
    text += "\r\n\r\n";
    for (const ResizeOperation& op : m_Params->plannedChanges) text += FormatResizeStep(op) + "\r\n";
  }
  return text;
}

// The counterpart for volume images: there are no partitions or layout to report, just the restore
// point and the receiving volume.
wxString CRestoreWizard::GetVolumeRestoreSummary() const {
  wxString text = _("Restore image:") + "\r\n" + kIndent + m_Params->imagePath + "\r\n";
  text += TimestampLine() + "\r\n\r\n";
  text += _("To destination:") + "\r\n";
  const VolumeDesc* volume =
      g_StorageSnapshot != nullptr ? g_StorageSnapshot->FindVolumeByName(m_Params->volumeName) : nullptr;
  // A volume the machine no longer lists is named by what the record holds.
  text += kIndent + (volume != nullptr ? FormatVolumeName(volume->MountPath, volume->Label)
                                       : FormatVolumeName(m_Params->volumeMountPath, m_Params->volumeName)) +
          "\r\n";
  return text;
}
