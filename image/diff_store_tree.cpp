// Search, insertion and splitting in the store's B-trees. Splits happen on
// the way down, so an insert never climbs back more than one level; a search
// that changed the tree starts again from the root, a bounded number of times.
#include "image/diff_store_tree.h"

#include "image/diff_store.h"
#include "image/diff_store_tree_edit.h"
#include "image/diff_store_tree_internal.h"
#include "storage/trace_log.h"

namespace {

// Finds keys in the B-trees and makes room for new ones. TreeSearch repeats SearchOnce, which
// descends from the root and splits at most one full block per pass; after a split the path is
// stale and the next pass starts over. The resulting path tells TreeInsertItem where to put the
// item, and the look-up and update functions where to read or write. A path holds counted
// references to its blocks, so whoever receives one must hand it to PathRelease.
const WCHAR kTag[] = L"DiffArea";
// A pass makes at most one split, so this bounds the splits of a single insert; TreeSearch returns
// DA_NO_SPACE when they are used up.
constexpr int kMaxRestarts = 16;

// Binary search of a block's entries: index of the first key >= key.
DWORD LowerBound(const BYTE* block, const DaKey& key, bool* exact) {
  // The answer stays within lo..hi. For keys 10, 20, 30 and key 25, mid 1 moves lo to 2, then mid
  // 2 moves hi to 2: index 2, not exact. If every key is smaller, the result is the entry count.
  DWORD lo = 0, hi = DaTreeCount(block);
  while (lo < hi) {
    const DWORD mid = lo + (hi - lo) / 2;
    if (DaCompareKeys(DaEntryKey(block, mid), key) < 0) lo = mid + 1;
    else hi = mid;
  }
  *exact = lo < DaTreeCount(block) && DaCompareKeys(DaEntryKey(block, lo), key) == 0;
  return lo;
}

// A new root one level higher whose single entry points at the old root.
DWORD GrowRoot(DaTree* tree, DaPath* path) {
  DaStore* store = tree->store;
  const DWORD oldLevel = tree->rootLevel;
  // Levels index the path's array of DA_MAX_LEVELS entries, so the tree may not grow past it.
  if (oldLevel + 1 >= DWORD(DA_MAX_LEVELS)) return DA_NO_SPACE;
  DaBlock* root = nullptr;
  const DWORD rc = NewTreeBlock(tree, oldLevel + 1, &root);
  if (rc != 0) return rc;
  DaBlock* old = tree->root;
  // The entry needs the smallest key below it; an empty old root has none, so the zero key stands
  // in.
  const DaKey first = DaTreeCount(old->data) > 0 ? DaEntryKey(old->data, 0) : DaKey{0, 0, 0};
  NodeInsertAt(root->data, 0, first, old->location);
  Trace(kTag, TRACE_INFO, L"replace root %I64u with %I64u, new level: %u\n", old->location, root->location,
        oldLevel + 1);
  tree->root = root;  // the reference NewTreeBlock gave
  tree->rootLocation = root->location;
  tree->rootLevel = oldLevel + 1;
  tree->rootChanged = true;
  // The tree and the path each hold a reference to the new root. The one from NewTreeBlock went to
  // the tree, this one is for the path.
  root->refCount.fetch_add(1);
  // The old root is child 0, so the split that follows finds its parent and index in the path as
  // for any other block.
  path->levels[oldLevel + 1] = DaPathLevel{root, 0};
  if (path->depth < int(oldLevel) + 2) path->depth = int(oldLevel) + 2;
  CacheRelease(StoreCache(store), old);  // the tree's reference; the path keeps its own
  return 0;
}

// Makes room for key but does not insert it. The parent can take one more entry, because
// SearchOnce splits full nodes before it goes below them.
DWORD SplitLeaf(DaTree* tree, DaPath* path, const DaKey& key) {
  DaStore* store = tree->store;
  const DWORD bs = tree->leafSize;
  if (path->depth == 1) {
    const DWORD rc = GrowRoot(tree, path);
    if (rc != 0) return rc;
  }
  DaBlock* leaf = path->levels[0].block;
  // Bound after GrowRoot, which fills this level when the leaf was the root.
  DaPathLevel& parent = path->levels[1];
  std::vector<DaLeafItem> items = LeafItems(leaf->data, bs);
  const DWORD count = DWORD(items.size());
  const DWORD index = path->levels[0].index;
  DaBlock* right = nullptr;
  DWORD rc = NewTreeBlock(tree, 0, &right);
  if (rc != 0) return rc;
  Trace(kTag, TRACE_DEBUG, L"Object(%I64u), create new leaf at %I64u\n", tree->ownerId, right->location);
  // Stays in use if key lies behind the last item. For keys 10, 20, 30 and a new 40, the right
  // leaf is empty under separator 40, and the next pass lands in it.
  DaKey separator = key;
  if (index < count) {
    // Split where the bytes are halved, keeping at least one item on the right.
    DWORD total = 0;
    for (const auto& item : items) total += DWORD(item.payload.size()) + DA_ENTRY_SIZE;
    DWORD split = 0, sum = 0;
    // With four items of 100 bytes each, entry included, half is 200 and split ends at 2. With 300
    // and 100 the first alone passes half, split stays 0 and is raised to 1 below, so the left
    // leaf is not emptied.
    while (split + 1 < count && sum + items[split].payload.size() + DA_ENTRY_SIZE <= total / 2) {
      sum += DWORD(items[split].payload.size()) + DA_ENTRY_SIZE;
      ++split;
    }
    if (split == 0 && count > 1) split = 1;
    if (split == 0 && index == 0) split = 0;  // one item: it moves right, the new one stays left
    LeafRebuild(right->data, bs, items.data() + split, count - split);
    LeafRebuild(leaf->data, bs, items.data(), split);
    separator = items[split].key;
  }
  // else: the new item goes past the leaf's end and a new empty leaf takes it.
  NodeInsertAt(parent.block->data, parent.index + 1, separator, right->location);
  CacheMarkDirty(leaf);
  CacheMarkDirty(parent.block);
  CacheRelease(StoreCache(store), right);
  return 0;
}

// Moves the upper half of a full node into a new right neighbour: of 101 entries, 50 stay and 51
// move. The parent has room for the extra entry, as it was checked earlier in the same descent.
DWORD SplitNode(DaTree* tree, DaPath* path, int level) {
  DaStore* store = tree->store;
  if (DWORD(level) == tree->rootLevel) {
    const DWORD rc = GrowRoot(tree, path);
    if (rc != 0) return rc;
  }
  DaBlock* node = path->levels[level].block;
  DaPathLevel& parent = path->levels[level + 1];
  DaBlock* right = nullptr;
  const DWORD rc = NewTreeBlock(tree, DWORD(level), &right);
  if (rc != 0) return rc;
  const DWORD count = DaTreeCount(node->data);
  const DWORD split = count / 2;
  for (DWORD i = split; i < count; ++i)
    NodeInsertAt(right->data, i - split, DaEntryKey(node->data, i), DaChildLocation(node->data, i));
  // Removes from the back, so the remaining indexes stay valid.
  for (DWORD i = count; i > split; --i) NodeRemoveAt(node->data, tree->nodeSize, i - 1);
  NodeInsertAt(parent.block->data, parent.index + 1, DaEntryKey(right->data, 0), right->location);
  CacheMarkDirty(node);
  CacheMarkDirty(parent.block);
  CacheRelease(StoreCache(store), right);
  return 0;
}

// One pass from the root. Returns 0 for a match, DA_KEY_NOT_FOUND with the insert position,
// DA_PATH_CHANGED after a split, or an error, which can leave the path partly filled.
DWORD SearchOnce(DaTree* tree, const DaKey& key, DaPath* path, int change) {
  DaStore* store = tree->store;
  PathRelease(store, path);
  DaBlock* block = tree->root;
  block->refCount.fetch_add(1);
  DWORD level = DaTreeLevel(block->data);
  // The level indexes the path's array, so it is checked before use. The block is not in the path
  // yet and must be released here.
  if (level != tree->rootLevel || level >= DWORD(DA_MAX_LEVELS)) {
    CacheRelease(StoreCache(store), block);
    return DA_CRC_MISMATCH;
  }
  path->depth = int(level) + 1;
  for (;;) {
    // The block enters the path before anything can fail, so PathRelease covers it on each exit
    // below.
    path->levels[level] = DaPathLevel{block, 0};
    const BYTE* data = block->data;
    const DWORD count = DaTreeCount(data);
    bool exact = false;
    DWORD index = LowerBound(data, key, &exact);
    if (level == 0) {
      path->levels[0].index = index;
      // An exact match returns before the space test, so inserting an existing key does not split
      // the leaf.
      if (exact) return 0;
      if (change > 0 && DaLeafFreeSpace(data, tree->leafSize) < DWORD(change) + DA_ENTRY_SIZE) {
        const DWORD rc = SplitLeaf(tree, path, key);
        return rc != 0 ? rc : DA_PATH_CHANGED;
      }
      return DA_KEY_NOT_FOUND;
    }
    // Splitting early keeps a free entry in each node passed, which a split one level below will
    // need. If nodeSize / DA_ENTRY_SIZE is 160, a node splits at 155 entries.
    if (change > 0 && count >= tree->nodeSize / DA_ENTRY_SIZE - 5) {
      const DWORD rc = SplitNode(tree, path, int(level));
      return rc != 0 ? rc : DA_PATH_CHANGED;
    }
    // The child with the largest key <= key, the first child for a smaller key.
    if (!exact && index > 0) --index;
    path->levels[level].index = index;
    DaBlock* child = nullptr;
    const DWORD rc = LoadChild(tree, data, index, &child);
    if (rc != 0) return rc;
    block = child;
    --level;
  }
}

}  // namespace

