// The clusters an NTFS's own file records claim, found in one pass over
// $MFT: every in-use record's non-resident attributes (attribute lists and
// the extension records they name among them). A cluster bitmap that leaves
// any of them free is completed with them rather than trusted.
#pragma once

#include <string>

#include "platform/ntfs_reader.h"
#include "platform/types.h"
#include "storage/storage_bitmap.h"

struct NtfsMetadata;

struct NtfsRecordClaims {
  UINT64 records = 0;    // in-use records walked
  UINT64 claimed = 0;    // clusters their runs hold
  UINT64 unmarked = 0;   // of those, clusters the bitmap left free
  UINT64 unclaimed = 0;  // clusters the bitmap marks that no record claims
  std::wstring problem;  // why the records cannot be walked; empty when they can
};

// Walks the records of $MFT over `read` and sets in the bitmap (one bit per
// cluster from the file system's first byte) every cluster their runs claim:
// 0 with *claims filled (its problem set, the bitmap untouched, when a
// record in use is torn or its runs do not hold), 8, or the error of a read.
DWORD AddNtfsRecordClusters(const NtfsReadBytes& read, const NtfsMetadata& meta, CStorageBitmap* bitmap,
                            NtfsRecordClaims* claims);

// A bitmap a volume gave (clusters of clusterBytes) made the file system's:
// refused (*why set) when it leaves the metadata free or its records cannot
// be walked, else completed with what the records claim and the disagreement
// logged under `name`. 0, or the error of a read.
DWORD CompleteNtfsBitmap(const NtfsReadBytes& read, const NtfsMetadata& meta, DWORD clusterBytes, const WCHAR* name,
                         CStorageBitmap* bitmap, std::wstring* why);
