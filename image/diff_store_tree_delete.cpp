// Deletion in the store's B-trees: removing an item, merging a thin leaf or
// node into a neighbour, dropping emptied blocks from their parents and
// collapsing a root left with one child.
#include <cstring>

#include "image/diff_store.h"
#include "image/diff_store_tree_edit.h"
#include "image/diff_store_tree_internal.h"

namespace {

// Removes items and keeps the trees compact. TreeDelete finds the item and TreeDeleteItem takes it
// out of its leaf; an emptied or thin leaf then costs its parent an entry, through RemoveChild
// directly or by way of MergeLeaf. RemoveChild and MergeNode call each other one level higher at a
// time until a node stays full enough, finds no neighbour with room or is the root, where
// ShrinkRoot takes over. The path must come from a fresh search, and after a deletion it is good
// only for PathRelease.
DWORD RemoveChild(DaTree* tree, DaPath* path, int level);

// The root node lost an entry: a root with a single child hands over to it.
DWORD ShrinkRoot(DaTree* tree) {
  DaStore* store = tree->store;
  // Loops because the child that takes over may itself have a single child.
  while (tree->rootLevel > 0) {
    BYTE* data = tree->root->data;
    const DWORD count = DaTreeCount(data);
    if (count > 1) break;
    // The block is reused where it lies, so the root's location stays the same and rootChanged
    // need not be set.
    if (count == 0) {  // nothing left below: the root becomes an empty leaf
      std::memset(data + DA_TREE_HEADER, 0, tree->nodeSize - DA_TREE_HEADER);
      DaPut32(data + datree::LEVEL, 0);
      tree->rootLevel = 0;
      CacheMarkDirty(tree->root);
      break;
    }
    DaBlock* child = nullptr;
    const DWORD rc = LoadChild(tree, data, 0, &child);
    if (rc != 0) return rc;
    DaBlock* old = tree->root;
    // The reference from LoadChild passes to the tree. The old root is freed only after the tree
    // has let go of it, and the path still holds its own reference.
    tree->root = child;
    tree->rootLocation = child->location;
    tree->rootLevel = DaTreeLevel(child->data);
    tree->rootChanged = true;
    FreeTreeBlock(store, old);
    CacheRelease(&store->cache, old);
  }
  return 0;
}

// Merges the leaf at path level 0 into a neighbour that has room for all of it.
DWORD MergeLeaf(DaTree* tree, DaPath* path) {
  DaStore* store = tree->store;
  const DWORD bs = tree->leafSize;
  DaBlock* leaf = path->levels[0].block;
  DaPathLevel& parent = path->levels[1];
  const DWORD parentCount = DaTreeCount(parent.block->data);
  const DWORD used = LeafUsed(leaf->data, bs);
  if (parent.index > 0) {
    DaBlock* left = nullptr;
    DWORD rc = LoadChild(tree, parent.block->data, parent.index - 1, &left);
    if (rc != 0) return rc;
    // All or nothing: with 300 bytes used, a left leaf with 400 free takes everything, one with
    // 200 free takes none. Its first key does not change, so its separator stays right.
    if (DaLeafFreeSpace(left->data, bs) >= used) {
      std::vector<DaLeafItem> items = LeafItems(left->data, bs);
      std::vector<DaLeafItem> mine = LeafItems(leaf->data, bs);
      items.insert(items.end(), mine.begin(), mine.end());
      LeafRebuild(left->data, bs, items.data(), items.size());
      CacheMarkDirty(left);
      CacheRelease(&store->cache, left);
      // The parent's entry goes before the block is freed, so no entry points at released space.
      // The path's reference keeps leaf valid until then.
      rc = RemoveChild(tree, path, 1);
      FreeTreeBlock(store, leaf);
      return rc;
    }
    CacheRelease(&store->cache, left);
  }
  if (parent.index + 1 < parentCount) {
    DaBlock* right = nullptr;
    DWORD rc = LoadChild(tree, parent.block->data, parent.index + 1, &right);
    if (rc != 0) return rc;
    if (DaLeafFreeSpace(right->data, bs) >= used) {
      // This leaf's items are the smaller ones and go in front.
      std::vector<DaLeafItem> items = LeafItems(leaf->data, bs);
      std::vector<DaLeafItem> theirs = LeafItems(right->data, bs);
      items.insert(items.end(), theirs.begin(), theirs.end());
      LeafRebuild(right->data, bs, items.data(), items.size());
      CacheMarkDirty(right);
      CacheRelease(&store->cache, right);
      // The right leaf now starts with a smaller key. It has to be set before RemoveChild, which
      // moves this entry down one place and may pass its key on to the levels above.
      DaSetEntryKey(parent.block->data, parent.index + 1, items[0].key);
      CacheMarkDirty(parent.block);
      rc = RemoveChild(tree, path, 1);
      FreeTreeBlock(store, leaf);
      return rc;
    }
    CacheRelease(&store->cache, right);
  }
  // No neighbour has room, so the thin leaf stays; that is a valid state.
  return 0;
}

// Merges the node at level into a neighbour when both fit in one block.
DWORD MergeNode(DaTree* tree, DaPath* path, int level) {
  DaStore* store = tree->store;
  DaBlock* node = path->levels[level].block;
  DaPathLevel& parent = path->levels[level + 1];
  const DWORD parentCount = DaTreeCount(parent.block->data);
  const DWORD count = DaTreeCount(node->data);
  // If nodeSize / DA_ENTRY_SIZE is 160, a merged node has at most 154 entries while inserts split
  // at 155, so a merge does not cause a split at once.
  const DWORD roomy = tree->nodeSize / DA_ENTRY_SIZE - 6;  // stays below the split threshold
  if (parent.index > 0) {
    DaBlock* left = nullptr;
    DWORD rc = LoadChild(tree, parent.block->data, parent.index - 1, &left);
    if (rc != 0) return rc;
    const DWORD leftCount = DaTreeCount(left->data);
    if (leftCount + count <= roomy) {
      for (DWORD i = 0; i < count; ++i)
        NodeInsertAt(left->data, leftCount + i, DaEntryKey(node->data, i), DaChildLocation(node->data, i));
      CacheMarkDirty(left);
      CacheRelease(&store->cache, left);
      rc = RemoveChild(tree, path, level + 1);
      FreeTreeBlock(store, node);
      return rc;
    }
    CacheRelease(&store->cache, left);
  }
  if (parent.index + 1 < parentCount) {
    DaBlock* right = nullptr;
    DWORD rc = LoadChild(tree, parent.block->data, parent.index + 1, &right);
    if (rc != 0) return rc;
    if (DaTreeCount(right->data) + count <= roomy) {
      // Inserting at i puts the entries in front of the right node's own in their old order.
      for (DWORD i = 0; i < count; ++i)
        NodeInsertAt(right->data, i, DaEntryKey(node->data, i), DaChildLocation(node->data, i));
      CacheMarkDirty(right);
      DaSetEntryKey(parent.block->data, parent.index + 1, DaEntryKey(right->data, 0));
      CacheMarkDirty(parent.block);
      CacheRelease(&store->cache, right);
      rc = RemoveChild(tree, path, level + 1);
      FreeTreeBlock(store, node);
      return rc;
    }
    CacheRelease(&store->cache, right);
  }
  return 0;
}

// Removes the entry at the path's index of the node at level.
DWORD RemoveChild(DaTree* tree, DaPath* path, int level) {
  // The caller has already moved or dropped what lay below this entry.
  DaBlock* node = path->levels[level].block;
  const DWORD index = path->levels[level].index;
  NodeRemoveAt(node->data, tree->nodeSize, index);
  CacheMarkDirty(node);
  if (level == path->depth - 1) return ShrinkRoot(tree);
  const DWORD count = DaTreeCount(node->data);
  // An empty node has no key to stand for it, so it leaves its parent as well, and this can repeat
  // up to the root.
  if (count == 0) {
    const DWORD rc = RemoveChild(tree, path, level + 1);
    FreeTreeBlock(tree->store, node);
    return rc;
  }
  // The first key changed, so the levels above must be corrected before a merge compares or moves
  // anything.
  if (index == 0) FixParentKeys(path, level, DaEntryKey(node->data, 0));
  // With the same 160, a node below 79 entries looks for a neighbour to join.
  if (count < (tree->nodeSize / DA_ENTRY_SIZE - 2) / 2) return MergeNode(tree, path, level);
  return 0;
}

}  // namespace

