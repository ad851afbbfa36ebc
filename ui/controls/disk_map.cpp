// Building a disk's view model: its items from the disk record, their texts
// from the storage snapshot, and the gaps worth showing; and the process-wide
// map of every disk's model.
#include "ui/controls/disk_map.h"

#include <algorithm>
#include <limits>
#include <new>

#include <wx/translation.h>

#include "platform/errors.h"
#include "ui/controls/display_texts.h"

CDiskMap* g_DiskMap = nullptr;

namespace {

constexpr UINT64 kMiB = 0x100000;

// QuadPart is signed: a negative value in a record turns into a huge unsigned one here.
UINT64 StartOf(const PartitionDesc& p) { return static_cast<UINT64>(p.Entry.StartingOffset.QuadPart); }
UINT64 LengthOf(const PartitionDesc& p) { return static_cast<UINT64>(p.Entry.PartitionLength.QuadPart); }

// Offsets come from layouts that images carry: never let a sum wrap.
UINT64 SaturatingAdd(UINT64 a, UINT64 b) {
  // Comparing with the maximum less b cannot itself wrap, as testing a + b would.
  return a > std::numeric_limits<UINT64>::max() - b ? std::numeric_limits<UINT64>::max() : a + b;
}

PartitionViewItem MakeItem(const PartitionDesc& partition, int diskNumber) {
  PartitionViewItem item;
  item.RealPartition = partition;
  item.DiskNumber = diskNumber;
  for (const PartitionDesc& child : partition.Children) item.Children.push_back(MakeItem(child, diskNumber));
  return item;
}

// The texts are set here because UpdateLabels passes gaps over. No start offset is set, so a list
// that already holds gaps can no longer be sorted by start.
PartitionViewItem MakeGap(UINT64 length, int diskNumber) {
  PartitionViewItem gap;
  gap.RealPartition.Type = PT_UNALLOCATED;
  gap.RealPartition.GapLength = length;
  gap.DiskNumber = diskNumber;
  gap.Labels[1].Text = FormatSize(length);
  gap.Labels[2].Text = _("Unallocated");
  return gap;
}

bool ComparePartitionItemStart(const PartitionViewItem& a, const PartitionViewItem& b) {
  return StartOf(a.RealPartition) < StartOf(b.RealPartition);
}

// Used bytes over the partition's length, kept in [0, 1]: a volume may
// report more than its partition holds, and a zero length gives no ratio.
double UsedRatioOf(UINT64 usedBytes, UINT64 length) {
  if (length == 0) return 0.0;
  const double ratio = static_cast<double>(usedBytes) / static_cast<double>(length);
  return std::clamp(ratio, 0.0, 1.0);
}

// Row 0 is the partition number for an image's disk; otherwise the name of the volume found at the
// start offset, else "Hidden" or nothing. Old values are reset first, so a repeated call leaves no
// stale text or ratio.
void UpdatePartitionItemLabels(int diskNumber, PartitionViewItem& item) {
  const PartitionDesc& p = item.RealPartition;
  item.UsedRatio = 0.0;
  item.Labels[0].Text.clear();
  const VolumeDesc* volume = nullptr;
  if (diskNumber == -1) {
    item.Labels[0].Text = FormatPartitionNumber(p);
  } else {
    if (g_StorageSnapshot != nullptr)
      volume = g_StorageSnapshot->FindVolumeByExtent(diskNumber, p.Entry.StartingOffset.QuadPart);
    if (volume != nullptr) {
      item.Labels[0].Text = FormatVolumeName(volume->MountPath, volume->Label);
      item.UsedRatio = UsedRatioOf(volume->UsedBytes, LengthOf(p));
    } else if (p.Hidden) {
      item.Labels[0].Text = _("Hidden");
    }
  }
  wxString size = FormatSize(LengthOf(p));
  if (volume != nullptr)
    size << " " << FileSystemKindName(volume->FileSystemKind);
  else if (diskNumber != -1 && p.Hidden)
    size << " " << PartitionFileSystemText(p.FileSystem);
  item.Labels[1].Text = size;
}

}  // namespace

// For example, 63 sectors of 512 bytes make 32,256 bytes.
DWORD DiskTrackSize(const DiskDesc& disk) { return disk.SectorsPerTrack * disk.BytesPerSector; }

// With that track and 255 tracks, 8,225,280 bytes.
DWORD DiskCylinderSize(const DiskDesc& disk) { return disk.TracksPerCylinder * DiskTrackSize(disk); }

DWORD GetPartitionAlignment(const DiskDesc& disk) {
  if (disk.Alignment == 0) return DiskTrackSize(disk);
  if (disk.Alignment == 1) return static_cast<DWORD>(kMiB);
  return 0;
}

PartitionViewItem* FindExtendedItem(std::vector<PartitionViewItem>& items) {
  for (PartitionViewItem& item : items)
    if (item.RealPartition.Type == PT_EXTENDED) return &item;
  return nullptr;
}

const PartitionViewItem* FindExtendedItem(const std::vector<PartitionViewItem>& items) {
  // The cast only reuses the search above, which changes nothing.
  return FindExtendedItem(const_cast<std::vector<PartitionViewItem>&>(items));
}

