// Keeping a first sector's unlisted table slots across table writes.
#include "storage/mbr_slots.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/memory.h"
#include "storage/device_io_control.h"
#include "storage/disk_storage.h"
#include "storage/fs_probe.h"
#include "storage/positioned_file_io.h"
#include "storage/trace_log.h"
#include "storage/volume_utils.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";

bool IsListedSlot(const DRIVE_LAYOUT_INFORMATION_EX& layout, DWORD i) {
  // The same index serves the layout entry and the table slot. The count is tested first, because
  // entries past it may not be read.
  return i < layout.PartitionCount && IsListedMbrEntry(layout.PartitionEntry[i]);
}

// Opened for overlapped I/O, so a disk that stopped answering fails each
// request after a transfer's time-out instead of holding the job.
class DiskHandle {
 public:
  explicit DiskHandle(DWORD disk, DWORD access) {
    WCHAR path[MAX_PATH];
    FormatW(path, MAX_PATH, L"\\\\?\\PhysicalDrive%u", disk);
    // Sharing both reads and writes lets the open succeed while others hold the disk. A failed
    // open is kept as INVALID_HANDLE_VALUE, and users of the class must test for it before the
    // first request.
    handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  }
  ~DiskHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  DiskHandle(const DiskHandle&) = delete;
  DiskHandle& operator=(const DiskHandle&) = delete;
  HANDLE handle;
};

// The disk's sector size and first sector (in a page of its own).
DWORD ReadFirstSector(HANDLE disk, BYTE* page, DWORD* sectorBytes) {
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  if (!DeviceIoControlBounded(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry,
                              &returned, 1, ControlStop::AtTimeOutOrJobStop))
    return GetLastError() != 0 ? GetLastError() : ERROR_INVALID_FUNCTION;
  // The page has room for DISK_PAGE_BYTES, so a larger sector would overrun it; below 512 bytes
  // the sector could not hold a whole partition table.
  if (geometry.BytesPerSector < 512 || geometry.BytesPerSector > DISK_PAGE_BYTES) return ERROR_INVALID_DATA;
  *sectorBytes = geometry.BytesPerSector;
  DWORD done = 0;
  // Reads the sector whole, as raw disk access works in full sectors and the same page may later
  // be written back.
  const DWORD rc = PositionedFileIo(disk, 0, page, geometry.BytesPerSector, 0, &done, 1);
  if (rc != 0) return rc;
  // A short read counts as a failure, or bytes never read would be taken for table slots.
  return done == geometry.BytesPerSector ? 0 : ERROR_READ_FAULT;
}
}  // namespace

bool IsListedMbrEntry(const PARTITION_INFORMATION_EX& e) {
  // An entry with no length or with type 0 describes no partition, so its slot counts as unlisted
  // even though the layout has a place for it.
  return e.PartitionStyle == PARTITION_STYLE_MBR && e.PartitionLength.QuadPart > 0 && e.Mbr.PartitionType != 0;
}

bool IsEmptyMbrSlot(const BYTE* slot) {
  for (DWORD i = 0; i < kMbrSlotBytes; ++i)
    if (slot[i] != 0) return false;
  return true;
}

// Collects slots that hold data the system's layout does not show. If a table has four used slots
// and the layout lists entries 0 to 2, slot 3 is copied and marked. For a disk that is not MBR the
// result keeps nothing.
MbrSlotsToKeep FindUnlistedMbrSlots(const BYTE* table, const DRIVE_LAYOUT_INFORMATION_EX& listed) {
  MbrSlotsToKeep out;
  if (listed.PartitionStyle != PARTITION_STYLE_MBR) return out;
  for (DWORD i = 0; i < kMbrSlots; ++i) {
    const BYTE* slot = table + kMbrSlotBytes * i;
    if (IsListedSlot(listed, i) || IsEmptyMbrSlot(slot)) continue;
    std::memcpy(out.slot[i], slot, kMbrSlotBytes);
    out.keep[i] = true;
  }
  return out;
}

