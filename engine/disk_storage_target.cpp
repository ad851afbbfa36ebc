// The disk target's set-up and end: opening the disk and checking the
// layouts, cleaning and laying out the disk once the task runs, and the
// boot record, layout or shrink written after the last frame.
#include "engine/disk_storage_target.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/disk_target_map.h"
#include "engine/task_result.h"
#include "engine/thread_contexts.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "storage/error_text.h"
#include "storage/fs_probe.h"
#include "storage/mbr_slots.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
constexpr DWORD kNoFirstSector = 0x70000002;
constexpr DWORD kLayoutNotSet = 0x700000B2;
constexpr DWORD kWholeDisk = 0x80000000u;
constexpr DWORD kPartitionSlots = 16;
// The partition table and the boot signature of a master boot record.
constexpr DWORD kMbrTableAndMarkBytes = kMbrSlots * kMbrSlotBytes + 2;
constexpr DWORD kMbrSignatureOffset = 440;

// Slot i of a master boot record as the layout lists it: empty when the
// record has fewer entries.
PARTITION_INFORMATION_EX SlotEntry(const DRIVE_LAYOUT_INFORMATION_EX& layout, DWORD i) {
  PARTITION_INFORMATION_EX e{};
  if (i < layout.PartitionCount) e = layout.PartitionEntry[i];
  return e;
}

// Whether the slot says what the listed entry says: type, boot flag, start
// and length.
bool SlotHolds(const BYTE* slot, const PARTITION_INFORMATION_EX& e, UINT64 sector) {
  return slot[4] == e.Mbr.PartitionType && (slot[0] == 0x80) == (e.Mbr.BootIndicator != 0) &&
         FsU32(slot, 8) * sector == static_cast<UINT64>(e.StartingOffset.QuadPart) &&
         FsU32(slot, 12) * sector == static_cast<UINT64>(e.PartitionLength.QuadPart);
}

// 0, 8 without memory, or 13 for a missing record or one that does not hold
// the entries its count announces.
DWORD CopyLayout(DriveLayoutHolder& holder, const DRIVE_LAYOUT_INFORMATION_EX* record, size_t bytes) {
  if (record == nullptr) return ERROR_INVALID_DATA;
  const DWORD rc = holder.AssignBytes(record, bytes);
  if (rc != 0) return rc;
  return CheckDriveLayoutRecord(holder.layout, holder.Size());
}
}  // namespace

CDiskStorageTarget::CDiskStorageTarget(CDiskStorage* diskObject, DWORD set, DWORD forceFlag)
    : CStorageTarget(diskObject, 2, 1), disk(diskObject), destinationSet(set), force(forceFlag) {}

CDiskStorageTarget::~CDiskStorageTarget() {
  // The workers may still hold the disk's handles: they go first.
  writePool.Stop();
  if (savedFirstSector != nullptr) FreeDiskPage(savedFirstSector);
  if (heldHead != nullptr) FreeDiskPage(heldHead);
  if (disk != nullptr) disk->Close(IsWholeDisk() ? 0 : 1);
}

void CDiskStorageTarget::CancelStorageIo() {
  std::lock_guard<std::mutex> guard(cancelLock);
  if (removingLayout) return;
  CancelHandleIo(disk->handle);
  // A whole disk is written through the disk alone, and its cleaning replaces
  // the partition objects while the task starts.
  if (IsWholeDisk()) return;
  for (DWORD number = 1; number <= kPartitionSlots; ++number)
    if (CPartitionStorage* partition = disk->FindPartition(number)) CancelHandleIo(partition->volumeHandle);
}

CIdentitySectors::WriteFn CDiskStorageTarget::PartitionWriter(CPartitionStorage* partition) {
  return [partition](UINT64 offset, const BYTE* data, DWORD length) { return partition->Write(offset, data, length); };
}

CIdentitySectors::ReadFn CDiskStorageTarget::PartitionReader(CPartitionStorage* partition) {
  return [partition](UINT64 offset, BYTE* data, DWORD length) {
    return partition->Read(partition->useVolumeHandle ? partition->volumeHandle : INVALID_HANDLE_VALUE, offset, data,
                           length);
  };
}

