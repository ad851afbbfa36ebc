/*
 * Reads the partitions in table order and lets the first one that fits a rule decide for the whole
 * disk.
 */
#include "engine/layout_alignment.h"

#include "storage/drive_layout_holder.h"

int GetLayoutAlignment(const DRIVE_LAYOUT_INFORMATION_EX* layout, size_t layoutSize, const LayoutGeometry& geometry) {
  if (layout == nullptr || CheckDriveLayoutRecord(layout, layoutSize) != 0 || layout->PartitionCount == 0) {
    return LAYOUT_ALIGN_UNDECIDED;
  }
  // 64-bit products: a crafted geometry must not wrap into a small divisor.
  const ULONGLONG trackSize = static_cast<ULONGLONG>(geometry.sectorsPerTrack) * geometry.bytesPerSector;
  const ULONGLONG cylinderSize = trackSize * geometry.tracksPerCylinder;
  constexpr ULONGLONG kMiB = 0x100000;
  for (DWORD i = 0; i < layout->PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[i];
    const LONGLONG start = entry.StartingOffset.QuadPart;
    const LONGLONG length = entry.PartitionLength.QuadPart;
    // An unused entry must not vote: a start of 0 would pass the MiB test below.
    if (start <= 0 || length <= 0) {
      continue;
    }
    const ULONGLONG end = static_cast<ULONGLONG>(start) + static_cast<ULONGLONG>(length);
    // With 63 sectors of 512 bytes a track is 32256 bytes, so a partition starting at 32256
    // decides for the cylinder style.
    if (trackSize != 0 && static_cast<ULONGLONG>(start) == trackSize) {
      return LAYOUT_ALIGN_CYLINDER;
    }
    // Tested before the MiB rule, so an end that is a multiple of both counts as cylinder style.
    // The zero test also guards the division.
    if (cylinderSize != 0 && end % cylinderSize == 0) {
      return LAYOUT_ALIGN_CYLINDER;
    }
    if (static_cast<ULONGLONG>(start) % kMiB == 0 || end % kMiB == 0) {
      return LAYOUT_ALIGN_MIB;
    }
  }
  return LAYOUT_ALIGN_UNDECIDED;
}
