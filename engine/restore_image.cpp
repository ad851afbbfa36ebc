// The restore of one image version to a disk: refusals first, while nothing
// is written yet, then one task from the image source to the disk target,
// then the marker on the restored system partition and the planned resizes.
#include "engine/restore_image.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/current_task.h"
#include "engine/destination_hold.h"
#include "engine/disk_storage_target.h"
#include "engine/disk_target_map.h"
#include "engine/image_file_systems.h"
#include "engine/image_layout_check.h"
#include "engine/image_on_disk.h"
#include "engine/image_source.h"
#include "engine/layout_replay.h"
#include "engine/layout_replay_check.h"
#include "engine/restore_image_checks.h"
#include "engine/task_displayer.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/image_format.h"
#include "image/image_info.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "storage/disk_job_hold.h"
#include "storage/disk_storage.h"
#include "storage/error_text.h"
#include "storage/extended_partition.h"
#include "storage/impersonation.h"
#include "storage/mbr_slots.h"
#include "storage/partition_storage.h"
#include "storage/scan_stop.h"
#include "storage/system_storage.h"
#include "storage/trace_log.h"
#include "storage/volume_utils.h"

std::atomic<int> g_SystemRestoredMarkOk{1};

namespace {
constexpr const WCHAR* kTag = L"ImageOps";
constexpr DWORD kBackupInfoBuffer = 0x10000;

// Everything one disk restore holds, released in one place on every path.
struct DiskRestoreJob : RestoreJobBase {
  CDiskJobHold hold;  // let go of last, once the target has closed the disk
  CDiskStorage* disk = nullptr;  // the manager's
  HBX_BACKUP_INFO info{};
  DriveLayoutHolder imageLayout;
  DriveLayoutHolder newLayout;
  std::unique_ptr<CDiskStorageTarget> target;  // closes its own disk object first

