// The setup-API enumeration of disk interfaces over the machine's disks. A
// device information set is a snapshot: disks loaded later do not appear in
// a set made before.
#include <cstring>
#include <cwctype>

#include "platform/errors.h"
#include "platform/setup.h"
#include "platform/sync.h"
#include "platform/src/kernel_object.h"
#include "platform/src/machine.h"

namespace {

// SetupDiGetClassDevsW copies the texts of the machine's disks into a DeviceInfoSet and returns a
// handle to it. A caller then enumerates interfaces by index, asks for the path of each, and
// passes the device record filled there to the registry property call. These records carry the
// position in the set plus one, which is how the later calls find the entry again without any
// other state. Each call resolves the handle through SetOf, and SetupDiDestroyDeviceInfoList ends
// the set's use.
struct DeviceEntry {
  std::wstring path, friendlyName, description;
};

// Lives in the handle table as a find-style enumeration object.
class DeviceInfoSet : public KernelObject {
 public:
  DeviceInfoSet() : KernelObject(Kind::Find) {}
  std::vector<DeviceEntry> devices;
};

// Other kinds of object can sit behind a handle, so the dynamic type is tested before the static
// cast. An empty result means the last error is already set, and callers just return FALSE.
KernelRef<DeviceInfoSet> SetOf(HDEVINFO handle) {
  KernelRef<KernelObject> ref = ReferenceHandle(handle);
  if (!ref || dynamic_cast<DeviceInfoSet*>(ref.get()) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return KernelRef<DeviceInfoSet>();
  }
  return KernelRef<DeviceInfoSet>(static_cast<DeviceInfoSet*>(ref.release()));
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Makes an identity text fit for one part of a device path, where '#', '&' and '\' are separators.
// Trailing underscores go, so padding leaves no trace: "Disk A&B  " gives "disk_a_b".
std::string Slug(const std::string& text) {
  std::string out;
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char c : text) out += (c == ' ' || c == '#' || c == '&' || c == '\\') ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace

// The index keeps paths apart when two disks have the same identity. Adding 100000 and dropping
// the first digit pads it to five places: index 3 gives "00003".
std::wstring DiskInterfacePath(const MachineDisk& disk, size_t index) {
  const char* enumerator = disk.bus == BusTypeUsb ? "usbstor" : (disk.bus == BusTypeAta || disk.bus == BusTypeAtapi) ? "ide" : "scsi";
  std::string path = std::string("\\\\?\\") + enumerator + "#disk&ven_" + Slug(disk.identity.vendor) + "&prod_" +
                     Slug(disk.identity.product) + "&rev_" + Slug(disk.identity.revision) + "#5&7e0a0c1&0&" +
                     std::to_string(100000 + index).substr(1) + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  return std::wstring(path.begin(), path.end());
}

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND, DWORD flags) {
  // A null class is accepted only together with DIGCF_ALLCLASSES.
  if (classGuid == nullptr && (flags & DIGCF_ALLCLASSES) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* set = new DeviceInfoSet;
  // Any other accepted request still gets a valid handle, but to an empty set, so its enumeration
  // ends at once.
  bool disks = (flags & DIGCF_DEVICEINTERFACE) != 0 && classGuid != nullptr && *classGuid == GUID_DEVINTERFACE_DISK;
  if (disks) {
    // The shared pointer keeps this machine state alive while its disks are copied.
    std::shared_ptr<MachineState> m = CurrentMachine();
    for (size_t i = 0; i < m->description.disks.size(); ++i) {
      const MachineDisk& d = m->description.disks[i];
      set->devices.push_back({DiskInterfacePath(d, i), d.friendlyName, d.description});
    }
  }
  HANDLE h = NewHandle(set);
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* interfaceClass, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  KernelRef<DeviceInfoSet> set = SetOf(handle);
  if (!set) return FALSE;
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  // Callers count index up from 0 until this error; a foreign interface class ends the enumeration
  // in the same way.
  if (interfaceClass == nullptr || !(*interfaceClass == GUID_DEVINTERFACE_DISK) || index >= set->devices.size())
    return Fail(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = GUID_DEVINTERFACE_DISK;
  data->Flags = SPINT_ACTIVE;
  // One-based, so a zeroed record that was never filled in is recognised as invalid. The third
  // disk, index 2, is stored as 3.
  data->Reserved = index + 1;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device) {
  KernelRef<DeviceInfoSet> set = SetOf(handle);
  if (!set) return FALSE;
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set->devices.size())
    return Fail(ERROR_INVALID_PARAMETER);
  size_t index = data->Reserved - 1;
  const std::wstring& path = set->devices[index].path;
  // Bytes, not characters: the offset of the path within the record, then the path and its
  // terminator. With a four-byte WCHAR and an offset of 4, 100 characters need 4 + 404 = 408.
  DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
  if (requiredSize != nullptr) *requiredSize = needed;
  // No record and a size of 0 is the usual question for the size, answered through requiredSize;
  // no record with another size is a wrong call.
  if (detail == nullptr) return Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
  // cbSize holds the size of the fixed structure, while detailSize covers the whole buffer with
  // the path.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  if (device != nullptr) {
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    device->ClassGuid = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};  // disk drives
    // SetupDiGetDeviceRegistryPropertyW takes this number back and subtracts one to find the
    // entry.
    device->DevInst = static_cast<DWORD>(index + 1);
    device->Reserved = index + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA device, DWORD property, PDWORD dataType,
                                       PBYTE buffer, DWORD bufferSize, PDWORD requiredSize) {
  KernelRef<DeviceInfoSet> set = SetOf(handle);
  if (!set) return FALSE;
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA) || device->DevInst == 0 ||
      device->DevInst > set->devices.size())
    return Fail(ERROR_INVALID_PARAMETER);
  const DeviceEntry& e = set->devices[device->DevInst - 1];
  const std::wstring* text = property == SPDRP_FRIENDLYNAME ? &e.friendlyName
                             : property == SPDRP_DEVICEDESC ? &e.description
                                                            : nullptr;
  if (text == nullptr || text->empty()) return Fail(ERROR_INVALID_DATA);  // the device has no such property
  DWORD needed = static_cast<DWORD>((text->size() + 1) * sizeof(WCHAR));
  if (requiredSize != nullptr) *requiredSize = needed;
  // Type and size are both set before the buffer is tested, so a size query learns the two
  // together.
  if (dataType != nullptr) *dataType = 1;  // REG_SZ
  if (buffer == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text->c_str(), needed);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  KernelRef<DeviceInfoSet> set = SetOf(handle);
  if (!set) return FALSE;
  // Gives up the local reference first, so this function doesn't hold the set while its handle is
  // closed.
  set = KernelRef<DeviceInfoSet>();
  return CloseHandle(handle);
}
