// The manager's volumes: one object per volume device that the mount
// manager lists, the lookups by path, and the boot manager's partition.
#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <new>

#include "platform/errors.h"
#include "platform/volumes.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "storage/product_settings.h"
#include "storage/system_storage.h"
#include "storage/trace_log.h"
#include "storage/volume_storage.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// The volume's file system is damaged; it is still listed, copied whole.
constexpr DWORD kErrorDiskCorrupt = 1393;

constexpr const WCHAR* kVolumeDevicePrefix = L"\\Device\\HarddiskVolume";

bool StartsWith(const std::wstring& text, const WCHAR* prefix) { return text.rfind(prefix, 0) == 0; }

constexpr const WCHAR* kDriveLetterPrefix = L"\\DosDevices\\";

// out must have room for 260 characters. copy() writes no terminator, so it is added here: a text
// of 300 characters leaves 259 and the zero at out[259].
void CopyCut(WCHAR* out, const std::wstring& text) {
  const size_t n = std::min(text.size(), SYSTEM_STORAGE_PATH_CHARS - 1);
  text.copy(out, n);
  out[n] = 0;
}

// "\??\Volume{...}" as "\\?\Volume{...}".
std::wstring Win32FormOfLink(const WCHAR* link) {
  std::wstring text = link;
  // The two forms differ only in the second character, so the text keeps its length.
  if (text.size() >= 2) text[1] = L'\\';
  return text;
}

}  // namespace

// Letter and GUID links of one volume come in separate entries, so calls on the same buffers add
// up. "\DosDevices\C:" makes driveRoot "C:\" and leaves the GUID texts alone. guidPath must be
// terminated before the first call, since its first character tells whether a GUID name was
// already taken.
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

// root needs its trailing backslash, which GetVolumeInformationW demands. The code stays FS_NA
// until a name is read, so an unrecognized volume and a drive that is not ready both succeed with
// FS_NA. A corrupt file system comes back as error 1393, which CreateVolumeStorage turns into an
// unknown volume.
DWORD ProbeVolumeFileSystem(const WCHAR* root, int* fileSystemCode) {
  *fileSystemCode = FS_NA;
  WCHAR fsName[MAX_PATH] = {};
  if (GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fsName, MAX_PATH)) {
    fsName[MAX_PATH - 1] = 0;
    Log(TRACE_INFO, L"%s's file system name: %s\n", root, fsName);
    *fileSystemCode = FileSystemCodeOf(fsName);
    return ERROR_SUCCESS;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_UNRECOGNIZED_VOLUME) {
    Log(TRACE_INFO, L"%s, unknown file system\n", root);
    return ERROR_SUCCESS;
  }
  if (error == ERROR_NOT_READY) {
    Log(TRACE_INFO, L"%s, device not ready\n", root);
    return ERROR_SUCCESS;
  }
  Log(TRACE_ERROR, L"Could not get %s's file system name(%u)\n", root, error);
  return error;
}