  ~DiskRestoreJob() {
    target.reset();
    if (info.Layout != nullptr) FreeDriveLayout(info.Layout);
  }
};

DWORD MapDestinationPartitions(CDiskStorage* disk, DWORD diskNumber, std::vector<PartitionEntry>& entries) {
  for (PartitionEntry& entry : entries) {
    if (entry.number == 0) {
      entry.layoutNumber = 0;
      continue;
    }
    CPartitionStorage* partition = disk->FindPartition(entry.number);
    if (partition == nullptr) {
      RestoreSay(TRACE_ERROR, L"Disk %u partition %u does not exist\n", diskNumber, entry.number);
      return TASK_RESULT_RESTORE_REFUSED;
    }
    if (partition->isContainer || dynamic_cast<CExtendedPartition*>(partition) != nullptr) {
      RestoreSay(TRACE_ERROR, L"Disk %u partition %u is an extended partition\n", diskNumber, entry.number);
      return TASK_RESULT_EXTENDED_PARTITION;
    }
    entry.layoutNumber = partition->PartitionNumber();
  }
  return 0;
}

DWORD ReadBackupInfo(const WCHAR* path, HBX_BACKUP_INFO* info) {
  BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, kBackupInfoBuffer, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // The image may lie where only the logged-on user can read.
  if (g_Impersonation != nullptr) g_Impersonation->Impersonate();
  const DWORD rc = HbxImageGetBackupInfo(path, info, buffer);  // releases the buffer
  if (g_Impersonation != nullptr) g_Impersonation->Revert();
  return rc;
}

// The destination partition that received the image's system partition:
// the same number on a disk laid out again from the image, the single
// destination partition, or the partition now holding the same range.
DWORD RestoredSystemPartition(DiskRestoreJob& job, DWORD imageSystemPartition) {
  if (job.target->IsWholeDisk()) return imageSystemPartition;
  if (job.target->DestinationPartitionNumber() != 0) return job.target->DestinationPartitionNumber();
  const DRIVE_LAYOUT_INFORMATION_EX* layout = job.imageLayout.layout;
  for (DWORD i = 0; i < layout->PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
    if (e.PartitionNumber != imageSystemPartition) continue;
    CPartitionStorage* partition = job.disk->FindPartitionByRange(static_cast<UINT64>(e.StartingOffset.QuadPart),
                                                                  static_cast<UINT64>(e.PartitionLength.QuadPart));
    return partition != nullptr ? partition->PartitionNumber() : 0;
  }
  return 0;
}

void MarkRestoredSystem(DiskRestoreJob& job, const DiskRestoreParams& params) {
  HBX_SYSTEM_INFO system{};
  if (job.image->GetSystemInfo(&system) != 0) return;
  Trace(kTag, TRACE_INFO, L"System pn: %u, on: %u, src ps: 0x%08X\n", system.systemPartition, system.systemFlag,
        params.sourcePartitionSet);
  if (system.systemPartition == 0 || system.systemFlag == 0 ||
      !PartitionInSet(system.systemPartition, params.sourcePartitionSet))
    return;
  const DWORD destination = RestoredSystemPartition(job, system.systemPartition);
  if (job.target->DestinationPartitionNumber() != 0)
    Trace(kTag, TRACE_INFO, L"System restored to pn: %u\n", destination);
  const DWORD disk = params.destinationDisk;
  Trace(kTag, TRACE_INFO, L"To touch system partition restored for %u:%u\n", disk, destination);
  const DWORD rc = destination != 0 ? MarkVolumeRestored(disk, destination) : ERROR_FILE_NOT_FOUND;
  if (rc != 0) {
    Trace(kTag, TRACE_WARNING, L"Could not touch system partition restored for %u:%u(%u)\n", disk, destination, rc);
    g_SystemRestoredMarkOk = 0;
  } else {
    Trace(kTag, TRACE_NOTICE, L"Touch system partition restored for %u:%u successfully\n", disk, destination);
  }
}

// What a resize that failed left on the disk, as the job's last word: the
// file system keeps its old size unless its old bytes could not be put back.
void SayStateAfterFailedResize(DWORD disk, const ResizeOperation& change, DWORD rc, ULONGLONG lengthAfter,
                               const WCHAR* why = L"") {
  const DWORD partition = change.partitionNumber;
  const ULONGLONG before = static_cast<ULONGLONG>(change.lengthBefore);
  if (rc == ERROR_DISK_CORRUPT)
    RestoreSay(TRACE_ERROR, L"%sPartition %u of disk %u was not resized, and its file system may be damaged\n",
               why, partition, disk);
  else if (lengthAfter == before)
    RestoreSay(TRACE_ERROR, L"%sPartition %u of disk %u was not resized: it and its file system are at their old size "
               L"of %I64u bytes\n", why, partition, disk, before);
  else if (lengthAfter != 0)
    RestoreSay(TRACE_ERROR, L"%sPartition %u of disk %u was not resized: its file system is at its old size of %I64u "
               L"bytes, the partition %I64u bytes\n", why, partition, disk, before, lengthAfter);
  else
    RestoreSay(TRACE_ERROR, L"%sPartition %u of disk %u was not resized: its file system is at its old size of %I64u "
               L"bytes\n", why, partition, disk, before);
}

DWORD GrowPlannedPartitions(const DiskRestoreParams& params);

// A planned size that was not made fails the restore: the disk would not be
// what the user planned, and success would say it is. Every change is tried;
// the first failure is the result.
DWORD ResizePlannedPartitions(const DiskRestoreParams& params) {
  // The user may still stop the job while its partitions grow: a Cancel
  // ends the grow's transfer in hand (its bytes are then put back) and
  // skips the grows still to come, so the disk stays complete at the sizes
  // it has.
  bool planned = false;
  for (const ResizeOperation& change : params.plannedChanges) planned |= change.partitionNumber != 0 && change.sizeChange != 0;
  if (!planned) return 0;
  CJobThreadScope cancellable;
  // Each grow writes the table again from its layout: the first sector's
  // slots no partition is listed for, which the restore's table kept, come
  // back after the grows wherever the partitions' new sizes leave them free.
  DiskMbrSlots kept;
  const DWORD slotsRead = ReadDiskMbrSlots(params.destinationDisk, &kept);
  if (slotsRead != 0)
    Trace(kTag, TRACE_WARNING, L"Disk %u, could not read its first sector before the planned sizes(%u)\n",
          params.destinationDisk, slotsRead);
  DWORD result = GrowPlannedPartitions(params);
  bool written = false;
  const DWORD rc = slotsRead == 0 ? PutBackDiskMbrSlots(params.destinationDisk, kept, &written) : 0;
  if (rc != 0) {
    // Its partitions are complete; only those slots are missing.
    const bool cancelled = IsCurrentTaskCancelPending() && TakeCurrentTaskCancel();
    RestoreSay(TRACE_ERROR,
               L"%sDisk %u is restored, but the first sector's table slots without a partition could not be written "
               L"back after its partitions were resized(%u)\n",
               cancelled ? L"User abort. " : L"", params.destinationDisk, rc);
    if (cancelled) return TASK_RESULT_USER_ABORT;
    if (result == 0) result = rc;
  } else if (written) {
    Trace(kTag, TRACE_NOTICE, L"Disk %u, the table slots without a partition are kept after the planned sizes\n",
          params.destinationDisk);
  }
  return result;
}

DWORD GrowPlannedPartitions(const DiskRestoreParams& params) {
  DWORD result = 0;
  for (const ResizeOperation& change : params.plannedChanges) {
    if (change.partitionNumber == 0 || change.sizeChange == 0) continue;
    if (IsCurrentTaskCancelPending()) break;
    ULONGLONG lengthAfter = 0;
    const DWORD rc = ResizeVolume(params.destinationDisk, change.partitionNumber,
                                  static_cast<ULONGLONG>(change.lengthBefore), change.sizeChange, &lengthAfter);
    if (rc != 0 && IsCurrentTaskCancelPending()) {
      TakeCurrentTaskCancel();
      SayStateAfterFailedResize(params.destinationDisk, change, rc, lengthAfter, L"User abort. ");
      return TASK_RESULT_USER_ABORT;
    }
    if (rc != 0) {
      RestoreSay(TRACE_ERROR, L"Could not resize volume on disk %u partition %u with %I64d bytes(%u)\n",
                 params.destinationDisk, change.partitionNumber, change.sizeChange, rc);
      SayStateAfterFailedResize(params.destinationDisk, change, rc, lengthAfter);
      if (result == 0) result = rc;
    } else {
      Trace(kTag, TRACE_INFO, L"Resize volume on disk %u partition %u with %I64d bytes successfully\n",
            params.destinationDisk, change.partitionNumber, change.sizeChange);
    }
  }
  if (result == 0 && TakeCurrentTaskCancel()) {
    RestoreSay(TRACE_WARNING, L"User abort: the planned sizes of disk %u were not all made, its partitions are "
               L"complete at the sizes they have\n", params.destinationDisk);
    return TASK_RESULT_USER_ABORT;
  }
  return result;
}

// A planned grow is carried out only after the disk is written: one that the
// file system on the partition cannot take is refused while the
// destination is still as it was. The image's key is already padded.
DWORD CheckPlannedGrows(CBasicImage* image, const DiskRestoreParams& params) {
  bool grows = false;
  for (const ResizeOperation& change : params.plannedChanges) {
    if (change.partitionNumber == 0) continue;
    // A partition grows after the restore, never shrinks (the table's grow
    // takes no negative size): a planned shrink would fail only once the
    // whole disk was written.
    if (change.sizeChange < 0) {
      RestoreSay(TRACE_ERROR, L"Partition %u could not be shrunk by %I64d bytes after the restore\n",
                 change.partitionNumber, -change.sizeChange);
      return ERROR_NOT_SUPPORTED;
    }
    grows |= change.sizeChange > 0;
  }
  if (!grows) return 0;
  std::vector<ImagePartitionFileSystem> found;
  DWORD rc = ReadImageFileSystems(image, params.key, found);
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"Could not read the file systems of image %s(%u)\n", params.imagePath.c_str(), rc);
    return rc;
  }
  for (const ResizeOperation& change : params.plannedChanges) {
    if (change.partitionNumber == 0 || change.sizeChange <= 0) continue;
    const std::wstring name = FileSystemOfPartition(found, change.partitionNumber);
    if (ResizeVolumeGrows(name)) continue;
    RestoreSay(TRACE_ERROR, L"Partition %u holds %s, which could not be grown\n", change.partitionNumber,
               name.empty() ? L"no file system" : name.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  return 0;
}

// A GPT layout names its source disk's usable area; on a destination of
// another size the area runs up to the destination's own backup entries, so
// the partitions may use (and planned moves may reach) the space a larger
// disk adds, and a smaller one gets no area past its end.
void FitGptUsableArea(DRIVE_LAYOUT_INFORMATION_EX* layout, ULONGLONG diskLength, DWORD sectorBytes) {
  DRIVE_LAYOUT_INFORMATION_GPT& gpt = layout->Gpt;
  const ULONGLONG entries = gpt.MaxPartitionCount != 0 ? gpt.MaxPartitionCount : 128;
  const ULONGLONG arrayBytes = (entries * 128 + sectorBytes - 1) / sectorBytes * sectorBytes;
  const ULONGLONG tail = sectorBytes + arrayBytes;
  const ULONGLONG start = static_cast<ULONGLONG>(gpt.StartingUsableOffset.QuadPart);
  if (diskLength <= tail || start >= diskLength - tail) return;
  gpt.UsableLength.QuadPart = static_cast<LONGLONG>(diskLength - tail - start);
}

// Where the layout's last partition ends and what the disk needs after it
// (a GPT's backup entry array and header).
struct LayoutExtent {
  ULONGLONG partitionsEnd = 0;
  ULONGLONG tail = 0;
};

LayoutExtent MeasureLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout, DWORD sectorBytes) {
  LayoutExtent extent;
  for (DWORD i = 0; i < layout.PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = layout.PartitionEntry[i];
    if (e.StartingOffset.QuadPart < 0 || e.PartitionLength.QuadPart <= 0) continue;
    const ULONGLONG end = static_cast<ULONGLONG>(e.StartingOffset.QuadPart) +
                          static_cast<ULONGLONG>(e.PartitionLength.QuadPart);
    if (end > extent.partitionsEnd) extent.partitionsEnd = end;
  }
  if (layout.PartitionStyle == PARTITION_STYLE_GPT) {
    const ULONGLONG entries = layout.Gpt.MaxPartitionCount != 0 ? layout.Gpt.MaxPartitionCount : 128;
    extent.tail = sectorBytes + (entries * 128 + sectorBytes - 1) / sectorBytes * sectorBytes;
  }
  return extent;
}

