// The source ranges a partition set selects in a disk image's stored layout.
// The layout comes from the image file: every range is cut at the source size.
#include <algorithm>

#include "engine/image_source.h"
#include "image/image_format.h"
#include "storage/partition_mask.h"

namespace {
struct Range {
  UINT64 start;
  UINT64 end;
};

bool SelectsEverything(DWORD partitionSet) {
  return partitionSet == 0 || (partitionSet & 0xFFFFu) == 0xFFFFu;
}

bool Selects(DWORD partitionSet, DWORD number) {
  if (SelectsEverything(partitionSet)) return true;
  return number >= 1 && (partitionSet & PartitionMaskBit(static_cast<int>(number))) != 0;
}
}  // namespace

std::vector<IMAGE_SOURCE_EXTENT> BuildImageSourceExtents(const void* layout, UINT64 sourceSize,
                                                         DWORD partitionSet) {
  std::vector<IMAGE_SOURCE_EXTENT> out;
  std::vector<Range> numbered;
  std::vector<IMAGE_SOURCE_EXTENT> selected;
  const DWORD entries = layout != nullptr ? DriveLayoutCount(layout) : 0;
  for (DWORD i = 0; i < entries; ++i) {
    DWORD number = 0;
    UINT64 offset = 0, length = 0;
    DriveLayoutEntry(layout, i, &number, &offset, &length);
    // The extended container and empty slots carry number 0: the boot
    // records inside the container count as outside partitions.
    if (number == 0 || offset >= sourceSize || length == 0) continue;
    const UINT64 end = length > sourceSize - offset ? sourceSize : offset + length;
    numbered.push_back({offset, end});
    if (Selects(partitionSet, number)) selected.push_back({number, offset, end - offset});
  }
  const bool everything = partitionSet == 0 || partitionSet == 0x8000FFFFu;
  if ((partitionSet & 0x80000000u) != 0 || everything) {
    std::sort(numbered.begin(), numbered.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    UINT64 cursor = 0;
    for (const Range& r : numbered) {
      if (r.start > cursor) out.push_back({0, cursor, r.start - cursor});
      cursor = std::max(cursor, r.end);
    }
    if (cursor < sourceSize) out.push_back({0, cursor, sourceSize - cursor});
  }
  out.insert(out.end(), selected.begin(), selected.end());
  return out;
}
