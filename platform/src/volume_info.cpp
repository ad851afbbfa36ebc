// What a volume says about its file system: label, serial and name from the
// boot sector (the NTFS label from $Volume), free space by the file system's
// own counts, the system folder on the system volume, and the network-drive
// list, which is always empty here.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "platform/src/volume_devices.h"
#include "platform/src/volume_hooks.h"
#include "platform/volumes.h"

namespace {

constexpr DWORD kErrorDirNotRoot = 144;
constexpr DWORD kErrorInvalidLevel = 124;
constexpr DWORD kErrorBadLength = 24;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
  if (rootPath == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring root = NormalizeVolumePath(rootPath);
  if (root.empty() || root.back() != L'\\') return Fail(123);  // ERROR_INVALID_NAME
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  std::wstring rest;
  const VolumeEntry* v = FindVolumeOfPath(*list, root, &rest);
  if (v == nullptr) return Fail(ERROR_PATH_NOT_FOUND);
  if (rest != L"\\") return Fail(kErrorDirNotRoot);
  if (!v->mounted) return Fail(ERROR_NOT_READY);
  VolumeBytes bytes;
  if (DWORD rc = bytes.Open(*v, false); rc != ERROR_SUCCESS) return Fail(rc);
  std::vector<std::uint8_t> sector(std::max<DWORD>(512, v->sectorSize));
  if (DWORD rc = bytes.ReadExact(0, sector.data(), static_cast<DWORD>(sector.size())); rc != ERROR_SUCCESS)
    return Fail(rc == ERROR_HANDLE_EOF ? ERROR_UNRECOGNIZED_VOLUME : rc);
  BootSectorFacts facts = ReadBootSectorFacts(sector.data(), sector.size());
  if (facts.fileSystem.empty()) return Fail(ERROR_UNRECOGNIZED_VOLUME);
  std::wstring label = facts.fileSystem == L"NTFS" ? NtfsVolumeLabel(*v) : facts.label;
  if (volumeName != nullptr && volumeNameSize > 0) {
    if (label.size() + 1 > volumeNameSize) return Fail(kErrorBadLength);
    wmemcpy(volumeName, label.c_str(), label.size() + 1);
  }
  if (fileSystemName != nullptr && fileSystemNameSize > 0) {
    if (facts.fileSystem.size() + 1 > fileSystemNameSize) return Fail(kErrorBadLength);
    wmemcpy(fileSystemName, facts.fileSystem.c_str(), facts.fileSystem.size() + 1);
  }
  if (serialNumber != nullptr) *serialNumber = facts.serial;
  if (maxComponentLength != nullptr) *maxComponentLength = 255;
  // Case-preserved Unicode names; NTFS adds ACLs, compression, sparse files.
  if (fileSystemFlags != nullptr) *fileSystemFlags = facts.fileSystem == L"NTFS" ? 0x000000FFu : 0x00000006u;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool VolumeFreeSpaceOfPath(const std::wstring& path, ULONGLONG& freeBytes, ULONGLONG& totalBytes, DWORD& error) {
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  const VolumeEntry* v = FindVolumeOfPath(*list, path);
  // A volume mapped to a host folder answers through the host.
  if (v == nullptr || !v->hostRoot.empty()) return false;
  if (!v->mounted) {
    error = ERROR_NOT_READY;
    return true;
  }
  error = VolumeFreeSpace(*v, freeBytes, totalBytes) ? ERROR_SUCCESS : ERROR_UNRECOGNIZED_VOLUME;
  return true;
}

// A Windows machine always has a system folder. On the system volume it lies
// under the volume's letter, or, on one without a letter, under its first
// mount folder or its volume path: a caller that finds the volume through
// GetVolumePathNameW then meets the very volume the guard on its devices
// keeps. When the machine names no system volume (a description without
// one, or this computer when its root is no disk of its own), the system
// runs from a volume none of its disks holds, as a pre-installation
// environment does: the folder is then on the first letter from C: that no
// volume has.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT capacity) {
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  std::wstring drive;
  for (const VolumeEntry& v : *list) {
    if (!v.system) continue;
    if (!v.letters.empty()) {
      drive = v.letters[0];
    } else {
      // "D:\mnt\system\" or "\\?\Volume{...}\", without its last separator.
      drive = !v.folders.empty() ? v.folders[0] : v.GuidRoot();
      if (!drive.empty() && drive.back() == L'\\') drive.pop_back();
    }
  }
  for (WCHAR letter = L'C'; drive.empty() && letter <= L'Z'; ++letter) {
    const std::wstring candidate{letter, L':'};
    bool taken = false;
    for (const VolumeEntry& v : *list)
      for (const std::wstring& held : v.letters) taken = taken || (held.size() >= 2 && towupper(held[0]) == letter);
    if (!taken) drive = candidate;
  }
  if (drive.empty()) drive = L"C:";  // every letter taken by a data volume
  const std::wstring folder = drive + L"\\Windows\\system32";
  if (buffer == nullptr || folder.size() + 1 > capacity) return static_cast<UINT>(folder.size() + 1);
  wmemcpy(buffer, folder.c_str(), folder.size() + 1);
  return static_cast<UINT>(folder.size());
}

DWORD NetUseEnum(LPCWSTR, DWORD level, LPBYTE* buffer, DWORD, LPDWORD entriesRead, LPDWORD totalEntries,
                 LPDWORD) {
  if (buffer == nullptr || entriesRead == nullptr || totalEntries == nullptr) return ERROR_INVALID_PARAMETER;
  if (level > 2) return kErrorInvalidLevel;
  *buffer = nullptr;
  *entriesRead = 0;
  *totalEntries = 0;
  return NERR_Success;
}

DWORD NetApiBufferFree(LPVOID buffer) {
  std::free(buffer);
  return NERR_Success;
}
