// The disk controls a physical drive answers: geometry, length, drive
// layout (read and write through our partition manager), device number,
// storage properties and disk attributes. Sizes of every input are checked
// before a byte of it is read; short outputs give 122 (or 234 where Windows
// returns part of the record).
#include <cstring>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/src/disk_device.h"

namespace {

// Answers the I/O controls that DiskDevice::DeviceControl does not route to the identity code.
// DiskControl picks the case: plain queries fill a record and hand it to Reply, which copies it
// whole or refuses, while requests that rewrite the partition table pass a lambda to ChangeTable.
// The table is not cached here; it is read through a Sectors view of the drive, under the
// tableLock held in the disk's runtime state. The returned count is written only on paths that
// output data, so a caller must zero it first, as DeviceControl does.
template <class T>
DWORD Reply(const T& value, void* out, DWORD outSize, DWORD& returned) {
  if (out == nullptr || outSize < sizeof(T)) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, &value, sizeof(T));
  returned = sizeof(T);
  return ERROR_SUCCESS;
}

DWORD Geometry(DiskDevice& d, void* out, DWORD outSize, DWORD& returned) {
  DISK_GEOMETRY g{};
  g.TracksPerCylinder = 255;
  g.SectorsPerTrack = 63;
  g.BytesPerSector = d.SectorSize();
  // Rounds down to whole cylinders; the ull suffix keeps the product in 64 bits. With 512-byte
  // sectors a cylinder is 255 * 63 * 512 = 8225280 bytes, so a disk of 1073741824 bytes reports
  // 130 cylinders, and the remainder shows only in the length control.
  g.Cylinders.QuadPart = static_cast<LONGLONG>(d.length() / (255ull * 63 * d.SectorSize()));
  g.MediaType = d.disk().removable ? RemovableMedia : FixedMedia;
  return Reply(g, out, outSize, returned);
}

DWORD GetLayout(DiskDevice& d, void* out, DWORD outSize, DWORD& returned) {
  std::vector<std::uint8_t> layout;
  DiskDevice::Sectors sectors(d);
  {
    // Keeps this read from meeting a table that ChangeTable has half written. The layout lands in
    // a local vector, so the lock is released before the caller's buffer is touched.
    std::lock_guard<std::mutex> guard(d.runtime().tableLock);
    if (DWORD rc = ReadDriveLayout(sectors, layout); rc != ERROR_SUCCESS) return rc;
  }
  if (out == nullptr || outSize < layout.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, layout.data(), layout.size());
  returned = static_cast<DWORD>(layout.size());
  return ERROR_SUCCESS;
}

// Every control that rewrites the table: write access, a writable disk, one
// writer at a time, and the listeners told afterwards.
template <class F>
DWORD ChangeTable(DiskDevice& d, F change) {
  // Tested here because Sectors::WriteAt itself looks only at the read-only attribute and the
  // range, not at the handle's access.
  if (!d.CanWrite()) return ERROR_ACCESS_DENIED;
  if (d.runtime().attributes & DISK_ATTRIBUTE_READ_ONLY) return ERROR_WRITE_PROTECT;
  DWORD rc;
  {
    DiskDevice::Sectors sectors(d);
    std::lock_guard<std::mutex> guard(d.runtime().tableLock);
    rc = change(sectors);
    // A failed flush counts as a failed change, so the listeners are not told of it.
    if (rc == ERROR_SUCCESS) rc = d.Flush();
  }
  // Must stay outside the inner scope: std::mutex is not recursive, so a listener that read this
  // layout on the same thread would hang on tableLock.
  if (rc == ERROR_SUCCESS) NotifyDiskLayoutChanged(d.index());
  return rc;
}

