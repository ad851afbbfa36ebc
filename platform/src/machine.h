// Internal: the machine the layer presents, shared by the disk devices, the
// device enumeration and (later) volumes, mount manager and registry. One
// immutable description per load; what changes while it runs (disk
// attributes, tables written through the controls) lives beside it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/src/machine_description.h"

struct FaultRule;

struct MachineDiskRuntime {
  std::mutex tableLock;          // serializes table reads and writes of one disk
  std::uint64_t attributes = 0;  // DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY
  // The description's faults of the disk, armed on every handle opened on
  // it; one count for all of them, for the machine's life.
  std::vector<std::shared_ptr<FaultRule>> faults;
};

struct MachineState {
  MachineDescription description;
  bool thisComputer = false;  // block devices of the host, not a description
  std::vector<std::unique_ptr<MachineDiskRuntime>> disks;
};

// The current machine, loaded on first use.
std::shared_ptr<MachineState> CurrentMachine();

// Listeners hear of every change of a disk's partition table made through
// the controls, so views of partitions and volumes can be rebuilt.
int RegisterDiskLayoutListener(std::function<void(DWORD disk)> listener);
void UnregisterDiskLayoutListener(int id);
void NotifyDiskLayoutChanged(DWORD disk);

// Block devices of this computer (loop, ram, zram and dm devices left out),
// in a stable order, read from `sysRoot`/block.
std::vector<MachineDisk> EnumerateHostDisks(const std::string& sysRoot);

// The device interface path Windows would give the disk ("\\?\scsi#disk&ven_...",
// "\\?\usbstor#..." for USB disks).
std::wstring DiskInterfacePath(const MachineDisk& disk, size_t index);
