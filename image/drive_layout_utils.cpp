// Free functions over an extended drive-layout record (48-byte head, 144
// bytes per partition), shared by the image files and the engine.
#include <cstring>
#include <new>

#include "image/hbx_image.h"

// Copies a variable-length drive layout into one heap buffer, which FreeDriveLayout must release,
// and lists the partitions chosen by a bit mask. A null layout or failed allocation gives a null
// copy.
BYTE* CloneDriveLayout(const void* layout) {
  if (layout == nullptr) return nullptr;
  const size_t size = DRIVE_LAYOUT_HEAD_SIZE + static_cast<size_t>(DRIVE_LAYOUT_ENTRY_SIZE) * DriveLayoutCount(layout);
  BYTE* copy = new (std::nothrow) BYTE[size];
  if (copy != nullptr) std::memcpy(copy, layout, size);
  return copy;
}

void FreeDriveLayout(void* layout) { delete[] static_cast<BYTE*>(layout); }

bool GetPartitionExtentsBySet(const void* layout, UINT64 sourceSize, DWORD partitionSet,
                              PARTITION_EXTENT_RECORD* records, DWORD* count) {
  // On entry count is the capacity of records, on return the number filled. False means more
  // records matched than fit.
  const DWORD capacity = *count;
  DWORD filled = 0;
  const DWORD entries = DriveLayoutCount(layout);
  // The top bit asks for the space before the first partition, given as number 0. It spans the
  // whole source when no entry has a number.
  if (partitionSet & 0x80000000u) {
    UINT64 first = sourceSize;
    for (DWORD i = 0; i < entries; ++i) {
      DWORD number = 0;
      UINT64 offset = 0, length = 0;
      DriveLayoutEntry(layout, i, &number, &offset, &length);
      if (number != 0 && offset < first) first = offset;
    }
    if (filled == capacity) {
      *count = capacity;
      return false;
    }
    records[filled++] = {0, 0, first};
  }
  for (DWORD i = 0; i < entries; ++i) {
    DWORD number = 0;
    UINT64 offset = 0, length = 0;
    DriveLayoutEntry(layout, i, &number, &offset, &length);
    // Partition n is tested by bit n - 1, so mask 0x5 picks partitions 1 and 3.
    if (number == 0 || (partitionSet & (1u << ((number - 1) % 32))) == 0) continue;
    if (filled == capacity) {
      *count = capacity;
      return false;
    }
    records[filled++] = {number, offset, length};
  }
  *count = filled;
  return true;
}
