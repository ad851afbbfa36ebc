// What the disk views' window tests share: the colours a user sees in the
// boxes and the legend, the generated machine installed as the storage
// snapshot, and the tips and cut labels of a view.
#pragma once

#include <gtest/gtest.h>

#include <wx/colour.h>
#include <wx/tipwin.h>
#include <wx/window.h>

#include <memory>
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
  MachineSnapshot() : machine_("diskmap", testsupport::Presented::kYes) {
    if (!machine_.ok()) return;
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

// The first label of these boxes (logical drives included) that was cut
// when drawn.
inline const PartitionLabel* FindCutLabel(const std::vector<PartitionViewItem>& items) {
  for (const PartitionViewItem& item : items) {
    for (const PartitionLabel& label : item.Labels)
      if (!label.Fits) return &label;
    if (const PartitionLabel* cut = FindCutLabel(item.Children)) return cut;
  }
  return nullptr;
}

// A point inside a box, `scroll` px of the drawing scrolled away: below its
// text rows, where no tip opens over a cut label.
inline wxPoint Inside(const PartitionViewItem& item, int scroll = 0) {
  return wxPoint(item.Rect.x + item.Rect.width / 2, item.Rect.y + 75 - scroll);
}

}  // namespace diskviews
