// Internal: one open physical drive. Transfers go to the disk's image file
// (or this computer's block device) within the disk's length, always sector
// aligned as on Windows; I/O controls are answered from the machine.
#pragma once

#include <memory>

#include "platform/src/kernel_object.h"
#include "platform/src/machine.h"
#include "platform/src/partition_table.h"

class DiskDevice : public FileObject {
 public:
  DiskDevice(std::shared_ptr<MachineState> machine, DWORD index, KernelRef<FileObject> backing, ULONGLONG length);

  DWORD ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) override;
  DWORD WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved) override;
  DWORD GetSize(ULONGLONG& size) override;
  DWORD SetSize(ULONGLONG size) override;
  DWORD Flush() override;
  DWORD SectorSize() const override { return disk().sectorSize; }
  bool RequiresAlignment() const override { return true; }
  DWORD DeviceControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) override;
  DWORD Lock(bool exclusive, bool failImmediately) override;
  DWORD Unlock() override;
  DWORD QueryInformation(BY_HANDLE_FILE_INFORMATION& information) override;

  const MachineDisk& disk() const { return machine_->description.disks[index_]; }
  MachineDiskRuntime& runtime() const { return *machine_->disks[index_]; }
  DWORD index() const { return index_; }
  ULONGLONG length() const { return length_; }
  bool CanWrite() const;

  // The backing bytes as the partition manager's sector device.
  class Sectors : public SectorDevice {
   public:
    explicit Sectors(DiskDevice& d) : d_(d) {}
    DWORD SectorSize() const override { return d_.SectorSize(); }
    std::uint64_t Length() const override { return d_.length_; }
    DWORD ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) override;
    DWORD WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) override;

   private:
    DiskDevice& d_;
  };

 private:
  std::shared_ptr<MachineState> machine_;
  DWORD index_;
  KernelRef<FileObject> backing_;
  ULONGLONG length_;
};

// Windows' answer to a transfer beyond the last sector of a disk.
constexpr DWORD kErrorSectorNotFound = 27;

// The disk controls; each returns 0 or a Windows error code.
DWORD DiskControl(DiskDevice& disk, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                  DWORD& returned);
// SCSI pass-through, SMART and SCSI address, answered from the disk's identity.
DWORD DiskIdentityControl(DiskDevice& disk, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD& returned);
// The same controls on this computer's disks, passed to the device (read-only commands only).
DWORD HostDiskIdentityControl(DiskDevice& disk, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                              DWORD& returned);