void CDiskStorageTarget::FlushPartition(CPartitionStorage* partition) {
  if (partition->volumeHandle != INVALID_HANDLE_VALUE) FlushFileBuffers(partition->volumeHandle);
  else if (disk->handle != nullptr && disk->handle != INVALID_HANDLE_VALUE) FlushFileBuffers(disk->handle);
}

void CDiskStorageTarget::FlushDestinations() {
  if (disk->handle != nullptr && disk->handle != INVALID_HANDLE_VALUE) FlushFileBuffers(disk->handle);
  for (DWORD number = 1; number < kIdentitySlots; ++number) {
    CPartitionStorage* partition = identities[number] ? disk->FindPartition(number) : nullptr;
    if (partition != nullptr && partition->volumeHandle != INVALID_HANDLE_VALUE)
      FlushFileBuffers(partition->volumeHandle);
  }
}

DWORD CDiskStorageTarget::WriteIdentities() {
  // Everything else must be on the disk before the partitions look restored.
  FlushDestinations();
  for (DWORD number = 1; number < kIdentitySlots; ++number) {
    CIdentitySectors* identity = identities[number].get();
    CPartitionStorage* partition = identity != nullptr ? disk->FindPartition(number) : nullptr;
    if (partition == nullptr) continue;
    const DWORD rc = identity->WriteKept(PartitionWriter(partition));
    if (rc != 0) {
      SetErrorText(errorText, true, L"Disk %u partition %u, its boot sector could not be written(%u)\n",
                   disk->diskNumber, number, rc);
      RecordFailure(rc);
      return rc;
    }
  }
  FlushDestinations();
  identitiesWritten = true;
  AddProcessedBytes(heldBackBytes.exchange(0));
  return 0;
}

void CDiskStorageTarget::Abandon(DWORD) {
  if (IsWholeDisk()) return;
  // These writes are what keep a half-written partition from being taken
  // for a file system: a Cancel that comes meanwhile must not stop them.
  {
    std::lock_guard<std::mutex> guard(cancelLock);
    removingLayout = true;
  }
  for (DWORD number = 1; number < kIdentitySlots; ++number) {
    CIdentitySectors* identity = identities[number].get();
    CPartitionStorage* partition = identity != nullptr ? disk->FindPartition(number) : nullptr;
    if (partition == nullptr || !identity->Written() || identity->Complete()) continue;
    const DWORD rc = identity->Clear(PartitionWriter(partition));
    if (rc != 0) {
      uncleared |= 1u << number;
      Trace(kTag, TRACE_ERROR, L"Disk %u partition %u is incomplete, its boot sector could not be cleared(%u)\n",
            disk->diskNumber, number, rc);
    } else {
      Trace(kTag, TRACE_NOTICE, L"Disk %u partition %u is incomplete, its boot sector is cleared\n", disk->diskNumber,
            number);
    }
  }
  FlushDestinations();
  std::lock_guard<std::mutex> guard(cancelLock);
  removingLayout = false;
}

std::wstring CDiskStorageTarget::IncompletePartitions() const {
  std::wstring list;
  for (DWORD number = 1; number < kIdentitySlots; ++number) {
    const CIdentitySectors* identity = identities[number].get();
    if (identity == nullptr || !identity->Written() || identity->Complete()) continue;
    if (!list.empty()) list += L", ";
    list += FormatString(L"disk %u partition %u is incomplete", disk->diskNumber, number);
    if ((uncleared & (1u << number)) != 0) list += L" and may still look like a file system";
  }
  return list;
}

std::wstring CDiskStorageTarget::FailureState() const {
  if (IsWholeDisk()) {
    if (tableWritten) return std::wstring();
    if (!prepared || !cleaned) return FormatString(L"disk %u was not changed", disk->diskNumber);
    if (layoutLeft)
      return FormatString(L"disk %u may still show a partition table over incomplete partitions", disk->diskNumber);
    return FormatString(L"disk %u has no partition table", disk->diskNumber);
  }
  const std::wstring incomplete = IncompletePartitions();
  if (!incomplete.empty()) return incomplete;
  if (adoptFailed != nullptr)
    return FormatString(L"disk %u partition %u holds the restored file system but %s", disk->diskNumber,
                        destinationPartition, adoptFailed);
  if (identitiesWritten) return std::wstring();
  return FormatString(L"disk %u was not changed", disk->diskNumber);
}