// Appends the text with its terminator and records where it starts, counted from the head of the
// descriptor. If out already holds 36 bytes, "ABC" gets offset 36 and the next string 40. Offset 0
// means the disk has no such string.
void PutString(std::vector<std::uint8_t>& out, DWORD& offsetField, const std::string& text) {
  if (text.empty()) {
    offsetField = 0;
    return;
  }
  offsetField = static_cast<DWORD>(out.size());
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

DWORD QueryProperty(DiskDevice& d, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) {
  // Only the fixed head is required and copied; AdditionalParameters stays unset in q and must not
  // be read.
  if (in == nullptr || inSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) return ERROR_INVALID_PARAMETER;
  STORAGE_PROPERTY_QUERY q;
  std::memcpy(&q, in, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
  if (q.PropertyId != StorageDeviceProperty) return ERROR_NOT_SUPPORTED;
  // An existence query needs no output buffer and leaves the returned count alone.
  if (q.QueryType == PropertyExistsQuery) return ERROR_SUCCESS;
  if (q.QueryType != PropertyStandardQuery) return ERROR_INVALID_PARAMETER;

  const MachineDisk& disk = d.disk();
  std::vector<std::uint8_t> bytes(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), 0);
  STORAGE_DEVICE_DESCRIPTOR desc{};
  PutString(bytes, desc.VendorIdOffset, disk.identity.vendor);
  PutString(bytes, desc.ProductIdOffset, disk.identity.product);
  PutString(bytes, desc.ProductRevisionOffset, disk.identity.revision);
  PutString(bytes, desc.SerialNumberOffset, disk.identity.serial);
  desc.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  desc.Size = static_cast<DWORD>(bytes.size());
  desc.DeviceType = 0;  // direct-access block device
  desc.RemovableMedia = disk.removable;
  desc.CommandQueueing = disk.bus != BusTypeUsb;
  desc.BusType = disk.bus;
  // The head goes in last, once PutString has filled the offsets and the final size is known.
  std::memcpy(bytes.data(), &desc, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));

  if (out == nullptr || outSize < sizeof(STORAGE_DESCRIPTOR_HEADER)) return ERROR_INSUFFICIENT_BUFFER;
  // A short buffer still gets the first bytes. With 60 bytes built and room for 8, the caller
  // receives Version and Size = 60, along with ERROR_MORE_DATA.
  DWORD n = std::min<DWORD>(outSize, static_cast<DWORD>(bytes.size()));
  std::memcpy(out, bytes.data(), n);
  returned = n;
  // The head says how much there is; the caller asks again with that much.
  return n < bytes.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

DWORD SetAttributes(DiskDevice& d, const void* in, DWORD inSize) {
  if (in == nullptr || inSize < sizeof(SET_DISK_ATTRIBUTES)) return ERROR_INVALID_PARAMETER;
  SET_DISK_ATTRIBUTES s;
  std::memcpy(&s, in, sizeof s);
  if (s.Version != sizeof(SET_DISK_ATTRIBUTES)) return ERROR_INVALID_PARAMETER;
  const std::uint64_t known = DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY;
  // Refuses unknown bits in the mask, and attribute bits that the mask does not select.
  if ((s.AttributesMask & ~known) != 0 || (s.Attributes & ~s.AttributesMask) != 0) return ERROR_INVALID_PARAMETER;
  if (!d.CanWrite()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> guard(d.runtime().tableLock);
  // Bits outside the mask keep their value: with OFFLINE set, a request that masks and sets only
  // READ_ONLY leaves both set. The lock makes this read and write one step against other setters.
  d.runtime().attributes = (d.runtime().attributes & ~s.AttributesMask) | (s.Attributes & s.AttributesMask);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD DiskControl(DiskDevice& d, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) {
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      return Geometry(d, out, outSize, returned);
    case IOCTL_DISK_GET_LENGTH_INFO: {
      GET_LENGTH_INFORMATION info{};
      info.Length.QuadPart = static_cast<LONGLONG>(d.length());
      return Reply(info, out, outSize, returned);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
      return GetLayout(d, out, outSize, returned);
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX:
      if (in == nullptr) return ERROR_INVALID_PARAMETER;
      // The length is not tested here but handed on with the buffer to WriteDriveLayout.
      return ChangeTable(d, [&](SectorDevice& s) { return WriteDriveLayout(s, in, inSize); });
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
      return ChangeTable(d, [&](SectorDevice& s) { return DeleteDiskTable(s); });
    case IOCTL_DISK_CREATE_DISK: {
      if (in == nullptr || inSize < sizeof(CREATE_DISK)) return ERROR_INVALID_PARAMETER;
      CREATE_DISK request;
      std::memcpy(&request, in, sizeof request);
      return ChangeTable(d, [&](SectorDevice& s) { return CreateDiskTable(s, request); });
    }
    case IOCTL_DISK_GROW_PARTITION: {
      if (in == nullptr || inSize < sizeof(DISK_GROW_PARTITION)) return ERROR_INVALID_PARAMETER;
      DISK_GROW_PARTITION request;
      std::memcpy(&request, in, sizeof request);
      return ChangeTable(d, [&](SectorDevice& s) { return GrowPartition(s, request); });
    }
    case IOCTL_DISK_UPDATE_PROPERTIES:
      // The table is read afresh on every query; views above are rebuilt.
      NotifyDiskLayoutChanged(d.index());
      return ERROR_SUCCESS;
    case IOCTL_DISK_GET_DISK_ATTRIBUTES: {
      GET_DISK_ATTRIBUTES a{};
      a.Version = sizeof(GET_DISK_ATTRIBUTES);
      a.Attributes = d.runtime().attributes;
      return Reply(a, out, outSize, returned);
    }
    case IOCTL_DISK_SET_DISK_ATTRIBUTES:
      return SetAttributes(d, in, inSize);
    case IOCTL_STORAGE_QUERY_PROPERTY:
      return QueryProperty(d, in, inSize, out, outSize, returned);
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      // Partition number 0 stands for the whole drive.
      STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, d.index(), 0};
      return Reply(n, out, outSize, returned);
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}
