#include "engine/backup_table_check.h"

#include "engine/layout_replay_check.h"
#include "image/image_format.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "storage/partition_mask.h"

namespace {

// An entry as the user finds it with the partition tools: its slot (for a
// logical drive, its extended boot record's place in the chain), number,
// type and sectors.
std::wstring DescribeEntry(const CDiskStorage& disk, DWORD index) {
  const PARTITION_INFORMATION_EX& e = disk.layout->PartitionEntry[index];
  const UINT64 sector = disk.geometry.BytesPerSector;
  const UINT64 first = static_cast<UINT64>(e.StartingOffset.QuadPart) / sector;
  const UINT64 count = static_cast<UINT64>(e.PartitionLength.QuadPart) / sector;
  const UINT64 last = count != 0 ? first + count - 1 : first;
  std::wstring number = e.PartitionNumber != 0 ? FormatString(L"partition %u, ", e.PartitionNumber) : L"";
  if (disk.layout->PartitionStyle == PARTITION_STYLE_GPT)
    return FormatString(L"GPT entry %u (%ssectors %I64u - %I64u)", index + 1, number.c_str(), first, last);
  const DWORD type = e.Mbr.PartitionType;
  if (index < 4)
    return FormatString(L"MBR entry %u (%stype 0x%02X, sectors %I64u - %I64u)", index + 1, number.c_str(), type, first,
                        last);
  if (IsMbrContainerType(e.Mbr.PartitionType))
    return FormatString(L"the link in extended boot record %u (sectors %I64u - %I64u)", index / 4, first, last);
  return FormatString(L"the logical drive of extended boot record %u (%stype 0x%02X, sectors %I64u - %I64u)",
                      index / 4, number.c_str(), type, first, last);
}

// A disk too small for its table's own sectors, with the entry the check
// names: where it ends, what the disk holds and what the table takes.
std::wstring DescribeDiskTooSmall(const CDiskStorage& disk, const LayoutRefusal& refusal) {
  const UINT64 length = static_cast<UINT64>(disk.length);
  if (refusal.entry >= disk.layout->PartitionCount)
    return FormatString(L"the disk holds %I64u bytes, fewer than the %I64u its partition table alone takes", length,
                        refusal.needs);
  const PARTITION_INFORMATION_EX& e = disk.layout->PartitionEntry[refusal.entry];
  const UINT64 end = static_cast<UINT64>(e.StartingOffset.QuadPart) + static_cast<UINT64>(e.PartitionLength.QuadPart);
  return FormatString(L"%s ends at byte %I64u, the disk holds %I64u bytes, fewer than the %I64u its partition table "
                      L"alone takes",
                      DescribeEntry(disk, refusal.entry).c_str(), end, length, refusal.needs);
}

// The restore's own checks, and on a GPT disk that every entry lies in the
// usable sectors its header gives (the areas outside partitions are copied
// by them). Empty when the table passes, else what is wrong.
std::wstring FindTableFault(CDiskStorage& disk) {
  const DRIVE_LAYOUT_INFORMATION_EX* layout = disk.layout;
  const DWORD sector = disk.geometry.BytesPerSector;
  LayoutRefusal refusal;
  if (ValidateReplayedLayout(layout, disk.layoutSize, static_cast<ULONGLONG>(disk.length), sector, &refusal) != 0) {
    if (refusal.why == kLayoutDiskTooSmall) return DescribeDiskTooSmall(disk, refusal);
    if (refusal.entry >= layout->PartitionCount) return FormatString(L"its partition table is %s", refusal.why);
    std::wstring text = DescribeEntry(disk, refusal.entry) + L" " + refusal.why;
    if (refusal.other < layout->PartitionCount) text += L": " + DescribeEntry(disk, refusal.other);
    return text;
  }
  UINT64 first = 0, last = 0;
  if (layout->PartitionStyle != PARTITION_STYLE_GPT || layout->PartitionCount == 0 ||
      !disk.GetGptUsableLba(&first, &last))
    return L"";
  for (DWORD i = 0; i < layout->PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
    if (e.PartitionLength.QuadPart <= 0) continue;
    const UINT64 start = static_cast<UINT64>(e.StartingOffset.QuadPart) / sector;
    const UINT64 end = start + static_cast<UINT64>(e.PartitionLength.QuadPart) / sector - 1;
    if (start < first || end > last)
      return FormatString(L"%s lies outside the usable sectors %I64u - %I64u of the GPT", DescribeEntry(disk, i).c_str(),
                          first, last);
  }
  return L"";
}

// What the disk's own table holds that its layout cannot list: a GPT entry
// past the disk's end (its sectors on the disk would be lost), or a GPT's
// protective entry with no GPT behind it. Empty when there is none.
std::wstring FindUnlistedEntryFault(CDiskStorage& disk) {
  std::vector<CDiskStorage::UnlistedTableEntry> found;
  DWORD result = disk.FindGptEntriesPastEnd(&found);
  if (result != ERROR_SUCCESS) return FormatString(L"its GPT could not be read again (%u)", result);
  const UINT64 sectors = static_cast<UINT64>(disk.length) / disk.geometry.BytesPerSector;
  if (!found.empty())
    return FormatString(L"GPT entry %u (sectors %I64u - %I64u) runs past the disk's end at sector %I64u",
                        found[0].slot, found[0].first, found[0].last, sectors - 1);
  disk.FindLoneProtectiveEntry(&found);
  if (!found.empty())
    return FormatString(L"MBR entry %u (type 0xEE, sectors %I64u - %I64u) is a GPT's protective entry, but no sound "
                        L"GPT lies behind it",
                        found[0].slot, found[0].first, found[0].last);
  return L"";
}

// The areas outside partitions and every partition the table lists.
bool TakesWholeDisk(const CDiskStorage& disk, DWORD partitionSet) {
  if (!PartitionMaskSelects(partitionSet, REGION_TRACK0_OR_GPT_HEAD)) return false;
  for (DWORD i = 0; i < disk.LayoutCount(); ++i) {
    const DWORD number = disk.layout->PartitionEntry[i].PartitionNumber;
    if (number != 0 && !PartitionMaskSelects(partitionSet, static_cast<int>(number))) return false;
  }
  return true;
}

}  // namespace

