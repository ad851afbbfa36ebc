// Checks a drive-layout record before anything of it reaches the disk: the
// count against the buffer, every entry on whole sectors inside the disk,
// no two partitions sharing a sector, an EBR chain that can be written.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "platform/errors.h"
#include "platform/src/partition_bytes.h"
#include "platform/src/partition_layout.h"
#include "platform/src/partition_table.h"

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;  // first sector, sector count

bool NoOverlaps(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].first + ranges[i - 1].second) return false;
  return true;
}

bool Within(const Range& inner, const Range& outer) {
  return inner.first >= outer.first && inner.first + inner.second <= outer.first + outer.second;
}

// Converts a used entry to sectors; false when it is not on whole sectors
// inside the disk.
bool ToRange(const PARTITION_INFORMATION_EX& e, std::uint32_t ss, std::uint64_t sectors, Range& r) {
  LONGLONG off = e.StartingOffset.QuadPart, len = e.PartitionLength.QuadPart;
  if (off < 0 || len <= 0 || off % ss != 0 || len % ss != 0) return false;
  r = {static_cast<std::uint64_t>(off) / ss, static_cast<std::uint64_t>(len) / ss};
  return r.first >= 1 && r.first <= sectors && r.second <= sectors - r.first;
}

DWORD ValidateMbr(const LayoutView& v, std::uint32_t ss, std::uint64_t sectors) {
  if (v.count % 4 != 0 || v.count / 4 > kMaxExtendedBootRecords + 1) return ERROR_INVALID_PARAMETER;
  // MBR fields hold 32-bit sector numbers, a start and a count: a partition
  // may end on sector 0xFFFFFFFF.
  std::uint64_t limit = std::min<std::uint64_t>(sectors, 1ull << 32);
  std::vector<Range> partitions;
  bool haveContainer = false;
  Range container{};
  for (DWORD i = 0; i < v.count; ++i) {
    const auto& e = v.Entry(i);
    if (!IsUsedMbrEntry(e)) continue;
    if (e.PartitionStyle != PARTITION_STYLE_MBR || e.Mbr.PartitionType == PARTITION_GPT_PROTECTIVE) return ERROR_INVALID_PARAMETER;
    Range r;
    if (!ToRange(e, ss, limit, r)) return ERROR_INVALID_PARAMETER;
    if (i < 4 && IsMbrContainerType(e.Mbr.PartitionType)) {
      if (haveContainer) return ERROR_INVALID_PARAMETER;
      haveContainer = true;
      container = r;
    } else if (i < 4) {
      partitions.push_back(r);
    }
  }
  if (v.count > 4 && !haveContainer) return ERROR_INVALID_PARAMETER;
  for (const auto& p : partitions)
    if (haveContainer && !NoOverlaps({p, container})) return ERROR_INVALID_PARAMETER;

  // Each group of four after the MBR is one EBR: at the container's start,
  // then where the previous group's link points.
  std::set<std::uint64_t> ebrs;
  std::uint64_t ebr = container.first;
  bool haveEbr = haveContainer;
  for (DWORD group = 1; group < v.count / 4; ++group) {
    if (!haveEbr || !ebrs.insert(ebr).second) return ERROR_INVALID_PARAMETER;
    haveEbr = false;
    int logicals = 0;
    for (DWORD k = 0; k < 4; ++k) {
      const auto& e = v.Entry(group * 4 + k);
      if (!IsUsedMbrEntry(e)) continue;
      Range r;
      if (e.PartitionStyle != PARTITION_STYLE_MBR || !ToRange(e, ss, limit, r) || !Within(r, container))
        return ERROR_INVALID_PARAMETER;
      // A logical drive lies after its own record.
      if (!IsMbrContainerType(e.Mbr.PartitionType) && r.first <= ebr) return ERROR_INVALID_PARAMETER;
      if (IsMbrContainerType(e.Mbr.PartitionType)) {
        if (haveEbr) return ERROR_INVALID_PARAMETER;
        haveEbr = true;
        ebr = r.first;
      } else {
        if (++logicals > 1) return ERROR_INVALID_PARAMETER;
        partitions.push_back(r);
      }
    }
  }
  // A link to a record the layout does not give would leave a stale chain.
  if (v.count > 4 && haveEbr) return ERROR_INVALID_PARAMETER;
  if (haveContainer && v.count == 4) ebrs.insert(container.first);
  for (std::uint64_t s : ebrs) partitions.push_back({s, 1});
  return NoOverlaps(partitions) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD ValidateGpt(const LayoutView& v, std::uint32_t ss, std::uint64_t sectors) {
  GptGeometry g;
  if (!ComputeGptGeometry(v.head->Gpt, ss, sectors, g) || v.count > g.entryCount) return ERROR_INVALID_PARAMETER;
  std::vector<Range> partitions;
  for (DWORD i = 0; i < v.count; ++i) {
    const auto& e = v.Entry(i);
    if (!IsUsedGptEntry(e)) continue;
    Range r;
    if (e.PartitionStyle != PARTITION_STYLE_GPT || !ToRange(e, ss, sectors, r)) return ERROR_INVALID_PARAMETER;
    if (r.first < g.firstUsable || r.first + r.second - 1 > g.lastUsable) return ERROR_INVALID_PARAMETER;
    partitions.push_back(r);
  }
  return NoOverlaps(partitions) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

}  // namespace

bool LayoutView::Bind(const void* data, size_t size) {
  if (data == nullptr || size < DriveLayoutSize(0)) return false;
  head = static_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(data);
  count = head->PartitionCount;
  return count <= (size - DriveLayoutSize(0)) / sizeof(PARTITION_INFORMATION_EX);
}

bool IsUsedMbrEntry(const PARTITION_INFORMATION_EX& e) {
  return e.PartitionLength.QuadPart != 0 && e.Mbr.PartitionType != PARTITION_ENTRY_UNUSED;
}

bool IsUsedGptEntry(const PARTITION_INFORMATION_EX& e) {
  return e.PartitionLength.QuadPart != 0 && !IsNullGuid(e.Gpt.PartitionType);
}

bool ComputeGptGeometry(const DRIVE_LAYOUT_INFORMATION_GPT& head, std::uint32_t ss, std::uint64_t sectors, GptGeometry& g) {
  DWORD maxPartitionCount = head.MaxPartitionCount;
  g.entryCount = maxPartitionCount == 0 ? kDefaultGptEntries : std::max(maxPartitionCount, kDefaultGptEntries);
  if (g.entryCount > kMaxGptEntries || ss < 512) return false;
  g.arraySectors = (static_cast<std::uint64_t>(g.entryCount) * 128 + ss - 1) / ss;
  // MBR, two headers, two arrays and at least one usable sector.
  if (sectors < 2 * g.arraySectors + 4) return false;
  g.firstUsable = 2 + g.arraySectors;
  g.lastUsable = sectors - 2 - g.arraySectors;
  g.backupArrayLba = sectors - 1 - g.arraySectors;
  g.backupHeaderLba = sectors - 1;
  // The record's usable range is kept when the disk can hold it, so a table
  // read and written back stays the same; otherwise the widest one is used.
  LONGLONG start = head.StartingUsableOffset.QuadPart, length = head.UsableLength.QuadPart;
  if (start > 0 && length > 0 && start % ss == 0 && length % ss == 0) {
    std::uint64_t first = static_cast<std::uint64_t>(start) / ss;
    std::uint64_t last = first + static_cast<std::uint64_t>(length) / ss - 1;
    if (first >= g.firstUsable && last <= g.lastUsable && first <= last) {
      g.firstUsable = first;
      g.lastUsable = last;
    }
  }
  return true;
}

DWORD ValidateDriveLayout(const SectorDevice& disk, const void* layout, size_t size) {
  LayoutView v;
  if (!v.Bind(layout, size)) return ERROR_INVALID_PARAMETER;
  std::uint32_t ss = disk.SectorSize();
  if (ss < 512 || (ss & (ss - 1)) != 0) return ERROR_INVALID_PARAMETER;
  std::uint64_t sectors = disk.Length() / ss;
  switch (v.head->PartitionStyle) {
    case PARTITION_STYLE_MBR:
      return ValidateMbr(v, ss, sectors);
    case PARTITION_STYLE_GPT:
      return ValidateGpt(v, ss, sectors);
    default:
      return ERROR_INVALID_PARAMETER;
  }
}
