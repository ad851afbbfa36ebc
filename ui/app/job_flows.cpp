// What the two job flows share: the frame's notification types, the job log
// lines and the partition captions.
#include "ui/app/job_flows.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "ui/app/job_manager.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"

const wxEventType EVT_MYFRAME_REFRESH_STORAGE = wxNewEventType();
const wxEventType EVT_MYFRAME_REFRESH_BACKUP_JOBS = wxNewEventType();
const wxEventType EVT_MYFRAME_REFRESH_RESTORE_JOBS = wxNewEventType();

void PostFrameNotification(wxEventType type) {
  if (wxTopLevelWindows.IsEmpty()) return;
  wxCommandEvent event(type, 0);
  wxPostEvent(wxTopLevelWindows.GetFirst()->GetData(), event);
}

// The line is passed as the argument of "%s": a '%' in a path stays as it is.
void LogBackup(const BackupJob& job) {
  wxLogMessage("%s", job.description + _(", result: ") + TaskResultText(job.result));
}

void LogRestore(const RestoreJob& job) {
  wxLogMessage("%s", job.description + _(", result: ") + ImageTaskResultText(job.result));
}

const PartitionDesc* FindPartitionDesc(const std::vector<PartitionDesc>& partitions, DWORD number) {
  if (number == 0) return nullptr;
  for (const PartitionDesc& p : partitions) {
    if (p.Type == PT_EXTENDED) {
      if (const PartitionDesc* found = FindPartitionDesc(p.Children, number)) return found;
      continue;
    }
    if (p.Entry.PartitionNumber == number) return &p;
  }
  return nullptr;
}

namespace {

// The set's partitions in the order the disk lists them, each named by the
// number the map and the trees show for it.
void AppendCaption(wxString& caption, const std::vector<PartitionDesc>& partitions, DWORD partitionSet) {
  for (const PartitionDesc& p : partitions) {
    if (p.Type == PT_EXTENDED) {
      AppendCaption(caption, p.Children, partitionSet);
      continue;
    }
    const DWORD n = p.Entry.PartitionNumber;
    if (n == 0 || n > 31 || (partitionSet & (1u << (n - 1))) == 0) continue;
    if (caption.empty()) {
      caption = wxString::Format(_("Partition %u"), static_cast<unsigned>(p.Index));
    } else {
      caption += wxString::Format(", %u", static_cast<unsigned>(p.Index));
    }
  }
}

}  // namespace

wxString FormatPartitionCaption(const DiskDesc& disk, DWORD partitionSet) {
  wxString caption;
  AppendCaption(caption, disk.Partitions, partitionSet);
  return caption;
}
