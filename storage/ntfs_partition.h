// CNtfsPartition: an NTFS partition. Its used-cluster bitmap comes from the
// volume's own bitmap through the file-system controls (or, for a hidden
// partition without a volume, from the file system read raw), less the page,
// hibernation and swap files and the filter driver's metadata files.
#pragma once

#include "storage/partition_storage.h"

class NtfsReader;
struct NtfsMetadata;

class CNtfsPartition : public CPartitionStorage {
 public:
  using CPartitionStorage::CPartitionStorage;
  int ProbeFileSystem() override;
  DWORD BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;
  DWORD GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int applySnapshotDiff) override;

  // Leaves a file of the volume out of the bitmap (name from the root, "\x").
  void ExcludeFile(CStorageBitmap* bitmap, const WCHAR* name);
  DWORD ExcludeFileByDriver(CStorageBitmap* bitmap, const WCHAR* name);
  void ExcludeMetaFiles(CStorageBitmap* bitmap);

  // A hidden partition without a volume: the bitmap read from the file
  // system itself, less the page, hibernation and swap files.
  DWORD BuildRawBitmap(CStorageBitmap* bitmap, int* sectorsPerBit);
  // What the file system says of itself, read raw: 0 with *meta (its problem
  // set when its structures disagree), or the error of a read.
  DWORD ReadMetadata(NtfsMetadata* meta);
  // A bitmap in clusters other than the boot sector's, one that leaves a
  // cluster of the metadata free, or one whose records cannot be walked, is
  // not the file system's: true with the partition copied whole instead and
  // *result set (or with the error of a read). Otherwise false, the bitmap
  // completed with every cluster the records claim.
  bool DistrustBitmap(const NtfsMetadata& meta, DWORD clusterBytes, CStorageBitmap* bitmap, int* sectorsPerBit,
                      DWORD* result);
  // Leaves a file of the raw-mounted volume out ("pagefile.sys", from the root).
  void ExcludeFileByRunlist(CStorageBitmap* bitmap, NtfsReader* volume, const char* name);
};

// The cluster bitmap of an open NTFS volume: 0 with *clusterBytes set, or an
// error. Every piece the volume answers is checked against what it returned
// and against the volume's length before it is copied.
DWORD GetNtfsVolumeBitmap(HANDLE volumeHandle, CStorageBitmap* bitmap, DWORD* clusterBytes, int overlapped);

// Clears the clusters of the file at `path` (one bit per cluster): 0, 2 when
// there is no such file, 5, 38 for a file without clusters, or another error.
DWORD ClearFileExtents(CStorageBitmap* bitmap, const WCHAR* path);