// The layout to write, checked whole against the disk: every partition, and
// on GPT the usable area ending where the disk's own backup entries begin
// (on a smaller disk as on a larger one).
DWORD CheckLayoutFits(DiskRestoreJob& job, const DiskRestoreParams& params) {
  const ULONGLONG diskLength = job.disk->length > 0 ? static_cast<ULONGLONG>(job.disk->length) : 0;
  const DWORD sectorBytes = job.disk->geometry.BytesPerSector;
  if (sectorBytes == 0) {
    RestoreSay(TRACE_ERROR, L"Disk %u reports no sector size\n", params.destinationDisk);
    return ERROR_INVALID_PARAMETER;
  }
  // A disk without a table comes back whole, and only onto a disk as large.
  if (job.imageLayout.layout->PartitionStyle == PARTITION_STYLE_RAW && job.info.SourceSize > diskLength) {
    RestoreSay(TRACE_ERROR, L"The image's disk(%I64u) does not fit disk %u(%I64u)\n", job.info.SourceSize,
               params.destinationDisk, diskLength);
    return TASK_RESULT_RESTORE_REFUSED;
  }
  DWORD rc = 0;
  if (job.imageLayout.layout->PartitionStyle == PARTITION_STYLE_GPT && diskLength != job.info.SourceSize) {
    rc = job.newLayout.Assign(job.imageLayout);
    if (rc != 0) return rc;
    FitGptUsableArea(job.newLayout.layout, diskLength, sectorBytes);
  }
  const DriveLayoutHolder& base = job.newLayout.Empty() ? job.imageLayout : job.newLayout;
  const LayoutExtent needed = MeasureLayout(*base.layout, sectorBytes);
  if (params.plannedChanges.empty() && needed.partitionsEnd + needed.tail > diskLength) {
    if (needed.tail != 0)
      RestoreSay(TRACE_ERROR,
                 L"Disk %u holds %I64u bytes, the image's layout needs %I64u (its partitions end at byte %I64u, "
                 L"the table's backup takes %I64u after them)\n",
                 params.destinationDisk, diskLength, needed.partitionsEnd + needed.tail, needed.partitionsEnd,
                 needed.tail);
    else
      RestoreSay(TRACE_ERROR, L"Disk %u holds %I64u bytes, the image's layout needs %I64u (its partitions end there)\n",
                 params.destinationDisk, diskLength, needed.partitionsEnd);
    return ERROR_INVALID_PARAMETER;
  }
  if (!params.plannedChanges.empty()) {
    DriveLayoutHolder replayed;
    rc = ReplayPlannedLayout(base, params.plannedChanges, PLAY_MOVES, diskLength, sectorBytes, replayed);
    if (rc == 0) rc = job.newLayout.Assign(replayed);
  } else {
    rc = ValidateReplayedLayout(base.layout, base.Size(), diskLength, sectorBytes);
  }
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"The image layout does not fit disk %u of %I64u bytes(%u)\n",
               params.destinationDisk, diskLength, rc);
    return rc;
  }
  return 0;
}

