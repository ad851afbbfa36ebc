// The check-box tree in which the user picks partitions: one root item for a
// disk, one item per partition, logical drives below their extended
// partition. The checked partitions are answered as a partition set.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/treectrl.h>

#include "ui/controls/storage_snapshot.h"

// Option bits of the tree (SetExtraStyle).
constexpr uint32_t PARTITIONTREE_SINGLE_CHOICE = 0x10000000;
constexpr uint32_t PARTITIONTREE_NO_SYSTEM = 0x20000000;
// The checks stay as the owner set them: a click changes nothing.
constexpr uint32_t PARTITIONTREE_FIXED = 0x40000000;
// Check boxes only for the partitions a restore can write to, 1 to 16.
constexpr uint32_t PARTITIONTREE_RESTORABLE = 0x08000000;

class CPartitionTreeItemData : public wxTreeItemData {
 public:
  explicit CPartitionTreeItemData(const PartitionDesc* partition) : m_partition(partition) {}
  // Not owned: the record belongs to the disk given to SetDisk.
  const PartitionDesc* m_partition;
};

class CPartitionTreeCtrl : public wxTreeCtrl {
 public:
  CPartitionTreeCtrl();
  CPartitionTreeCtrl(wxWindow* parent, wxWindowID id);

  // The tree's own options; the window's extra style stays as it is.
  void SetExtraStyle(uint32_t bits) { m_options = bits; }
  // The disk must outlive the items.
  void SetDisk(const DiskDesc* disk, uint32_t checkedSet);
  void AddPartitions(const wxTreeItemId& parent, const std::vector<PartitionDesc>& list, uint32_t checkedSet);
  void ApplyMask(const wxTreeItemId& item, uint32_t set);
  uint32_t GetCheckedMask() const;
  const PartitionDesc* GetFirstChecked(const wxTreeItemId& item) const;
  void UncheckAll();
  void UncheckAllExcept(const wxTreeItemId& item, const wxTreeItemId& keep);

  // Whether the item shows a check box, and whether it is checked.
  bool HasCheckBox(const wxTreeItemId& item) const { return GetItemState(item) != wxTREE_ITEMSTATE_NONE; }
  bool IsChecked(const wxTreeItemId& item) const { return GetItemState(item) == 1; }
  const PartitionDesc* PartitionOf(const wxTreeItemId& item) const;

  // Partition set of what an image holds; 0 when the tree shows no image's
  // disk. Written by the owner before SetDisk.
  uint32_t m_backedUpSet = 0;

 private:
  void BuildStateImages();
  void OnStateImageClick(wxTreeEvent& event);

  uint32_t m_options = 0;

  wxDECLARE_DYNAMIC_CLASS(CPartitionTreeCtrl);
  wxDECLARE_EVENT_TABLE();
};
