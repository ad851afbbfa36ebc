// The manager's volumes: one object per volume device that the mount
// manager lists, the lookups by path, and the boot manager's partition.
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

}  // namespace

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