// The link serves only to probe the file system; the object is made from the device name, and
// ProbeVolumes adds the roots afterwards. The caller owns the new object.
DWORD CreateVolumeStorage(const WCHAR* symbolicLink, const WCHAR* deviceName, CVolumeStorage** volume) {
  *volume = nullptr;
  if (symbolicLink == nullptr || deviceName == nullptr) return ERROR_INVALID_PARAMETER;
  const std::wstring root = VolumeRootOfLink(symbolicLink);
  int code = FS_NA;
  const DWORD error = ProbeVolumeFileSystem(root.c_str(), &code);
  CVolumeStorage* made = nullptr;
  if (error == kErrorDiskCorrupt) {
    // A damaged file system is still a volume: it is copied whole.
    Log(TRACE_WARNING, L"Volume %s corrupt\n", root.c_str());
    made = new (std::nothrow) CUnknownVolume(deviceName);
  } else if (error != ERROR_SUCCESS) {
    return error;
  } else if (code == FS_FAT || code == FS_FAT32) {
    made = new (std::nothrow) CFatVolume(deviceName);
  } else if (code == FS_NTFS) {
    made = new (std::nothrow) CNtfsVolume(deviceName);
  } else {
    made = new (std::nothrow) CUnknownVolume(deviceName);
  }
  if (made == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *volume = made;
  return ERROR_SUCCESS;
}

void CSystemStorage::DeleteVolumes() {
  for (auto& [device, volume] : volumes) delete volume;
  volumes.clear();
}

DWORD CSystemStorage::ProbeVolumes() {
  std::vector<MountPointText> points;
  DWORD result = QueryMountPoints(points);
  if (result != ERROR_SUCCESS) return result;
  for (const MountPointText& point : points) {
    // Mount points of other devices, such as CD-ROM drives, are passed over.
    if (!StartsWith(point.deviceName, kVolumeDevicePrefix)) continue;
    CVolumeStorage* volume = nullptr;
    auto found = volumes.find(point.deviceName);
    if (found == volumes.end()) {
      DWORD error = CreateVolumeStorage(point.symbolicLink.c_str(), point.deviceName.c_str(), &volume);
      if (error != ERROR_SUCCESS || volume == nullptr) {
        Log(TRACE_WARNING, L"ProbeVolumes(), could not new volume device: %s, %s(%u)\n", point.symbolicLink.c_str(),
            point.deviceName.c_str(), error);
        // Nothing was entered in the map, so a later link of the same device gets another try.
        continue;
      }
      Log(TRACE_INFO, L"ProbeVolumes(), new volume device: %s, %s, %s\n", point.symbolicLink.c_str(),
          point.uniqueId.c_str(), point.deviceName.c_str());
      volumes[volume->deviceName] = volume;
    } else {
      volume = found->second;
      Log(TRACE_DEBUG, L"ProbeVolumes(), found volume device: %s, %s, %s\n", point.symbolicLink.c_str(),
          point.uniqueId.c_str(), point.deviceName.c_str());
    }
    ApplyMountPointLink(point.symbolicLink.c_str(), volume->driveRoot, volume->guidPath, volume->guidRoot);
    CopyCut(volume->uniqueId, point.uniqueId);
  }
  // Marking compares the GUID texts, so it has to wait until the links of all entries are applied.
  MarkAndInitializeVolumes();
  return ERROR_SUCCESS;
}

// flags is a bit set: 1 for the boot manager's device or a page file, 2 for the system volume, so
// a volume that is both ends with 3. The bits are set before Initialize, and a volume that fails
// there stays in the map with them.
void CSystemStorage::MarkAndInitializeVolumes() {
  std::wstring system = systemVolume;
  // guidPath carries no trailing backslash, so the system volume's text must lose its own to
  // compare equal.
  if (!system.empty() && system.back() == L'\\') system.pop_back();
  for (auto& [device, volume] : volumes) {
    Log(TRACE_INFO, L"%s: %s, %s\n", volume->deviceName, volume->guidPath, volume->driveRoot);
    if (bootManagerDevice[0] != 0 && std::wcscmp(volume->deviceName, bootManagerDevice) == 0) {
      Log(TRACE_INFO, L"Found volume of system device: %s\n", volume->deviceName);
      volume->flags |= 1;
    }
    // Without the empty test, an unknown system volume would match any volume that has no GUID
    // name.
    if (!system.empty() && system == volume->guidPath) {
      Log(TRACE_INFO, L"Found volume of operation system: %s\n", volume->guidPath);
      volume->flags |= 2;
    }
    if (volume->guidRoot[0] != 0 && IsPagingFileVolume(volume->guidRoot)) {
      Log(TRACE_INFO, L"Volume %s has page file on\n", volume->guidRoot);
      volume->flags |= 1;
    }
    const DWORD error = volume->Initialize();
    if (error != ERROR_SUCCESS) {
      Log(TRACE_ERROR, L"Could not initialize %s(%u)\n", volume->deviceName, error);
    } else {
      Log(TRACE_INFO, L"%s initialized successfully\n", volume->deviceName);
    }
  }
}

// The text must carry the trailing backslash, as guidRoot does. The lock covers the search only:
// the object still belongs to the manager, and the pointer is dead once DeleteVolumes has run.
CVolumeStorage* CSystemStorage::FindVolume(const WCHAR* guidRoot) {
  // A volume the mount manager gave no GUID name has an empty root: an
  // empty text names no volume.
  if (guidRoot == nullptr || guidRoot[0] == 0) return nullptr;
  CVolumeStorage* result = nullptr;
  EnterCriticalSection(&lock);
  // The keys sort as text, so HarddiskVolume10 comes before HarddiskVolume2.
  for (auto& [device, volume] : volumes) {
    if (std::wcscmp(volume->guidRoot, guidRoot) == 0) {
      result = volume;
      break;
    }
  }
  LeaveCriticalSection(&lock);
  return result;
}

// The device name leads to the volume, and the volume's GUID path to the partition, which is
// looked for on the disks in ascending number. diskNumber may be null and keeps its value when
// nothing is found.
int CSystemStorage::FindBootManagerPartition(DWORD* diskNumber) {
  if (bootManagerDevice[0] == 0) return 0;
  int result = 0;
  // The lock is recursive: taking it here also serves the calls made from
  // outside GetSystemDisk, which would otherwise walk the maps unguarded.
  EnterCriticalSection(&lock);
  auto found = volumes.find(bootManagerDevice);
  if (found != volumes.end() && found->second->guidPath[0] != 0) {
    for (auto& [number, disk] : disks) {
      CPartitionStorage* partition = disk->FindPartitionByVolumeName(found->second->guidPath);
      if (partition == nullptr) continue;
      result = static_cast<int>(partition->PartitionNumber());
      if (diskNumber != nullptr) *diskNumber = number;
      break;
    }
  }
  LeaveCriticalSection(&lock);
  return result;
}
