// CFatPartition: a FAT12, FAT16 or FAT32 partition. Its used-block bitmap has
// one bit per cluster in use in any copy of the allocation table; the boot
// area, tables and root directory are always copied, and a volume whose boot
// sector and tables disagree is copied whole.
#pragma once

#include "storage/fs_probe.h"
#include "storage/partition_storage.h"

class CFatPartition : public CPartitionStorage {
 public:
  CFatPartition(CDiskStorage* disk, const PARTITION_INFORMATION_EX& entry, DWORD index, const BYTE* bootSector);
  int ProbeFileSystem() override;
  DWORD BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
  DWORD GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;

 private:
  FatGeometry geometry_;
  bool geometryOk_ = false;
};

// 1 for a GPT entry of the EFI system partition type.
int IsEfiSystemPartition(const PARTITION_INFORMATION_EX& entry);
