// The manager's volumes: one object per volume device that the mount
// manager lists, the lookups by path, and the boot manager's partition.
#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "platform/errors.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "storage/system_storage.h"
#include "storage/trace_log.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

constexpr const WCHAR* kVolumeDevicePrefix = L"\\Device\\HarddiskVolume";

bool StartsWith(const std::wstring& text, const WCHAR* prefix) { return text.rfind(prefix, 0) == 0; }

constexpr const WCHAR* kDriveLetterPrefix = L"\\DosDevices\\";

void CopyCut(WCHAR* out, const std::wstring& text) {
  const size_t n = std::min(text.size(), SYSTEM_STORAGE_PATH_CHARS - 1);
  text.copy(out, n);
  out[n] = 0;
}

// "\??\Volume{...}" as "\\?\Volume{...}".
std::wstring Win32FormOfLink(const WCHAR* link) {
  std::wstring text = link;
  if (text.size() >= 2) text[1] = L'\\';
  return text;
}

}  // namespace

void ApplyMountPointLink(const WCHAR* symbolicLink, WCHAR* driveRoot, WCHAR* guidPath, WCHAR* guidRoot) {
  const std::wstring link = symbolicLink;
  if (StartsWith(link, kDriveLetterPrefix)) {
    CopyCut(driveRoot, link.substr(std::wcslen(kDriveLetterPrefix)) + L"\\");
    return;
  }
  if (guidPath[0] != 0) return;
  const std::wstring path = Win32FormOfLink(symbolicLink);
  CopyCut(guidPath, path);
  CopyCut(guidRoot, path + L"\\");
}

std::wstring VolumeRootOfLink(const WCHAR* symbolicLink) {
  const std::wstring link = symbolicLink;
  if (StartsWith(link, kDriveLetterPrefix)) return link.substr(std::wcslen(kDriveLetterPrefix)) + L"\\";
  return Win32FormOfLink(symbolicLink) + L"\\";
}

// Volume objects are made once the volume classes are part of the storage
// layer; until then every volume device is logged and skipped.
DWORD CreateVolumeStorage(const WCHAR* /*symbolicLink*/, const WCHAR* /*deviceName*/, CVolumeStorage** volume) {
  *volume = nullptr;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void CSystemStorage::DeleteVolumes() { volumes.clear(); }

DWORD CSystemStorage::ProbeVolumes() {
  std::vector<MountPointText> points;
  DWORD result = QueryMountPoints(points);
  if (result != ERROR_SUCCESS) return result;
  for (const MountPointText& point : points) {
    if (!StartsWith(point.deviceName, kVolumeDevicePrefix)) continue;
    if (volumes.count(point.deviceName) != 0) continue;
    CVolumeStorage* volume = nullptr;
    DWORD error = CreateVolumeStorage(point.symbolicLink.c_str(), point.deviceName.c_str(), &volume);
    if (error != ERROR_SUCCESS || volume == nullptr) {
      Log(TRACE_WARNING, L"ProbeVolumes(), could not new volume device: %s, %s(%u)\n", point.symbolicLink.c_str(),
          point.deviceName.c_str(), error);
    }
  }
  return ERROR_SUCCESS;
}

CVolumeStorage* CSystemStorage::FindVolume(const WCHAR* /*guidRoot*/) { return nullptr; }

int CSystemStorage::FindBootManagerPartition(DWORD* /*diskNumber*/) { return 0; }
