/*
 * Shows a disk's partitions as a tree with check boxes and converts between those boxes and a bit
 * set of partition numbers. SetDisk rebuilds the tree through AddPartitions, which recurses into
 * extended partitions and decides from m_options and m_backedUpSet who gets a box, so both must be
 * set before it runs. The later queries and changes walk the items with VisitBelow. Items point
 * into the DiskDesc passed to SetDisk, which must therefore outlive them.
 */
#include "ui/controls/partition_tree_ctrl.h"

#include <functional>

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/imaglist.h>

#include "storage/partition_mask.h"
#include "ui/controls/display_texts.h"

wxIMPLEMENT_DYNAMIC_CLASS(CPartitionTreeCtrl, wxTreeCtrl);

wxBEGIN_EVENT_TABLE(CPartitionTreeCtrl, wxTreeCtrl)
  EVT_TREE_STATE_IMAGE_CLICK(wxID_ANY, CPartitionTreeCtrl::OnStateImageClick)
wxEND_EVENT_TABLE()

namespace {

const char* const kUnchecked[] = {
    "13 13 14 1",
    "a c #838793",
    "b c #C4C7CF",
    "c c #CCCED3",
    "k c #000000",
    "0 c #F5F5F5",
    "1 c #F6F6F6",
    "2 c #F7F7F7",
    "3 c #F8F8F8",
    "4 c #F9F9F9",
    "5 c #FAFAFA",
    "6 c #FBFBFB",
    "7 c #FCFCFC",
    "8 c #FDFDFD",
    "9 c #FFFFFF",
    "caaaaaaaaaaac",
    "abbbbbbbbbbba",
    "ab0000000000a",
    "ab1111111111a",
    "ab2222222222a",
    "ab3333333333a",
    "ab4444444444a",
    "ab5555555555a",
    "ab6666666666a",
    "ab7777777777a",
    "ab8888888888a",
    "ab9999999999a",
    "caaaaaaaaaaac"};

// The tick of the checked box, over the same box: a row of text per pixel
// row from (3, 3).
const char* const kTick[] = {"......#", ".....##", "#...###", "##.###.", "#####..", ".###...", "..#...."};

// A partition set has one bit for each of the partitions 1 to 31 (bit 31
// stands for the areas outside partitions); a higher number would share a
// lower one's bit, so such a partition is offered no check box.
constexpr DWORD kHighestSelectable = 31;
// A partition restore writes only into partitions 1 to 16 of its destination.
constexpr DWORD kHighestRestorable = 16;

bool Selectable(DWORD number) { return number <= kHighestSelectable; }

bool InSet(uint32_t set, DWORD number) {
  // Number 0 is in no set, whatever bits are on.
  return number != 0 && (set & PartitionMaskBit(static_cast<int>(number))) != 0;
}

// Every item below `item`, depth first, an item's children before its next
// sibling; stops when `visit` returns true.
bool VisitBelow(const wxTreeCtrl& tree, const wxTreeItemId& item,
                const std::function<bool(const wxTreeItemId&)>& visit) {
  // Each level of the recursion has its own cookie, so walking a child's subtree does not disturb
  // the walk over its siblings.
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree.GetFirstChild(item, cookie); child.IsOk(); child = tree.GetNextChild(item, cookie)) {
    if (visit(child) || VisitBelow(tree, child, visit)) return true;
  }
  return false;
}

}  // namespace

// The dynamic class macro needs a constructor without arguments.
CPartitionTreeCtrl::CPartitionTreeCtrl() = default;

CPartitionTreeCtrl::CPartitionTreeCtrl(wxWindow* parent, wxWindowID id)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT,
                 wxDefaultValidator, "treeCtrl") {
  BuildStateImages();
}

void CPartitionTreeCtrl::BuildStateImages() {
  auto* images = new wxImageList(13, 13, true, 2);
  const wxImage box(kUnchecked);
  wxImage ticked = box.Copy();
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      // The 7 by 7 tick covers pixels 3 to 9 of the 13-pixel box, inside its border.
      if (kTick[y][x] == '#') ticked.SetRGB(3 + x, 3 + y, 0, 0, 0);
    }
  }
  // The order matters: the image index is the item state, 0 for unchecked and 1 for checked.
  images->Add(wxBitmap(box));
  images->Add(wxBitmap(ticked));
  // Assigning, unlike setting, hands the list to the tree, which deletes it.
  AssignStateImageList(images);
}

const PartitionDesc* CPartitionTreeCtrl::PartitionOf(const wxTreeItemId& item) const {
  // The cast relies on every item's data being a CPartitionTreeItemData. The root is given none,
  // so it yields null.
  auto* data = item.IsOk() ? static_cast<CPartitionTreeItemData*>(GetItemData(item)) : nullptr;
  return data ? data->m_partition : nullptr;
}