DaBlockCache* StoreCache(DaStore* store) { return &store->cache; }

// Goes through all levels and not just depth, so a partly filled path is released too. The entries
// are cleared, which makes a second call harmless.
void PathRelease(DaStore* store, DaPath* path) {
  for (int i = 0; i < DA_MAX_LEVELS; ++i) {
    if (path->levels[i].block != nullptr) CacheRelease(&store->cache, path->levels[i].block);
    path->levels[i] = DaPathLevel{nullptr, 0};
  }
  path->depth = 0;
}

DWORD TreeSearch(DaTree* tree, const DaKey& key, DaPath* path, int change) {
  // A payload too big for an empty leaf would not fit after any number of splits.
  if (change > 0 && DWORD(change) > DaMaxPayload(tree->leafSize)) return DA_INVALID_PARAMETER;
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    const DWORD rc = SearchOnce(tree, key, path, change);
    if (rc != DA_PATH_CHANGED) {
      // With 0 or DA_KEY_NOT_FOUND the caller gets a filled path and must release it; after other
      // results it is already empty.
      if (rc != 0 && rc != DA_KEY_NOT_FOUND) PathRelease(tree->store, path);
      return rc;
    }
  }
  PathRelease(tree->store, path);
  return DA_NO_SPACE;
}

// Makes the entry and reserves the payload, which the caller fills while it still holds the path.
DWORD TreeInsertItem(DaTree* tree, DaPath* path, const DaKey& key, DWORD payloadSize) {
  DaBlock* leaf = path->levels[0].block;
  if (leaf == nullptr) return DA_INVALID_PARAMETER;
  if (DaLeafFreeSpace(leaf->data, tree->leafSize) < payloadSize + DA_ENTRY_SIZE) return DA_NO_SPACE;
  const DWORD index = path->levels[0].index;
  LeafInsertAt(leaf->data, tree->leafSize, index, key, payloadSize);
  CacheMarkDirty(leaf);
  const DWORD count = DaTreeCount(leaf->data);
  if (index + 1 < count) Trace(kTag, TRACE_NOTICE, L"Insert item at %u, number of items: %u\n", index, count);
  // A new first key is smaller than the key the parents hold for this leaf, so theirs must follow.
  if (index == 0) FixParentKeys(path, 0, key);
  return 0;
}

