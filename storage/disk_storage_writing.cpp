// Disk storage: the steps that prepare a disk for a restore (clean, lay
// out, create, write the master boot record, bring it online) and the
// shrinking of one partition.
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/uuid.h"
#include "storage/device_io_control.h"
#include "storage/disk_storage.h"
#include "storage/drive_layout_holder.h"
#include "storage/boot_manager.h"
#include "storage/partition_storage.h"
#include "storage/product_settings.h"
#include "storage/trace_log.h"
#include "storage/volume_utils.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

bool SameText(const WCHAR* a, const WCHAR* b) {
  while (*a != 0 && *b != 0 && towlower(*a) == towlower(*b)) ++a, ++b;
  return *a == 0 && *b == 0;
}

// Whether the running system needs a partition of the disk even though it
// is not on the system volume: the boot manager's or a page file's.
bool NeededBySystem(CDiskStorage& disk) {
  WCHAR bootManager[kBootManagerPathChars] = {};
  bool haveBootManager = GetBootManagerDevicePath(bootManager) == ERROR_SUCCESS && bootManager[0] != 0;
  for (auto& [index, partition] : disk.partitions) {
    if (partition->isContainer) continue;
    if (haveBootManager && LoadNtApi()) {
      WCHAR device[PARTITION_PATH_CHARS] = {};
      if (QueryPartitionDeviceLink(static_cast<int>(disk.diskNumber), static_cast<int>(partition->PartitionNumber()),
                                   device, PARTITION_PATH_CHARS) == ERROR_SUCCESS &&
          SameText(device, bootManager)) {
        return true;
      }
    }
    if (partition->HoldsPageFile()) return true;
  }
  return false;
}

// A control that writes the table waits no longer than a data transfer
// would: a disk that stopped answering fails it with 1460 instead of
// holding the restore, and a Cancel of the disk's transfers ends it too.
BOOL TableControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, int overlapped) {
  DWORD bytes = 0;
  return DeviceIoControlBounded(handle, code, in, inSize, nullptr, 0, &bytes, overlapped);
}

}  // namespace

