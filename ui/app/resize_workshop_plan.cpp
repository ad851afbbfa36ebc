/*
 * Turns edits made in whole MiB into byte-exact resize steps and tests whether a plan of such
 * steps fits the destination. InitialResizeValues reads a partition's size and adjoining gaps, the
 * Change functions shift MiB between those three values while keeping their total, and
 * MakeResizeOperation converts the differences into a step. AlignToCylinder may then adjust that
 * step before PlanWith puts it in the plan. CheckResizePlan and PlannedDisk replay the plan on a
 * layout, the first to judge it and the second to show it. No state is kept between calls.
 */
#include "ui/app/resize_workshop_plan.h"

#include <algorithm>
#include <limits>

#include "engine/layout_replay.h"
#include "engine/layout_replay_check.h"
#include "platform/errors.h"
#include "storage/volume_utils.h"
#include "ui/app/trx_util.h"

namespace {

constexpr UINT64 kMiB = 0x100000;
constexpr UINT64 kExtendedMinimum = 0x800000;
// A GPT entry array of 128 entries at 128 bytes each, 16,384 bytes.
constexpr UINT64 kGptEntryArrayBytes = 128 * 128;

INT64 StartOf(const PartitionViewItem& item) { return item.RealPartition.Entry.StartingOffset.QuadPart; }
INT64 LengthOf(const PartitionViewItem& item) { return item.RealPartition.Entry.PartitionLength.QuadPart; }
bool IsGap(const PartitionViewItem& item) { return item.RealPartition.Type == PT_UNALLOCATED; }

// Counts above 2,147,483,647 MiB stay at that limit, so the cast cannot turn them negative.
int32_t Saturated(UINT64 mib) {
  return static_cast<int32_t>(std::min<UINT64>(mib, std::numeric_limits<int32_t>::max()));
}

// Tests an item before its children. The neighbours may be gaps and come from the list that holds
// the match, so a logical drive gets neighbours inside its extended partition. Both output
// pointers must be valid and are written only on a match.
const PartitionViewItem* FindIn(const std::vector<PartitionViewItem>& items, DWORD index,
                                const PartitionViewItem** previous, const PartitionViewItem** next) {
  for (size_t i = 0; i < items.size(); ++i) {
    const PartitionViewItem& item = items[i];
    if (!IsGap(item) && item.RealPartition.Index == index) {
      *previous = i > 0 ? &items[i - 1] : nullptr;
      *next = i + 1 < items.size() ? &items[i + 1] : nullptr;
      return &item;
    }
    if (const PartitionViewItem* found = FindIn(item.Children, index, previous, next)) return found;
  }
  return nullptr;
}

// The free space a neighbour offers: its gap, no more than the room up to
// the bound.
int32_t FreeSpace(const PartitionViewItem* neighbour, INT64 room) {
  if (neighbour == nullptr || !IsGap(*neighbour) || room <= 0) return 0;
  // Both limits are in bytes and the smaller one is floored: a gap of 10.5 MiB with 9.9 MiB of
  // room offers 9.
  return FloorMiB(std::min<UINT64>(neighbour->RealPartition.GapLength, static_cast<UINT64>(room)));
}

// Rounds towards minus infinity, where C++ division would round towards zero: -1 with step 8 gives
// -8, not 0.
INT64 FloorTo(INT64 value, INT64 step) {
  const INT64 q = value / step;
  return (value % step != 0 && value < 0 ? q - 1 : q) * step;
}

// Moves the start to the first cylinder boundary at or after it, or after
// the previous partition's end when it would come closer than a cylinder;
// a logical drive keeps a track for its boot record in front.
void AlignEntry(const PartitionViewItem& item, INT64 previousEnd, INT64 c, INT64 t, bool logical,
                ResizeOperation& op) {
  const INT64 s = StartOf(item);
  const INT64 length = LengthOf(item);
  INT64 newStart = s;
  if (op.moveOffset != 0) {
    const INT64 n = s + op.moveOffset;
    // Adding c - 1 before flooring rounds up. With cylinders of 100, a previous end of 290 and a
    // wanted start of 310, the base is 389 and the start becomes 300; rounding 310 up would give
    // 400 and leave most of a cylinder unused.
    const INT64 base = n - previousEnd < c ? previousEnd + c - 1 : n + c - 1;
    newStart = FloorTo(base, c);
    // A start that lands on 0 is pushed to the second track, leaving the disk's first track free.
    if (newStart < t) newStart = t;
    if (logical) newStart += t;
    // The step records the distance really moved: from 200, a wanted 110 becomes 100 when the
    // start lands on 300.
    op.moveOffset = newStart - s;
  }
  // The end is rounded down, so a grow never exceeds what was asked: start 300, length 100 and a
  // change of 150 give 550, floored to 500, and the change becomes 100. A step that only moves
  // keeps its length, wherever its end falls.
  if (op.sizeChange != 0) {
    const INT64 newEnd = FloorTo(newStart + length + op.sizeChange, c);
    op.sizeChange = newEnd - length - newStart;
  }
}

// What grows takes from `first` until it is empty, then from `second`.
void TakeFrom(int64_t amount, int32_t& first, int32_t& second) {
  // Taking 30 from 20 and 50 leaves 0 and 40. Callers clamp the amount beforehand, because the
  // second value has no lower limit here.
  const int64_t fromFirst = std::min<int64_t>(amount, std::max(first, 0));
  first = static_cast<int32_t>(first - fromFirst);
  second = static_cast<int32_t>(second - (amount - fromFirst));
}

// One free space set to `value`: the other free space takes the
// difference, and the size gives way down to its minimum once that is gone.
int32_t ShiftFreeSpace(ResizeValues& values, int32_t& changed, int32_t& opposite, int32_t value, int32_t minimum) {
  const int64_t slack = std::max<int64_t>(int64_t{values.size} - minimum, 0);
  const int64_t most = int64_t{changed} + std::max(opposite, 0) + slack;
  value = static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::max<int64_t>(most, 0)));
  const int64_t grown = int64_t{value} - changed;
  if (grown > 0) {
    TakeFrom(grown, opposite, values.size);
  } else {
    opposite = static_cast<int32_t>(opposite - grown);
  }
  changed = value;
  return value;
}

}  // namespace

