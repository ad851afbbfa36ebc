/*
 * Finds which of the given disks a path names by comparing file identities: the path is opened
 * once, each disk's device path is opened in turn, and the first disk with the same volume and
 * index gives its number.
 */
#include "storage/disk_at_path.h"

#include "platform/files.h"
#include "platform/format.h"

namespace {

struct FileIdentity {
  DWORD volume = 0;
  ULONGLONG index = 0;
};

// Opened without data access: nothing is read, and a link answers for itself.
bool IdentityOf(const WCHAR* path, FileIdentity* identity) {
  HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(h, &information) != FALSE;
  CloseHandle(h);
  if (!known) return false;
  identity->volume = information.dwVolumeSerialNumber;
  // The cast comes before the shift because a DWORD can't be shifted by 32; halves 1 and 2 give
  // 0x100000002.
  identity->index = (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  // A device that names no file gives no index.
  return identity->index != 0;
}

}  // namespace

int FindDiskAtPath(const WCHAR* path, const std::vector<DWORD>& diskNumbers) {
  if (path == nullptr || path[0] == 0) return -1;
  FileIdentity file;
  if (!IdentityOf(LongPathW(path).c_str(), &file)) return -1;
  for (DWORD number : diskNumbers) {
    WCHAR diskPath[64];
    FormatW(diskPath, 64, L"\\\\.\\PhysicalDrive%u", number);
    FileIdentity disk;
    // A disk that can't be opened or gives no index is passed over, and the search goes on.
    if (IdentityOf(diskPath, &disk) && disk.volume == file.volume && disk.index == file.index)
      return static_cast<int>(number);
  }
  return -1;
}
