// CUnknownPartition: a partition whose file system the program does not
// read. A backup copies all of it, except the GPT reserved partition, whose
// contents nothing needs.
#pragma once

#include "storage/partition_storage.h"

class CUnknownPartition : public CPartitionStorage {
 public:
  using CPartitionStorage::CPartitionStorage;
  int GetUsedBytes(UINT64* bytes) override;
  int ProbeFileSystem() override;
  DWORD BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
  DWORD GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
};

// One bit per `*sectorsPerBit` units of 512 bytes over `length` bytes, the
// last bit covering the tail; starts at 8 units (4096 bytes) and doubles
// while the count would not fit 32 bits. Bits set when `setAll`. 0 or 8.
DWORD AllocateWholePartitionBitmap(UINT64 length, int setAll, CStorageBitmap* bitmap, int* sectorsPerBit);
