// CDiskStorageTarget: writes decoded frames to a physical disk, either the
// whole disk with its drive layout (the first sector kept back and written
// last, in Finalize) or chosen partitions, each write checked to land inside
// its destination. Owns the disk object it writes to.
#pragma once

#include <vector>

#include "engine/storage_target.h"
#include "platform/types.h"
#include "storage/disk_storage.h"
#include "storage/drive_layout_holder.h"

// Configure's layouts: the image's drive layout, and the layout to write when
// planned partition changes moved or resized partitions (null otherwise).
// Each record comes with its size in bytes; records are checked before use.
struct DiskTargetLayouts {
  const DRIVE_LAYOUT_INFORMATION_EX* imageLayout = nullptr;
  size_t imageLayoutBytes = 0;
  const DRIVE_LAYOUT_INFORMATION_EX* newLayout = nullptr;
  size_t newLayoutBytes = 0;
};

class CDiskStorageTarget : public CStorageTarget {
 public:
  // destinationSet: bit 31 set means the whole disk with its drive layout.
  CDiskStorageTarget(CDiskStorage* disk, DWORD destinationSet, DWORD force);
  ~CDiskStorageTarget() override;

  DWORD Configure(const DiskTargetLayouts& layouts);
  DWORD Finalize() override;
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override { return 0; }
  DWORD QueueRequest(FrameRequest* request) override;
  DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;

  void SetCompressionType(DWORD id) { compressionType = id; }
  bool IsWholeDisk() const { return (destinationSet & 0x80000000u) != 0; }
  DWORD DestinationPartitionNumber() const { return destinationPartition; }

 private:
  CDiskStorage* disk;
  DWORD destinationSet;
  DWORD force;
  DriveLayoutHolder imageLayout;
  DriveLayoutHolder newLayout;
  bool hasNewLayout = false;
  const PARTITION_INFORMATION_EX* sourceEntry = nullptr;
  DWORD destinationPartition = 0;
  BYTE* savedFirstSector = nullptr;
  DWORD savedFirstSectorLength = 0;
};
