// The disk source's snapshot hooks: snapshots of the chosen partitions made
// through the creator plug-in before the used data is digested, reads routed
// to the frozen copies, and what follows a backup (the filter driver's
// notification, the change files' deletion, the snapshots' destruction).
#include <cstring>

#include "engine/change_scan.h"
#include "engine/creator_factory.h"
#include "engine/disk_source.h"
#include "engine/snapshot_creator.h"
#include "engine/task_result.h"
#include "engine/vss_selection.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/fsctl.h"
#include "platform/uuid.h"
#include "storage/device_io_control.h"
#include "storage/error_text.h"
#include "storage/partition_mask.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
constexpr DWORD kAllPartitions = 0xFFFFFFFF;

bool InSet(DWORD set, DWORD number) { return (set & PartitionMaskBit(static_cast<int>(number))) != 0; }

// Sets reach past partition 31 by the bit rule: the loops go to the disk's
// last number, and at least to 31.
DWORD HighestPartitionNumber(const CDiskStorage& disk) {
  // Starting at 31 lets ChosenPartitions reach a requested number the disk lacks. With partitions
  // 1 and 2 and the bit for 5 set, the loop still visits 5 and reports it.
  DWORD highest = 31;
  for (const auto& [index, p] : disk.partitions)
    if (p != nullptr && p->PartitionNumber() > highest) highest = p->PartitionNumber();
  return highest;
}

// The style is tested first because the Gpt part of the entry has meaning only on a GPT disk; an
// MBR partition gives false.
bool IsNoVolumePartition(const CPartitionStorage& p) {
  return p.entry.PartitionStyle == PARTITION_STYLE_GPT &&
         (p.entry.Gpt.PartitionType == PARTITION_SYSTEM_GUID ||
          p.entry.Gpt.PartitionType == PARTITION_MSFT_RESERVED_GUID);
}

// An empty volumeName would give a lone backslash, so ChosenPartitions drops such partitions
// before their path is used for a snapshot.
std::wstring VolumePathOf(const CPartitionStorage& p) { return std::wstring(p.volumeName) + L"\\"; }
}  // namespace

// GUID_NULL stands for no set: CreateSnapshots stores an id only after success, and
// DestroySnapshots clears it after the set is gone.
bool CDiskStorageSource::HasSnapshotSet() const { return !IsEqualGUID(snapshotSetId, GUID_NULL); }

// Null both for a region without a partition and for a partition whose snapshot is not open.
CPartitionStorage* CDiskStorageSource::SnapshotOwnerOf(const StorageRegion& region) const {
  CPartitionStorage* p = region.storage;
  return p != nullptr && p->snapshotHandle != INVALID_HANDLE_VALUE ? p : nullptr;
}

// Each region is half-open: start 100 and length 50 cover 100 to 149, and 150 belongs to the next
// one. The first region that matches decides, even when the answer is null.
CPartitionStorage* CDiskStorageSource::SnapshotOwnerAt(UINT64 diskOffset) const {
  for (const StorageRegion* region : regions)
    if (diskOffset >= region->start && diskOffset < region->start + region->length) return SnapshotOwnerOf(*region);
  return nullptr;
}

// CancelIo reaches only transfers started by the calling thread, so this has to run on the thread
// that issued the reads.
void CDiskStorageSource::CancelSnapshotIo() {
  for (const StorageRegion* region : regions)
    if (CPartitionStorage* p = SnapshotOwnerOf(*region)) CancelIo(p->snapshotHandle);
}

void CDiskStorageSource::CancelStorageIo() {
  CancelHandleIo(disk->handle);
  for (const StorageRegion* region : regions)
    if (CPartitionStorage* p = SnapshotOwnerOf(*region)) CancelHandleIo(p->snapshotHandle);
}