// The areas the image holds outside its partitions come back where they
// were: on a smaller disk none of their bytes may lie past its end (past
// its data area on GPT, whose own tail is made for the disk). The zeros
// that fill a partition's last unit out are no data.
DWORD CheckAreasFit(DiskRestoreJob& job, const DiskRestoreParams& params) {
  const DRIVE_LAYOUT_INFORMATION_EX& image = *job.imageLayout.layout;
  if (image.PartitionStyle == PARTITION_STYLE_RAW) return 0;  // checked whole
  const DRIVE_LAYOUT_INFORMATION_EX& written = job.newLayout.Empty() ? image : *job.newLayout.layout;
  UINT64 limit = job.disk->length > 0 ? static_cast<UINT64>(job.disk->length) : 0;
  UINT64 end = job.info.SourceSize;
  if (image.PartitionStyle == PARTITION_STYLE_GPT) {
    const UINT64 imageEnd = static_cast<UINT64>(std::max<LONGLONG>(image.Gpt.StartingUsableOffset.QuadPart, 0)) +
                            static_cast<UINT64>(std::max<LONGLONG>(image.Gpt.UsableLength.QuadPart, 0));
    const UINT64 diskEnd = static_cast<UINT64>(std::max<LONGLONG>(written.Gpt.StartingUsableOffset.QuadPart, 0)) +
                           static_cast<UINT64>(std::max<LONGLONG>(written.Gpt.UsableLength.QuadPart, 0));
    if (imageEnd != 0) end = std::min(end, imageEnd);
    if (diskEnd != 0) limit = std::min(limit, diskEnd);
  }
  if (end <= limit) return 0;
  // The units that hold a partition's first or last bytes, or a GPT tail's
  // first ones, are filled out with zeros on either side.
  std::vector<std::pair<UINT64, UINT64>> padding;
  const auto pad = [&padding](UINT64 at) {
    padding.emplace_back(at / HBX_ALLOC_UNIT * HBX_ALLOC_UNIT, (at + HBX_ALLOC_UNIT - 1) / HBX_ALLOC_UNIT * HBX_ALLOC_UNIT);
  };
  for (DWORD i = 0; i < image.PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = image.PartitionEntry[i];
    if (e.PartitionNumber == 0 || e.StartingOffset.QuadPart < 0 || e.PartitionLength.QuadPart <= 0) continue;
    pad(static_cast<UINT64>(e.StartingOffset.QuadPart));
    pad(static_cast<UINT64>(e.StartingOffset.QuadPart) + static_cast<UINT64>(e.PartitionLength.QuadPart));
  }
  if (image.PartitionStyle == PARTITION_STYLE_GPT) pad(end);
  std::sort(padding.begin(), padding.end());
  constexpr UINT64 kStep = 1ull << 30;
  UINT64 past = 0, last = 0;
  std::vector<IMAGE_HELD_RANGE> held;
  for (const IMAGE_SOURCE_EXTENT& area : BuildImageSourceExtents(job.info.Layout, job.info.SourceSize, PARTITION_MASK_ALL)) {
    if (area.partitionNumber != 0) continue;
    const UINT64 from = std::max(area.start, limit), to = std::min(area.start + area.length, end);
    for (UINT64 at = from; at < to; at += kStep) {
      const DWORD rc = job.image->GetHeldRanges(at, static_cast<DWORD>(std::min(kStep, to - at)), &held);
      if (rc != 0) {
        RestoreSay(TRACE_ERROR, L"Could not read which bytes image %s holds(%u)\n", params.imagePath.c_str(), rc);
        return rc;
      }
      for (const IMAGE_HELD_RANGE& r : held) {
        // What the padding leaves of the range (windows sorted by start).
        UINT64 s = r.Offset;
        const UINT64 t = r.Offset + r.Length;
        for (const auto& [p, q] : padding) {
          if (s >= t) break;
          if (q <= s || p >= t) continue;
          if (p > s) {
            past += p - s;
            last = std::max(last, p);
          }
          s = std::max(s, q);
        }
        if (s < t) {
          past += t - s;
          last = std::max(last, t);
        }
      }
    }
  }
  if (past == 0) return 0;
  RestoreSay(TRACE_ERROR,
             L"Disk %u holds %I64u bytes, the image's areas outside its partitions need %I64u (%I64u bytes of them lie "
             L"past byte %I64u)\n",
             params.destinationDisk, static_cast<UINT64>(job.disk->length > 0 ? job.disk->length : 0), last, past, limit);
  return TASK_RESULT_RESTORE_REFUSED;
}

