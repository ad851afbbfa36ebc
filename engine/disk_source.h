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
class CPartitionStorage;

// The transfers that fill one frame's buffer (see PlanFrameReads).
struct DiskFrameReads {
  struct Read {
    UINT64 at;        // disk offset
    DWORD position;   // where it lands in the frame buffer
    DWORD length;
    CPartitionStorage* owner;  // the partition whose snapshot it is read from, else null (the disk)
  };
  Read reads[BASIC_FRAME_MAX_EXTENTS];
  DWORD count = 0;
  // The reads took the free bytes between extents too and landed at the
  // extents' offsets in the block: CompactFrameReads moves them into place.
  bool compact = false;
};

constexpr DWORD DISK_SOURCE_BLOCK_SHIFT = 20;
constexpr DWORD DISK_SOURCE_BLOCK_SIZE = 1u << DISK_SOURCE_BLOCK_SHIFT;
// Extents are rounded out to whole units of this size, counted from the
// disk's start, so one block never needs more than 128 of them.
constexpr DWORD DISK_SOURCE_ALIGNMENT = 4096;
// Extents of one device closer than this are read in one transfer, the free
// bytes between them with it: on a fragmented volume a whole block then
// takes one read instead of one per cluster. Below this, reading the gap
// costs less than another transfer would.
constexpr DWORD DISK_SOURCE_READ_GAP = 64 * 1024;

// PrepareFrame met a region that starts before the end of the one before it:
// the forward scan could not read it whole.
constexpr DWORD DISK_SOURCE_REGION_BEHIND = 0x70000130;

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

  // Builds the next frame (extents only, no data); 0x70000008 at the end,
  // DISK_SOURCE_REGION_BEHIND for a region it cannot reach.
  DWORD PrepareFrame(BASIC_FRAME_HEADER* frame);
  // The reads that fill a prepared frame: one per extent, or, where extents
  // of one device lie close together, one per group with the gaps read too.
  void PlanFrameReads(const BASIC_FRAME_HEADER& frame, DiskFrameReads* plan) const;
  // After a plan's reads all succeeded: moves every extent from its offset
  // in the block to its position, so the frame holds the used bytes alone.
  static void CompactFrameReads(BASIC_FRAME_HEADER* frame, const DiskFrameReads& plan);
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
  bool AllFramesDeliveredLocked();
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