// An existing item is not overwritten; the result is DA_ITEM_EXISTS.
DWORD TreeInsert(DaTree* tree, const DaKey& key, const void* payload, DWORD payloadSize) {
  DaPath path;
  DWORD rc = TreeSearch(tree, key, &path, int(payloadSize));
  if (rc == 0) rc = DA_ITEM_EXISTS;
  else if (rc == DA_KEY_NOT_FOUND) {
    rc = TreeInsertItem(tree, &path, key, payloadSize);
    if (rc == 0 && payloadSize != 0)
      std::memcpy(DaItemPayload(PathLeaf(&path), PathIndex(&path)), payload, payloadSize);
  }
  PathRelease(tree->store, &path);
  return rc;
}

DWORD TreeLookup(DaTree* tree, const DaKey& key, void* payload, DWORD capacity, DWORD* size) {
  DaPath path;
  DWORD rc = TreeSearch(tree, key, &path, 0);
  if (rc == DA_KEY_NOT_FOUND) rc = DA_ITEM_NOT_FOUND;
  if (rc == 0) {
    const DWORD n = DaItemPayloadSize(PathLeaf(&path), PathIndex(&path));
    // The full size, even if more than capacity: an item of 200 bytes read into 64 reports 200 and
    // copies 64.
    if (size) *size = n;
    std::memcpy(payload, DaItemPayload(PathLeaf(&path), PathIndex(&path)), n < capacity ? n : capacity);
  }
  PathRelease(tree->store, &path);
  return rc;
}

