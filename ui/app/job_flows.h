// The two job flows through which every backup and every restore of the
// program passes, whether started from the disk page's menu or from the main
// frame's tools: wizard, last question, the job under the progress dialog,
// its result, the job record and the frame's refresh notifications.
#pragma once

#include <vector>

#include <wx/event.h>
#include <wx/string.h>

#include "engine/operation_params.h"
#include "platform/types.h"
#include "ui/app/restore_image_params.h"

class wxWindow;
struct BackupJob;
struct RestoreJob;
struct DiskDesc;
struct PartitionDesc;

// Posted (id 0) to the main frame once a flow has recorded its job.
extern const wxEventType EVT_MYFRAME_REFRESH_STORAGE;
extern const wxEventType EVT_MYFRAME_REFRESH_BACKUP_JOBS;
extern const wxEventType EVT_MYFRAME_REFRESH_RESTORE_JOBS;

// Both change the caller's record in place (wizard input; the backup's key
// cleared, the restore's force flag and version mapping) and return once the
// job has ended or the user stopped it.
void DoBackup(CreateImageParams& params, wxWindow* parent);
void DoRestore(RestoreImageParams& params, wxWindow* parent);

// The main frame's "Backup" and "Restore" tools.
void StartBackup(wxWindow* parent);
void StartRestore(wxWindow* parent);

// One information line per job in the toolkit's log, printed as plain text.
void LogBackup(const BackupJob& job);
void LogRestore(const RestoreJob& job);

// The partition whose layout number is n, looking into an extended
// partition's logical drives; null when there is none (and for 0).
const PartitionDesc* FindPartitionDesc(const std::vector<PartitionDesc>& partitions, DWORD number);
// "Partition 1, 3" for the set's partitions that the disk has (bit n - 1 for
// layout number n), in the disk's order and named by the running index the
// map and the trees show; may be empty.
wxString FormatPartitionCaption(const DiskDesc& disk, DWORD partitionSet);

// Posts a refresh notification to the application's first top-level window.
void PostFrameNotification(wxEventType type);
