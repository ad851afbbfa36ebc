// Growing a restored partition to its planned size and extending its volume.
#include <algorithm>
#include <cwchar>
#include <new>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/fsctl.h"
#include "platform/memory.h"
#include "platform/threads.h"
#include "platform/volumes.h"
#include "storage/device_io_control.h"
#include "storage/trace_log.h"
#include "storage/volume_utils.h"

namespace {

constexpr DWORD kFirstLayoutBytes = 624;
constexpr DWORD kMaxLayoutBytes = 16u * 1024 * 1024;
constexpr int kResizeAttempts = 30;
constexpr DWORD kNoLetterLeft = 68;  // ERROR_TOO_MANY_NAMES

const PARTITION_INFORMATION_EX* FindEntry(const std::vector<BYTE>& layout, DWORD partition) {
  const auto* record = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  for (DWORD i = 0; i < record->PartitionCount; ++i)
    if (record->PartitionEntry[i].PartitionNumber == partition && record->PartitionEntry[i].PartitionLength.QuadPart > 0)
      return &record->PartitionEntry[i];
  return nullptr;
}

// Overlapped: every request of a grow waits no longer than a transfer.
HANDLE OpenDisk(DWORD disk, DWORD access) {
  WCHAR path[MAX_PATH];
  FormatW(path, MAX_PATH, L"\\\\?\\PhysicalDrive%u", disk);
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
}

// A grow's request waits no longer than a transfer: a disk that stopped
// answering fails it with 1460, as the restore's own table writes do. A
// request the Cancel may end (`stop`) gives up then with 995; one that puts
// back what a failed grow changed is only bounded.
DWORD BoundedControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned,
                     ControlStop stop) {
  DWORD bytes = 0;
  if (DeviceIoControlBounded(device, code, in, inSize, out, outSize, &bytes, 1, stop)) {
    if (returned != nullptr) *returned = bytes;
    return ERROR_SUCCESS;
  }
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? ERROR_INVALID_FUNCTION : error;
}

class HandleCloser {
 public:
  explicit HandleCloser(HANDLE h) : h_(h) {}
  ~HandleCloser() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  HANDLE h_;
};

}  // namespace

DWORD GetDriveLayoutOfDevice(HANDLE device, std::vector<BYTE>& layout, int overlapped) {
  DWORD size = kFirstLayoutBytes;
  for (;;) {
    try {
      layout.assign(size, 0);
    } catch (const std::bad_alloc&) {
      layout.clear();
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD returned = 0;
    const BOOL answered =
        overlapped ? DeviceIoControlBounded(device, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(), size,
                                            &returned, 1, ControlStop::AtTimeOutOrJobStop)
                   : DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(), size, &returned,
                                     nullptr);
    if (answered) {
      const auto* record = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
      // The reply must hold every entry it counts before anyone walks it.
      if (returned > size || returned < DriveLayoutSize(0) ||
          (returned - DriveLayoutSize(0)) / sizeof(PARTITION_INFORMATION_EX) < record->PartitionCount) {
        layout.clear();
        return ERROR_INVALID_DATA;
      }
      layout.resize(std::max<size_t>(returned, DriveLayoutSize(record->PartitionCount)));
      return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || size > kMaxLayoutBytes / 2) {
      layout.clear();
      return error == ERROR_SUCCESS ? ERROR_INVALID_FUNCTION : error;
    }
    size *= 2;
  }
}

DWORD ExtendVolume(const WCHAR* volumePath, LONGLONG offset, LONGLONG bytes) {
  // Overlapped: the extend writes the grown file system, and a disk that
  // stops answering must not hold it for ever.
  HANDLE volume = CreateFileW(volumePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return GetLastError();
  HandleCloser closer(volume);
  DISK_GEOMETRY geometry{};
  DWORD error = BoundedControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), nullptr,
                               ControlStop::AtTimeOutOrJobStop);
  if (error != ERROR_SUCCESS) {
    DebugTrace(L"Could not get volume %s geometry(%u)\n", volumePath, error);
    return error;
  }
  if (geometry.BytesPerSector == 0 || offset < 0 || bytes < 0) return ERROR_INVALID_DATA;
  LONGLONG sectors = (offset + bytes) / static_cast<LONGLONG>(geometry.BytesPerSector);
  error = BoundedControl(volume, FSCTL_EXTEND_VOLUME, &sectors, sizeof(sectors), nullptr, 0, nullptr,
                         ControlStop::AtTimeOutOrJobStop);
  if (error != ERROR_SUCCESS) {
    DebugTrace(L"Could not extend volume %s to %I64d sectors(%u)\n", volumePath, sectors, error);
    return error;
  }
  DebugTrace(L"Extend volume %s to %I64d sectors\n", volumePath, sectors);
  return ERROR_SUCCESS;
}