// The refusals the request and the image's record give.
DWORD CheckRestoreRequest(DiskRestoreJob& job, DiskRestoreParams& params) {
  DWORD rc = TakeDestinationDisk(job.hold, params.destinationDisk);
  if (rc != 0) return rc;
  rc = OpenRestoreManager(job);
  if (rc != 0) return rc;
  rc = job.manager->ReachDisk(params.destinationDisk, &job.disk);
  if (rc == ERROR_FILE_NOT_FOUND && job.disk == nullptr) {
    RestoreSay(TRACE_ERROR, L"Disk %u is not found\n", params.destinationDisk);
    return rc;
  }
  // A disk that did not answer its controls is neither a missing nor an empty disk.
  if (rc == ERROR_OPERATION_ABORTED) return rc;
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"Disk %u could not be read: %s(%u)\n", params.destinationDisk, FailureWords(rc), rc);
    return rc;
  }
  rc = MapDestinationPartitions(job.disk, params.destinationDisk, params.destinationPartitions);
  if (rc != 0) return rc;

  rc = ReadBackupInfo(params.imagePath.c_str(), &job.info);
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"Could not read backup information of image %s(%u)\n", params.imagePath.c_str(), rc);
    return rc;
  }
  // A volume image has no layout to restore a disk from.
  if (job.info.Layout == nullptr) {
    RestoreSay(TRACE_ERROR, L"Image %s is not a disk image\n", params.imagePath.c_str());
    return TASK_RESULT_RESTORE_REFUSED;
  }
  std::wstring why;
  rc = CheckStoredLayout(params.imagePath.c_str(), job.info, job.imageLayout, &why);
  if (rc != 0) {
    RestoreReport(TRACE_ERROR, why);
    return rc;
  }
  rc = MapSourcePartitions(job.imageLayout.layout, job.imageLayout.Size(), params.sourcePartitions);
  if (rc != 0) return rc;

  NormalizeDiskRestoreParams(params);
  const bool layoutRestore = (params.sourcePartitionSet & PARTITION_MASK_OUTSIDE) != 0;
  // Without the areas outside partitions no layout is written, so the
  // destination is partitions only, never the whole disk.
  if (!layoutRestore) params.destinationPartitionSet &= ~PARTITION_MASK_OUTSIDE;
  // An image of chosen partitions holds neither the boot record nor the
  // areas between partitions: a disk cannot be laid out from it, whatever
  // the set asked for ("all" included).
  const DWORD held = job.info.PartitionSet;
  if (layoutRestore && (held & PARTITION_MASK_OUTSIDE) == 0) {
    RestoreSay(TRACE_ERROR,
               L"Image %s holds partitions %s only, not the whole disk with its layout\n", params.imagePath.c_str(),
               ListSetPartitions(job.imageLayout.layout, job.imageLayout.Size(), held));
    return TASK_RESULT_RESTORE_REFUSED;
  }
  if (params.sourcePartitionSet != PARTITION_MASK_ALL && (params.sourcePartitionSet & ~held) != 0) {
    Trace(L"ImageBase", TRACE_WARNING, L"Request partition set %08X, but backup partition set is %08X\n",
          params.sourcePartitionSet, held);
    RestoreSay(TRACE_WARNING,
               L"The requested image is not match parameters: image %s holds partitions %s\n",
               params.imagePath.c_str(), ListSetPartitions(job.imageLayout.layout, job.imageLayout.Size(), held));
    return ERROR_INVALID_PARAMETER;
  }
  if (layoutRestore) {
    if (job.disk->HasSystemPartition(nullptr)) {
      RestoreSay(TRACE_ERROR, L"Disk %u is system disk, could not restore it now\n", params.destinationDisk);
      return TASK_RESULT_RESTORE_REFUSED;
    }
    if (job.disk->HasPartitions() && !params.force) {
      RestoreSay(TRACE_ERROR, L"Could not restore to disk %u which has partitions on\n", params.destinationDisk);
      return TASK_RESULT_RESTORE_REFUSED;
    }
    // A volume the running system pages to cannot be dismounted: the clean
    // would refuse it only once the task runs.
    rc = CheckSystemVolumes(job.disk, 0xFFFFu);
    if (rc != 0) return rc;
  } else if ((params.destinationPartitionSet & 0xFFFFu) == 0) {
    RestoreSay(TRACE_ERROR, L"No destination partition chosen on disk %u\n", params.destinationDisk);
    return ERROR_INVALID_PARAMETER;
  } else {
    rc = CheckSystemVolumes(job.disk, params.destinationPartitionSet);
    if (rc != 0) return rc;
  }
  if (ImageLiesOnDisk(params.imagePath.c_str(), job.disk, params.destinationPartitionSet)) {
    RestoreSay(TRACE_ERROR, L"Image %s lies on the restore destination, disk %u\n", params.imagePath.c_str(),
               params.destinationDisk);
    return RESTORE_IMAGE_ON_DESTINATION;
  }
  // The layout to write must fit this disk before anything is cleaned.
  if (layoutRestore) {
    rc = CheckLayoutFits(job, params);
    if (rc != 0) return rc;
  }
  return 0;
}

