// Physical drives: "\\.\PhysicalDriveN", "\\?\PhysicalDriveN" and the disks'
// interface paths open a DiskDevice over the disk's image file or block
// device. A block device is opened for writing exclusively, which the host
// refuses while any of its partitions is mounted.
#include "platform/src/disk_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cwctype>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/src/file_io.h"
#include "platform/src/host_file.h"

DiskDevice::DiskDevice(std::shared_ptr<MachineState> machine, DWORD index, KernelRef<FileObject> backing,
                       ULONGLONG length)
    : machine_(std::move(machine)), index_(index), backing_(std::move(backing)), length_(length) {}

bool DiskDevice::CanWrite() const { return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0; }

DWORD DiskDevice::ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) {
  moved = 0;
  if (offset >= length_) return ERROR_SUCCESS;
  DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(length, length_ - offset));
  return backing_->ReadAt(offset, buffer, n, moved);
}

DWORD DiskDevice::WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved) {
  moved = 0;
  if (!CanWrite()) return ERROR_ACCESS_DENIED;
  if (runtime().attributes & DISK_ATTRIBUTE_READ_ONLY) return ERROR_WRITE_PROTECT;
  if (length == 0) return ERROR_SUCCESS;
  if (offset >= length_) return kErrorSectorNotFound;
  DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(length, length_ - offset));
  return backing_->WriteAt(offset, buffer, n, moved);
}

DWORD DiskDevice::GetSize(ULONGLONG& size) {
  size = length_;
  return ERROR_SUCCESS;
}

DWORD DiskDevice::SetSize(ULONGLONG) { return ERROR_INVALID_FUNCTION; }

DWORD DiskDevice::Flush() { return backing_->Flush(); }

DWORD DiskDevice::DeviceControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) {
  returned = 0;
  switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
    case SMART_RCV_DRIVE_DATA:
    case IOCTL_SCSI_GET_ADDRESS:
      if (disk().blockDevice) return HostDiskIdentityControl(*this, code, in, inSize, out, outSize, returned);
      return DiskIdentityControl(*this, code, in, inSize, out, outSize, returned);
    default:
      return DiskControl(*this, code, in, inSize, out, outSize, returned);
  }
}

DWORD DiskDevice::Sectors::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    DWORD moved = 0;
    DWORD rc = d_.backing_->ReadAt(offset, p, length, moved);
    if (rc != ERROR_SUCCESS) return rc;
    if (moved == 0) return kErrorSectorNotFound;
    offset += moved;
    p += moved;
    length -= moved;
  }
  return ERROR_SUCCESS;
}

DWORD DiskDevice::Sectors::WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) {
  if (d_.runtime().attributes & DISK_ATTRIBUTE_READ_ONLY) return ERROR_WRITE_PROTECT;
  if (offset > d_.length_ || length > d_.length_ - offset) return kErrorSectorNotFound;
  DWORD moved = 0;
  // A table written by a control is written by the handle that sent it:
  // the faults armed on that handle reach these writes too.
  DWORD rc = PerformTransfer(d_, IoRequest::Op::Write, offset, const_cast<void*>(buffer), length, moved, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The host file completes what it can; a disk write that still stopped
  // short is a failed one, and the table it belonged to is not written.
  return moved == length ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

namespace {

std::wstring Lower(std::wstring s) {
  for (WCHAR& c : s) c = static_cast<WCHAR>(std::towlower(c));
  return s;
}

// Which disk a device path names, or -1.
long DiskOfPath(const MachineState& m, const std::wstring& rawPath) {
  std::wstring path = Lower(rawPath);
  for (WCHAR& c : path) c = c == L'/' ? L'\\' : c;
  const std::wstring prefixes[] = {L"\\\\.\\physicaldrive", L"\\\\?\\physicaldrive"};
  for (const std::wstring& prefix : prefixes) {
    if (path.rfind(prefix, 0) != 0) continue;
    std::wstring digits = path.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == L'0')) return -1;
    long n = 0;
    for (WCHAR c : digits) {
      if (c < L'0' || c > L'9') return -1;
      n = n * 10 + (c - L'0');
    }
    return n < static_cast<long>(m.description.disks.size()) ? n : -1;
  }
  for (size_t i = 0; i < m.description.disks.size(); ++i)
    if (path == Lower(DiskInterfacePath(m.description.disks[i], i))) return static_cast<long>(i);
  return -1;
}

FileObject* OpenBacking(const MachineDisk& disk, bool write, DWORD flags, DWORD& error) {
  if (!disk.blockDevice) {
    // A handle's own access decides, as on a real disk. Unbuffered, as a
    // physical drive is: every transfer is sector aligned already, and
    // buffered writes from the write pool's threads queue on the file's
    // lock and copy everything into the page cache.
    FileObject* f = OpenHostFile(disk.image, GENERIC_READ | (write ? GENERIC_WRITE : 0), OPEN_EXISTING,
                                 FILE_FLAG_NO_BUFFERING, error);
    return f;
  }
  int fd = open(disk.image.c_str(), (write ? O_RDWR | O_EXCL : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoToWin32(errno);
    return nullptr;
  }
  return new HostFile(fd, disk.image);
}

FileObject* OpenPhysicalDrive(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                              DWORD& error) {
  std::shared_ptr<MachineState> m = CurrentMachine();
  long index = DiskOfPath(*m, path);
  if (index < 0) {
    // A name of our form that the machine lacks is a missing device.
    std::wstring lower = Lower(path);
    if (lower.find(L"physicaldrive") != std::wstring::npos ||
        lower.find(L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}") != std::wstring::npos)
      error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (disposition != OPEN_EXISTING) {
    error = disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  const MachineDisk& disk = m->description.disks[static_cast<size_t>(index)];
  bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  KernelRef<FileObject> backing(OpenBacking(disk, write, flags, error));
  if (!backing) return nullptr;
  ULONGLONG size = 0;
  if (DWORD rc = backing->GetSize(size); rc != ERROR_SUCCESS) {
    error = rc;
    return nullptr;
  }
  // The disk ends at its last whole sector.
  size -= size % disk.sectorSize;
  auto* device = new DiskDevice(m, static_cast<DWORD>(index), std::move(backing), size);
  device->shareKey = L"\\\\.\\PhysicalDrive" + std::to_wstring(index);
  AttachMachineFaults(*device, m->disks[static_cast<size_t>(index)]->faults, 0);
  return device;
}

}  // namespace

// Named so the build can make the linker keep this file (and its opener)
// even when nothing calls into it directly.
extern "C" {
int TrovexMachineDevices = RegisterDeviceOpener(OpenPhysicalDrive);
}
