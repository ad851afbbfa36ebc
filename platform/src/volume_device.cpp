// A volume handle: raw transfers within the partition, geometry, length and
// extents, and the lock / dismount state that all handles of the volume
// share. A lock needs the only open of the volume and, while the file system
// is mounted, no files open on it; a dismount lets the lock through. On this
// computer a lock is an exclusive claim on the partition device, and a volume
// the host keeps mounted cannot be dismounted: nothing of the host is unmounted.
// The running system's own volume and every volume it pages to are never
// locked or dismounted, as on Windows while that system runs.
#include <algorithm>
#include <cstring>

#include "platform/devices.h"
#include "platform/fsctl.h"
#include "platform/src/file_io.h"
#include "platform/src/host_volumes.h"
#include "platform/src/machine.h"
#include "platform/src/volume_devices.h"

namespace {

constexpr DWORD kErrorNotLocked = 158;

class VolumeDevice : public FileObject {
 public:
  VolumeDevice(const VolumeEntry& v) : v_(v) {
    std::lock_guard<std::mutex> guard(v_.runtime->lock);
    ++v_.runtime->opens;
  }

  DWORD Open(bool write) { return bytes_.Open(v_, write); }

  // A device refused by the share check is released without a close.
  ~VolumeDevice() override { Detach(); }
  void OnClose() override { Detach(); }

  void Detach() {
    VolumeRuntime& rt = *v_.runtime;
    std::lock_guard<std::mutex> guard(rt.lock);
    if (detached_) return;
    detached_ = true;
    if (rt.locker == this) rt.locker = nullptr;
    claim_.Release();
    --rt.opens;
  }

  DWORD ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) override {
    return bytes_.ReadAt(offset, buffer, length, moved);
  }