// Overwrites the first size bytes of an existing item. A longer item keeps its tail; a shorter one
// is refused, since items do not grow here.
DWORD UpdateItemPayload(DaTree* tree, const DaKey& key, const void* payload, DWORD size) {
  DaPath path;
  DWORD rc = TreeSearch(tree, key, &path, 0);
  if (rc == DA_KEY_NOT_FOUND) rc = DA_ITEM_NOT_FOUND;
  if (rc == 0) {
    if (DaItemPayloadSize(PathLeaf(&path), PathIndex(&path)) < size) {
      rc = DA_INVALID_PARAMETER;
    } else {
      std::memcpy(DaItemPayload(PathLeaf(&path), PathIndex(&path)), payload, size);
      CacheMarkDirty(path.levels[0].block);
    }
  }
  PathRelease(tree->store, &path);
  return rc;
}

DWORD FindRootItem(DaTree* tree, UINT64 objectId, UINT64* location) {
  DaPath path;
  // Looks for the largest possible offset, so the search normally ends just behind the object's
  // last root item. With offsets 0 and 7, the entry before that position is the one at 7.
  DWORD rc = TreeSearch(tree, DaKey{objectId, DA_TYPE_ROOT, ~UINT64{0}}, &path, 0);
  if (rc == 0 || rc == DA_KEY_NOT_FOUND) {
    const BYTE* leaf = PathLeaf(&path);
    DWORD index = PathIndex(&path);
    if (rc == DA_KEY_NOT_FOUND) {
      rc = DA_ITEM_NOT_FOUND;
      if (index > 0) {
        --index;
        const DaKey found = DaEntryKey(leaf, index);
        // The entry before may belong to another object or type, so it is checked before its
        // payload is read.
        if (found.objectId == objectId && uint32_t(found.type) == uint32_t(DA_TYPE_ROOT) &&
            DaItemPayloadSize(leaf, index) >= 8) {
          *location = DaGet64(leaf + DA_TREE_HEADER + DaItemPayloadOffset(leaf, index));
          rc = 0;
        }
      }
    } else if (DaItemPayloadSize(leaf, index) >= 8) {
      *location = DaGet64(leaf + DA_TREE_HEADER + DaItemPayloadOffset(leaf, index));
    } else {
      rc = DA_ITEM_NOT_FOUND;
    }
  }
  PathRelease(tree->store, &path);
  return rc;
}