void CDiskStorageTarget::RecordFailure(DWORD rc) {
  DWORD none = 0;
  if (rc != 0) lastError.compare_exchange_strong(none, rc);
}

DWORD CDiskStorageTarget::Configure(const DiskTargetLayouts& layouts) {
  DWORD rc = disk->Initialize();
  if (rc != 0 && disk->HasUnsupportedSectorSize()) {
    SetErrorText(errorText, true, UNSUPPORTED_SECTOR_SIZE_TEXT, disk->diskNumber, disk->geometry.BytesPerSector);
    return rc;
  }
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not initialize object for disk %u\n", disk->diskNumber);
    return rc;
  }
  rc = disk->Open(1, IsAsynchronous() ? 1 : 0);
  if (rc != 0) return rc;
  // A record that does not hold what it announces is 13, not a lack of memory.
  rc = CopyLayout(imageLayout, layouts.imageLayout, layouts.imageLayoutBytes);
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not duplicate original drive layout\n");
    return rc;
  }
  hasNewLayout = false;
  if (layouts.newLayout != nullptr) {
    rc = CopyLayout(newLayout, layouts.newLayout, layouts.newLayoutBytes);
    if (rc != 0) {
      SetErrorText(errorText, true, L"Could not duplicate new drive layout\n");
      return rc;
    }
    hasNewLayout = true;
  }
  readSet = layouts.sourceSet;
  imageSet = layouts.imageSet;
  if (IsWholeDisk()) {
    // The layout must fit the disk before it is cleaned for it.
    const DRIVE_LAYOUT_INFORMATION_EX& written = hasNewLayout ? *newLayout.layout : *imageLayout.layout;
    UINT64 diskLength = disk->length > 0 ? static_cast<UINT64>(disk->length) : 0;
    if (written.PartitionStyle == PARTITION_STYLE_GPT) {
      // The backup entries and header take the disk's last sectors.
      const UINT64 sector = disk->geometry.BytesPerSector != 0 ? disk->geometry.BytesPerSector : 512;
      const UINT64 entries = written.Gpt.MaxPartitionCount != 0 ? written.Gpt.MaxPartitionCount : 128;
      const UINT64 reserved = ((entries * 128 + sector - 1) / sector + 1) * sector;
      diskLength = diskLength > reserved ? diskLength - reserved : 0;
    }
    for (DWORD i = 0; i < written.PartitionCount; ++i) {
      const PARTITION_INFORMATION_EX& entry = written.PartitionEntry[i];
      if (entry.PartitionLength.QuadPart == 0) continue;
      const UINT64 start = static_cast<UINT64>(entry.StartingOffset.QuadPart);
      const UINT64 bytes = static_cast<UINT64>(entry.PartitionLength.QuadPart);
      if (entry.StartingOffset.QuadPart < 0 || entry.PartitionLength.QuadPart < 0 || start > diskLength ||
          bytes > diskLength - start) {
        SetErrorText(errorText, true, L"Disk %u, partition %u(%I64u - %I64u) does not fit the disk(%I64u)\n",
                     disk->diskNumber, entry.PartitionNumber, start, bytes, diskLength);
        return ERROR_INVALID_PARAMETER;
      }
    }
    FindGptStructures();
    FindImageRecords();
    if (written.PartitionStyle == PARTITION_STYLE_GPT) {
      rc = AllocateGptHead();
      if (rc != 0) {
        SetErrorText(errorText, true, L"Could not hold the head area of disk %u(%u)\n", disk->diskNumber, rc);
        return rc;
      }
    }
    destinationDataEnd = static_cast<UINT64>(disk->length > 0 ? disk->length : 0);
    if (written.PartitionStyle == PARTITION_STYLE_GPT && written.Gpt.StartingUsableOffset.QuadPart > 0 &&
        written.Gpt.UsableLength.QuadPart > 0)
      destinationDataEnd = std::min(destinationDataEnd, static_cast<UINT64>(written.Gpt.StartingUsableOffset.QuadPart) +
                                                            static_cast<UINT64>(written.Gpt.UsableLength.QuadPart));
    configured = true;
    return 0;
  }
  // Refusals first: opening a destination for write locks its volume, or
  // dismounts it when the lock is refused.
  ChooseDestinationPartition();
  rc = CheckDestinations(layouts.sourceSet);
  if (rc != 0) return rc;
  rc = OpenDestinationPartitions();
  if (rc == 0) configured = true;
  return rc;
}

