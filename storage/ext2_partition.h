// CExt2Partition: an ext2, ext3 or ext4 partition. Its used-block bitmap is
// the union of the groups' block bitmaps and of the blocks the inodes in use
// claim, one bit per block; a file system whose inodes cannot be read, one
// with features this code does not read, or with a superblock no mke2fs
// makes or that its backup contradicts, is copied whole, and so is each group
// whose descriptor or bitmap fails its checksum, disagrees with its free
// count or does not mark the group's own metadata as used.
#pragma once

#include <string>

#include "storage/ext_inode_claims.h"
#include "storage/partition_storage.h"

class CExt2Partition : public CPartitionStorage {
 public:
  using CPartitionStorage::CPartitionStorage;
  int GetUsedBytes(UINT64* bytes) override;
  int ProbeFileSystem() override;
  DWORD BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
  DWORD GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;

 private:
  // `unreadable` says why the partition is to be copied whole, when it is.
  DWORD ReadBlockBitmaps(CStorageBitmap* bitmap, std::wstring* unreadable);
  DWORD AddInodeClaims(const ExtInodeGeometry& inodes, CStorageBitmap* bitmap, std::wstring* unreadable);
};

// Why a superblock (1024 bytes) cannot be read block by block within a
// partition of `length` bytes, or null when it can.
const WCHAR* Ext2SuperblockProblem(const BYTE* superblock, UINT64 length);
// The bytes the file system spans as its superblock counts them, 0 when it
// cannot say (no magic, a block size above 64 KiB).
UINT64 Ext2FileSystemBytes(const BYTE* superblock);
// The group whose backup superblock the primary is compared with, or 0 when
// the file system keeps none.
UINT64 Ext2BackupSuperblockGroup(const BYTE* superblock);
// Why a backup superblock (1024 bytes, read from that group's first block)
// disagrees with the primary on where and how large the groups are, or null.
const WCHAR* Ext2BackupSuperblockProblem(const BYTE* superblock, const BYTE* backup, UINT64 group);
