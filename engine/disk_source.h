// CDiskStorageSource: the source of every backup. It reads the used data of
// one disk's chosen partitions (and, for a whole disk, the areas outside
// them) and hands each 1 MiB block on as exactly one frame, synchronously on
// the push thread or with overlapped reads on its read pool.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engine/storage_source.h"
#include "platform/types.h"
#include "storage/disk_storage.h"
#include "storage/impersonation.h"
#include "storage/storage_region.h"

class CVolumeSnapCreator;

constexpr DWORD DISK_SOURCE_BLOCK_SHIFT = 20;
constexpr DWORD DISK_SOURCE_BLOCK_SIZE = 1u << DISK_SOURCE_BLOCK_SHIFT;
// Extents are rounded out to whole units of this size, counted from the
// disk's start, so one block never needs more than 128 of them.
constexpr DWORD DISK_SOURCE_ALIGNMENT = 4096;

class CDiskStorageSource : public CStorageSource {
 public:
  CDiskStorageSource(CDiskStorage* disk, DWORD partitionSet, DWORD dataSet, int createSnapshots, int differential,
                     int notify);
  ~CDiskStorageSource() override;

  DWORD Init() override;
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override;
  DWORD GetNextFrame(FrameRequest** request, DWORD waitMs) override;
  DWORD ReadNextFrame(BASIC_FRAME_HEADER* frame, DWORD* byteCount, UINT64* key) override;
  UINT64 GetTotalSize() override { return totalBytes; }
  UINT64 GetDataSize() override { return 0; }
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;
  void CompleteRequest(FrameRequest* request, DWORD rc) override;

  // Builds the next frame (extents only, no data); 0x70000008 at the end.
  DWORD PrepareFrame(BASIC_FRAME_HEADER* frame);
  DWORD StartRequest(DWORD waitMs);
  // Snapshots of the chosen partitions through g_CreatorFactory's creator;
  // 0 without a factory (the live volumes are read). From then on the
  // partitions' reads go to their frozen copies.
  DWORD CreateSnapshots();
  // Closes the snapshot devices and gives the set and the creator back.
  DWORD DestroySnapshots();
  // After a successful backup: tells the filter driver (with the notify
  // flag) and deletes the partitions' change files. Destroys the snapshots
  // in every case.
  void NotifyBackupDone(int success);
  // With the differential flag: drops from each region's bitmap the units
  // that equal the newest version of the image chain at diffPath.
  DWORD ScanDiffVolumes(const std::wstring& diffPath, const char* key, CImpersonation* impersonation);
  bool HasSnapshotSet() const;

  CDiskStorage* GetDisk() const { return disk; }
  DWORD GetPartitionSet() const { return PartitionSet; }
  const std::vector<StorageRegion*>& GetRegions() const { return regions; }

 private:
  DWORD ReadFrameSync(BASIC_FRAME_HEADER* frame);
  DWORD ReadFrameOverlapped(BASIC_FRAME_HEADER* frame, FrameRequest* request);
  void FreeRegions();
  DWORD SumTotals();
  // The partition whose open snapshot holds the disk offset, else null.
  CPartitionStorage* SnapshotOwnerAt(UINT64 diskOffset) const;
  CPartitionStorage* SnapshotOwnerOf(const StorageRegion& region) const;
  void CancelSnapshotIo();
  void CancelStorageIo() override;
  // The chosen partitions a snapshot could be taken of, in number order.
  DWORD ChosenPartitions(std::vector<CPartitionStorage*>* out);

  CDiskStorage* disk;
  DWORD PartitionSet;
  DWORD dataSet;
  int createSnapshots;
  int differential;
  int notify;
  std::vector<StorageRegion*> regions;
  UINT64 position = 0;
  UINT64 lastPreparedOffset = ~0ull;
  UINT64 lastDeliveredOffset = ~0ull;
  int preparingEnded = 0;
  int allDelivered = 0;
  std::atomic<LONG> refusedStarts{0};
  size_t cursor = 0;
  UINT64 totalBytes = 0;
  bool opened = false;
  CVolumeSnapCreator* creator = nullptr;
  GUID snapshotSetId{};
};
