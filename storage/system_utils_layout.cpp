/*
 * Turns a drive layout into a flat, numbered list in the caller's array. The record's size is
 * checked against its count before an entry is read; MBR layouts then go through a recursive walk
 * in groups of four, others through a plain loop. Both add records through one helper that stops
 * at the capacity. The records point into the layout, so its buffer must outlive the list.
 */
#include "storage/system_utils_layout.h"

#include "platform/errors.h"

namespace {

constexpr DWORD kGroupEntries = 4;

DWORD Append(FlatPartitionEntry* out, DWORD capacity, DWORD& count, DWORD& index, const PARTITION_INFORMATION_EX& e,
             int container, int logical) {
  if (count >= capacity) return ERROR_INSUFFICIENT_BUFFER;
  out[count] = FlatPartitionEntry{e.PartitionNumber, index, container, logical, &e};
  ++count;
  ++index;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD FlattenPartitionEntries(const PARTITION_INFORMATION_EX* entries, DWORD entryCount, DWORD first, DWORD& index,
                              FlatPartitionEntry* out, DWORD capacity, DWORD& count, int& extendedSeen,
                              int isLogical) {
  if (entries == nullptr || first >= entryCount) return ERROR_SUCCESS;
  // Subtracting avoids an overflow of first + 4. With 10 entries and first at 8, only 2 are left
  // and end is 10.
  const DWORD end = entryCount - first < kGroupEntries ? entryCount : first + kGroupEntries;
  bool followed = false;
  for (DWORD i = first; i < end; ++i) {
    const PARTITION_INFORMATION_EX& e = entries[i];
    if (e.PartitionLength.QuadPart == 0) continue;
    DWORD error = ERROR_SUCCESS;
    if (e.PartitionStyle == PARTITION_STYLE_MBR && IsMbrContainerType(e.Mbr.PartitionType)) {
      if (extendedSeen == 0) {
        error = Append(out, capacity, count, index, e, 1, 0);
        if (error != ERROR_SUCCESS) return error;
        extendedSeen = 1;
      }
      // extendedSeen spans the whole walk and lets one container be listed; followed belongs to
      // this group and lets one chain be entered. Slots of primary, container, primary, empty and
      // a logical drive in the next group give the order primary 0, container 1, logical 2,
      // primary 3.
      if (followed) continue;
      followed = true;
      // Each group leads to the next one only: the chain's depth is bounded by
      // the entries there are.
      error = FlattenPartitionEntries(entries, entryCount, end, index, out, capacity, count, extendedSeen, 1);
    } else {
      error = Append(out, capacity, count, index, e, 0, isLogical);
    }
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

DWORD FlattenDriveLayout(const void* layout, size_t layoutSize, FlatPartitionEntry* out, DWORD capacity,
                         DWORD* count) {
  *count = 0;
  if (layout == nullptr || layoutSize < DriveLayoutSize(0)) return ERROR_INVALID_DATA;
  const auto* record = static_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout);
  const DWORD entryCount = record->PartitionCount;
  // Dividing the room that is left, not multiplying the count, keeps a huge count from
  // overflowing.
  if ((layoutSize - DriveLayoutSize(0)) / sizeof(PARTITION_INFORMATION_EX) < entryCount) return ERROR_INVALID_DATA;
  DWORD index = 0;
  DWORD listed = 0;
  DWORD error = ERROR_SUCCESS;
  if (record->PartitionStyle == PARTITION_STYLE_MBR) {
    int extendedSeen = 0;
    error = FlattenPartitionEntries(record->PartitionEntry, entryCount, 0, index, out, capacity, listed, extendedSeen,
                                    0);
  } else {
    for (DWORD i = 0; i < entryCount && error == ERROR_SUCCESS; ++i) {
      const PARTITION_INFORMATION_EX& e = record->PartitionEntry[i];
      if (e.PartitionLength.QuadPart == 0) continue;
      error = Append(out, capacity, listed, index, e, 0, 0);
    }
  }
  *count = listed;
  return error;
}
