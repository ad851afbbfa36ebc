// The storage manager's life, its disk enumeration through the setup API and
// the system-disk lookup.
#include "storage/system_storage.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/setup.h"
#include "storage/boot_manager.h"
#include "storage/device_io_control.h"
#include "storage/disk_identity.h"
#include "storage/disk_storage.h"
#include "storage/error_text.h"
#include "storage/product_settings.h"
#include "storage/trace_log.h"

CSystemStorage* g_SystemStorage = nullptr;

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

constexpr DWORD kLockSpin = 0x80000400;
constexpr DWORD kMaxDetailBytes = 64 * 1024;
constexpr DWORD kNameBytes = 520;

// The friendly name, else the device description; empty when neither is there.
void ReadDiskName(HDEVINFO set, SP_DEVINFO_DATA* device, WCHAR* name, size_t capacity) {
  name[0] = 0;
  BYTE buffer[kNameBytes + sizeof(WCHAR)] = {};
  for (DWORD property : {SPDRP_FRIENDLYNAME, SPDRP_DEVICEDESC}) {
    std::memset(buffer, 0, sizeof(buffer));
    DWORD type = 0, needed = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, buffer, kNameBytes, &needed)) continue;
    const WCHAR* text = reinterpret_cast<const WCHAR*>(buffer);
    size_t n = 0;
    while (n + 1 < capacity && n < kNameBytes / sizeof(WCHAR) && text[n] != 0) {
      name[n] = text[n];
      ++n;
    }
    name[n] = 0;
    if (n > 0) return;
  }
}

bool StartsWithNoCase(const WCHAR* text, const WCHAR* prefix) {
  for (; *prefix; ++text, ++prefix) {
    if (*text == 0 || std::towlower(*text) != std::towlower(*prefix)) return false;
  }
  return true;
}

}  // namespace

CSystemStorage* CSystemStorage::Create() {
  CSystemStorage* manager = new (std::nothrow) CSystemStorage();
  if (manager != nullptr) InitializeCriticalSectionAndSpinCount(&manager->lock, kLockSpin);
  g_SystemStorage = manager;
  return manager;
}

void CSystemStorage::Destroy() {
  EnterCriticalSection(&lock);
  DeleteAll();
  LeaveCriticalSection(&lock);
  DeleteCriticalSection(&lock);
}

void CSystemStorage::DeleteAll() {
  for (auto& [number, disk] : disks) delete disk;
  disks.clear();
  unanswered.clear();
  DeleteVolumes();
}

DWORD CSystemStorage::Refresh() {
  bootManagerDevice[0] = 0;
  if (!g_RamdiskBootDetected && QueryBootManagerDevice(bootManagerDevice) != ERROR_SUCCESS) bootManagerDevice[0] = 0;
  if (GetSystemVolumeName(systemVolume) != ERROR_SUCCESS) systemVolume[0] = 0;
  EnterCriticalSection(&lock);
  DeleteAll();
  DWORD result = EnumerateDisks();
  if (result == ERROR_SUCCESS) result = ProbeVolumes();
  LeaveCriticalSection(&lock);
  return result;
}

DWORD CSystemStorage::AddDisk(const WCHAR* path, const WCHAR* name) {
  // Overlapped, so that a disk that stops answering fails its controls
  // within the engine's time-out instead of holding the job.
  HANDLE device = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Failed to open disk %s, error: %u\n", path, error);
    return error;
  }
  DWORD returned = 0;
  // The disk is read afresh: its table and volumes as they are now, also
  // when another program wrote them while this one ran.
  if (!DeviceIoControlBounded(device, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, 1,
                              ControlStop::AtTimeOutOrJobStop)) {
    const DWORD error = GetLastError();
    Log(TRACE_INFO, L"Could not update the properties of disk %s, error: %u\n", path, error);
    // A disk that gave up on this question gives up on the next ones too:
    // each would wait out the time-out again.
    if (error == ERROR_TIMEOUT || error == ERROR_OPERATION_ABORTED) {
      CloseHandle(device);
      unanswered.push_back({path, error});
      return ERROR_SUCCESS;
    }
  }
  STORAGE_DEVICE_NUMBER number{};
  BOOL ok = DeviceIoControlBounded(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                                   &returned, 1, ControlStop::AtTimeOutOrJobStop);
  const DWORD numberError = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(device);
  if (!ok || returned < sizeof(number)) {
    // Without its number the disk cannot be listed; one that failed to
    // answer is remembered, so that it is not taken for a missing disk.
    if (IsDeviceFailure(numberError) || numberError == ERROR_OPERATION_ABORTED) {
      Log(TRACE_ERROR, L"Disk %s did not give its number, error: %u\n", path, numberError);
      unanswered.push_back({path, numberError});
    }
    return ERROR_SUCCESS;
  }
  const DWORD diskNumber = number.DeviceNumber;
  Log(TRACE_INFO, L"Found disk %u(%s, %s)\n", diskNumber, path, name);
  WCHAR identity[DISK_IDENTITY_CHARS] = {};
  if (StartsWithNoCase(path, L"\\\\?\\usbstor")) {
    Log(TRACE_INFO, L"Skip query Id of usb disk %u\n", diskNumber);
  } else {
    DWORD error = GetDiskIdentity(path, identity);
    if (error == ERROR_SUCCESS) {
      Log(TRACE_INFO, L"Disk %u, Id: %s\n", diskNumber, identity);
    } else {
      identity[0] = 0;
      Log(TRACE_WARNING, L"Could not get disk %u's Id(%u)\n", diskNumber, error);
    }
  }
  // Two interfaces that answer the same number would leave one object
  // unreachable in the map; the first one stays.
  if (disks.count(diskNumber) != 0) return ERROR_SUCCESS;
  CDiskStorage* disk = new (std::nothrow) CDiskStorage(diskNumber, 1, name, identity);
  if (disk == nullptr) {
    Log(TRACE_ERROR, L"Failed to allocate memory for disk\n");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // A disk that fails to initialize stays listed, marked uninitialized.
  disk->Initialize();
  disks[diskNumber] = disk;
  return ERROR_SUCCESS;
}