ResizeAlignment MakeResizeAlignment(DWORD kind, DWORD tracksPerCylinder, DWORD sectorsPerTrack, DWORD bytesPerSector) {
  ResizeAlignment a;
  a.kind = kind;
  a.tracksPerCylinder = tracksPerCylinder;
  a.sectorsPerTrack = sectorsPerTrack;
  a.bytesPerSector = bytesPerSector;
  // For example, 255 tracks of 63 sectors at 512 bytes give 8,225,280. This value becomes a step's
  // endAlignment, while AlignToCylinder takes its cylinder size from the model's disk.
  a.cylinderBytes = tracksPerCylinder * sectorsPerTrack * bytesPerSector;
  return a;
}

ResizeBounds DestinationBounds(const DiskDesc& disk, UINT64 capacity, DWORD bytesPerSector) {
  ResizeBounds b;
  // A sector size of 0 falls back to 512, which also keeps the division below from dividing by
  // zero.
  const UINT64 sector = bytesPerSector != 0 ? bytesPerSector : 512;
  const bool gpt = !disk.Layout.Empty() && disk.Layout.layout->PartitionStyle == PARTITION_STYLE_GPT;
  if (gpt) {
    // The entry array is rounded up to whole sectors: 32 at 512 bytes, 4 at 4,096. Two sectors for
    // the protective MBR and the header precede it, so the first usable byte is 34 * 512 = 17,408
    // or 6 * 4,096 = 24,576.
    const UINT64 arraySectors = (kGptEntryArrayBytes + sector - 1) / sector;
    b.first = (2 + arraySectors) * sector;
    const UINT64 tail = (1 + arraySectors) * sector;
    // A disk smaller than the backup structures gets an end of 0, which leaves no room to grow
    // instead of wrapping around.
    b.end = capacity > tail ? capacity - tail : 0;
  } else {
    b.first = sector;
    // MBR entries count sectors in 32 bits.
    b.end = std::min<UINT64>(capacity, 0xFFFFFFFFull * sector);
  }
  return b;
}

int32_t RoundMiB(UINT64 bytes) {
  // Half a MiB is added to round to the nearest: 1.5 MiB gives 2. Near the top of the 64-bit range
  // the addition would wrap, so it is skipped; the result saturates there anyway.
  return Saturated(bytes > std::numeric_limits<UINT64>::max() - 0x80000 ? bytes >> 20 : (bytes + 0x80000) >> 20);
}

int32_t FloorMiB(UINT64 bytes) { return Saturated(bytes >> 20); }

const PartitionViewItem* FindResizeItem(const std::vector<PartitionViewItem>& items, DWORD index,
                                        const PartitionViewItem** previous, const PartitionViewItem** next) {
  // Local pointers let callers pass null for neighbours they do not need, as FindIn writes through
  // both. Without a match the outputs are reset to null.
  const PartitionViewItem* p = nullptr;
  const PartitionViewItem* n = nullptr;
  const PartitionViewItem* found = FindIn(items, index, &p, &n);
  if (previous != nullptr) *previous = found != nullptr ? p : nullptr;
  if (next != nullptr) *next = found != nullptr ? n : nullptr;
  return found;
}

