// StorageRegion: one area of a disk that a backup copies, with the bitmap of
// its used units. Made by the disk's used-data digest and owned by the
// caller's list; the bitmap goes with it.
#pragma once

#include <cstdint>

#include "storage/storage_bitmap.h"

class CPartitionStorage;

// Partition numbers of the areas outside partitions.
constexpr int REGION_TRACK0_OR_GPT_HEAD = 0;
constexpr int REGION_GPT_TAIL = -1;
constexpr int REGION_EXTENDED_BOOT_RECORD = -2;
// The part on the disk of an MBR entry that the layout does not list (it
// ends past the disk's end): copied sector by sector like the areas above.
constexpr int REGION_UNLISTED_PARTITION = -3;

struct StorageRegion {
  CPartitionStorage* storage = nullptr;  // null for areas outside partitions
  int partitionNumber = 0;
  uint64_t start = 0;                    // byte offset on the disk
  uint64_t length = 0;
  uint64_t usedBytes = 0;                // set bits times bytesPerBit
  int bytesPerBitShift = 0;
  uint32_t bytesPerBit = 0;
  CStorageBitmap bitmap;                 // one bit per bytesPerBit bytes from start
};
