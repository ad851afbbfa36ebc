// Internal: how a file system grown on a private copy goes back to its
// partition so that a failure leaves the file system it had. The pieces the
// old file system never reads go first, then the ones it reads, and last the
// record whose new contents declare the new size (ext's primary superblock,
// NTFS's boot sector). The old bytes of every piece are kept before any is
// written, and a failure puts back all that was written, the newest first:
// the partition then holds its old file system, byte for byte.
#pragma once

#include "platform/src/scratch_file.h"
#include "platform/src/volume_table.h"
#include "platform/types.h"

struct GrowCommit {
  ULONGLONG oldEnd = 0;        // the old file system reads nothing from here on
  ULONGLONG commitOffset = 0;  // the record that makes the new size true
  ULONGLONG commitLength = 0;
};

// Writes to `partition` the bytes in which `copy` differs from it over
// [0, end), compared in units of `unit` bytes. 0 with the grown file system
// written and flushed; on failure the error, everything written put back, or
// 1393 when a piece the old file system reads could not be put back.
DWORD WriteBackGrownCopy(VolumeBytes& partition, ScratchFile& copy, ULONGLONG end, const GrowCommit& commit,
                         DWORD unit);
