// What the disk views' window tests share: the colours a user sees in the
// boxes and the legend, the generated machine installed as the storage
// snapshot, and the tips and cut labels of a view.
#pragma once

#include <gtest/gtest.h>

#include <wx/colour.h>
#include <wx/tipwin.h>
#include <wx/window.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ui/controls/disk_map.h"

namespace diskviews {

inline const wxColour kWhite(255, 255, 255);
inline const wxColour kGrey(128, 128, 128);
inline const wxColour kUnallocated(64, 192, 64);
inline const wxColour kPrimary(0, 0, 128);
inline const wxColour kExtended(128, 192, 192);
inline const wxColour kLogical(0, 0, 255);
inline const wxColour kUsed(224, 224, 224);
inline const wxColour kHighlight(224, 16, 80);

// The "diskmap" machine (an MBR disk with volumes, a hidden partition and
// an extended partition, a GPT disk, a blank disk) as g_StorageSnapshot,
// with the legend's texts and the shared brushes set up as at start-up.
class MachineSnapshot {
 public:
  // `change`, when given, edits the machine's copy (its tables, its
  // description) before the platform layer is handed it; false fails.
  explicit MachineSnapshot(const std::function<bool(testsupport::TestMachine&)>& change = nullptr)
      : machine_("diskmap", change ? testsupport::Presented::kNo : testsupport::Presented::kYes) {
    if (!machine_.ok()) return;
    if (change && (!change(machine_) || !machine_.Reload())) return;
    snapshot_ = std::make_unique<CStorageSnapshot>();
    EXPECT_EQ(snapshot_->Refresh(), 0u);
    EXPECT_EQ(snapshot_->disks.size(), 3u);
    g_StorageSnapshot = snapshot_.get();
    InitDiskMapResources();
  }
  ~MachineSnapshot() {
    FreeDiskMapResources();
    g_StorageSnapshot = nullptr;
  }
  MachineSnapshot(const MachineSnapshot&) = delete;
  MachineSnapshot& operator=(const MachineSnapshot&) = delete;

  bool ok() const { return machine_.ok() && snapshot_ && snapshot_->disks.size() == 3; }
  const testsupport::TestMachine& machine() const { return machine_; }
  // After the disks were written: the snapshot as the machine is now.
  void Refresh() { EXPECT_EQ(snapshot_->Refresh(), 0u); }
  const DiskDesc& Disk(size_t i) const { return snapshot_->disks[i]; }
  std::string Image(int disk) const { return machine_.Image(disk); }

 private:
  testsupport::TestMachine machine_;
  std::unique_ptr<CStorageSnapshot> snapshot_;
};

// The tips a view has open.
inline std::vector<wxTipWindow*> Tips(const wxWindow* view) {
  std::vector<wxTipWindow*> out;
  for (wxWindow* child : view->GetChildren())
    if (auto* tip = dynamic_cast<wxTipWindow*>(child); tip != nullptr && tip->IsShown()) out.push_back(tip);
  return out;
}

// Every tip window a view still has, shown or not: a closed tip is gone,
// not merely hidden.
inline size_t TipWindows(const wxWindow* view) {
  size_t count = 0;
  for (wxWindow* child : view->GetChildren())
    if (dynamic_cast<wxTipWindow*>(child) != nullptr && !child->IsBeingDeleted()) ++count;
  return count;
}

// A label that was cut when drawn, and the box it belongs to.
struct CutLabel {
  PartitionViewItem* item = nullptr;
  const PartitionLabel* label = nullptr;
};

// The first cut label of these boxes (logical drives included).
inline CutLabel FindCut(std::vector<PartitionViewItem>& items) {
  for (PartitionViewItem& item : items) {
    for (const PartitionLabel& label : item.Labels)
      if (!label.Fits) return {&item, &label};
    if (CutLabel cut = FindCut(item.Children); cut.item != nullptr) return cut;
  }
  return {};
}

inline const PartitionLabel* FindCutLabel(std::vector<PartitionViewItem>& items) { return FindCut(items).label; }

// The middle of a label's row, `scroll` px of the drawing scrolled away:
// where the tip opens over the cut text and takes the pointer's place.
inline wxPoint OnLabel(const PartitionLabel& label, int scroll = 0) {
  return wxPoint(label.Rect.x + label.Rect.width / 2, label.Rect.y + label.Rect.height / 2 - scroll);
}

// A point inside a box, `scroll` px of the drawing scrolled away: below its
// text rows, where no tip opens over a cut label.
inline wxPoint Inside(const PartitionViewItem& item, int scroll = 0) {
  return wxPoint(item.Rect.x + item.Rect.width / 2, item.Rect.y + 75 - scroll);
}

}  // namespace diskviews