DWORD CSystemStorage::EnumerateDisks() {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Failed to get disk class devices, error: %u", error);
    return error;
  }
  DWORD result = ERROR_SUCCESS;
  for (DWORD index = 0; index < SYSTEM_STORAGE_MAX_DISK_INTERFACES; ++index) {
    result = ERROR_SUCCESS;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, index, &data)) {
      DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS) break;
      Log(TRACE_ERROR, L"Failed to enum device interface, error: %u\n", error);
      continue;
    }
    DWORD needed = 0;
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      Log(TRACE_ERROR, L"Failed to query device interface details size, error: %u\n", GetLastError());
      continue;
    }
    // The size comes from the driver: it must hold the header and a path.
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || needed > kMaxDetailBytes) {
      Log(TRACE_ERROR, L"Failed to query device interface details size, error: %u\n",
          static_cast<DWORD>(ERROR_INVALID_DATA));
      continue;
    }
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, needed + sizeof(WCHAR)));
    if (detail == nullptr) {
      Log(TRACE_ERROR, L"Failed to allocate %u bytes memory for device interface details size\n", needed);
      result = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &device)) {
      Log(TRACE_ERROR, L"Failed to get device interface detail, error: %u\n", GetLastError());
      std::free(detail);
      continue;
    }
    WCHAR path[DISK_PATH_CHARS] = {};
    const size_t pathChars = (needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    size_t n = 0;
    while (n < pathChars && n + 1 < DISK_PATH_CHARS && detail->DevicePath[n] != 0) {
      path[n] = detail->DevicePath[n];
      ++n;
    }
    const bool cut = n < pathChars && detail->DevicePath[n] != 0;
    std::free(detail);
    if (n == 0 || cut) {
      Log(TRACE_ERROR, L"Failed to dump device path\n");
      result = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    WCHAR name[kNameBytes / sizeof(WCHAR) + 1] = {};
    ReadDiskName(set, &device, name, sizeof(name) / sizeof(name[0]));
    result = AddDisk(path, name);
    // A disk that is in use or gone is skipped; only a failure of this
    // process (no memory) ends the enumeration.
    if (result == ERROR_NOT_ENOUGH_MEMORY) break;
    result = ERROR_SUCCESS;
  }
  SetupDiDestroyDeviceInfoList(set);
  return result;
}

CDiskStorage* CSystemStorage::FindDisk(DWORD number) {
  EnterCriticalSection(&lock);
  auto it = disks.find(number);
  CDiskStorage* disk = it == disks.end() ? nullptr : it->second;
  LeaveCriticalSection(&lock);
  return disk;
}

DWORD CSystemStorage::ReachDisk(DWORD number, CDiskStorage** disk) {
  *disk = FindDisk(number);
  if (*disk != nullptr) {
    const DWORD result = (*disk)->initializeResult;
    return IsDeviceFailure(result) || result == ERROR_OPERATION_ABORTED ? result : ERROR_SUCCESS;
  }
  if (unanswered.empty()) return ERROR_FILE_NOT_FOUND;
  // A disk by that number that opens is there: it is one of those that did
  // not answer when asked for their numbers.
  const std::wstring path = FormatString(L"\\\\.\\PhysicalDrive%u", number);
  HANDLE device = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return ERROR_FILE_NOT_FOUND;
  CloseHandle(device);
  Log(TRACE_ERROR, L"Disk %u is not listed: %s did not answer while the disks were listed(%u)\n", number,
      unanswered.front().path.c_str(), unanswered.front().error);
  return unanswered.front().error;
}

int CSystemStorage::GetSystemDisk(int* systemPartition, int* bootManagerPartition) {
  if (g_RamdiskBootDetected) {
    *systemPartition = 0;
    *bootManagerPartition = 0;
    return -1;
  }
  int result = -1;
  EnterCriticalSection(&lock);
  for (auto& [number, disk] : disks) {
    int partition = 0;
    if (!disk->HasSystemPartition(&partition)) continue;
    result = static_cast<int>(number);
    *systemPartition = partition;
    DWORD bootDisk = 0;
    int boot = FindBootManagerPartition(&bootDisk);
    if (boot == 0) {
      *bootManagerPartition = partition;
    } else {
      *bootManagerPartition = bootDisk == number ? boot : 0;
    }
    break;
  }
  LeaveCriticalSection(&lock);
  return result;
}