ResizeValues InitialResizeValues(const std::vector<PartitionViewItem>& items, const PartitionViewItem& item,
                                 const ResizeBounds& bounds) {
  ResizeValues v;
  v.size = RoundMiB(static_cast<UINT64>(std::max<INT64>(LengthOf(item), 0)));
  const PartitionViewItem* previous = nullptr;
  const PartitionViewItem* next = nullptr;
  // An item missing from the list keeps its size and gets no free space on either side.
  if (FindResizeItem(items, item.RealPartition.Index, &previous, &next) == nullptr) return v;
  const INT64 start = StartOf(item);
  const INT64 end = start + LengthOf(item);
  // A partition starting at 1 MiB on a GPT disk with 512-byte sectors has 1,048,576 - 17,408 bytes
  // in front, less than one MiB, so it shows 0 before.
  v.before = FreeSpace(previous, start - static_cast<INT64>(bounds.first));
  v.after = FreeSpace(next, static_cast<INT64>(bounds.end) - end);
  return v;
}

// A larger value pushes the start up, using the space after the partition before the size shrinks.
int32_t ChangeFreeBefore(ResizeValues& values, int32_t value, int32_t minimum) {
  return ShiftFreeSpace(values, values.before, values.after, value, minimum);
}

int32_t ChangeSize(ResizeValues& values, int32_t value, int32_t minimum) {
  const int64_t most = int64_t{values.size} + std::max(values.after, 0) + std::max(values.before, 0);
  // The lower limit is capped at the upper one because std::clamp requires them in order. From 10,
  // 100 and 5, a size of 112 takes the 5 after and 7 of the 10 before, leaving 3, 112 and 0.
  value = static_cast<int32_t>(std::clamp<int64_t>(value, std::min<int64_t>(minimum, most), most));
  const int64_t grown = int64_t{value} - values.size;
  if (grown > 0) {
    // Into the room after the partition first, so it moves only when it must.
    TakeFrom(grown, values.after, values.before);
  } else {
    // Shrinking frees space behind the partition, so its start stays put.
    values.after = static_cast<int32_t>(values.after - grown);
  }
  values.size = value;
  return value;
}

// A larger value takes the space before first, so the partition moves down: from 10, 100 and 5,
// asking for 12 after gives 3, 100 and 12.
int32_t ChangeFreeAfter(ResizeValues& values, int32_t value, int32_t minimum) {
  return ShiftFreeSpace(values, values.after, values.before, value, minimum);
}

ResizeOperation MakeResizeOperation(const PartitionViewItem& item, const ResizeAlignment& alignment,
                                    const ResizeValues& initial, const ResizeValues& current, INT64 lengthBefore) {
  ResizeOperation op;
  op.partitionNumber = item.RealPartition.Entry.PartitionNumber;
  op.partitionOrdinal = item.RealPartition.Index;
  // Cylinder alignment lets starts sit on a track but ends on a cylinder. For kinds other than 0
  // and 1 both fields keep their defaults.
  if (alignment.kind == 0) {
    op.startAlignment = alignment.sectorsPerTrack * alignment.bytesPerSector;
    op.endAlignment = alignment.cylinderBytes;
  } else if (alignment.kind == 1) {
    op.startAlignment = op.endAlignment = 0x100000;
  }
  op.lengthBefore = lengthBefore;
  // Only differences count, so rounding in the displayed values drops out: a partition of 100.4
  // MiB shows 100, and setting 105 adds exactly 5 MiB. Going from 10 to 3 before gives a move of
  // -7,340,032 bytes.
  op.moveOffset = (int64_t{current.before} - initial.before) * static_cast<INT64>(kMiB);
  op.sizeChange = (int64_t{current.size} - initial.size) * static_cast<INT64>(kMiB);
  return op;
}

bool AlignToCylinder(const DiskViewModel& model, ResizeOperation& op) {
  if (model.Disk.Alignment != 0) return true;
  const INT64 c = DiskCylinderSize(model.Disk);
  const INT64 t = DiskTrackSize(model.Disk);
  const bool found = FindResizeItem(model.Partitions, op.partitionOrdinal, nullptr, nullptr) != nullptr;
  // Without a cylinder size there is nothing to divide by, so a partition that was found keeps its
  // step unaligned and still counts as success.
  if (!found || c <= 0) return found;
  // Holds the end of the last partition passed, which relies on the items being in disk order.
  // Entries with Index 0 do not advance it.
  INT64 previousEnd = 0;
  for (const PartitionViewItem& item : model.Partitions) {
    if (item.RealPartition.Index == 0) continue;
    if (item.RealPartition.Index == op.partitionOrdinal) {
      AlignEntry(item, previousEnd, c, t, false, op);
      return true;
    }
    if (item.RealPartition.Type == PT_EXTENDED) {
      // The first logical drive is measured from the start of the extended partition, not from the
      // end of the primary before it.
      INT64 driveEnd = StartOf(item);
      for (const PartitionViewItem& drive : item.Children) {
        if (drive.RealPartition.Index == 0) continue;
        if (drive.RealPartition.Index == op.partitionOrdinal) {
          AlignEntry(drive, driveEnd, c, t, true, op);
          return true;
        }
        driveEnd = StartOf(drive) + LengthOf(drive);
      }
    }
    // Primaries after the extended partition follow its end.
    previousEnd = StartOf(item) + LengthOf(item);
  }
  return true;
}