// Relies on what the last paint recorded, so it finds nothing before the first one.
const PartitionLabel* FindCutLabel(const PartitionViewItem& item, const wxPoint& point) {
  for (const PartitionLabel& label : item.Labels)
    if (label.Rect.Contains(point) && !label.Fits) return &label;
  return nullptr;
}

void DiskViewModel::UpdateLabels() {
  for (PartitionViewItem& item : Partitions) {
    if (item.RealPartition.Type == PT_EXTENDED) {
      for (PartitionViewItem& child : item.Children)
        if (child.RealPartition.Type != PT_UNALLOCATED) UpdatePartitionItemLabels(Disk.Number, child);
    } else if (item.RealPartition.Type != PT_UNALLOCATED) {
      UpdatePartitionItemLabels(Disk.Number, item);
    }
  }
}

// Walks the items with position at the end of the previous one. With 1 MiB alignment and a minimum
// of 8 MiB, an extended partition at 100 MiB expects its first drive at 101 MiB; a drive at 121
// MiB gets a 20 MiB gap before it.
void AddUnallocatedItems(const DiskDesc& disk, std::vector<PartitionViewItem>& items, UINT64 position,
                         UINT64 end, UINT64 minimum, bool insideExtended) {
  const int diskNumber = disk.Number;
  for (size_t i = 0; i < items.size(); ++i) {
    if (insideExtended) position = SaturatingAdd(position, GetPartitionAlignment(disk));
    const UINT64 start = StartOf(items[i].RealPartition);
    const UINT64 length = LengthOf(items[i].RealPartition);
    if (start >= SaturatingAdd(position, minimum)) {
      // The insertion can move the items in memory, so start and length are read before it and the
      // item reference is taken after it. The extra step of i returns to the same partition.
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(i), MakeGap(start - position, diskNumber));
      ++i;
    }
    position = SaturatingAdd(start, length);
    PartitionViewItem& item = items[i];
    if (item.RealPartition.Type == PT_EXTENDED)
      AddUnallocatedItems(disk, item.Children, start, SaturatingAdd(start, length), minimum, true);
  }
  // Position is compared first because the unsigned difference would wrap. With no items, the
  // whole range becomes one gap.
  if (position < end && end - position >= minimum) items.push_back(MakeGap(end - position, diskNumber));
}

DWORD BuildDiskViewModel(DiskViewModel& model, const DiskDesc& disk, UINT64 capacity) {
  model.Partitions.clear();
  if (model.Disk.Assign(disk) != ERROR_SUCCESS) return ERROR_NOT_ENOUGH_MEMORY;
  model.Caption = FormatDiskLayoutText(disk);
  model.Capacity = capacity != 0 ? capacity : disk.Length;
  for (const PartitionDesc& partition : disk.Partitions) model.Partitions.push_back(MakeItem(partition, disk.Number));
  // The gap search needs start order, and sorting must come before gaps exist.
  std::sort(model.Partitions.begin(), model.Partitions.end(), ComparePartitionItemStart);
  model.UpdateLabels();

  // A geometry of zeros (an image's record can carry one) has no cylinders
  // to round to, and a gap must be at least a byte long to be one.
  const UINT64 cylinder = DiskCylinderSize(disk);
  const UINT64 minimum = std::max<UINT64>(cylinder, 1);
  UINT64 end = model.Capacity;
  UINT64 first = 0;
  if (disk.Alignment == 0) {
    // Rounds down to whole cylinders: 100,000,000 bytes with cylinders of 8,225,280 end at
    // 98,703,360.
    if (cylinder != 0) end = end / cylinder * cylinder;
    first = DiskTrackSize(disk);
  } else if (disk.Alignment == 1) {
    // Drops the partial MiB and one whole MiB more: 100.5 MiB ends at 99 MiB. A capacity below 1
    // MiB gives 0 instead of wrapping.
    const UINT64 whole = end & ~(kMiB - 1);
    end = whole >= kMiB ? whole - kMiB : 0;
    first = kMiB;
  }
  AddUnallocatedItems(disk, model.Partitions, first, end, minimum, false);
  return ERROR_SUCCESS;
}

void CDiskMap::Changed() {
  // Process-wide, so that a map made after another was deleted never
  // repeats a generation a view saw.
  static unsigned s_generation = 0;
  // Incremented before use, so the first value is 1 and differs from the 0 of a new map.
  generation_ = ++s_generation;
}

DWORD CDiskMap::Rebuild() {
  // Clearing first changes the generation even if a later copy fails. The new models have no
  // rectangles until Layout runs.
  Clear();
  if (g_StorageSnapshot == nullptr) return ERROR_SUCCESS;
  for (const DiskDesc& disk : g_StorageSnapshot->disks) {
    DiskViewModel model;
    if (BuildDiskViewModel(model, disk, 0) != ERROR_SUCCESS) return ERROR_NOT_ENOUGH_MEMORY;
    Models.push_back(std::move(model));
  }
  return ERROR_SUCCESS;
}

void CDiskMap::Clear() {
  // Destroys the items, so pointers into Models dangle from here on.
  Models.clear();
  Changed();
}

// The generation goes with the map, so a view must test g_DiskMap for null before asking for it.
void DeleteDiskMap() {
  delete g_DiskMap;
  g_DiskMap = nullptr;
}
