// CExt2Partition: an ext2, ext3 or ext4 partition. Its used-block bitmap is
// the union of the groups' block bitmaps, one bit per block; a file system
// with features this code does not read, or with a superblock no mke2fs
// makes, is copied whole, and so is each group whose descriptor or bitmap
// fails its checksum or disagrees with its free count.
#pragma once

#include "storage/partition_storage.h"

class CExt2Partition : public CPartitionStorage {
 public:
  using CPartitionStorage::CPartitionStorage;
  int GetUsedBytes(UINT64* bytes) override;
  int ProbeFileSystem() override;
  DWORD BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
  DWORD GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;

 private:
  DWORD ReadBlockBitmaps(CStorageBitmap* bitmap);
};

// Why a superblock (1024 bytes) cannot be read block by block within a
// partition of `length` bytes, or null when it can.
const WCHAR* Ext2SuperblockProblem(const BYTE* superblock, UINT64 length);