BackupTableVerdict CheckTableForBackup(CDiskStorage* disk, DWORD partitionSet, std::wstring* why,
                                       std::wstring* note) {
  if (disk->layout == nullptr) return BackupTableVerdict::kSound;
  // The layout is stored whole, an entry for every slot up to the last one
  // in use, in the image's meta table of fixed size.
  if (disk->LayoutCount() > HBX_MAX_LAYOUT_ENTRIES) {
    *why = FormatString(
        L"Disk %u cannot be backed up: its partition table has %u slots up to the last one in use, and an image "
        L"records at most %u\n",
        disk->diskNumber, disk->LayoutCount(), HBX_MAX_LAYOUT_ENTRIES);
    return BackupTableVerdict::kRefused;
  }
  std::wstring fault = FindUnlistedEntryFault(*disk);
  if (fault.empty() && disk->LayoutCount() != 0) fault = FindTableFault(*disk);
  if (fault.empty()) return BackupTableVerdict::kSound;
  if (TakesWholeDisk(*disk, partitionSet)) {
    *why = FormatString(
        L"Disk %u: %s, which a restore refuses; the disk is backed up whole, every sector, as a disk without a "
        L"partition table\n",
        disk->diskNumber, fault.c_str());
    if (note != nullptr)
      *note = FormatString(
          L"Disk %u was copied whole, every sector, as a disk without a partition table, because a restore could not "
          L"use its table: %s",
          disk->diskNumber, fault.c_str());
    return BackupTableVerdict::kCopyWhole;
  }
  *why = FormatString(
      L"Disk %u cannot be backed up by partitions: %s, which a restore refuses. A backup of the whole disk copies "
      L"it sector by sector\n",
      disk->diskNumber, fault.c_str());
  return BackupTableVerdict::kRefused;
}
