// The device under a differential store: an operations table (close,
// asynchronous and synchronous I/O) with the file device "FileStore" over a
// platform file, a RAM device, and a fault-injecting device wrapping another.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/types.h"

struct DaDevice;

// status, bytes moved, user value.
using DaIoCallback = void (*)(DWORD status, DWORD bytes, void* user);

struct DaDeviceOps {
  const char* name;
  void (*Close)(DaDevice* device);
  DWORD (*AsyncIo)(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite,
                   DaIoCallback callback, void* user);
  DWORD (*SyncIo)(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite,
                  DWORD* done);
};

constexpr UINT64 DA_DEVICE_WRITABLE = 0x10;
constexpr UINT64 DA_DEVICE_BIT32 = UINT64{1} << 32;
constexpr UINT64 DA_DEVICE_GROWABLE = 0x200000000;
constexpr UINT64 DA_DEVICE_OWNS_HANDLE = 0x1000000000000;

struct DaDevice {
  const DaDeviceOps* ops = nullptr;
  UINT64 flags = 0;
  UINT64 size = 0;
  int async = 0;
  DWORD asyncRequestSize = 200;
  DWORD syncRequestSize = 64;
  HANDLE file = nullptr;
  void* context = nullptr;  // RAM and fault devices
};

// The file device over a file opened here (owns the handle) or attached to
// a handle the differential image owns.
DWORD FileStoreOpen(DaDevice* device, const WCHAR* path);
DWORD FileStoreAttach(DaDevice* device, HANDLE file, int async);

inline void DaDeviceClose(DaDevice* device) {
  if (device->ops != nullptr) device->ops->Close(device);
}
inline DWORD DaDeviceSyncIo(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite,
                            DWORD* done) {
  return device->ops->SyncIo(device, buffer, offset, length, isWrite, done);
}

// A growable device over memory; bytes holds the whole file.
struct DaRamDisk {
  std::vector<BYTE> bytes;
};
void RamStoreAttach(DaDevice* device, DaRamDisk* disk, bool writable);

// Wraps an open device: the failAtWrite-th write from now (0 based) and every
// write after it, when failAll, fails with failCode before reaching the inner
// device; reads go through. Counts the writes it saw.
struct DaFaultPlan {
  DaDevice* inner = nullptr;
  long failAtWrite = -1;   // -1: never
  bool failAll = false;
  DWORD failCode = 0xC0000011;
  long writes = 0;
  long reads = 0;
  long failAtRead = -1;
};
void FaultStoreAttach(DaDevice* device, DaFaultPlan* plan);
