// The drawing model every graphical view of a disk shares: a DiskViewModel
// is one disk as a bar of PartitionViewItems (partitions, logical drives as
// children of their extended partition, and the unallocated gaps worth
// showing), each as wide as the logarithm of its size, with its text rows.
// CDiskMap holds one model per disk of the machine for the disk map panel;
// the disk control builds its own single model with the same builder.
#pragma once

#include <vector>

#include <wx/colour.h>
#include <wx/dc.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include "platform/types.h"
#include "ui/controls/storage_snapshot.h"

// One text row of a box, with where it was last drawn.
struct PartitionLabel {
  wxString Text;
  wxRect Rect;       // zero until drawn
  bool Fits = true;  // the drawn text lay wholly inside Rect, or was empty
};

struct PartitionViewItem {
  // Row 0 names the partition, row 1 gives its size (and file system), row
  // 2 its kind (gaps only).
  PartitionLabel Labels[3];
  double Weight = 0.0;  // share of the bar's usable width
  wxRect Rect;
  double UsedRatio = 0.0;  // in [0, 1]; 0 without a volume
  std::vector<PartitionViewItem> Children;  // an extended partition's drives and gaps
  // What the item shows; a gap is a Type 0 record with only GapLength set.
  PartitionDesc RealPartition;
  int DiskNumber = 0;  // -1 for a disk described by an image file
  bool Highlighted = false;
};

// Moves but never copies: its disk record holds a layout that only an
// Assign that can fail copies.
struct DiskViewModel {
  // Stores both rectangles and places every item inside the bar below the
  // header.
  void LayoutPartitions(const wxRect& barRect, const wxRect& headerRect);
  // Fills the rows of every item that is not a gap or an extended partition.
  void UpdateLabels();

  wxString Caption;
  double Weight = 0.0;  // the bar's share of the disk map's width
  UINT64 Capacity = 0;  // the bytes the bar stands for
  wxRect BarRect;
  wxRect HeaderRect;
  DiskDesc Disk;
  std::vector<PartitionViewItem> Partitions;  // by start offset, gaps included
};

// Fills an empty model from a disk; capacity 0 means the disk's Length.
// 0, or 8 when the disk cannot be copied.
DWORD BuildDiskViewModel(DiskViewModel& model, const DiskDesc& disk, UINT64 capacity);

// Inserts the gaps of at least `minimum` bytes between the (sorted) items
// from `position` to `end`, inside extended partitions too. Inside an
// extended partition every logical drive is expected an alignment step after
// the previous end (its boot record's room).
void AddUnallocatedItems(const DiskDesc& disk, std::vector<PartitionViewItem>& items, UINT64 position,
                         UINT64 end, UINT64 minimum, bool insideExtended);

// Bytes: one track for a cylinder-aligned disk, 1 MiB for a 1 MiB-aligned
// one, 0 otherwise.
DWORD GetPartitionAlignment(const DiskDesc& disk);
// Track and cylinder bytes of the disk's geometry (32-bit products).
DWORD DiskTrackSize(const DiskDesc& disk);
DWORD DiskCylinderSize(const DiskDesc& disk);

// The width share of a size: log2 of its MiB, floored so that a tiny, empty
// or zero-length item still gets a sliver of the bar.
double SizeWeight(UINT64 bytes);

// Places items left to right from rect.x, each trunc(width x Weight + 0.5)
// wide; an extended box is 10 px wider than its children and sticks out 5 px
// above them and 4 px below.
void PlacePartitionItems(std::vector<PartitionViewItem>& items, const wxRect& rect, int width);

PartitionViewItem* FindExtendedItem(std::vector<PartitionViewItem>& items);
const PartitionViewItem* FindExtendedItem(const std::vector<PartitionViewItem>& items);

// The first row of `item` whose Rect holds the point and whose text was cut
// when drawn; null when none. Views show a tip with its text.
const PartitionLabel* FindCutLabel(const PartitionViewItem& item, const wxPoint& point);

// One disk's row in the disk map, and the disk map panel's scroll step.
constexpr int kDiskMapRowPitch = 126;

// The process-wide disk map: one model per disk of the storage snapshot.
class CDiskMap {
 public:
  // Drops every model and builds one per disk of g_StorageSnapshot; 0, or 8
  // when a disk cannot be copied (the models made so far stay).
  DWORD Rebuild();
  void Clear();
  // Lays every model out for a client area: bars 126 px apart from (6, 6),
  // the largest disk spanning the width less 12 px. An empty rect is
  // ignored.
  void Layout(const wxRect& rect);

  // Changes with every Rebuild and Clear: a view that keeps pointers into
  // Models compares it to learn that they are gone.
  unsigned Generation() const { return generation_; }

  std::vector<DiskViewModel> Models;
  wxRect LastRect;

 private:
  void Changed();

  unsigned generation_ = 0;
};

extern CDiskMap* g_DiskMap;
// Destroys g_DiskMap and sets it to null; nothing when already null.
void DeleteDiskMap();

// One entry of the colour legend.
struct DiskLegendItem {
  wxColour Colour;
  wxString Label;  // empty until InitDiskMapResources
};
constexpr int kDiskLegendCount = 5;
extern DiskLegendItem g_DiskLegend[kDiskLegendCount];

// The legend's labels in the user's language and the shared brushes and
// pens, between start-up and exit.
void InitDiskMapResources();
void FreeDiskMapResources();

// Painting, with the device context's font and text colour.
void DrawDiskViewModel(wxDC& dc, DiskViewModel& model);
void DrawPartitionItems(wxDC& dc, std::vector<PartitionViewItem>& items);
// Also records where each row was drawn and whether its text fitted.
void DrawPartitionItem(wxDC& dc, PartitionViewItem& item);
// The legend entries left to right, 125 px apart; the used-space entry only
// when asked for.
void DrawDiskLegend(wxDC& dc, const wxRect& rect, bool showUsedSpace);
// The distance between two legend swatches: 125 pixels, or more when a label
// in the DC's font would run into the next swatch.
int DiskLegendStep(wxDC& dc);