// Appends partitions in ascending number order. A result of 0 with an empty list is possible, when
// whatever was chosen got skipped; the caller must check for it.
DWORD CDiskStorageSource::ChosenPartitions(std::vector<CPartitionStorage*>* out) {
  for (DWORD n = 1, last = HighestPartitionNumber(*disk); n <= last; ++n) {
    if (!InSet(PartitionSet, n)) continue;
    CPartitionStorage* p = disk->FindPartition(n);
    // A missing number is an error only when it was asked for by its own bit. With all partitions
    // chosen, gaps in the numbering are normal.
    if (p == nullptr) {
      // Past 31 a bit also stands for a lower number: only those are asked for.
      if (PartitionSet == kAllPartitions || n > 31) continue;
      Trace(kTag, TRACE_WARNING, L"Invalid partition number %u for disk %u\n", n, disk->diskNumber);
      return ERROR_INVALID_PARAMETER;
    }
    if (IsNoVolumePartition(*p)) {
      Trace(kTag, TRACE_NOTICE, L"Create snapshot, skip no volume parition: %s\n", p->GetName());
      continue;
    }
    if (!p->HasRecognisedFileSystem()) {
      Trace(kTag, TRACE_NOTICE, L"Disk %u, partition %u is not snapshotable, skip\n", disk->diskNumber, n);
      continue;
    }
    if (p->volumeName[0] == 0) {
      Trace(kTag, TRACE_NOTICE, L"Disk %u, partition %u has no volume symboli, skip\n", disk->diskNumber, n);
      continue;
    }
    Trace(kTag, TRACE_NOTICE, L"%s(Disk %u, partition %u) added to snapshot volumes\n", VolumePathOf(*p).c_str(),
          disk->diskNumber, n);
    out->push_back(p);
  }
  return 0;
}

// Returns 0 without making a set when there is no factory or nothing to snapshot, so callers must
// use HasSnapshotSet, not the result, to learn whether one exists. After a failure the creator,
// and possibly a finished set, stay held until DestroySnapshots is called.
DWORD CDiskStorageSource::CreateSnapshots() {
  if (g_CreatorFactory == nullptr) {
    Trace(kTag, TRACE_NOTICE, L"Creator factory not initialized\n");
    return 0;
  }
  Trace(kTag, TRACE_NOTICE, L"begin create snapshot...\n");
  if (creator == nullptr) creator = g_CreatorFactory->GetCreator(g_TraceLevel > 6);
  if (creator == nullptr) {
    SetErrorText(errorText, true, L"Could not get volume snap creator");
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<CPartitionStorage*> chosen;
  DWORD rc = ChosenPartitions(&chosen);
  if (rc != 0 || chosen.empty()) return rc;
  std::vector<std::wstring> volumes, writers, components;
  for (CPartitionStorage* p : chosen) volumes.push_back(VolumePathOf(*p));
  // The id goes into a local first, so a failed or aborted attempt leaves the member unchanged.
  GUID setId = GUID_NULL;
  rc = CreateSnapshotWithRetry(creator, volumes, &writers, &components, false, &setId);
  if (rc == TASK_RESULT_USER_ABORT) SetErrorText(errorText, false, L"User abort");
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Disk %u, could not create snapshot, rc: %u\n", disk->diskNumber, rc);
    return rc;
  }
  // Stored before the devices are looked up: if a later step fails, DestroySnapshots still knows
  // which set to remove.
  snapshotSetId = setId;
  Trace(kTag, TRACE_INFO, L"Disk %u, snapshot created\n", disk->diskNumber);
  for (CPartitionStorage* p : chosen) {
    const DWORD n = p->PartitionNumber();
    // The creator is asked with the same path text that was passed when the set was made.
    const std::wstring device = creator->GetSnapshotDevice(snapshotSetId, VolumePathOf(*p));
    if (device.empty()) {
      Trace(kTag, TRACE_ERROR, L"Disk %u, could not found snapshot device for partition %u\n", disk->diskNumber, n);
      return ERROR_INVALID_PARAMETER;
    }
    Trace(kTag, TRACE_NOTICE, L"Disk %u, partition %u, snapshot device: %s\n", disk->diskNumber, n, device.c_str());
    // The plug-in's text becomes a path the partition opens: the partition
    // takes only a plain device path.
    rc = p->SetSnapshotDevice(device.c_str(), device.size() + 1);
    // The argument is 1 when several transfers may be in flight and 0 for one at a time: a limit
    // of 4 gives 1, a limit of 1 gives 0.
    if (rc == 0) rc = p->OpenSnapshotDevice(GetMaxOutstandingIos() > 1 ? 1 : 0);
    if (rc != 0) return rc;
  }
  return 0;
}