void CDiskStorageTarget::ChooseDestinationPartition() {
  DWORD selected = 0;
  DWORD lastSelected = 0;
  for (DWORD number = 1; number <= kPartitionSlots; ++number) {
    if ((destinationSet & (1u << (number - 1))) == 0) continue;
    ++selected;
    lastSelected = number;
  }
  destinationPartition = selected == 1 ? lastSelected : 0;
  if (destinationPartition != 0)
    Trace(kTag, TRACE_INFO, L"Disk %u, set destination partition number to %u\n", disk->diskNumber,
          destinationPartition);
}

DWORD CDiskStorageTarget::OpenDestinationPartitions() {
  for (DWORD number = 1; number <= kPartitionSlots; ++number) {
    if ((destinationSet & (1u << (number - 1))) == 0) continue;
    CPartitionStorage* partition = disk->FindPartition(number);
    if (partition == nullptr || !partition->IsVolumeMounted()) continue;
    const DWORD rc = partition->OpenForWrite(IsAsynchronous() ? 1 : 0);
    if (rc != 0) {
      SetErrorText(errorText, true, L"Could not open disk %u partition %u for write(%u)\n", disk->diskNumber, number,
                   rc);
      return rc;
    }
  }
  return 0;
}

// Frames are placed one by one as they come: an image partition that has no
// destination of its own would be found out only after the partitions before
// it were written, and one sharing a destination would overwrite another's
// data. Both are refused here, while the disk is as it was.
DWORD CDiskStorageTarget::CheckDestinations(DWORD sourceSet) {
  CPartitionStorage* single = nullptr;
  if (destinationPartition != 0) {
    single = disk->FindPartition(destinationPartition);
    if (single == nullptr) {
      SetErrorText(errorText, true, L"Disk %u partition %u does not exist\n", disk->diskNumber, destinationPartition);
      return ERROR_INVALID_PARAMETER;
    }
  }
  if (sourceSet == 0 || (sourceSet & kWholeDisk) != 0) return 0;
  const DRIVE_LAYOUT_INFORMATION_EX& image = *imageLayout.layout;
  std::vector<std::pair<CPartitionStorage*, DWORD>> taken;  // destination, image partition
  for (DWORD i = 0; i < image.PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& entry = image.PartitionEntry[i];
    if (!PartitionInSet(entry.PartitionNumber, sourceSet)) continue;
    const UINT64 start = entry.StartingOffset.QuadPart > 0 ? static_cast<UINT64>(entry.StartingOffset.QuadPart) : 0;
    const UINT64 bytes = entry.PartitionLength.QuadPart > 0 ? static_cast<UINT64>(entry.PartitionLength.QuadPart) : 0;
    CPartitionStorage* destination = single != nullptr ? single : disk->FindPartitionByRange(start, bytes);
    if (destination == nullptr || !PartitionInSet(destination->PartitionNumber(), destinationSet)) {
      SetErrorText(errorText, true, L"Image partition %u has no destination partition on disk %u\n",
                   entry.PartitionNumber, disk->diskNumber);
      return ERROR_INVALID_PARAMETER;
    }
    if (bytes > destination->Length()) {
      SetErrorText(errorText, true, L"Image partition %u(%I64u) is larger than disk %u partition %u(%I64u)\n",
                   entry.PartitionNumber, bytes, disk->diskNumber, destination->PartitionNumber(),
                   destination->Length());
      return ERROR_INVALID_PARAMETER;
    }
    for (const auto& [other, from] : taken) {
      if (other != destination) continue;
      SetErrorText(errorText, true, L"Image partitions %u and %u would both be written to disk %u partition %u\n",
                   from, entry.PartitionNumber, disk->diskNumber, destination->PartitionNumber());
      return ERROR_INVALID_PARAMETER;
    }
    taken.emplace_back(destination, entry.PartitionNumber);
  }
  return 0;
}

