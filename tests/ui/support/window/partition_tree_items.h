// Finds a partition's row in a partition tree, as the tests that click its
// check boxes need it.
#pragma once

#include <wx/treebase.h>

#include "platform/types.h"
#include "ui/controls/partition_tree_ctrl.h"
#include "ui/controls/storage_snapshot.h"

namespace uitest {

// The item of partition number n below `below` (the root when not given),
// depth first; not ok when the tree has none.
inline wxTreeItemId PartitionItem(CPartitionTreeCtrl* tree, DWORD n, wxTreeItemId below = wxTreeItemId()) {
  if (!below.IsOk()) below = tree->GetRootItem();
  wxTreeItemIdValue cookie;
  for (wxTreeItemId c = tree->GetFirstChild(below, cookie); c.IsOk(); c = tree->GetNextChild(below, cookie)) {
    const PartitionDesc* p = tree->PartitionOf(c);
    if (p != nullptr && p->Entry.PartitionNumber == n) return c;
    const wxTreeItemId inner = PartitionItem(tree, n, c);
    if (inner.IsOk()) return inner;
  }
  return wxTreeItemId();
}

}  // namespace uitest
