// Where the disk target puts an extent of image data: at its image offset,
// moved with its partition when a new layout is written, or inside one
// destination partition. Every extent is checked to land wholly inside the
// place it is written to before a byte of it is written.
#pragma once

#include "platform/types.h"
#include "storage/drive_layout_holder.h"

// The image has no partition holding the extent.
constexpr DWORD DISK_TARGET_NO_PARTITION = 0x70000002;

// True when partition `number` (1 and up) is in the partition set: bit
// (number - 1) mod 32.
bool PartitionInSet(DWORD partitionNumber, DWORD partitionSet);

// Index of the image layout's entry (partition number not 0, not a container
// or link) that holds [offset, offset + length) whole. 0 and the index; 87
// when the extent starts in a partition and runs out of it (a frame that
// straddles a boundary is never split silently); 0x70000002 when no
// partition holds its start; 13 for an empty or short layout.
DWORD FindImagePartition(const DriveLayoutHolder& image, ULONGLONG offset, ULONGLONG length, DWORD* index);

// Whole-disk restore: the disk offset for the image extent. Without a new
// layout, or for an extent outside every partition, the offset itself; inside
// a partition, moved with it (the entry of the same index in the new layout).
// 87 when the extent straddles a partition boundary, when the moved extent
// would run past its new partition's end, or when the new layout has no such
// entry; 13 for a layout record that does not hold its count.
DWORD MapImageOffset(const DriveLayoutHolder& image, const DriveLayoutHolder* newLayout, ULONGLONG offset,
                     ULONGLONG length, ULONGLONG* mapped);

// Partition restore: 0 when [relativeOffset, relativeOffset + length) fits a
// destination partition of destinationLength bytes whose number is in the
// chosen set; 87 otherwise.
DWORD CheckPartitionWrite(DWORD destinationNumber, DWORD destinationSet, ULONGLONG destinationLength,
                          ULONGLONG relativeOffset, ULONGLONG length);