DWORD CDiskStorageTarget::PrepareDisk() {
  if (prepared) return prepareResult;
  prepared = true;
  if (!IsWholeDisk()) return prepareResult = 0;
  if (!configured) return prepareResult = ERROR_NOT_READY;
  DWORD rc = disk->Clean(static_cast<int>(force));
  cleaned = rc == 0;
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not clean disk %u for restore(%08X)\n", disk->diskNumber, rc);
    return prepareResult = rc;
  }
  const DriveLayoutHolder& written = hasNewLayout ? newLayout : imageLayout;
  rc = disk->SetDriveLayout(written.layout, written.Size());
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not new drive layout for disk %u(%u)\n", disk->diskNumber, rc);
    return prepareResult = kLayoutNotSet;
  }
  return prepareResult = 0;
}

DWORD CDiskStorageTarget::Finalize() {
  // A boot record or layout over data that did not all arrive would make a
  // broken disk look restored.
  const DWORD failed = lastError.load();
  if (failed != 0) {
    SetErrorText(errorText, true, L"Disk %u, a write failed(%u), no boot record or layout written\n",
                 disk->diskNumber, failed);
    return failed;
  }
  if (IsWholeDisk()) {
    if (!prepared || prepareResult != 0) {
      SetErrorText(errorText, true, L"Disk %u was not prepared for restore\n", disk->diskNumber);
      return ERROR_NOT_READY;
    }
    // With the table written the disk is restored: a Cancel after that is
    // too late, one before it leaves the disk without a table. The table
    // writes are cancelled like the data transfers, so a disk that stops
    // answering there does not hold the Cancel; one that came while they
    // ran takes the table off again.
    if (AbortedBeforeCommit()) return TASK_RESULT_USER_ABORT;
    const DWORD rc = WriteDiskStructures();
    if (rc != 0) return rc;
    if (!TryCommit()) {
      RemoveLayout();
      return TASK_RESULT_USER_ABORT;
    }
    tableWritten = true;
    // The image's own extended boot records go over the chain the table
    // write made: the partitions are complete whatever this write does.
    const DWORD records = WriteImageRecords();
    recordsLost = records != 0;
    disk->Online();
    if (records != 0) {
      SetErrorText(errorText, true,
                   L"Disk %u is restored and its partitions are complete, but the entries of its extended boot "
                   L"records that its layout does not list could not be written back(%u)\n",
                   disk->diskNumber, records);
      return records;
    }
  } else {
    // Every other byte is on the disk: the identifying sectors go last, and
    // with them the partitions are restored. A Cancel before them leaves
    // them to Abandon, which clears them.
    if (AbortedBeforeCommit()) return TASK_RESULT_USER_ABORT;
    const DWORD written = WriteIdentities();
    if (written != 0) return written;
  }
  if (!IsWholeDisk() && destinationPartition != 0) {
    const PARTITION_INFORMATION_EX* source = sourceEntry.load();
    CPartitionStorage* destination = disk->FindPartition(destinationPartition);
    if (source != nullptr && destination != nullptr) {
      // The partition now holds the image's file system: its entry takes the
      // image's type, and its length when that is shorter.
      const UINT64 imageLength = static_cast<UINT64>(source->PartitionLength.QuadPart);
      const bool shrinks = imageLength < destination->Length();
      if (shrinks)
        Trace(kTag, TRACE_NOTICE, L"%s should shrink after restore, from %I64u to %I64u\n", destination->GetName(),
              destination->Length(), imageLength);
      // The table write drops the first sector's slots no partition is
      // listed for: they come back unless the shrink took their place.
      MbrSlotsToKeep slots;
      DriveLayoutHolder before;
      DWORD rc = disk->layout != nullptr && disk->firstSector != nullptr
                     ? before.AssignBytes(disk->layout, disk->layoutSize)
                     : 0;
      if (rc == 0 && !before.Empty()) slots = FindUnlistedMbrSlots(disk->firstSector + kMbrTableOffset, *before.layout);
      if (rc == 0) rc = disk->AdoptPartitionEntry(destinationPartition, *source, imageLength);
      if (rc != 0) adoptFailed = shrinks ? L"keeps its old size" : L"keeps its old type";
      if (rc != 0) {
        SetErrorText(errorText, true,
                     shrinks ? L"Could not shrink disk %u partition %u(%u)\n"
                             : L"Could not set the type of disk %u partition %u(%u)\n",
                     disk->diskNumber, destinationPartition, rc);
        return rc;
      }
      if (slots.Any()) {
        DropMbrSlotsTaken(slots, *before.layout, *disk->layout, disk->geometry.BytesPerSector, disk->diskNumber);
        rc = PutSlotsBack(slots);
        slotsLost = rc != 0;
        if (rc != 0) {
          SetErrorText(errorText, true,
                       L"Disk %u partition %u is restored, but the first sector's table slots without a partition "
                       L"could not be written back(%u)\n",
                       disk->diskNumber, destinationPartition, rc);
          return rc;
        }
      }
    }
  }
  Trace(kTag, TRACE_NOTICE, L"Total data to processed: %I64u, processed: %I64u\n", GetTotalBytes(),
        GetProcessedBytes());
  return 0;
}