  DWORD WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved) override {
    moved = 0;
    if ((access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0) return ERROR_ACCESS_DENIED;
    {
      // A mounted file system owns its sectors: only its locker or a dismount
      // opens them to raw writes.
      VolumeRuntime& rt = *v_.runtime;
      std::lock_guard<std::mutex> guard(rt.lock);
      if (FileSystemMounted(rt) && rt.locker != this) return ERROR_ACCESS_DENIED;
      // The host may mount its partition at any moment: only the claim keeps it off.
      if (!v_.hostDevice.empty() && rt.locker != this) return ERROR_ACCESS_DENIED;
    }
    return bytes_.WriteAt(offset, buffer, length, moved);
  }

  // A volume's writes are its disk's second requests.
  FileObject* ForwardedWriteTarget(ULONGLONG& shift) override {
    shift = bytes_.dataOffset();
    return bytes_.data();
  }

  DWORD GetSize(ULONGLONG& size) override {
    size = v_.length;
    return ERROR_SUCCESS;
  }
  DWORD SetSize(ULONGLONG) override { return ERROR_INVALID_FUNCTION; }
  DWORD Flush() override { return bytes_.Flush(); }
  DWORD SectorSize() const override { return v_.sectorSize; }
  bool RequiresAlignment() const override { return true; }

  DWORD DeviceControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) override {
    returned = 0;
    switch (code) {
      case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        return bytes_.disk()->DeviceControl(code, in, inSize, out, outSize, returned);
      case IOCTL_DISK_GET_LENGTH_INFO: {
        if (out == nullptr || outSize < sizeof(GET_LENGTH_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
        GET_LENGTH_INFORMATION info{};
        info.Length.QuadPart = static_cast<LONGLONG>(v_.length);
        std::memcpy(out, &info, sizeof info);
        returned = sizeof info;
        return ERROR_SUCCESS;
      }
      case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        if (out == nullptr || outSize < sizeof(STORAGE_DEVICE_NUMBER)) return ERROR_INSUFFICIENT_BUFFER;
        STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, v_.disk, v_.partition};
        std::memcpy(out, &n, sizeof n);
        returned = sizeof n;
        return ERROR_SUCCESS;
      }
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
        return DiskExtents(out, outSize, returned);
      case FSCTL_LOCK_VOLUME:
        return Lock();
      case FSCTL_UNLOCK_VOLUME: {
        std::lock_guard<std::mutex> guard(v_.runtime->lock);
        if (v_.runtime->locker != this) return kErrorNotLocked;
        v_.runtime->locker = nullptr;
        claim_.Release();
        return ERROR_SUCCESS;
      }
      case FSCTL_DISMOUNT_VOLUME: {
        if ((access & (GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_READ_DATA | FILE_WRITE_DATA)) == 0)
          return ERROR_ACCESS_DENIED;
        if (HeldBySystem()) return ERROR_ACCESS_DENIED;
        std::lock_guard<std::mutex> guard(v_.runtime->lock);
        if (v_.runtime->locker != nullptr && v_.runtime->locker != this) return ERROR_ACCESS_DENIED;
        if (!v_.hostDevice.empty() && v_.runtime->locker != this) {
          // Only a volume the host does not hold is dismounted, and only here.
          HostDeviceClaim probe;
          if (DWORD rc = probe.Claim(v_.hostDevice); rc != ERROR_SUCCESS) return rc;
        }
        v_.runtime->dismounted = true;
        v_.runtime->filesDropped = true;
        return ERROR_SUCCESS;
      }
      case FSCTL_IS_VOLUME_MOUNTED: {
        std::lock_guard<std::mutex> guard(v_.runtime->lock);
        return FileSystemMounted(*v_.runtime) ? ERROR_SUCCESS : ERROR_NOT_READY;
      }
      case FSCTL_GET_NTFS_VOLUME_DATA:
      case FSCTL_GET_VOLUME_BITMAP: {
        {
          std::lock_guard<std::mutex> guard(v_.runtime->lock);
          if (!FileSystemMounted(*v_.runtime)) return ERROR_NOT_READY;
        }
        return NtfsVolumeControl(v_, bytes_, code, in, inSize, out, outSize, returned);
      }
      case FSCTL_EXTEND_VOLUME:
        // The layer grows file systems it does not name (ext) as well: only a
        // volume that is not ready at all is refused here.
        if (!v_.mounted) return ERROR_NOT_READY;
        return ExtendVolumeFileSystem(v_, in, inSize);
      default:
        if (IsVolumeDriverControl(code)) return VolumeDriverControl(v_, code, in, inSize, out, outSize, returned);
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  bool FileSystemMounted(const VolumeRuntime& rt) const { return v_.mounted && !rt.dismounted && !v_.fileSystem.empty(); }

  bool HeldBySystem() const { return v_.system || v_.pageFile; }

  DWORD Lock() {
    if (HeldBySystem()) return ERROR_ACCESS_DENIED;
    VolumeRuntime& rt = *v_.runtime;
    std::lock_guard<std::mutex> guard(rt.lock);
    if (rt.locker != nullptr) return ERROR_ACCESS_DENIED;
    if (rt.opens > 1) return ERROR_ACCESS_DENIED;
    if (!v_.hostDevice.empty()) {
      if (DWORD rc = claim_.Claim(v_.hostDevice); rc != ERROR_SUCCESS) return rc;
    } else if (FileSystemMounted(rt) && v_.inUse && !rt.filesDropped) {
      return ERROR_ACCESS_DENIED;
    }
    rt.locker = this;
    return ERROR_SUCCESS;
  }

  DWORD DiskExtents(void* out, DWORD outSize, DWORD& returned) {
    if (out == nullptr || outSize < sizeof(VOLUME_DISK_EXTENTS)) return ERROR_INSUFFICIENT_BUFFER;
    VOLUME_DISK_EXTENTS e{};
    e.NumberOfDiskExtents = 1;
    e.Extents[0].DiskNumber = v_.disk;
    e.Extents[0].StartingOffset.QuadPart = static_cast<LONGLONG>(v_.offset);
    e.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(v_.length);
    std::memcpy(out, &e, sizeof e);
    returned = sizeof e;
    return ERROR_SUCCESS;
  }

  VolumeEntry v_;
  VolumeBytes bytes_;
  HostDeviceClaim claim_;  // this computer: held while the volume is locked
  bool detached_ = false;
};

}  // namespace

FileObject* NewVolumeDevice(const VolumeEntry& volume, DWORD access, DWORD, DWORD& error) {
  {
    std::lock_guard<std::mutex> guard(volume.runtime->lock);
    // A locked volume admits no other open.
    if (volume.runtime->locker != nullptr) {
      error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    // Opening a dismounted volume mounts its file system again; the files
    // that a dismount closed stay closed.
    volume.runtime->dismounted = false;
  }
  auto* device = new VolumeDevice(volume);
  bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  if (DWORD rc = device->Open(write); rc != ERROR_SUCCESS) {
    device->Release();
    error = rc;
    return nullptr;
  }
  device->shareKey = L"volume:" + volume.guidName;
  // The disk's faults meet the volume's transfers where they land on the
  // disk, and its control faults the volume's controls (a lock, a dismount,
  // an extend are requests to the disk's driver too).
  std::shared_ptr<MachineState> machine = CurrentMachine();
  if (volume.hostDevice.empty() && volume.disk < machine->disks.size())
    AttachMachineFaults(*device, machine->disks[volume.disk]->faults, volume.offset);
  return device;
}