// Closes the devices, destroys the set, then gives the creator back. A failed destroy returns
// early and keeps the creator, so a later call can try again. Without a creator it does nothing,
// which makes a second call after success harmless.
DWORD CDiskStorageSource::DestroySnapshots() {
  if (creator == nullptr) return 0;
  if (HasSnapshotSet()) {
    for (DWORD n = 1, last = HighestPartitionNumber(*disk); n <= last; ++n) {
      if (!InSet(PartitionSet, n)) continue;
      CPartitionStorage* p = disk->FindPartition(n);
      if (p == nullptr) continue;
      // Handles are closed before the set is destroyed, so that none stays open on a device about
      // to disappear.
      p->CloseSnapshotDevice();
      p->snapshotDevice[0] = 0;
    }
    const DWORD rc = creator->DestroySnapshotSet(&snapshotSetId);
    // The top bit separates the two kinds of refusal: 0x8004230C is logged here as an exception,
    // while a plain 5 falls through to the next test.
    if (IsCreatorFailure(rc)) {
      Trace(kTag, TRACE_ERROR, L"Disk %u, exception 0x%08X happened when destroying snapshots\n", disk->diskNumber,
            rc);
      return rc;
    }
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Disk %u, could not destroy snapshot, rc: %u\n", disk->diskNumber, rc);
      return rc;
    }
    Trace(kTag, TRACE_INFO, L"Disk %u, snapshot destroyed\n", disk->diskNumber);
    snapshotSetId = GUID_NULL;
  }
  // Also reached when no set was made, since CreateSnapshots may have taken a creator and then
  // found nothing to snapshot.
  if (g_CreatorFactory) g_CreatorFactory->PutCreator(creator);
  creator = nullptr;
  return 0;
}

void CDiskStorageSource::NotifyBackupDone(int success) {
  // Only a backup that completed may tell the driver its changes are saved,
  // or drop the change files: otherwise the next differential backup would
  // miss what changed before this one.
  if (success && disk != nullptr) {
    for (DWORD n = 1, last = HighestPartitionNumber(*disk); n <= last; ++n) {
      if (!InSet(PartitionSet, n)) continue;
      CPartitionStorage* p = disk->FindPartition(n);
      if (p == nullptr) continue;
      const std::wstring volume = VolumePathOf(*p);
      if (notify) {
        DWORD returned = 0;
        // Cleared because a false return with last error 0 counts as success below; a code left by
        // an earlier call would otherwise look like a failure.
        SetLastError(0);
        if (DeviceIoControlEx(p->volumeHandle, IOCTL_HBFLT_BACKUP_DONE, nullptr, 0, nullptr, 0, &returned,
                              p->volumeOverlapped) ||
            GetLastError() == 0)
          Trace(kTag, TRACE_INFO, L"Notify snapshot backupped to %s successfully\n", volume.c_str());
        else
          Trace(kTag, TRACE_ERROR, L"Could not notify snapshot backed up to %s(handle: %p), rc: %u\n", volume.c_str(),
                static_cast<const void*>(p->volumeHandle), GetLastError());
      }
      std::wstring changeFile;
      // No change file path means nothing to delete; the driver has already been notified by then.
      if (!ChangeFilePath(p->volumeName, &changeFile)) continue;
      if (DeleteFileW(LongPathW(changeFile.c_str()).c_str())) {
        Trace(kTag, TRACE_NOTICE, L"%s delete after successful backup\n", changeFile.c_str());
      } else {
        const DWORD error = GetLastError();
        // A volume without a change file is an ordinary case and is not logged.
        if (error != ERROR_FILE_NOT_FOUND)
          Trace(kTag, TRACE_NOTICE, L"Could not delete %s after successful backup(%u)\n", changeFile.c_str(), error);
      }
    }
  }
  // Runs after a failed backup too, as the snapshots are no longer needed either way. Its result
  // is not passed on; failures appear only in the trace.
  DestroySnapshots();
}
