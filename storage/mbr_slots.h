// The slots of a master boot record's table that its layout lists no
// partition for (a bootable entry over sector 0, a type-0 placeholder): a
// table written from a layout loses them, so they are taken from the sector
// before a table write and put back after it where they still say
// something true.
#pragma once

#include <vector>

#include "platform/devices.h"
#include "platform/types.h"

// A boot record's partition table: four slots of 16 bytes from byte 446.
inline constexpr DWORD kMbrTableOffset = 446;
inline constexpr DWORD kMbrSlotBytes = 16;
inline constexpr DWORD kMbrSlots = 4;

// Whether the layout's entry is a partition a table slot lists: of a type,
// with a length.
bool IsListedMbrEntry(const PARTITION_INFORMATION_EX& e);
// Whether a table slot's 16 bytes are all zero.
bool IsEmptyMbrSlot(const BYTE* slot);

struct MbrSlotsToKeep {
  BYTE slot[kMbrSlots][kMbrSlotBytes] = {};
  bool keep[kMbrSlots] = {};
  bool Any() const { return keep[0] || keep[1] || keep[2] || keep[3]; }
};

// The non-empty slots of `table` (the 64 bytes of a first sector's table)
// whose entry the layout `listed` does not list; none on another style.
MbrSlotsToKeep FindUnlistedMbrSlots(const BYTE* table, const DRIVE_LAYOUT_INFORMATION_EX& listed);

// Drops the slots a later layout takes: one it lists, or one over a
// partition that moved or changed size between `before` and `after` (old
// place or new), each traced with why for the disk.
void DropMbrSlotsTaken(MbrSlotsToKeep& slots, const DRIVE_LAYOUT_INFORMATION_EX& before,
                       const DRIVE_LAYOUT_INFORMATION_EX& after, UINT64 sectorBytes, DWORD diskNumber);

// Writes the kept slots into `table`; true when a byte changed.
bool PutMbrSlots(BYTE* table, const MbrSlotsToKeep& slots);

// A disk's first-sector slots and its layout as its table lists them now,
// read through a handle of its own; nothing to keep on a GPT or raw disk.
struct DiskMbrSlots {
  MbrSlotsToKeep slots;
  std::vector<BYTE> layout;
};
DWORD ReadDiskMbrSlots(DWORD disk, DiskMbrSlots* out);
// After later table writes: the slots back where the table now leaves them
// free (`written` says whether the first sector was written).
DWORD PutBackDiskMbrSlots(DWORD disk, DiskMbrSlots& kept, bool* written);