// Every check that can refuse, in one step before the disk is cleaned or a
// partition written: the request, the image's record, its boot record and
// the file systems planned to grow, then the target's own (the layouts
// against the disk, each image partition against its destination), which
// opens the destinations for write last. A refusal leaves the disk as it
// was and says so.
DWORD CheckDiskRestore(DiskRestoreJob& job, DiskRestoreParams& params) {
  DWORD rc = CheckRestoreRequest(job, params);
  if (rc != 0) return rc;
  const WCHAR* path = params.imagePath.c_str();
  const bool wholeDisk = (params.sourcePartitionSet & PARTITION_MASK_OUTSIDE) != 0;
  rc = OpenRestoreSource(job, path, params.versionIndex, params.sourcePartitionSet, params.key);
  if (rc != 0) return rc;
  // A whole-disk restore ends with the image's boot record.
  if (wholeDisk) {
    std::wstring why;
    rc = CheckStoredBootRecord(job.image, path, job.info, &why);
    if (rc != 0) {
      RestoreReport(TRACE_ERROR, why);
      return rc;
    }
    rc = CheckAreasFit(job, params);
    if (rc != 0) return rc;
    rc = CheckPlannedGrows(job.image, params);
    if (rc != 0) return rc;
  }
  // A fresh disk object of the target's own, so the manager can go first.
  CDiskStorage* disk = new (std::nothrow) CDiskStorage(params.destinationDisk, 0, job.disk->GetName(), job.disk->idText);
  if (disk == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  job.target.reset(new (std::nothrow) CDiskStorageTarget(disk, params.destinationPartitionSet, params.force));
  if (!job.target) {
    delete disk;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DiskTargetLayouts layouts;
  layouts.imageLayout = job.imageLayout.layout;
  layouts.imageLayoutBytes = job.imageLayout.Size();
  layouts.sourceSet = params.sourcePartitionSet;
  layouts.imageSet = job.info.PartitionSet;
  if (!job.newLayout.Empty()) {
    layouts.newLayout = job.newLayout.layout;
    layouts.newLayoutBytes = job.newLayout.Size();
  }
  rc = job.target->Configure(layouts);
  if (rc != 0 && IsUnansweredRequest(rc)) {
    // Told as every other check's read of a disk that stopped answering.
    RestoreSay(TRACE_ERROR, L"Disk %u could not be read: %s(%u)\n", params.destinationDisk, FailureWords(rc), rc);
  } else if (rc != 0) {
    std::wstring why = job.target->GetErrorText();
    while (!why.empty() && why.back() == L'\n') why.pop_back();
    RestoreSay(TRACE_ERROR, L"Could not initialize target disk %u(%s)\n", params.destinationDisk, why);
  }
  return rc;
}

DWORD RunDiskRestore(DiskRestoreJob& job, DiskRestoreParams& params) {
  CUnchangedDestination unchanged(FormatString(L"disk %u", params.destinationDisk));
  DWORD rc = 0;
  {
    CStoppableReadsScope stoppable;
    rc = CheckDiskRestore(job, params);
  }
  rc = EndRestoreChecks(rc);
  if (rc != 0) return rc;
  // The task cleans the disk or writes its partitions as it starts.
  unchanged.Written();
  rc = RunRestoreTask(job, job.target.get(), params.key);
  // A Cancel's message says what the disk holds when only those slots are missing.
  if (rc == TASK_RESULT_USER_ABORT && job.target->SlotsLost())
    RestoreSay(TRACE_WARNING, L"User abort. Disk %u partition %u is restored, but the first sector's table slots "
               L"without a partition could not be written back\n", params.destinationDisk,
               job.target->DestinationPartitionNumber());
  if (rc == TASK_RESULT_USER_ABORT && job.target->RecordsLost())
    RestoreSay(TRACE_WARNING, L"User abort. Disk %u is restored and its partitions are complete, but the entries of "
               L"its extended boot records that its layout does not list could not be written back\n",
               params.destinationDisk);
  if (rc != 0) return rc;

  MarkRestoredSystem(job, params);
  return job.target->IsWholeDisk() ? ResizePlannedPartitions(params) : 0;
}
}  // namespace

TaskResultCode RestoreImageToDisk(DiskRestoreParams& params) {
  Trace(kTag, TRACE_NOTICE, L"Restore image %s:%d:%08X to disk %u:%08X\n", params.imagePath.c_str(),
        params.versionIndex, params.sourcePartitionSet, params.destinationDisk, params.destinationPartitionSet);
  return RunRestoreJob(params.key, [&params] {
    DiskRestoreJob job;
    return RunDiskRestore(job, params);
  });
}