bool CDiskStorageTarget::FirstSectorHoldsLayout() const {
  const DRIVE_LAYOUT_INFORMATION_EX& image = *imageLayout.layout;
  const UINT64 sector = disk->geometry.BytesPerSector;
  const BYTE* mbr = savedFirstSector;
  if (mbr == nullptr || savedFirstSectorLength < 512 || mbr[510] != 0x55 || mbr[511] != 0xAA ||
      FsU32(mbr, kMbrSignatureOffset) != image.Mbr.Signature)
    return false;
  for (DWORD i = 0; i < kMbrSlots; ++i) {
    const PARTITION_INFORMATION_EX e = SlotEntry(image, i);
    if (IsListedMbrEntry(e) && !SlotHolds(mbr + kMbrTableOffset + kMbrSlotBytes * i, e, sector)) return false;
  }
  return true;
}

DWORD CDiskStorageTarget::KeepUnlistedSlots(const BYTE* imageTable) {
  const DRIVE_LAYOUT_INFORMATION_EX& image = *imageLayout.layout;
  const DRIVE_LAYOUT_INFORMATION_EX& written = hasNewLayout ? *newLayout.layout : image;
  const UINT64 sector = disk->geometry.BytesPerSector;
  MbrSlotsToKeep slots = FindUnlistedMbrSlots(imageTable, image);
  DropMbrSlotsTaken(slots, image, written, sector, disk->diskNumber);
  const DWORD rc = PutSlotsBack(slots);
  if (rc == 0 && slots.Any())
    Trace(kTag, TRACE_NOTICE, L"Disk %u, the image's table slots without a partition are kept\n", disk->diskNumber);
  return rc;
}

DWORD CDiskStorageTarget::PutSlotsBack(const MbrSlotsToKeep& slots) {
  if (!slots.Any()) return 0;
  const UINT64 sector = disk->geometry.BytesPerSector;
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = disk->Read(0, page, static_cast<DWORD>(sector));
  if (rc == 0 && PutMbrSlots(page + kMbrTableOffset, slots)) {
    rc = disk->WriteMbr(page);
    if (rc == 0) disk->UpdateProperties();
  }
  FreeDiskPage(page);
  return rc;
}