void CPartitionTreeCtrl::SetDisk(const DiskDesc* disk, uint32_t checkedSet) {
  // Comes before the null test, so a null disk leaves an empty tree and no item keeps pointing
  // into the previous disk.
  DeleteAllItems();
  if (disk == nullptr) return;
  const wxTreeItemId root = AddRoot(FormatDiskText(*disk));
  AddPartitions(root, disk->Partitions, checkedSet);
  ExpandAll();
}

void CPartitionTreeCtrl::AddPartitions(const wxTreeItemId& parent, const std::vector<PartitionDesc>& list,
                                       uint32_t checkedSet) {
  for (const PartitionDesc& p : list) {
    // Sets and boxes go by this number, while the item's text shows p.Index.
    const DWORD n = p.Entry.PartitionNumber;
    bool backedUp = true;
    wxString text;
    // An empty set means there is no backup to compare with: every partition then counts as backed
    // up and gets no note.
    if (m_backedUpSet != 0) {
      backedUp = InSet(m_backedUpSet, n);
      text = FormatBackupPartitionText(p, backedUp);
    } else {
      text = FormatPartitionText(p);
    }
    // A partition of the running system says why it has no check box.
    const bool held = p.Type != PT_EXTENDED && (m_options & PARTITIONTREE_NO_SYSTEM) != 0 && p.System != 0;
    if (held) text << " " << _("(In use by the system)");
    const wxTreeItemId item = AppendItem(parent, text);
    // An extended partition has no box itself; its children are judged one by one. With
    // PARTITIONTREE_RESTORABLE on, partition 20 gets no box although its number fits the set.
    if (p.Type == PT_EXTENDED) {
      AddPartitions(item, p.Children, checkedSet);
    } else if (backedUp && Selectable(n) && (!(m_options & PARTITIONTREE_RESTORABLE) || n <= kHighestRestorable) &&
               !held) {
      // Giving the item a state is what makes its box appear; the others stay without a state
      // image.
      SetItemState(item, InSet(checkedSet, n) ? 1 : 0);
    }
    // The tree owns the data object and deletes it with the item, but not the partition it points
    // to.
    SetItemData(item, new CPartitionTreeItemData(&p));
  }
}

void CPartitionTreeCtrl::ApplyMask(const wxTreeItemId& item, uint32_t set) {
  VisitBelow(*this, item, [&](const wxTreeItemId& child) {
    const PartitionDesc* p = PartitionOf(child);
    // Writes both ways: a box whose partition is missing from the set is unticked.
    if (HasCheckBox(child) && p != nullptr) SetItemState(child, InSet(set, p->Entry.PartitionNumber) ? 1 : 0);
    return false;
  });
}

uint32_t CPartitionTreeCtrl::GetCheckedMask() const {
  uint32_t mask = 0;
  const wxTreeItemId root = GetRootItem();
  if (!root.IsOk()) return 0;
  VisitBelow(*this, root, [&](const wxTreeItemId& child) {
    const PartitionDesc* p = PartitionOf(child);
    // Number 0 and numbers above 31 have no bit of their own and must not reach the mask.
    if (IsChecked(child) && p != nullptr && p->Entry.PartitionNumber != 0 && Selectable(p->Entry.PartitionNumber)) {
      mask |= PartitionMaskBit(static_cast<int>(p->Entry.PartitionNumber));
    }
    return false;
  });
  return mask;
}

const PartitionDesc* CPartitionTreeCtrl::GetFirstChecked(const wxTreeItemId& item) const {
  const PartitionDesc* found = nullptr;
  if (!item.IsOk()) return nullptr;
  VisitBelow(*this, item, [&](const wxTreeItemId& child) {
    // Returning true ends the walk, so the result is the first ticked partition in tree order,
    // with logical drives coming at their extended partition's place.
    if (!IsChecked(child)) return false;
    found = PartitionOf(child);
    return true;
  });
  return found;
}

void CPartitionTreeCtrl::UncheckAll() {
  const wxTreeItemId root = GetRootItem();
  if (root.IsOk()) UncheckAllExcept(root, wxTreeItemId());
}

void CPartitionTreeCtrl::UncheckAllExcept(const wxTreeItemId& item, const wxTreeItemId& keep) {
  VisitBelow(*this, item, [&](const wxTreeItemId& child) {
    // With two states, NEXT on a ticked box wraps from 1 to 0. Without the IsChecked test it would
    // tick the unticked ones.
    if (IsChecked(child) && child != keep) SetItemState(child, wxTREE_ITEMSTATE_NEXT);
    return false;
  });
}

void CPartitionTreeCtrl::OnStateImageClick(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (!item.IsOk() || !HasCheckBox(item) || (m_options & PARTITIONTREE_FIXED)) return;
  // The clicked item is left out so that the toggle below still sees its old state: a second click
  // on the ticked box unticks it, leaving nothing chosen.
  if (m_options & PARTITIONTREE_SINGLE_CHOICE) UncheckAllExcept(GetRootItem(), item);
  SetItemState(item, wxTREE_ITEMSTATE_NEXT);
  // Posting queues a copy of the event, so the parent handles it after this handler has returned
  // and reads the new state.
  if (GetParent() != nullptr) wxPostEvent(GetParent(), event);
}
