// Reading a hidden NTFS partition without a volume: the file system is
// mounted read-only over the partition's own bytes (through the disk at the
// partition's offset) and its cluster bitmap and file runs are read there.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ntfs_reader.h"
#include "platform/types.h"
#include "storage/storage_bitmap.h"

class CPartitionStorage;

// Reads whole sectors at a multiple of the sector size: 0 or an error.
using SectorReads = std::function<DWORD(UINT64 offset, BYTE* buffer, DWORD length)>;

// Reads count bytes at any offset of a device `length` bytes long through a
// page-aligned buffer in whole sectors of `sector` bytes: 0, 38 past its
// end, 87 for a sector size no disk has, or the error of a read.
DWORD ReadThroughSectors(const SectorReads& read, UINT64 sector, UINT64 length, UINT64 offset, void* buffer,
                         size_t count);

// Reads count bytes at any offset of the partition (its snapshot when there
// is one), in whole sectors: 0, 38 past its end, or the error of a read.
DWORD ReadPartitionBytes(CPartitionStorage* partition, UINT64 offset, void* buffer, size_t count);

// Mounts the NTFS of the partition read-only: 0 with *volume set, 1005 when
// its bytes hold no NTFS, 8, or the error of a read.
DWORD ntfs_mount_partition(CPartitionStorage* partition, std::unique_ptr<NtfsReader>* volume);

// The runs of a file's unnamed data by its path from the root: 0 (an empty
// list for resident or empty data), 2 when there is no such file, 8, or the
// error of a read.
DWORD ntfs_file_get_runlist(NtfsReader* volume, const char* path, std::vector<NtfsRun>* runlist);

// Clears the clusters of the runs, up to the first run of no length. A run
// that starts before cluster 1 or reaches past clusterCount is logged and
// left alone: a broken runlist never clears what the file system counts used.
void ClearRunlistClusters(CStorageBitmap* bitmap, const std::vector<NtfsRun>& runlist, UINT64 clusterCount);
