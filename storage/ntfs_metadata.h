// What an NTFS says of itself, read raw from its bytes: the boot sector
// against its copy, the first records of $MFT against $MFTMirr, $Bitmap's
// size against the cluster count, and the clusters of the metadata files that
// the cluster bitmap must mark in use. Where these disagree the bitmap is not
// to be trusted and the partition is copied whole.
#pragma once

#include <string>
#include <vector>

#include "platform/ntfs_reader.h"
#include "platform/types.h"
#include "storage/ntfs_record.h"
#include "storage/storage_bitmap.h"

// Clusters of one metadata file (or of the boot sector).
struct NtfsMetadataRun {
  const WCHAR* file;
  UINT64 lcn, length;
};

struct NtfsMetadata {
  DWORD clusterBytes = 0;
  UINT64 clusters = 0;                // as the boot sector counts them
  std::vector<NtfsMetadataRun> runs;  // boot sector, $MFT, $MFTMirr, $LogFile, $Bitmap
  DWORD recordBytes = 0;
  UINT64 mftBytes = 0;                // of $MFT's data written, the records a walk reads
  std::vector<NtfsExtent> mftData;    // the runs record 0 gives $MFT's data
  std::wstring problem;               // what disagrees; empty when nothing does
  UINT64 fileSystemBytes = 0;         // the volume's own size, where it is longer than the partition
};

// Reads the structures over `read` (bytes of a file system `length` bytes
// long): 0 with *meta filled, its problem set when they disagree, or the
// error of a read. Nothing is read outside the length.
DWORD ReadNtfsMetadata(const NtfsReadBytes& read, UINT64 length, NtfsMetadata* meta);

// Empty when the bitmap (one bit per cluster from the file system's first
// byte) marks every cluster of the runs; else which file's cluster it leaves free.
std::wstring UnmarkedNtfsMetadata(const NtfsMetadata& meta, const CStorageBitmap& bitmap);

// Why a cluster bitmap the volume gave (in clusters of clusterBytes) is not
// the file system's: its clusters are not the boot sector's, or it leaves a
// cluster of the metadata free. Empty when it can be trusted.
std::wstring DistrustedNtfsBitmap(const NtfsMetadata& meta, DWORD clusterBytes, const CStorageBitmap& bitmap);

// Whether a volume's controls failed with `error` because its file system
// refuses what the volume holds (Windows leaves such a volume RAW), rather
// than because a read failed.
bool IsUnreadableNtfsVolume(DWORD error);