void DropMbrSlotsTaken(MbrSlotsToKeep& slots, const DRIVE_LAYOUT_INFORMATION_EX& before,
                       const DRIVE_LAYOUT_INFORMATION_EX& after, UINT64 sectorBytes, DWORD diskNumber) {
  for (DWORD i = 0; i < kMbrSlots; ++i) {
    if (!slots.keep[i]) continue;
    const BYTE* slot = slots.slot[i];
    // Bytes 8 and 12 of a slot hold its first sector and sector count. They are multiplied in 64
    // bits, since byte offsets soon exceed 32: start 2048 and count 204800 at 512 bytes give
    // 1048576 up to, but not including, 105906176.
    const UINT64 start = FsU32(slot, 8) * sectorBytes, end = start + FsU32(slot, 12) * sectorBytes;
    // Holds 0 for no conflict, the number of the partition in the way, or all ones when the new
    // layout uses the slot. The loop below stops at the first conflict.
    DWORD overlapped = 0;
    // A slot in the way of a partition that moved or changed size, old place
    // or new, no longer says anything true; one the new layout uses is its.
    if (IsListedSlot(after, i)) overlapped = ~0u;
    for (DWORD j = 0; overlapped == 0 && j < before.PartitionCount && j < after.PartitionCount; ++j) {
      const PARTITION_INFORMATION_EX& from = before.PartitionEntry[j];
      const PARTITION_INFORMATION_EX& to = after.PartitionEntry[j];
      // Entries are compared by position in the two layouts. A partition that stayed put is passed
      // over, so a slot overlapping it is kept; a number of 0 is skipped because 0 stands for no
      // conflict here.
      if (from.PartitionNumber == 0 || (from.StartingOffset.QuadPart == to.StartingOffset.QuadPart &&
                                        from.PartitionLength.QuadPart == to.PartitionLength.QuadPart))
        continue;
      for (const PARTITION_INFORMATION_EX* e : {&from, &to}) {
        const UINT64 s = static_cast<UINT64>(e->StartingOffset.QuadPart);
        const UINT64 t = s + static_cast<UINT64>(e->PartitionLength.QuadPart);
        // The ends are exclusive, so ranges that merely touch do not overlap: a partition starting
        // at 105906176 leaves the slot of the example above alone.
        if (start < t && s < end) overlapped = from.PartitionNumber;
      }
    }
    if (overlapped == 0) continue;
    Trace(kTag, TRACE_WARNING, L"Disk %u, table slot %u of the image(type %u, %I64u - %I64u) is dropped: %s\n",
          diskNumber, i + 1, static_cast<DWORD>(slot[4]), start, end,
          overlapped == ~0u ? L"the new layout uses it" : L"it overlaps a partition that moved or changed size");
    slots.keep[i] = false;
  }
}

// Only marked slots are touched, and the rest of the table stays as given. The result is true only
// if some bytes really changed, which spares the caller a needless disk write.
bool PutMbrSlots(BYTE* table, const MbrSlotsToKeep& slots) {
  bool changed = false;
  for (DWORD i = 0; i < kMbrSlots; ++i) {
    if (!slots.keep[i] || std::memcmp(table + kMbrSlotBytes * i, slots.slot[i], kMbrSlotBytes) == 0) continue;
    std::memcpy(table + kMbrSlotBytes * i, slots.slot[i], kMbrSlotBytes);
    changed = true;
  }
  return changed;
}

DWORD ReadDiskMbrSlots(DWORD disk, DiskMbrSlots* out) {
  *out = DiskMbrSlots{};
  DiskHandle device(disk, GENERIC_READ);
  if (device.handle == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD rc = GetDriveLayoutOfDevice(device.handle, out->layout, 1);
  if (rc != 0) return rc;
  const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(out->layout.data());
  // A disk with another partition style is no error: the result is 0 with no slots, while the
  // layout stays filled in.
  if (layout->PartitionStyle != PARTITION_STYLE_MBR) return 0;
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD sectorBytes = 0;
  rc = ReadFirstSector(device.handle, page, &sectorBytes);
  if (rc == 0) out->slots = FindUnlistedMbrSlots(page + kMbrTableOffset, *layout);
  FreeDiskPage(page);
  return rc;
}

// Expects what ReadDiskMbrSlots gathered before the table was rewritten, because the stored layout
// serves as the earlier state for comparison. Slots found to be taken are also unmarked in kept.
DWORD PutBackDiskMbrSlots(DWORD disk, DiskMbrSlots& kept, bool* written) {
  *written = false;
  // With nothing to put back, the disk is not even opened for writing.
  if (!kept.slots.Any()) return 0;
  DiskHandle device(disk, GENERIC_READ | GENERIC_WRITE);
  if (device.handle == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<BYTE> now;
  DWORD rc = GetDriveLayoutOfDevice(device.handle, now, 1);
  if (rc != 0) return rc;
  const auto* before = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(kept.layout.data());
  const auto* after = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(now.data());
  if (after->PartitionStyle != PARTITION_STYLE_MBR) return 0;
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD sectorBytes = 0;
  // The sector is read afresh, so the write carries the boot code and table now on the disk and
  // differs only in the slots put back.
  rc = ReadFirstSector(device.handle, page, &sectorBytes);
  if (rc == 0) {
    // Must run before PutMbrSlots, which writes every slot still marked and would overwrite one
    // the new layout uses.
    DropMbrSlotsTaken(kept.slots, *before, *after, sectorBytes, disk);
    if (PutMbrSlots(page + kMbrTableOffset, kept.slots)) {
      // After a complete restore: the job's Cancel ends it as a time-out does.
      rc = WriteBounded(device.handle, 0, page, sectorBytes, ControlStop::AtTimeOutOrJobStop);
      if (rc == 0) {
        *written = true;
        DWORD returned = 0;
        // Asks the system to refresh its view of the disk. The sector is already written by then,
        // so a failure is only logged and rc stays 0.
        if (!DeviceIoControlBounded(device.handle, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, 1))
          Trace(kTag, TRACE_WARNING, L"Disk %u, could not update property(%u)\n", disk, GetLastError());
      }
    }
  }
  FreeDiskPage(page);
  return rc;
}