DWORD CDiskStorageTarget::WriteBootCodeOnly() {
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(page, savedFirstSector, savedFirstSectorLength);
  std::memset(page + kMbrTableOffset, 0, kMbrTableAndMarkBytes);
  const DWORD rc = disk->WriteMbr(page);
  FreeDiskPage(page);
  return rc;
}

DWORD CDiskStorageTarget::WriteImageFirstSector() {
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = disk->Read(0, page, savedFirstSectorLength);
  if (rc == 0 && std::memcmp(page, savedFirstSector, savedFirstSectorLength) != 0) {
    rc = disk->WriteMbr(savedFirstSector);
    if (rc == 0) disk->UpdateProperties();
  }
  FreeDiskPage(page);
  if (rc == 0) Trace(kTag, TRACE_NOTICE, L"Write MBR with the image's table successfully\n");
  return rc;
}

DWORD CDiskStorageTarget::WriteDiskStructures() {
  const bool mbr = imageLayout.layout->PartitionStyle == PARTITION_STYLE_MBR;
  DWORD rc = 0;
  BYTE imageTable[kMbrSlots * kMbrSlotBytes] = {};
  if (imageLayout.layout->PartitionStyle == PARTITION_STYLE_RAW) {
    // A disk without a table comes back byte for byte: its first sector is
    // the last write, as a table would be.
    if (savedFirstSector == nullptr) {
      Trace(kTag, TRACE_ERROR, L"No first sector saved for write\n");
      return kNoFirstSector;
    }
    rc = disk->WriteMbr(savedFirstSector);
    if (rc != 0) {
      SetErrorText(errorText, true, L"Could not write the first sector of disk %u, rc: %u", disk->diskNumber, rc);
      return rc;
    }
    AddProcessedBytes(savedFirstSectorLength);
    return 0;
  }
  // The partitions made without data lose what lay there before the table
  // lists them.
  rc = WipePartitionsWithoutData();
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not wipe the partitions made without data on disk %u, rc: %u",
                 disk->diskNumber, rc);
    return rc;
  }
  if (mbr) {
    if (savedFirstSector == nullptr) {
      Trace(kTag, TRACE_ERROR, L"No MBR saved for write\n");
      return kNoFirstSector;
    }
    // With the image's own layout the chain of extended boot records is
    // written from the layout too: the image holds a record only where a
    // chosen logical drive follows it, and a destination's older chain
    // would show through. The records it holds go back after that.
    // A first sector whose table is not the image's layout says nothing
    // trustworthy in its other slots either: the layout's table alone.
    firstSectorHoldsLayout = FirstSectorHoldsLayout();
    std::memcpy(imageTable, savedFirstSector + kMbrTableOffset, sizeof imageTable);
    // The boot code goes first, without the table and the boot signature:
    // that sector neither boots nor shows partitions until the layout
    // update writes the table into it.
    rc = WriteBootCodeOnly();
    if (rc != 0) {
      SetErrorText(errorText, true, L"Could not write MBR, rc: %u", rc);
      return rc;
    }
    Trace(kTag, TRACE_NOTICE, L"Write MBR successfully\n");
  } else if (imageLayout.layout->PartitionStyle == PARTITION_STYLE_GPT) {
    rc = WriteGptHead();
    if (rc != 0) {
      SetErrorText(errorText, true, L"Could not write the head area of disk %u, rc: %u", disk->diskNumber, rc);
      return rc;
    }
    rc = disk->CreateDisk();
    if (rc != 0) {
      SetErrorText(errorText, true, L"Could not create GPT disk, rc: %u", rc);
      return rc;
    }
    Trace(kTag, TRACE_NOTICE, L"Create GPT disk successfully\n");
  }
  rc = disk->UpdateDriveLayout();
  if (rc != 0) {
    SetErrorText(errorText, true, L"Could not update drive layout, rc: %u", rc);
    // An empty table from CreateDisk would still make the disk look laid out.
    RemoveLayout();
    return rc;
  }
  Trace(kTag, TRACE_NOTICE, L"Update drive layout successfully\n");
  if (!mbr) {
    rc = MoveGptEntryArray();
    const bool arrayPlaced = rc == 0;
    if (arrayPlaced) rc = WriteGptFirstSector();
    if (rc != 0) {
      SetErrorText(errorText, true,
                   arrayPlaced ? L"Disk %u: the first sector of the image could not be written after its table(%u), "
                                 L"the disk is left without a table"
                               : L"Disk %u: the entry array could not be put where the image has it(%u), the disk is "
                                 L"left without a table",
                   disk->diskNumber, rc);
      RemoveLayout();
      return rc;
    }
  }
  if (mbr) {
    // The table written from the layout, chain included, lacks what only
    // the image's first sector says: with the image's own layout that
    // sector comes back byte for byte, otherwise the slots no partition is
    // listed for (a bootable entry at sector 0, a placeholder) where no
    // moved or resized partition lies. A failure takes the table off again.
    rc = !firstSectorHoldsLayout ? 0 : hasNewLayout ? KeepUnlistedSlots(imageTable) : WriteImageFirstSector();
    if (rc != 0) {
      SetErrorText(errorText, true,
                   L"Disk %u: the first sector of the image could not be written after its table(%u), the disk is "
                   L"left without a table",
                   disk->diskNumber, rc);
      RemoveLayout();
      return rc;
    }
  }
  AddProcessedBytes(mbr ? savedFirstSectorLength : heldBackBytes.load());
  return 0;
}