// Takes out the item the path points at. The caller still releases the path.
DWORD TreeDeleteItem(DaTree* tree, DaPath* path) {
  DaBlock* leaf = path->levels[0].block;
  const DWORD bs = tree->leafSize;
  const DWORD index = path->levels[0].index;
  if (leaf == nullptr || index >= DaTreeCount(leaf->data)) return DA_INVALID_PARAMETER;
  LeafRemoveAt(leaf->data, bs, index);
  CacheMarkDirty(leaf);
  if (path->depth == 1) return 0;  // the root leaf stays, even empty
  const DWORD count = DaTreeCount(leaf->data);
  if (count == 0) {
    const DWORD rc = RemoveChild(tree, path, 1);
    FreeTreeBlock(tree->store, leaf);
    return rc;
  }
  // Not needed for a later item, as the parents know a leaf by its first key.
  if (index == 0) FixParentKeys(path, 0, DaEntryKey(leaf->data, 0));
  // A leaf with less than a third of its space in use is merged: of 3000 usable bytes, below 1000.
  if (LeafUsed(leaf->data, bs) < (bs - DA_TREE_HEADER) / 3) return MergeLeaf(tree, path);
  return 0;
}

// The change of -1 marks a delete; as the search splits only for positive values, the tree keeps
// its shape until the item is found.
DWORD TreeDelete(DaTree* tree, const DaKey& key) {
  DaPath path;
  DWORD rc = TreeSearch(tree, key, &path, -1);
  if (rc == DA_KEY_NOT_FOUND) rc = DA_ITEM_NOT_FOUND;
  if (rc == 0) rc = TreeDeleteItem(tree, &path);
  PathRelease(tree->store, &path);
  return rc;
}
