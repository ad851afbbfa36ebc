// Where the boxes of a bar go: every item as wide as the logarithm of its
// size, so that a 100 GB partition and a 100 MB one are both visible, and
// every disk's bar as wide as the logarithm of its length against the
// largest disk's.
#include <algorithm>
#include <cmath>

#include "ui/controls/disk_map.h"

namespace {

// log2 of the MiB of anything of 2 MiB or less, zero included: such items
// would otherwise weigh nothing, less than nothing or minus infinity, and
// vanish or push their neighbours out of the bar.
constexpr double kMinSizeWeight = 1.0;
static_assert(kMinSizeWeight > 0, "a zero floor would let a bar's divisor be 0");

constexpr int kInnerMargin = 6;     // between a bar's frame and its boxes
constexpr int kExtendedFrame = 5;   // the extended box's band around its drives
constexpr int kMapMargin = 6;       // the disk map's bars start at (6, 6)
constexpr int kMapBarHeight = 120;
constexpr int kMapHeaderHeight = 24;

UINT64 ItemSize(const PartitionViewItem& item) {
  const PartitionDesc& p = item.RealPartition;
  return p.Type == PT_UNALLOCATED ? p.GapLength : static_cast<UINT64>(p.Entry.PartitionLength.QuadPart);
}

// An extended partition weighs what its drives and gaps weigh, whatever its
// own length.
double RawWeight(const PartitionViewItem& item) {
  if (item.RealPartition.Type != PT_EXTENDED) return SizeWeight(ItemSize(item));
  double sum = 0.0;
  for (const PartitionViewItem& child : item.Children) sum += RawWeight(child);
  return sum;
}

// The boxes that share the bar's width: top-level items with each extended
// partition replaced by its children.
template <typename Visit>
void ForEachShare(std::vector<PartitionViewItem>& items, Visit visit) {
  for (PartitionViewItem& item : items) {
    if (item.RealPartition.Type == PT_EXTENDED) {
      for (PartitionViewItem& child : item.Children) visit(child);
    } else {
      visit(item);
    }
  }
}

int RoundedWidth(int width, double weight) { return static_cast<int>(width * weight + 0.5); }

}  // namespace

double SizeWeight(UINT64 bytes) {
  const double weight = std::log2(static_cast<double>(bytes)) - 20.0;
  return weight > kMinSizeWeight ? weight : kMinSizeWeight;
}

void DiskViewModel::LayoutPartitions(const wxRect& barRect, const wxRect& headerRect) {
  BarRect = barRect;
  HeaderRect = headerRect;
  if (Partitions.empty()) return;

  const int top = headerRect.y + headerRect.height;
  wxRect inner(barRect.x, top, barRect.width, barRect.y + barRect.height - top);
  inner.Deflate(kInnerMargin);
  const int reserve = FindExtendedItem(Partitions) != nullptr ? 2 * kExtendedFrame : 0;
  const int usable = std::max(0, inner.width - reserve);

  // Every box weighs at least the floor, so the divisor is positive as soon
  // as one box shares the bar, and nothing is divided when none does.
  double divisor = 0.0;
  ForEachShare(Partitions, [&](PartitionViewItem& item) { divisor += RawWeight(item); });
  ForEachShare(Partitions, [&](PartitionViewItem& item) { item.Weight = RawWeight(item) / divisor; });
  for (PartitionViewItem& item : Partitions) {
    if (item.RealPartition.Type != PT_EXTENDED) continue;
    item.Weight = 0.0;
    for (const PartitionViewItem& child : item.Children) item.Weight += child.Weight;
  }
  PlacePartitionItems(Partitions, inner, usable);
}

void PlacePartitionItems(std::vector<PartitionViewItem>& items, const wxRect& rect, int width) {
  int x = rect.x;
  for (PartitionViewItem& item : items) {
    item.Rect = wxRect(x, rect.y, RoundedWidth(width, item.Weight), rect.height);
    if (item.RealPartition.Type == PT_EXTENDED) {
      PlacePartitionItems(item.Children, wxRect(x + kExtendedFrame, rect.y, item.Rect.width, rect.height), width);
      int children = 0;
      for (const PartitionViewItem& child : item.Children) children += child.Rect.width;
      item.Rect.width = children + 2 * kExtendedFrame;
      item.Rect.y -= kExtendedFrame;
      item.Rect.height += 2 * kExtendedFrame - 1;
    }
    x += item.Rect.width;
  }
}

void CDiskMap::Layout(const wxRect& rect) {
  if (rect.width <= 0 || rect.height <= 0) return;
  UINT64 largest = 0;
  for (const DiskViewModel& model : Models) largest = std::max(largest, model.Disk.Length);
  const double scale = SizeWeight(largest);
  const int span = std::max(0, rect.width - 2 * kMapMargin);
  for (size_t i = 0; i < Models.size(); ++i) {
    DiskViewModel& model = Models[i];
    model.Weight = SizeWeight(model.Disk.Length) / scale;
    const int y = kMapMargin + kDiskMapRowPitch * static_cast<int>(i);
    const int width = static_cast<int>(span * model.Weight);
    model.LayoutPartitions(wxRect(kMapMargin, y, width, kMapBarHeight), wxRect(kMapMargin, y, width, kMapHeaderHeight));
  }
  LastRect = rect;
}