// This write is what leaves the disk looking unpartitioned after a failure:
// a Cancel that comes meanwhile must not stop it, and its wait is bounded.
void CDiskStorageTarget::RemoveLayout() {
  {
    std::lock_guard<std::mutex> guard(cancelLock);
    removingLayout = true;
  }
  layoutLeft = disk->DeleteDriveLayout() != 0;
  std::lock_guard<std::mutex> guard(cancelLock);
  removingLayout = false;
}

void CDiskStorageTarget::FindGptStructures() {
  const DRIVE_LAYOUT_INFORMATION_EX& image = *imageLayout.layout;
  if (image.PartitionStyle != PARTITION_STYLE_GPT) return;
  // The image's usable area, where the record gives one; at least the
  // protective record, the header and the entry array come first.
  const UINT64 sector = disk->geometry.BytesPerSector != 0 ? disk->geometry.BytesPerSector : 512;
  const UINT64 entries = image.Gpt.MaxPartitionCount != 0 ? image.Gpt.MaxPartitionCount : 128;
  const UINT64 head = 2 * sector + (entries * 128 + sector - 1) / sector * sector;
  const UINT64 usable = image.Gpt.StartingUsableOffset.QuadPart > 0
                            ? static_cast<UINT64>(image.Gpt.StartingUsableOffset.QuadPart)
                            : 0;
  const UINT64 length = image.Gpt.UsableLength.QuadPart > 0 ? static_cast<UINT64>(image.Gpt.UsableLength.QuadPart) : 0;
  gptHeadEnd = std::max(usable, head);
  gptTailStart = length != 0 && usable + length > gptHeadEnd ? usable + length : ~0ull;
}

DWORD CDiskStorageTarget::ThreadCtxInit() {
  const DWORD rc = InitImageReadContext(GetCompressionType(), GetEncryptAlgorithm(), key);
  if (rc == 0)
    Trace(kTag, TRACE_INFO, L"CDiskStorageTarget::ThreadCtxInit succeeded\n");
  else
    Trace(kTag, TRACE_ERROR, L"CDiskStorageTarget::ThreadCtxInit failed(%u)\n", rc);
  return rc;
}

void CDiskStorageTarget::ThreadCtxUninit() {
  ImageCtxUninit();
  Trace(kTag, TRACE_INFO, L"CDiskStorageTarget::ThreadCtxUninit\n");
}

DWORD CDiskStorageTarget::QueueRequest(FrameRequest* request) {
  const DWORD failed = lastError.load();
  if (failed != 0) return failed;
  if (PostRequest(request)) return 0;
  const DWORD rc = GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
  Trace(kTag, TRACE_WARNING, L"Disk storage destination could not queue request(%u)\n", rc);
  lastError.store(rc);
  return rc;
}
