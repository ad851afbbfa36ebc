// The RAM device and the fault-injecting device: stores in memory, and
// failing writes at a chosen index, so every store path can be tested.
#include <cstring>

#include "image/diff_store_device.h"
#include "image/diff_store_format.h"

namespace {

// Serves device requests from a byte array, or counts them and fails chosen ones before they reach
// an inner device. Attaching fills a DaDevice with an operation table and a context pointer that
// is cast back on use, so the disk or plan must outlive the device. The asynchronous forms do the
// work at once and run the callback before they return.
DaRamDisk* Disk(DaDevice* device) { return static_cast<DaRamDisk*>(device->context); }

// The bytes stay in the disk, so a later RamStoreAttach finds the same contents again.
void RamClose(DaDevice* device) { device->size = 0; }

DWORD RamSyncIo(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite, DWORD* done) {
  *done = 0;
  DaRamDisk* disk = Disk(device);
  if (isWrite) {
    if ((device->flags & DA_DEVICE_WRITABLE) == 0) return DA_READ_ONLY;
    // The gap before a write past the end is filled with zeros.
    if (offset + length > disk->bytes.size()) disk->bytes.resize(size_t(offset + length));
    std::memcpy(disk->bytes.data() + offset, buffer, length);
    if (offset + length > device->size) device->size = offset + length;
    *done = length;
    return 0;
  }
  if (offset >= disk->bytes.size()) return 0;  // nothing there: a short read
  const UINT64 available = disk->bytes.size() - offset;
  // Reading 4096 bytes at 8192 from a disk of 10000 moves 1808 and still returns 0; DaStoreIo
  // makes DA_SHORT_IO of it.
  const DWORD moved = available < length ? DWORD(available) : length;
  std::memcpy(buffer, disk->bytes.data() + offset, moved);
  *done = moved;
  return 0;
}

DWORD RamAsyncIo(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite,
                 DaIoCallback callback, void* user) {
  DWORD done = 0;
  const DWORD status = RamSyncIo(device, buffer, offset, length, isWrite, &done);
  callback(status, done, user);
  return status;
}

const DaDeviceOps kRamOps = {"RamStore", RamClose, RamAsyncIo, RamSyncIo};

DaFaultPlan* Plan(DaDevice* device) { return static_cast<DaFaultPlan*>(device->context); }

void FaultClose(DaDevice* device) { device->size = 0; }

DWORD FaultSyncIo(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite, DWORD* done) {
  DaFaultPlan* plan = Plan(device);
  *done = 0;
  if (isWrite) {
    // Counted from 0 and before the test, so failed writes count too: failAtWrite 2 fails the
    // third write, and failAll the later ones as well.
    const long index = plan->writes++;
    if (plan->failAtWrite >= 0 && (index == plan->failAtWrite || (plan->failAll && index > plan->failAtWrite)))
      return plan->failCode;
  } else {
    const long index = plan->reads++;
    if (plan->failAtRead >= 0 && index == plan->failAtRead) return plan->failCode;
  }
  const DWORD status = DaDeviceSyncIo(plan->inner, buffer, offset, length, isWrite, done);
  // A write may have grown the inner device, so its size is taken over.
  device->size = plan->inner->size;
  return status;
}

DWORD FaultAsyncIo(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite,
                   DaIoCallback callback, void* user) {
  DWORD done = 0;
  const DWORD status = FaultSyncIo(device, buffer, offset, length, isWrite, &done);
  callback(status, done, user);
  return status;
}

const DaDeviceOps kFaultOps = {"FaultStore", FaultClose, FaultAsyncIo, FaultSyncIo};

}  // namespace

void RamStoreAttach(DaDevice* device, DaRamDisk* disk, bool writable) {
  *device = DaDevice{};
  device->ops = &kRamOps;
  device->flags = DA_DEVICE_BIT32 | DA_DEVICE_GROWABLE | (writable ? DA_DEVICE_WRITABLE : 0);
  device->size = disk->bytes.size();
  device->context = disk;
}

// inner must be attached first, since its flags and size are copied here.
void FaultStoreAttach(DaDevice* device, DaFaultPlan* plan) {
  *device = DaDevice{};
  device->ops = &kFaultOps;
  device->flags = plan->inner->flags;
  device->size = plan->inner->size;
  device->context = plan;
}
