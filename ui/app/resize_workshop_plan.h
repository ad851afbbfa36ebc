// The arithmetic of the resize workshop and its partition dialog, plain data
// so it is tested without a display: the MiB values the dialog starts from
// and keeps in step, the planned step a dialog's result makes, its cylinder
// alignment, the smallest extended partition, the merge with an earlier step
// and the check that the engine's replay would take the plan.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/operation_params.h"
#include "platform/types.h"
#include "ui/controls/disk_map.h"
#include "ui/controls/storage_snapshot.h"

// How the workshop aligns: the kind (0 cylinder, 1 one MiB, 2 neither) and
// the destination's geometry.
struct ResizeAlignment {
  DWORD kind = 2;
  DWORD tracksPerCylinder = 0;
  DWORD sectorsPerTrack = 0;
  DWORD bytesPerSector = 0;
  DWORD cylinderBytes = 0;
};
ResizeAlignment MakeResizeAlignment(DWORD kind, DWORD tracksPerCylinder, DWORD sectorsPerTrack, DWORD bytesPerSector);

// The bytes of the destination that partitions may use: [first, end). The
// GPT's backup entries and header at the end are no room to grow into.
struct ResizeBounds {
  UINT64 first = 0;
  UINT64 end = 0;
};
ResizeBounds DestinationBounds(const DiskDesc& disk, UINT64 capacity, DWORD bytesPerSector);

// Free space before, size and free space after, in whole MiB.
struct ResizeValues {
  int32_t before = 0;
  int32_t size = 0;
  int32_t after = 0;
  int64_t Total() const { return int64_t{before} + size + after; }
  bool operator==(const ResizeValues&) const = default;
};

// (bytes + 0x80000) >> 20, saturated to int32.
int32_t RoundMiB(UINT64 bytes);
// Whole MiB in the bytes: a room rounded up would reach into its neighbour.
int32_t FloorMiB(UINT64 bytes);

// The item with this Index among the items, depth first (an extended
// partition's drives right after it), and its neighbours in its own list;
// null when none.
const PartitionViewItem* FindResizeItem(const std::vector<PartitionViewItem>& items, DWORD index,
                                        const PartitionViewItem** previous, const PartitionViewItem** next);

// The dialog's initial values for the item: its size, and the gaps next to
// it in its list as free space, floored to whole MiB and kept inside the
// bounds (which only the top-level list reaches).
ResizeValues InitialResizeValues(const std::vector<PartitionViewItem>& items, const PartitionViewItem& item,
                                 const ResizeBounds& bounds);

// The spin controls' changes. Every value the spin's range offers counts:
// a larger size takes the free space after the partition, then the free
// space before it; a larger free space takes the opposite free space, then
// the size down to `minimum`; a smaller value gives its difference to the
// opposite free space. Values beyond all of that are clamped, so no free
// space goes below 0 and the size stays at least `minimum`. Return the value
// that was kept.
int32_t ChangeFreeBefore(ResizeValues& values, int32_t value, int32_t minimum);
int32_t ChangeSize(ResizeValues& values, int32_t value, int32_t minimum);
int32_t ChangeFreeAfter(ResizeValues& values, int32_t value, int32_t minimum);

// The step a dialog's result makes for the item: move and size change from
// the MiB differences, widened to 64 bits before they become bytes.
ResizeOperation MakeResizeOperation(const PartitionViewItem& item, const ResizeAlignment& alignment,
                                    const ResizeValues& initial, const ResizeValues& current, INT64 lengthBefore);

// Moves the step's start and end onto cylinder boundaries of the model's
// disk (alignment kind 0 only), for a primary partition, the extended
// partition, a logical drive or a primary after the extended partition.
// False when no partition of the model has the step's ordinal.
bool AlignToCylinder(const DiskViewModel& model, ResizeOperation& op);

// The smallest size of an extended partition: the end of its last drive,
// else one cylinder on a cylinder-aligned disk and 8 MiB otherwise.
UINT64 GetExtendedPartitionMinSize(const DiskDesc& disk, const PartitionViewItem& partition);

// The index of the step the new one merges into, searched from the last:
// the same partition number and ordinal; -1 when none.
int FindMergeTarget(const std::vector<ResizeOperation>& plan, const ResizeOperation& op);
// The plan with `op` merged into step `target`, or appended for -1.
std::vector<ResizeOperation> PlanWith(const std::vector<ResizeOperation>& plan, const ResizeOperation& op, int target);

// 0 when the disk restore would take the plan on a destination of this
// capacity: the layout with the moves (what is written first), and the one
// with the moves and the resizes (what the disk ends as), both inside the
// disk with no partition over another. Else the replay's refusal (87, 13).
DWORD CheckResizePlan(const DiskDesc& disk, const std::vector<ResizeOperation>& plan, UINT64 capacity,
                      DWORD bytesPerSector);

// The first partition the plan grows although the disk restore cannot grow
// the file system it holds (its `FileSystem` as the partition probe names
// it); null when the restore can carry out every grow of the plan.
const PartitionDesc* FindUngrowablePartition(const DiskDesc& disk, const std::vector<ResizeOperation>& plan);

// The layout a plan gives: the disk's layout with every move and resize
// replayed, its partition list rebuilt. 0, 8 or 13.
DWORD PlannedDisk(const DiskDesc& disk, const std::vector<ResizeOperation>& plan, DiskDesc& out);
