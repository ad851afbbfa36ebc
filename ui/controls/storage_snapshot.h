// CStorageSnapshot: the machine's disks, partitions and volumes as plain
// records for the windows, copied from the system storage manager at start-up
// and on every storage refresh, so that no window holds a storage object.
// The records are also filled by others by the same definitions: disks
// described from an image, layout previews and the disk views' gaps.
#pragma once

#include <string>
#include <vector>

#include "engine/task_result.h"
#include "platform/devices.h"
#include "platform/types.h"
#include "storage/drive_layout_holder.h"

class CDiskStorage;
class CPartitionStorage;
class CSystemStorage;

enum PartitionDescType : int { PT_UNALLOCATED = 0, PT_PRIMARY = 1, PT_EXTENDED = 2, PT_LOGICAL = 3 };

// One disk area of a volume, as Windows reports it.
struct VolumeExtent {
  DWORD DiskNumber = 0;
  INT64 StartingOffset = 0;
  INT64 ExtentLength = 0;
};

struct VolumeDesc {
  std::wstring Name;       // "\\?\Volume{GUID}\": the key of FindVolumeByName
  std::wstring Label;
  std::wstring MountPath;  // "C:\", empty without a drive letter
  UINT64 Length = 0;
  DWORD Flags = 0;  // 1 boot manager or page file, 2 system directory
  BYTE System = 0;  // Flags & 3 non-zero
  DWORD FileSystemKind = 0;  // 0 none, 1 RAW, 2 FAT, 3 FAT32, 4 NTFS
  UINT64 UsedBytes = 0;  // 0 when the free bytes could not be had
  std::vector<VolumeExtent> Extents;
};

// A partition, a logical drive or (made only by the disk views) a gap.
struct PartitionDesc {
  int Type = PT_UNALLOCATED;
  std::wstring FileSystem;  // "NTFS", "Extended", "Unknown", ...
  BYTE Hidden = 0;
  BYTE System = 0;  // holds the running system, itself or in a logical drive
  UINT64 GapLength = 0;  // gaps only
  DWORD Index = 0;  // the storage layer's running index: "Partition %u"; 0 for a gap
  PARTITION_INFORMATION_EX Entry{};
  // The snapshot's volume on this partition, not owned: copies keep pointing
  // into the snapshot's list, and none survives the next Refresh or Clear.
  const VolumeDesc* Volume = nullptr;
  std::vector<PartitionDesc> Children;  // an extended partition's logical drives
};

// Every disk of the snapshot has a layout; a disk described from an image
// has Number -1.
struct DiskDesc {
  DiskDesc() = default;
  DiskDesc(DiskDesc&&) noexcept = default;
  DiskDesc& operator=(DiskDesc&&) noexcept = default;
  // A copy allocates the layout, which can fail: it is made only by Assign.
  DiskDesc(const DiskDesc&) = delete;
  DiskDesc& operator=(const DiskDesc&) = delete;
  // A deep copy of every member; 0, or 8 when no memory (this record is
  // then left without a layout or partitions).
  DWORD Assign(const DiskDesc& other);

  int Number = 0;
  std::wstring DiskId;  // an image's disk identity or source volume; empty for live disks
  std::wstring Description;
  DWORD TracksPerCylinder = 0;
  DWORD SectorsPerTrack = 0;
  DWORD BytesPerSector = 0;
  UINT64 Length = 0;
  BYTE HasSystem = 0;  // a top-level partition has System set
  DriveLayoutHolder Layout;
  DWORD Alignment = 2;  // 0 tracks and cylinders, 1 one MiB, 2 unknown
  std::vector<PartitionDesc> Partitions;  // primary and extended, in the storage layer's order
};

class CStorageSnapshot {
 public:
  // Sets up the trace log and the product paths: the snapshot is the first
  // object the program makes.
  CStorageSnapshot();
  ~CStorageSnapshot();
  CStorageSnapshot(const CStorageSnapshot&) = delete;
  CStorageSnapshot& operator=(const CStorageSnapshot&) = delete;

  // Drops both lists, and the manager when one is held.
  void Clear();
  // Rebuilds both lists from a manager of its own, which is gone again when
  // this returns, failed or not: 0, 8 when no memory, or the manager's
  // refresh error (both lists then empty).
  TaskResultCode Refresh();

  const DiskDesc* FindDisk(int number) const;
  // Exactly equal, case and all.
  const VolumeDesc* FindVolumeByName(const std::wstring& name) const;
  // The volume of exactly one extent, on that disk at that offset.
  const VolumeDesc* FindVolumeByExtent(int diskNumber, INT64 startingOffset) const;
  // Whether the path lies on the volume of a partition of that disk whose
  // number's bit is set in the partition set.
  bool IsPathOnPartitions(const WCHAR* path, int diskNumber, DWORD partitionSet) const;

  // Steps of Refresh: 0, or 8 when the layout copy fails.
  DWORD CopyDisk(DiskDesc& out, CDiskStorage& disk) const;
  void CopyPartition(PartitionDesc& out, CPartitionStorage& partition) const;

  CSystemStorage* manager = nullptr;
  std::vector<DiskDesc> disks;
  std::vector<VolumeDesc> volumes;

 private:
  void DestroyManager();
};

extern CStorageSnapshot* g_StorageSnapshot;

// The recursive part of IsPathOnPartitions over one partition list.
bool IsPathOnPartitionList(const WCHAR* path, const std::vector<PartitionDesc>& list, DWORD partitionSet);
// The volume a path lies on, by identity: its "\\?\Volume{GUID}\" name, or
// empty when the path is on none of the machine's volumes (a host file
// while the machine is made of disk-image files).
std::wstring VolumeNameOfPath(const WCHAR* path);
// Whether the path lies on that volume.
bool IsPathOnVolume(const WCHAR* path, const VolumeDesc& volume);
