// CLinuxSwapPartition: a Linux swap area. Only its header page is copied:
// what it swapped out is worthless after a restore. An area that holds a
// hibernation image, or is no swap area this code knows, is copied whole.
#pragma once

#include "storage/partition_storage.h"

class CLinuxSwapPartition : public CPartitionStorage {
 public:
  using CPartitionStorage::CPartitionStorage;
  int GetUsedBytes(UINT64* bytes) override;
  int ProbeFileSystem() override;
  DWORD BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
  DWORD GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
  // The page size in 512-byte units into *units: 0, 1005 when no usable swap
  // signature is found, or the read's error.
  DWORD FindPageSize(DWORD* units);
};

// The page size in 512-byte units for a version-2 swap signature at the end
// of the first page (4096, 8192, 16384 or 65536 bytes, not above length);
// 0 for none, or for a version-1 or hibernated area. `hibernated` is set
// when a hibernation signature stands there.
DWORD FindSwapSignature(const BYTE* data, size_t length, int* hibernated);