DWORD CDiskStorage::Clean(int force) {
  if (HasPartitions() && !force) {
    Log(TRACE_WARNING, L"Disk %u has partitions, could not clean it without force flag\n", diskNumber);
    return TRX_ERROR_DISK_HAS_PARTITIONS;
  }
  // Even forced, a disk the running system boots or pages from is kept.
  if (HasSystemPartition(nullptr) || NeededBySystem(*this)) {
    Log(TRACE_WARNING, L"Disk %u is system disk, could not restore to it now\n", diskNumber);
    return TRX_ERROR_SYSTEM_DISK;
  }
  for (auto& [index, partition] : partitions) {
    if (partition->isContainer) continue;
    DWORD result = partition->Dismount(1, 1);
    if (result != ERROR_SUCCESS) return result;
  }
  DWORD result = DeleteDriveLayout();
  if (result != ERROR_SUCCESS) return result;
  Log(TRACE_NOTICE, L"Disk %u is cleaned successfully\n", diskNumber);
  DeletePartitions();
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::DeleteDriveLayout() {
  // Also without entries: an empty table, or a GPT's backup header left at
  // the disk's end, is still a table a tool would take up (and might
  // regenerate over what is restored).
  if (!TableControl(handle, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, overlapped)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not delete drive layout for disk %u(%u)\n", diskNumber, error);
    return error;
  }
  Log(TRACE_NOTICE, L"Delete drive layout for disk %u successfully\n", diskNumber);
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::SetDriveLayout(const DRIVE_LAYOUT_INFORMATION_EX* record, size_t recordBytes) {
  // The copy is sized by the buffer it came in: a record read from an image
  // may announce more entries than it carries.
  if (CheckDriveLayoutRecord(record, recordBytes) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
  size_t bytes = DriveLayoutSize(record->PartitionCount);
  auto* copy = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(std::calloc(1, bytes < sizeof *record ? sizeof *record : bytes));
  if (copy == nullptr) return TRX_ERROR_LAYOUT_NO_MEMORY;
  std::memcpy(copy, record, bytes);
  FreeLayout();
  layout = copy;
  layoutSize = static_cast<DWORD>(bytes);
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::CreateDisk() {
  if (layout == nullptr || layout->PartitionStyle != PARTITION_STYLE_GPT) return ERROR_SUCCESS;
  CREATE_DISK create{};
  create.PartitionStyle = PARTITION_STYLE_GPT;
  create.Gpt.DiskId = layout->Gpt.DiskId;
  create.Gpt.MaxPartitionCount = layout->Gpt.MaxPartitionCount;
  if (!TableControl(handle, IOCTL_DISK_CREATE_DISK, &create, sizeof create, overlapped)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Disk %u, could not create disk(%u)\n", diskNumber, error);
    return error;
  }
  Log(TRACE_NOTICE, L"Disk %u, create disk successfully\n", diskNumber);
  UpdateProperties();
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::SendLayout(DWORD* error) {
  DWORD count = LayoutCount();
  for (DWORD i = 0; i < count; ++i) layout->PartitionEntry[i].RewritePartition = 1;
  BOOL ok = TableControl(handle, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout, static_cast<DWORD>(DriveLayoutSize(count)),
                         overlapped);
  *error = ok ? ERROR_SUCCESS : GetLastError();
  for (DWORD i = 0; i < count; ++i) layout->PartitionEntry[i].RewritePartition = 0;
  return *error;
}

DWORD CDiskStorage::UpdateDriveLayout() {
  if (!initialized || layout == nullptr) {
    Log(TRACE_INFO, L"Disk %u, update drive layout, but not initialized\n", diskNumber);
    return ERROR_NOT_READY;
  }
  DWORD error = ERROR_SUCCESS;
  if (SendLayout(&error) != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Could not update drive layout, rc: %u\n", error);
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::UpdateProperties() {
  if (!TableControl(handle, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, overlapped)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Disk %u, could not update property(%u)\n", diskNumber, error);
    return error;
  }
  Log(TRACE_NOTICE, L"Disk %u, update property successfully\n", diskNumber);
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::WriteMbr(const BYTE* sector) {
  DWORD bytes = geometry.BytesPerSector;
  if (sector == nullptr || bytes == 0 || bytes > DISK_PAGE_BYTES) return ERROR_INVALID_PARAMETER;
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(page, sector, bytes);
  // A copy of every boot record written, for recovery by hand.
  DumpToMbrFile(page, bytes);
  DWORD result = Write(0, page, bytes);
  if (result != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Could not write disk MBR, rc: %u\n", result);
  } else if (firstSector != nullptr) {
    std::memcpy(firstSector, page, bytes);
  }
  FreeDiskPage(page);
  return result;
}

DWORD CDiskStorage::Online() {
  // Disk attributes came with version 6; earlier systems bring every disk
  // online themselves.
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) return GetLastError();
  if (version.dwMajorVersion < 6) return ERROR_SUCCESS;
  GET_DISK_ATTRIBUTES attributes{};
  DWORD bytes = 0;
  if (!DeviceIoControlEx(handle, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &attributes, sizeof attributes, &bytes,
                         overlapped)) {
    return GetLastError();
  }
  if (attributes.Attributes == 0) return ERROR_SUCCESS;
  Log(TRACE_INFO, L"Disk %u's attributes: 0x%08X\n", diskNumber, static_cast<DWORD>(attributes.Attributes));
  SET_DISK_ATTRIBUTES set{};
  set.Version = sizeof set;
  set.Persist = 1;
  set.Attributes = 0;
  set.AttributesMask = DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY;
  if (!DeviceIoControlEx(handle, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &bytes, overlapped)) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not online disk %u(%u)\n", diskNumber, error);
    return error;
  }
  Log(TRACE_INFO, L"Online disk %u successfully\n", diskNumber);
  return ERROR_SUCCESS;
}

PARTITION_INFORMATION_EX* CDiskStorage::FindLayoutEntry(DWORD number) {
  for (DWORD i = 0; i < LayoutCount() && number != 0; ++i)
    if (layout->PartitionEntry[i].PartitionNumber == number) return &layout->PartitionEntry[i];
  return nullptr;
}

DWORD CDiskStorage::ShrinkPartition(DWORD number, UINT64 newLength) {
  PARTITION_INFORMATION_EX* target = FindLayoutEntry(number);
  if (target == nullptr) {
    Log(TRACE_WARNING, L"Disk %u, could not find partition %u shrink\n", diskNumber, number);
    return ERROR_INVALID_PARAMETER;
  }
  UINT64 current = static_cast<UINT64>(target->PartitionLength.QuadPart);
  if (newLength >= current) {
    Log(TRACE_WARNING, L"Disk %u, shrink partition %u to %I64u, but its length is only %I64u\n", diskNumber, number,
        newLength, current);
    return ERROR_INVALID_PARAMETER;
  }
  target->PartitionLength.QuadPart = static_cast<LONGLONG>(newLength);
  DWORD error = ERROR_SUCCESS;
  if (SendLayout(&error) != ERROR_SUCCESS) {
    Log(TRACE_ERROR, L"Disk %u, could not shrink partition %u to length %I64u(%u)\n", diskNumber, number, newLength,
        error);
    return error;
  }
  Log(TRACE_NOTICE, L"Disk %u, shrink partition %u to length %I64u successfully\n", diskNumber, number, newLength);
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::AdoptPartitionEntry(DWORD number, const PARTITION_INFORMATION_EX& source, UINT64 newLength) {
  PARTITION_INFORMATION_EX* target = FindLayoutEntry(number);
  if (target == nullptr) {
    Log(TRACE_WARNING, L"Disk %u, could not find partition %u to take its image's entry\n", diskNumber, number);
    return ERROR_INVALID_PARAMETER;
  }
  const PARTITION_INFORMATION_EX before = *target;
  if (newLength != 0 && newLength < static_cast<UINT64>(target->PartitionLength.QuadPart))
    target->PartitionLength.QuadPart = static_cast<LONGLONG>(newLength);
  // The type says what the partition holds now; a container type or an
  // empty one would hide the partition, and a type of the other table
  // style has no place in this table.
  if (source.PartitionStyle != target->PartitionStyle) {
    Log(TRACE_WARNING, L"Disk %u, partition %u keeps its type: the image's partition is of another table style\n",
        diskNumber, number);
  } else if (target->PartitionStyle == PARTITION_STYLE_MBR && source.Mbr.PartitionType != 0 &&
             !IsMbrContainerType(source.Mbr.PartitionType)) {
    target->Mbr.PartitionType = source.Mbr.PartitionType;
    target->Mbr.RecognizedPartition = source.Mbr.RecognizedPartition;
  } else if (target->PartitionStyle == PARTITION_STYLE_GPT &&
             std::memcmp(&source.Gpt.PartitionType, &GUID_NULL, sizeof(GUID)) != 0) {
    target->Gpt.PartitionType = source.Gpt.PartitionType;
  }
  if (std::memcmp(&before, target, sizeof before) == 0) return ERROR_SUCCESS;
  DWORD error = ERROR_SUCCESS;
  if (SendLayout(&error) != ERROR_SUCCESS) {
    *target = before;
    Log(TRACE_ERROR, L"Disk %u, could not write partition %u's type and length %I64u(%u)\n", diskNumber, number,
        static_cast<UINT64>(target->PartitionLength.QuadPart), error);
    return error;
  }
  Log(TRACE_NOTICE, L"Disk %u, partition %u takes its image's type, length %I64u\n", diskNumber, number,
      static_cast<UINT64>(target->PartitionLength.QuadPart));
  return ERROR_SUCCESS;
}
