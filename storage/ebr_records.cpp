// Extended boot records of a layout's chain, and an image record's
// agreement with the chain a table write made.
#include "storage/ebr_records.h"

#include "platform/format.h"
#include "storage/fs_probe.h"
#include "storage/mbr_slots.h"

namespace {
// A container entry a record lies at: never the first sector.
bool IsRecordAt(const PARTITION_INFORMATION_EX& e, UINT64 sectorBytes) {
  // The lower bound keeps the start divided by sectorBytes at 1 or more, which lets
  // ChainRecordSectors use 0 for "no link found".
  return IsListedMbrEntry(e) && IsMbrContainerType(e.Mbr.PartitionType) &&
         static_cast<UINT64>(e.StartingOffset.QuadPart) >= sectorBytes;
}

// The record's entry k as the layout lists it, empty past its entries.
PARTITION_INFORMATION_EX GroupEntry(const DRIVE_LAYOUT_INFORMATION_EX& layout, size_t index, DWORD k) {
  PARTITION_INFORMATION_EX e{};
  // Entries 0 to 3 are the primary table, so record 0 begins at entry 4; record 1, slot 2 is entry
  // 4 * 2 + 2 = 10.
  const size_t at = 4 * (index + 1) + k;
  if (at < layout.PartitionCount) e = layout.PartitionEntry[at];
  return e;
}
}  // namespace

std::vector<UINT64> ChainRecordSectors(const DRIVE_LAYOUT_INFORMATION_EX& layout, UINT64 sectorBytes) {
  std::vector<UINT64> records;
  if (layout.PartitionStyle != PARTITION_STYLE_MBR || sectorBytes == 0) return records;
  // Only the first container entry starts a chain: the loop ends as soon as records has its head.
  for (DWORD i = 0; i < 4 && i < layout.PartitionCount && records.empty(); ++i) {
    const PARTITION_INFORMATION_EX& e = layout.PartitionEntry[i];
    if (IsRecordAt(e, sectorBytes))
      records.push_back(static_cast<UINT64>(e.StartingOffset.QuadPart) / sectorBytes);
  }
  // A record is the layout's only with its four entries in it.
  for (size_t index = 0; !records.empty() && 4 * (index + 2) + 3 < layout.PartitionCount; ++index) {
    // The group of record `index` holds the link to record index + 1. With 12 entries, index 0
    // passes (11 < 12) and may add a second record, index 1 fails (15 < 12). Each step needs four
    // more entries, so links that form a loop still end.
    UINT64 next = 0;
    for (DWORD k = 0; k < 4 && next == 0; ++k) {
      const PARTITION_INFORMATION_EX e = GroupEntry(layout, index, k);
      if (IsRecordAt(e, sectorBytes))
        next = static_cast<UINT64>(e.StartingOffset.QuadPart) / sectorBytes;
    }
    if (next == 0) break;
    records.push_back(next);
  }
  return records;
}

std::wstring RecordDisagreement(const BYTE* sector, UINT64 sectorBytes, const DRIVE_LAYOUT_INFORMATION_EX& written,
                                const std::vector<UINT64>& records, size_t index, UINT64 diskSectors) {
  // These bounds come first: they make records[0] exist and keep the signature and table reads
  // inside the sector.
  if (index >= records.size() || sectorBytes < 512) return L"the layout has no such record";
  if (sector[510] != 0x55 || sector[511] != 0xAA) return L"it has no boot signature";
  const UINT64 record = records[index], container = records[0];
  for (DWORD k = 0; k < kMbrSlots; ++k) {
    const BYTE* slot = sector + kMbrTableOffset + kMbrSlotBytes * k;
    const BYTE type = slot[4];
    const UINT64 relative = FsU32(slot, 8), count = FsU32(slot, 12);
    // Links count from the extended partition's start, logical drives from
    // their record.
    const UINT64 start = (IsMbrContainerType(type) ? container : record) + relative;
    // With the container at 2048 and this record at 206848, a relative 2048 means sector 4096 for
    // a link but 208896 for a logical drive.
    const PARTITION_INFORMATION_EX listed = GroupEntry(written, index, k);
    if (IsListedMbrEntry(listed)) {
      if (type != listed.Mbr.PartitionType || (slot[0] == 0x80) != (listed.Mbr.BootIndicator != 0) ||
          start * sectorBytes != static_cast<UINT64>(listed.StartingOffset.QuadPart) ||
          count * sectorBytes != static_cast<UINT64>(listed.PartitionLength.QuadPart))
        return FormatString(L"its slot %u does not hold the entry the layout lists there", k + 1);
      continue;
    }
    // Past this test count is at least 1, so start + count - 1 cannot fall below start.
    if (IsEmptyMbrSlot(slot) || count == 0) continue;
    if (IsMbrContainerType(type))
      return FormatString(L"its slot %u links to sector %I64u, a record the layout does not list", k + 1, start);
    const UINT64 last = start + count - 1;
    // Subtracting after the start test avoids overflow. On 1000 sectors, start 990 with count 10
    // passes and count 11 is refused.
    if (start >= diskSectors || count > diskSectors - start)
      return FormatString(L"its slot %u (sectors %I64u - %I64u) lies past the disk's end (%I64u sectors)", k + 1,
                          start, last, diskSectors);
    // The list includes the record being checked, so a slot may not cover its own record either.
    for (UINT64 other : records)
      if (other >= start && other <= last)
        return FormatString(L"its slot %u (sectors %I64u - %I64u) covers the extended boot record at sector %I64u",
                            k + 1, start, last, other);
    // Containers are skipped because logical drives lie inside the extended partition and would
    // always overlap it.
    for (DWORD i = 0; i < written.PartitionCount; ++i) {
      const PARTITION_INFORMATION_EX& e = written.PartitionEntry[i];
      if (!IsListedMbrEntry(e) || IsMbrContainerType(e.Mbr.PartitionType)) continue;
      const UINT64 from = static_cast<UINT64>(e.StartingOffset.QuadPart) / sectorBytes;
      // `to` is exclusive while `last` is inclusive: a slot at 100 - 199 does not overlap a
      // partition from 200.
      const UINT64 to = from + static_cast<UINT64>(e.PartitionLength.QuadPart) / sectorBytes;
      if (start < to && from <= last)
        return FormatString(L"its slot %u (sectors %I64u - %I64u) overlaps partition %u (sectors %I64u - %I64u)",
                            k + 1, start, last, e.PartitionNumber, from, to - 1);
    }
  }
  return std::wstring();
}