namespace {

// GrowPartition's steps; `before` receives the layout the disk had, for a
// put-back.
DWORD GrowPartitionFrom(DWORD disk, DWORD partition, LONGLONG growBytes, ULONGLONG* newLength,
                        std::vector<BYTE>* before) {
  HANDLE device = OpenDisk(disk, GENERIC_READ | GENERIC_WRITE);
  if (device == INVALID_HANDLE_VALUE) return GetLastError();
  HandleCloser closer(device);

  std::vector<BYTE> layout;
  DWORD error = GetDriveLayoutOfDevice(device, layout, 1);
  if (error != ERROR_SUCCESS) return error;
  const PARTITION_INFORMATION_EX* entry = FindEntry(layout, partition);
  if (entry == nullptr) return ERROR_NOT_FOUND;
  DebugTrace(L"Before growing partition %u:%u, %I64u - %I64u\n", disk, partition,
             static_cast<ULONGLONG>(entry->StartingOffset.QuadPart),
             static_cast<ULONGLONG>(entry->PartitionLength.QuadPart));
  if (before != nullptr) *before = layout;

  DISK_GROW_PARTITION request{};
  request.PartitionNumber = partition;
  request.BytesToGrow.QuadPart = growBytes;
  error = BoundedControl(device, IOCTL_DISK_GROW_PARTITION, &request, sizeof(request), nullptr, 0, nullptr,
                         ControlStop::AtTimeOutOrJobStop);
  if (error != ERROR_SUCCESS) {
    DebugTrace(L"Could not grow partition %u:%u with %I64d bytes(%u)\n", disk, partition, growBytes, error);
    return error;
  }

  error = GetDriveLayoutOfDevice(device, layout, 1);
  if (error != ERROR_SUCCESS) return error;
  entry = FindEntry(layout, partition);
  if (entry == nullptr) return ERROR_NOT_FOUND;
  DebugTrace(L"After growing partition %u:%u, %I64u - %I64u\n", disk, partition,
             static_cast<ULONGLONG>(entry->StartingOffset.QuadPart),
             static_cast<ULONGLONG>(entry->PartitionLength.QuadPart));
  if (newLength != nullptr) *newLength = static_cast<ULONGLONG>(entry->PartitionLength.QuadPart);
  return ERROR_SUCCESS;
}

// The partition's length as the disk's table lists it now; 0 when it cannot
// be read.
ULONGLONG ListedLength(DWORD disk, DWORD partition) {
  HANDLE device = OpenDisk(disk, GENERIC_READ);
  if (device == INVALID_HANDLE_VALUE) return 0;
  HandleCloser closer(device);
  std::vector<BYTE> layout;
  if (GetDriveLayoutOfDevice(device, layout, 1) != ERROR_SUCCESS) return 0;
  const PARTITION_INFORMATION_EX* entry = FindEntry(layout, partition);
  return entry != nullptr ? static_cast<ULONGLONG>(entry->PartitionLength.QuadPart) : 0;
}

// A file system that could not grow keeps its old size: the table read
// before the grow goes back, so its partition has that size too. Were the
// put-back to fail, the grown entry still holds the old file system whole.
void PutBackLayout(DWORD disk, DWORD partition, std::vector<BYTE>& layout) {
  // Not ended by the Cancel: the table goes back even when the job was stopped.
  HANDLE device = OpenDisk(disk, GENERIC_READ | GENERIC_WRITE);
  DWORD error = device == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (device != INVALID_HANDLE_VALUE) {
    HandleCloser closer(device);
    auto* record = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
    for (DWORD i = 0; i < record->PartitionCount; ++i) record->PartitionEntry[i].RewritePartition = 1;
    error = BoundedControl(device, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, record,
                           static_cast<DWORD>(DriveLayoutSize(record->PartitionCount)), nullptr, 0, nullptr,
                           ControlStop::AtTimeOut);
  }
  if (error != ERROR_SUCCESS)
    DebugTrace(L"Could not put back the table of disk %u after partition %u could not grow(%u)\n", disk, partition,
               error);
  else
    DebugTrace(L"Table of disk %u put back: partition %u has its old size\n", disk, partition);
}

}  // namespace

DWORD GrowPartition(DWORD disk, DWORD partition, LONGLONG growBytes, ULONGLONG* newLength) {
  return GrowPartitionFrom(disk, partition, growBytes, newLength, nullptr);
}

