/*
 * Decides where a run of image bytes lands on a destination and refuses runs that would cross a
 * partition boundary. MapImageOffset first has FindImagePartition locate the image entry holding
 * the run, then applies the offset within it to the same slot of the new layout.
 * CheckPartitionWrite is the separate bounds check for writing into one partition. Nothing here
 * performs I/O or keeps state; results are error codes.
 */
#include "engine/disk_target_map.h"

#include "platform/errors.h"

namespace {

bool IsPartitionEntry(const DRIVE_LAYOUT_INFORMATION_EX& layout, DWORD index) {
  // Besides unused slots, this drops negative starts and empty lengths, so callers may cast both
  // fields to unsigned. The container test applies to MBR only, because the Mbr member shares a
  // union with the GPT fields.
  const PARTITION_INFORMATION_EX& entry = layout.PartitionEntry[index];
  if (entry.PartitionNumber == 0 || entry.StartingOffset.QuadPart < 0 || entry.PartitionLength.QuadPart <= 0) {
    return false;
  }
  return layout.PartitionStyle != PARTITION_STYLE_MBR || !IsMbrContainerType(entry.Mbr.PartitionType);
}

bool RecordHolds(const DriveLayoutHolder& holder) {
  return !holder.Empty() && CheckDriveLayoutRecord(holder.layout, holder.Size()) == 0;
}

// Overlap in unsigned arithmetic, with ends clamped so that crafted lengths
// cannot wrap.
ULONGLONG EndOf(ULONGLONG start, ULONGLONG length) { return length > ~0ull - start ? ~0ull : start + length; }

}  // namespace

bool PartitionInSet(DWORD partitionNumber, DWORD partitionSet) {
  if (partitionNumber == 0) {
    return false;
  }
  // The modulo keeps the shift below 32, so numbers 32 apart share a bit: 1 and 33 both test bit
  // 0.
  return (partitionSet & (1u << ((partitionNumber - 1) % 32))) != 0;
}

DWORD FindImagePartition(const DriveLayoutHolder& image, ULONGLONG offset, ULONGLONG length, DWORD* index) {
  if (!RecordHolds(image)) {
    return ERROR_INVALID_DATA;
  }
  const DRIVE_LAYOUT_INFORMATION_EX& layout = *image.layout;
  const ULONGLONG end = EndOf(offset, length);
  for (DWORD i = 0; i < layout.PartitionCount; ++i) {
    if (!IsPartitionEntry(layout, i)) {
      continue;
    }
    const PARTITION_INFORMATION_EX& entry = layout.PartitionEntry[i];
    const ULONGLONG start = static_cast<ULONGLONG>(entry.StartingOffset.QuadPart);
    const ULONGLONG stop = EndOf(start, static_cast<ULONGLONG>(entry.PartitionLength.QuadPart));
    // Ranges are half-open: an extent starting exactly at stop belongs to whatever follows this
    // partition.
    if (offset < start || offset >= stop) {
      continue;
    }
    // For a partition covering 1000 to 2000, offset 1500 with length 500 fits, while length 501
    // ends at 2001 and is refused.
    if (end > stop) {
      return ERROR_INVALID_PARAMETER;
    }
    *index = i;
    return 0;
  }
  return DISK_TARGET_NO_PARTITION;
}

DWORD MapImageOffset(const DriveLayoutHolder& image, const DriveLayoutHolder* newLayout, ULONGLONG offset,
                     ULONGLONG length, ULONGLONG* mapped) {
  *mapped = offset;
  if (newLayout == nullptr || newLayout->Empty()) {
    return 0;
  }
  if (!RecordHolds(*newLayout)) {
    return ERROR_INVALID_DATA;
  }
  DWORD index = 0;
  const DWORD found = FindImagePartition(image, offset, length, &index);
  // This result means the image record already passed its check, so its entries can be read
  // directly below.
  if (found == DISK_TARGET_NO_PARTITION) {
    // Outside every partition it stays, but it must not run into one: that
    // part would belong to a partition that may have moved.
    const DRIVE_LAYOUT_INFORMATION_EX& layout = *image.layout;
    const ULONGLONG end = EndOf(offset, length);
    for (DWORD i = 0; i < layout.PartitionCount; ++i) {
      // Ending exactly at a partition's start is allowed; only an extent that begins before the
      // start and ends after it is refused.
      if (IsPartitionEntry(layout, i) && end > static_cast<ULONGLONG>(layout.PartitionEntry[i].StartingOffset.QuadPart) &&
          offset < static_cast<ULONGLONG>(layout.PartitionEntry[i].StartingOffset.QuadPart)) {
        return ERROR_INVALID_PARAMETER;
      }
    }
    return 0;
  }
  if (found != 0) {
    return found;
  }
  // Entries are paired by slot, not by partition number, so the new layout must keep the image's
  // entry order.
  if (index >= newLayout->layout->PartitionCount) {
    return ERROR_INVALID_PARAMETER;
  }
  const PARTITION_INFORMATION_EX& from = image.layout->PartitionEntry[index];
  const PARTITION_INFORMATION_EX& to = newLayout->layout->PartitionEntry[index];
  if (to.StartingOffset.QuadPart < 0 || to.PartitionLength.QuadPart <= 0) {
    return ERROR_INVALID_PARAMETER;
  }
  // Cannot go below zero, since FindImagePartition matched only with offset at or past this start.
  // With a start of 1000 moved to 5000, offset 1500 gives 500 and maps to 5500.
  const ULONGLONG within = offset - static_cast<ULONGLONG>(from.StartingOffset.QuadPart);
  const ULONGLONG newLength = static_cast<ULONGLONG>(to.PartitionLength.QuadPart);
  if (within > newLength || length > newLength - within) {
    return ERROR_INVALID_PARAMETER;
  }
  *mapped = static_cast<ULONGLONG>(to.StartingOffset.QuadPart) + within;
  return 0;
}

DWORD CheckPartitionWrite(DWORD destinationNumber, DWORD destinationSet, ULONGLONG destinationLength,
                          ULONGLONG relativeOffset, ULONGLONG length) {
  if (!PartitionInSet(destinationNumber, destinationSet)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Testing the offset first keeps the subtraction from wrapping. In a destination of 1000 bytes,
  // offset 900 accepts length 100 but not 101.
  if (relativeOffset > destinationLength || length > destinationLength - relativeOffset) {
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}