UINT64 GetExtendedPartitionMinSize(const DiskDesc& disk, const PartitionViewItem& partition) {
  wxASSERT_MSG(partition.RealPartition.Type == PT_EXTENDED, "Partition.RealPartition.Type == PT_EXTENDED");
  // Walks back past trailing gaps to the last drive in the list. An extended partition starting at
  // 100 MiB whose last drive ends at 350 MiB needs 250 MiB.
  for (auto it = partition.Children.rbegin(); it != partition.Children.rend(); ++it) {
    if (IsGap(*it)) continue;
    const INT64 size = StartOf(*it) + LengthOf(*it) - StartOf(partition);
    if (size > 0) return static_cast<UINT64>(size);
    break;
  }
  return disk.Alignment != 0 ? kExtendedMinimum : DiskCylinderSize(disk);
}

int FindMergeTarget(const std::vector<ResizeOperation>& plan, const ResizeOperation& op) {
  // The index is tested before it is decremented, so the unsigned counter stops at 0 and an empty
  // plan is never read.
  for (size_t i = plan.size(); i-- > 0;) {
    if (plan[i].partitionNumber == op.partitionNumber && plan[i].partitionOrdinal == op.partitionOrdinal)
      return static_cast<int>(i);
  }
  return -1;
}

std::vector<ResizeOperation> PlanWith(const std::vector<ResizeOperation>& plan, const ResizeOperation& op, int target) {
  std::vector<ResizeOperation> out = plan;
  if (target < 0 || static_cast<size_t>(target) >= out.size()) {
    out.push_back(op);
    return out;
  }
  // Only the two distances add up; the earlier step keeps its place, lengthBefore and alignments.
  // Steps for other partitions that follow it now replay after the combined change, so the merged
  // plan has to be checked again as a whole. Opposite changes leave a step of zeros in the plan.
  out[target].moveOffset += op.moveOffset;
  out[target].sizeChange += op.sizeChange;
  return out;
}

DWORD CheckResizePlan(const DiskDesc& disk, const std::vector<ResizeOperation>& plan, UINT64 capacity,
                      DWORD bytesPerSector) {
  if (disk.Layout.Empty()) return ERROR_INVALID_DATA;
  DriveLayoutHolder moved;
  // The moves are tested alone because they must fit before any shrink has made room. If A covers
  // 0 to 100 and B 100 to 200, shrinking A by 50 and moving B down by 50 ends well, but the moves
  // alone put B over A, so the plan is refused.
  DWORD rc = ReplayPlannedLayout(disk.Layout, plan, PLAY_MOVES, capacity, bytesPerSector, moved);
  if (rc != 0) return rc;
  DriveLayoutHolder ended;
  rc = ReplayPlannedLayout(disk.Layout, plan, PLAY_MOVES | PLAY_RESIZES, capacity, bytesPerSector, ended);
  return rc;
}

// Looks at each step by itself, so moves and shrinks pass whatever the file system, and the first
// offending grow in plan order is returned. The pointer refers into the disk passed in and is
// valid only as long as that disk is.
const PartitionDesc* FindUngrowablePartition(const DiskDesc& disk, const std::vector<ResizeOperation>& plan) {
  for (const ResizeOperation& op : plan) {
    // The extended partition holds no file system; its size is the layout's.
    if (op.partitionNumber == 0 || op.sizeChange <= 0) continue;
    const PartitionDesc* p = TrxFindPartition(disk, static_cast<int>(op.partitionNumber),
                                              static_cast<int>(op.partitionOrdinal));
    if (p != nullptr && !ResizeVolumeGrows(p->FileSystem)) return p;
  }
  return nullptr;
}

// The steps play on a separate copy of the layout, which then replaces the one in the output, so
// the input disk is not altered. No capacity is passed in, so whether the plan fits is left to
// CheckResizePlan. After a nonzero result the output should not be used; RefreshPreview shows the
// source disk instead.
DWORD PlannedDisk(const DiskDesc& disk, const std::vector<ResizeOperation>& plan, DiskDesc& out) {
  DWORD rc = out.Assign(disk);
  if (rc != 0) return rc;
  DriveLayoutHolder layout;
  rc = layout.Assign(disk.Layout);
  if (rc != 0) return rc;
  PlayPartitionChanges(layout.layout, layout.Size(), plan, PLAY_MOVES | PLAY_RESIZES);
  return TrxSetDiskLayout(out, layout);
}
