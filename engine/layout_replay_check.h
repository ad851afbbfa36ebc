// Checks a replayed drive layout before the disk restore writes it: every
// partition inside the disk and its usable area, no two partitions over each
// other, and no partition moved into the space another one gave up.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/operation_params.h"
#include "platform/devices.h"
#include "storage/drive_layout_holder.h"
#include "platform/types.h"

// 0 when the layoutSize bytes at layout hold a whole record whose used
// entries are sector-aligned, start after the disk's own structures (the
// master boot record, or the GPT head and its entry array), end before the
// disk's end (for GPT before the backup entry array and header; for MBR
// within 32-bit sector numbers), and do not overlap; logical partitions and
// their links lie inside the one extended partition, each extended boot
// record in front of its logical partition and inside none. 13 for a record that
// does not fit its buffer, 87 for a layout that does not fit the disk.
// A refusal's entries (indexes in the record; other is ~0u when only one is
// concerned) and its reason, for a message that names them.
struct LayoutRefusal {
  DWORD entry = ~0u;
  DWORD other = ~0u;
  const WCHAR* why = L"";
  ULONGLONG needs = 0;  // for a disk too small: the bytes the table's own sectors take
};
// The reason of a disk too small for the table's own sectors; the refusal
// names the first entry in use, ~0u when none is.
extern const WCHAR kLayoutDiskTooSmall[];
DWORD ValidateReplayedLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout, size_t layoutSize, ULONGLONG diskLength,
                             DWORD bytesPerSector, LayoutRefusal* refusal = nullptr);

// 87 when a change shrinks a partition and another partition of the replayed
// layout lies in the bytes it gave up (between its new and its former end):
// the shrunk partition's data still runs to its former end when it is
// written. flags are those the layout was replayed with (a shrink is in the
// layout only when resizes were applied). 13 for a short record, else 0.
DWORD CheckShrinkThenMove(const DRIVE_LAYOUT_INFORMATION_EX* replayed, size_t layoutSize,
                          const std::vector<ResizeOperation>& changes, DWORD flags);

// What the disk restore writes: a copy of the source layout with the planned
// changes replayed (flags as for PlayPartitionChanges), kept in out only when
// both checks above pass; out is left empty otherwise. 0, 13, 87, or 8 when
// no memory.
DWORD ReplayPlannedLayout(const DriveLayoutHolder& source, const std::vector<ResizeOperation>& changes, DWORD flags,
                          ULONGLONG diskLength, DWORD bytesPerSector, DriveLayoutHolder& out);