DWORD FindVolumeNameForPartition(DWORD disk, DWORD partition, WCHAR* volumeName) {
  if (!LoadNtApi()) return ERROR_PROC_NOT_FOUND;
  WCHAR device[MAX_PATH] = {};
  const DWORD error = QueryPartitionDeviceLink(static_cast<int>(disk), static_cast<int>(partition), device, MAX_PATH);
  if (error != ERROR_SUCCESS) return error;
  return FindVolumeNameForDevice(device, volumeName);
}

namespace {

// Whether the partition holds an ext file system (its superblock magic):
// 0 with `ext` set, or the error of a disk that could not be asked, which
// ends the grow before anything changed.
DWORD PartitionHoldsExt(DWORD disk, DWORD partition, bool* ext) {
  *ext = false;
  HANDLE device = OpenDisk(disk, GENERIC_READ);
  if (device == INVALID_HANDLE_VALUE) return GetLastError();
  HandleCloser closer(device);
  std::vector<BYTE> layout;
  DWORD rc = GetDriveLayoutOfDevice(device, layout, 1);
  if (rc != ERROR_SUCCESS) return rc;
  const PARTITION_INFORMATION_EX* entry = FindEntry(layout, partition);
  if (entry == nullptr || entry->PartitionLength.QuadPart < 4096) return ERROR_SUCCESS;
  // Disks may be open unbuffered: a page-aligned buffer of whole sectors.
  constexpr DWORD kHead = 4096;
  BYTE* head = static_cast<BYTE*>(VirtualAlloc(nullptr, kHead, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (head == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  rc = ReadBounded(device, static_cast<UINT64>(entry->StartingOffset.QuadPart), head, kHead,
                   ControlStop::AtTimeOutOrJobStop);
  *ext = rc == ERROR_SUCCESS && (head[1024 + 56] | (head[1024 + 57] << 8)) == 0xEF53;
  VirtualFree(head, 0, MEM_RELEASE);
  return rc;
}

// The partition grows, then its file system into it: `extend` gets the bytes
// the partition grew by (at most growBytes). A file system that could not
// grow keeps its old size whole, and the table goes back to what it was; one
// that may be damaged keeps the grown entry, which cuts none of it off.
template <class Extend>
DWORD GrowWithFileSystem(DWORD disk, DWORD partition, ULONGLONG currentLength, LONGLONG growBytes, Extend extend) {
  ULONGLONG newLength = currentLength;
  std::vector<BYTE> before;
  DWORD error = GrowPartitionFrom(disk, partition, growBytes, &newLength, &before);
  if (error != ERROR_SUCCESS) {
    // A grow that failed after the table was read must not leave it changed.
    const PARTITION_INFORMATION_EX* entry = before.empty() ? nullptr : FindEntry(before, partition);
    if (entry != nullptr && ListedLength(disk, partition) != static_cast<ULONGLONG>(entry->PartitionLength.QuadPart))
      PutBackLayout(disk, partition, before);
    return error;
  }
  const ULONGLONG grown = newLength > currentLength ? newLength - currentLength : 0;
  error = extend(std::min<ULONGLONG>(grown, static_cast<ULONGLONG>(std::max<LONGLONG>(growBytes, 0))));
  if (error != ERROR_SUCCESS && error != ERROR_DISK_CORRUPT) PutBackLayout(disk, partition, before);
  return error;
}

// Windows gives an ext partition no volume to find: the partition grows, then
// its file system on the partition's bytes. Shrinking is not done here.
DWORD ResizeExtPartition(DWORD disk, DWORD partition, ULONGLONG currentLength, LONGLONG growBytes) {
  DebugTrace(L"%u:%u holds an ext file system, grown without a volume\n", disk, partition);
  if (growBytes <= 0) {
    DebugTrace(L"ext volume(disk %u partition %u), shrink not supported\n", disk, partition);
    return ERROR_NOT_SUPPORTED;
  }
  return GrowWithFileSystem(disk, partition, currentLength, growBytes, [&](ULONGLONG bytes) {
    const ULONGLONG target = currentLength + bytes;
    const DWORD error = ExtendPartitionFileSystem(disk, partition, target);
    if (error != ERROR_SUCCESS)
      DebugTrace(L"Could not extend ext file system of %u:%u to %I64u bytes(%u)\n", disk, partition, target, error);
    return error;
  });
}

// ResizeVolume without the length it reports.
DWORD ResizeVolumeSteps(DWORD disk, DWORD partition, ULONGLONG currentLength, LONGLONG growBytes) {
  bool ext = false;
  DWORD error = PartitionHoldsExt(disk, partition, &ext);
  if (error != ERROR_SUCCESS) {
    DebugTrace(L"Could not read the head of partition %u:%u(%u)\n", disk, partition, error);
    return error;
  }
  if (ext) return ResizeExtPartition(disk, partition, currentLength, growBytes);
  WCHAR name[MAX_PATH] = {};
  error = ERROR_FILE_NOT_FOUND;
  for (int attempt = 0; attempt < kResizeAttempts; ++attempt) {
    error = FindVolumeNameForPartition(disk, partition, name);
    if (error != ERROR_FILE_NOT_FOUND) break;
    DebugTrace(L"Volume name for %u:%u not found\n", disk, partition);
    Sleep(VolumeRetryDelayResizeMs());
  }
  if (error != ERROR_SUCCESS) {
    if (error != ERROR_FILE_NOT_FOUND) DebugTrace(L"Could not find volume name for %u:%u(%u)\n", disk, partition, error);
    return error;
  }
  DebugTrace(L"%u:%u volume name: %s\n", disk, partition, name);

  WCHAR fileSystem[MAX_PATH] = {};
  WCHAR mountPoint[4] = {};
  if (!GetVolumeInformationW(name, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH)) {
    error = GetLastError();
    if (error != ERROR_NOT_READY) {
      DebugTrace(L"Could not get volume information for %s(%u)\n", name, error);
      return error;
    }
    // Not mounted: give it a letter so its file system can be named.
    const WCHAR letter = FirstFreeDriveLetter(GetLogicalDrives(), GetNetworkDriveLetters());
    if (letter == 0) {
      DebugTrace(L"Could not get available mount point to mount volume\n");
      DebugTrace(L"Could not mount volume %s(%u)\n", name, kNoLetterLeft);
      return kNoLetterLeft;
    }
    mountPoint[0] = letter;
    mountPoint[1] = L':';
    mountPoint[2] = L'\\';
    if (!SetVolumeMountPointW(mountPoint, name)) {
      error = GetLastError();
      DebugTrace(L"Could not mount volume %s(%u)\n", name, error);
      return error;
    }
    DebugTrace(L"Volume %s mount at %s\n", name, mountPoint);
    if (!GetVolumeInformationW(name, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH)) {
      error = GetLastError();
      if (error == ERROR_UNRECOGNIZED_VOLUME)
        DebugTrace(L"Could not get volume information for %s after mount(not contain a recognized file system)\n", name);
      else
        DebugTrace(L"Could not get volume information for %s after mount(%u)\n", name, error);
      DeleteVolumeMountPointW(mountPoint);
      return error;
    }
  }

  ULONGLONG newLength = currentLength;
  if (std::wcscmp(fileSystem, L"RAW") == 0) {
    error = GrowPartition(disk, partition, growBytes, &newLength);
  } else if (std::wcscmp(fileSystem, L"NTFS") == 0) {
    WCHAR path[MAX_PATH] = {};
    std::wcscpy(path, name);
    const size_t length = std::wcslen(path);
    if (length > 0 && path[length - 1] == L'\\') path[length - 1] = L'\0';
    error = GrowWithFileSystem(disk, partition, currentLength, growBytes, [&](ULONGLONG bytes) {
      return ExtendVolume(path, static_cast<LONGLONG>(currentLength), static_cast<LONGLONG>(bytes));
    });
  } else {
    DebugTrace(L"%s volume(disk %u partition %u), resize not supported\n", fileSystem, disk, partition);
    error = ERROR_NOT_SUPPORTED;
  }

  if (mountPoint[0] != 0) {
    if (DeleteVolumeMountPointW(mountPoint))
      DebugTrace(L"Volume %s's mount point %s deleted sucessfully\n", name, mountPoint);
    else
      DebugTrace(L"Could not delete volume %s's mount point %s(%u)\n", name, mountPoint, GetLastError());
  }
  return error;
}

}  // namespace

bool ResizeVolumeGrows(const std::wstring& fileSystemName) {
  // NTFS through its volume, ext on the partition's bytes (above).
  return fileSystemName == L"NTFS" || fileSystemName == L"EXT2" || fileSystemName == L"EXT3";
}

DWORD ResizeVolume(DWORD disk, DWORD partition, ULONGLONG currentLength, LONGLONG growBytes, ULONGLONG* lengthAfter) {
  const DWORD error = ResizeVolumeSteps(disk, partition, currentLength, growBytes);
  if (lengthAfter != nullptr) *lengthAfter = ListedLength(disk, partition);
  return error;
}
