// Devices, volume names and drive letters.
#include "storage/volume_utils.h"

#include <cwchar>

#include "platform/errors.h"
#include "platform/strings.h"
#include "platform/volumes.h"

namespace {

// Matches NT device names to volume names and drive letters, and mounts a volume at a free letter.
// Both volume lookups share one walk over the system's volume list, and the drive letter lookup
// scans a list its caller supplies; each asks QueryDosDeviceW for a name's target and compares it
// exactly. Mounting merges the local and network letter masks and takes the first gap. The retry
// delays at the end are plain globals that other code reads between its attempts.
constexpr DWORD kMaxDriveStrings = 128;
constexpr DWORD ERROR_VOLUME_ID_NOT_FOUND = 4312;  // the end of the volume list, for ids

// Both walks: over "\\?\Volume{GUID}\" names until the one on device.
DWORD WalkVolumesForDevice(const WCHAR* device, WCHAR* found, DWORD endError) {
  WCHAR name[MAX_PATH] = {};
  HANDLE find = FindFirstVolumeW(name, MAX_PATH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_NO_MORE_FILES ? endError : error;
  }
  DWORD result = endError;
  for (;;) {
    const size_t length = std::wcslen(name);
    if (length < 6 || std::wcsncmp(name, L"\\\\?\\", 4) != 0 || name[length - 1] != L'\\') {
      result = ERROR_BAD_PATHNAME;
      break;
    }
    WCHAR dosName[MAX_PATH] = {};
    // QueryDosDeviceW wants neither prefix nor final backslash. A 49-character name gives the 44
    // characters from index 4, and the zeroed array supplies the terminator.
    std::wmemcpy(dosName, name + 4, length - 5);
    WCHAR target[MAX_PATH] = {};
    if (QueryDosDeviceW(dosName, target, MAX_PATH) == 0) {
      result = GetLastError();
      // A failed query ends the walk with its error instead of moving on to the next volume.
      break;
    }
    if (std::wcscmp(target, device) == 0) {
      std::wcscpy(found, endError == ERROR_VOLUME_ID_NOT_FOUND ? dosName : name);
      result = ERROR_SUCCESS;
      break;
    }
    if (!FindNextVolumeW(find, name, MAX_PATH)) {
      const DWORD error = GetLastError();
      result = error == ERROR_NO_MORE_FILES ? endError : error;
      break;
    }
  }
  FindVolumeClose(find);
  return result;
}

}  // namespace

DWORD FindDriveLetterForDevice(const WCHAR* device, WCHAR* letter, DWORD stringsLength, const WCHAR* driveStrings) {
  *letter = 0;
  if (stringsLength > kMaxDriveStrings) return ERROR_INSUFFICIENT_BUFFER;
  DWORD at = 0;
  // An empty string ends the list, and the length check stops a list that lacks one.
  while (at < stringsLength && driveStrings[at] != L'\0') {
    DWORD end = at;
    while (end < stringsLength && driveStrings[end] != L'\0') ++end;
    // Only "X:\" entries name a drive; anything else in the list is passed over.
    if (end - at >= 2 && driveStrings[at + 1] == L':') {
      const WCHAR dosName[3] = {driveStrings[at], L':', L'\0'};
      WCHAR target[MAX_PATH] = {};
      // Here a failed query only passes over the entry, unlike in the volume walk.
      if (QueryDosDeviceW(dosName, target, MAX_PATH) != 0 && std::wcscmp(target, device) == 0) {
        *letter = driveStrings[at];
        return ERROR_SUCCESS;
      }
    }
    // Steps over the terminator: in "C:\" followed by "D:\", end is 3 and the next entry starts at
    // 4.
    at = end + 1;
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD FindVolumeNameForDevice(const WCHAR* device, WCHAR* volumeName) {
  return WalkVolumesForDevice(device, volumeName, ERROR_FILE_NOT_FOUND);
}

DWORD FindVolumeIdForDevice(const WCHAR* device, WCHAR* volumeId) {
  return WalkVolumesForDevice(device, volumeId, ERROR_VOLUME_ID_NOT_FOUND);
}

DWORD GetNetworkDriveLetters() {
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  if (NetUseEnum(nullptr, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume) != NERR_Success) {
    if (buffer != nullptr) NetApiBufferFree(buffer);
    // Callers see a failed listing as no network letters at all.
    return 0;
  }
  DWORD letters = 0;
  const auto* uses = reinterpret_cast<const USE_INFO_0*>(buffer);
  for (DWORD i = 0; uses != nullptr && i < read; ++i) {
    const WCHAR* local = uses[i].ui0_local;
    if (local == nullptr) continue;
    // A connection without a local device has a null or empty name; the empty one yields 0 here
    // and matches neither range.
    const WCHAR c = local[0];
    if (c >= L'A' && c <= L'Z') letters |= 1u << (c - L'A');
    else if (c >= L'a' && c <= L'z') letters |= 1u << (c - L'a');
  }
  if (buffer != nullptr) NetApiBufferFree(buffer);
  return letters;
}

WCHAR FirstFreeDriveLetter(DWORD logicalDrives, DWORD networkDrives) {
  const DWORD taken = logicalDrives | networkDrives;
  // Starts at bit 2, so A and B are never handed out. With C and D taken (mask 0x0C) the result is
  // E.
  for (int n = 2; n < 26; ++n)
    if ((taken & (1u << n)) == 0) return static_cast<WCHAR>(L'A' + n);
  return 0;
}

DWORD MountVolumeAtFreeLetter(const WCHAR* volumeName, WCHAR* letter) {
  *letter = 0;
  const WCHAR free = FirstFreeDriveLetter(GetLogicalDrives(), GetNetworkDriveLetters());
  if (free == 0) return ERROR_FILE_NOT_FOUND;
  const size_t length = std::wcslen(volumeName);
  // Leaves room for an added backslash and the terminator.
  if (length == 0 || length + 2 > MAX_PATH) return ERROR_INVALID_NAME;
  WCHAR name[MAX_PATH] = {};
  std::wcscpy(name, volumeName);
  // SetVolumeMountPointW requires the trailing backslash; the zeroed array still ends the string
  // after it.
  if (name[length - 1] != L'\\') name[length] = L'\\';
  const WCHAR mountPoint[4] = {free, L':', L'\\', L'\0'};
  if (!SetVolumeMountPointW(mountPoint, name)) return GetLastError();
  *letter = free;
  return ERROR_SUCCESS;
}

namespace {
DWORD g_resizeRetryMs = 1000;
DWORD g_markerRetryMs = 500;
}  // namespace

void SetVolumeRetryDelaysForTest(DWORD resizeMs, DWORD markerMs) {
  g_resizeRetryMs = resizeMs;
  g_markerRetryMs = markerMs;
}
DWORD VolumeRetryDelayResizeMs() { return g_resizeRetryMs; }
DWORD VolumeRetryDelayMarkerMs() { return g_markerRetryMs; }
