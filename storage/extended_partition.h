// CExtendedPartition: an MBR extended container. It holds no file system
// of its own; its logical drives are partitions of their own.
#pragma once

#include "storage/partition_storage.h"

class CExtendedPartition : public CPartitionStorage {
 public:
  using CPartitionStorage::CPartitionStorage;
  int GetUsedBytes(UINT64* bytes) override;
  int ProbeFileSystem() override;
  DWORD BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
  DWORD GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
};
