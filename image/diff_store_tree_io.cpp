// Loading, writing, walking and committing the store's tree blocks.
#include <cstring>

#include "image/diff_store.h"
#include "image/diff_store_tree_internal.h"
#include "storage/trace_log.h"

namespace {
// Moves tree blocks between the disk and the store's block cache, and steps through trees held
// that way. Blocks are checked when they are first read and sealed with a checksum when they are
// written; in between, edits stay in the cache as dirty blocks. A block got from the cache is held
// by reference, so each successful load needs a matching release, either directly or through the
// path that holds it. Commit sets the order in which changes reach the disk.
const WCHAR kTag[] = L"DiffArea";

// Callback for Commit. The dirty mark goes only after a successful write, so a block that failed
// is still dirty for the next attempt.
DWORD WriteDirty(DaBlock* block, void* user) {
  auto* store = static_cast<DaStore*>(user);
  const DWORD rc = WriteTreeBlock(store, block);
  if (rc == 0) CacheClearDirty(&store->cache, block);
  return rc;
}

// Visits a block before its children and stops at the first nonzero result. The depth limit
// refuses a root that claims more levels than a tree may have.
DWORD WalkBlocks(DaTree* tree, DaBlock* block, int depthLeft,
                 DWORD (*visit)(DaStore*, UINT64, DWORD, void*), void* user) {
  DWORD rc = visit(tree->store, block->location, block->size, user);
  if (rc != 0 || DaTreeLevel(block->data) == 0) return rc;
  if (depthLeft <= 0) return DA_CRC_MISMATCH;
  const DWORD count = DaTreeCount(block->data);
  for (DWORD i = 0; i < count && rc == 0; ++i) {
    DaBlock* child = nullptr;
    rc = LoadChild(tree, block->data, i, &child);
    if (rc != 0) break;
    rc = WalkBlocks(tree, child, depthLeft - 1, visit, user);
    CacheRelease(&tree->store->cache, child);
  }
  return rc;
}
}  // namespace

DWORD LoadTreeBlock(DaStore* store, UINT64 location, DWORD size, DaBlock** block) {
  *block = nullptr;
  // Offset 0 belongs to the superblock, and tree blocks start on block boundaries.
  if (location == 0 || location % store->blockSize != 0 || location >= DA_MAX_48BIT) return DA_CRC_MISMATCH;
  bool created = false;
  DaBlock* b = CacheGet(&store->cache, location, size, &created);
  if (b == nullptr) return DA_NO_MEMORY;
  // Only a new cache entry is read and checked. A cached block may hold edits whose checksum is
  // not yet updated, so checking it again would reject good data.
  if (created) {
    DWORD rc = DaStoreIo(store, b->data, location, size, false);
    if (rc == 0 && !DaBlockCrcMatches(b->data, size, datree::CRC)) {
      Trace(kTag, TRACE_ERROR, L"Tree block at %I64u checksum mismatch\n", location);
      rc = DA_CRC_MISMATCH;
    }
    if (rc == 0 && !DaTreeBlockSound(b->data, size, location)) {
      Trace(kTag, TRACE_ERROR, L"Tree block at %I64u is malformed\n", location);
      rc = DA_CRC_MISMATCH;
    }
    if (rc != 0) {
      // Without this, a later load would find the bad contents as a cached block and skip the
      // checks.
      CacheForget(&store->cache, b);
      CacheRelease(&store->cache, b);
      return rc;
    }
  }
  *block = b;
  return 0;
}

DWORD WriteTreeBlock(DaStore* store, DaBlock* block) {
  // Edits leave the checksum stale, so it is computed just before the write.
  DaSealBlock(block->data, block->size, datree::CRC);
  return DaStoreIo(store, block->data, block->location, block->size, true);
}

DWORD TreeOpen(DaStore* store, DaTree* tree, UINT64 location, UINT64 ownerId) {
  // Filled aside, so the caller's tree is unchanged on failure. On success it holds a reference to
  // the root until TreeClose.
  DaTree fresh;
  fresh.store = store;
  fresh.nodeSize = fresh.leafSize = store->blockSize;
  fresh.ownerId = ownerId;
  DWORD rc = LoadTreeBlock(store, location, store->blockSize, &fresh.root);
  if (rc != 0) return rc;
  if (DaGet64(fresh.root->data + datree::OWNER) != ownerId) {
    CacheRelease(&store->cache, fresh.root);
    return DA_BAD_SUPER;
  }
  fresh.rootLocation = location;
  fresh.rootLevel = DaTreeLevel(fresh.root->data);
  *tree = fresh;
  return 0;
}

void TreeClose(DaTree* tree) {
  if (tree->root != nullptr && tree->store != nullptr) CacheRelease(&tree->store->cache, tree->root);
  tree->root = nullptr;
}

// Returns a zeroed, dirty block that the caller holds. It exists in the cache alone until it is
// written, and its space is given back if no cache entry can be had.
DWORD NewTreeBlock(DaTree* tree, DWORD level, DaBlock** block) {
  DaStore* store = tree->store;
  UINT64 location = 0;
  DWORD rc = AllocSpace(store, 1, &location);
  if (rc != 0) return rc;
  bool created = false;
  DaBlock* b = CacheGet(&store->cache, location, tree->nodeSize, &created);
  if (b == nullptr) {
    FreeSpace(store, location, 1);
    return DA_NO_MEMORY;
  }
  std::memset(b->data, 0, b->size);
  DaPut64(b->data + datree::OWN_LOCATION, location);
  DaPut64(b->data + datree::OWNER, tree->ownerId);
  DaPut32(b->data + datree::LEVEL, level);
  CacheMarkDirty(b);
  b->flags.fetch_or(DA_BLOCK_FRESH);
  *block = b;
  return 0;
}

// Drops the block's space and cache entry but not the caller's reference.
void FreeTreeBlock(DaStore* store, DaBlock* block) {
  FreeSpace(store, block->location, 1);
  CacheForget(&store->cache, block);
}

DWORD LoadChild(DaTree* tree, const BYTE* node, DWORD index, DaBlock** child) {
  const DWORD level = DaTreeLevel(node);
  const DWORD size = level == 1 ? tree->leafSize : tree->nodeSize;
  DWORD rc = LoadTreeBlock(tree->store, DaChildLocation(node, index), size, child);
  if (rc != 0) return rc;
  // A level 2 node must lead to level 1 blocks. This keeps a damaged pointer from forming a loop
  // or reaching into another tree.
  if (DaTreeLevel((*child)->data) + 1 != level || DaGet64((*child)->data + datree::OWNER) != tree->ownerId) {
    Trace(kTag, TRACE_ERROR, L"Tree block at %I64u is malformed\n", (*child)->location);
    CacheRelease(&tree->store->cache, *child);
    *child = nullptr;
    return DA_CRC_MISMATCH;
  }
  return 0;
}

// A parent entry carries the first key of its child, so a change climbs only while the entry is
// its block's first. With index 0 at level 1 and 3 at level 2, both are rewritten and the climb
// stops there.
void FixParentKeys(DaPath* path, int fromLevel, const DaKey& key) {
  for (int level = fromLevel + 1; level < path->depth; ++level) {
    DaPathLevel& parent = path->levels[level];
    DaSetEntryKey(parent.block->data, parent.index, key);
    CacheMarkDirty(parent.block);
    if (parent.index != 0) break;
  }
}

// Moves to the next leaf: climbs to the lowest level with a further entry, advances it, then
// descends through first children. At the end of the tree the path is left as it was.
DWORD TreeNext(DaTree* tree, DaPath* path) {
  int level = 1;
  while (level < path->depth &&
         path->levels[level].index + 1 >= DaTreeCount(path->levels[level].block->data))
    ++level;
  if (level >= path->depth) return DA_END_OF_TREE;
  path->levels[level].index++;
  for (; level > 0; --level) {
    DaBlock* child = nullptr;
    const DWORD rc = LoadChild(tree, path->levels[level].block->data, path->levels[level].index, &child);
    if (rc != 0) return rc;
    // The old block is released after its replacement has loaded, so a failed load leaves the path
    // holding a valid reference.
    CacheRelease(&tree->store->cache, path->levels[level - 1].block);
    path->levels[level - 1] = DaPathLevel{child, 0};
  }
  return 0;
}

DWORD TreeStep(DaTree* tree, DaPath* path) {
  path->levels[0].index++;
  // A loop, since the next leaf may be empty.
  while (path->levels[0].index >= DaTreeCount(path->levels[0].block->data)) {
    const DWORD rc = TreeNext(tree, path);
    if (rc != 0) return rc;
  }
  return 0;
}

// Finds the first item at or after the key. A miss can leave the index past the leaf's last entry,
// in which case the item is in a later leaf.
DWORD TreeSeek(DaTree* tree, const DaKey& key, DaPath* path) {
  DWORD rc = TreeSearch(tree, key, path, 0);
  if (rc == 0) return 0;
  if (rc != DA_KEY_NOT_FOUND) return rc;
  while (path->levels[0].index >= DaTreeCount(path->levels[0].block->data)) {
    rc = TreeNext(tree, path);
    if (rc != 0) return rc;
  }
  return 0;
}

// Makes pending changes durable; a null tree writes just the dirty blocks and the space map. A
// tree with a parent records its new root in the parent's item, while the top tree's root goes
// into the superblock. If that item change moves the parent's own root, the parent needs its own
// Commit.
DWORD Commit(DaStore* store, DaTree* tree) {
  bool writeSuper = false;
  if (tree != nullptr && tree->rootChanged) {
    DWORD rc = 0;
    if (tree->parentTree == nullptr) {
      writeSuper = true;  // after the new root block is on disk
    } else {
      BYTE payload[16] = {};
      DWORD size = 0;
      rc = TreeLookup(tree->parentTree, tree->rootKey, payload, sizeof payload, &size);
      // The item must hold all 8 bytes of the location. The buffer has 16 bytes, so
      // rootPayloadOffset must be at most 8.
      if (rc == 0 && size < tree->rootPayloadOffset + 8) rc = DA_CRC_MISMATCH;
      if (rc == 0) {
        DaPut64(payload + tree->rootPayloadOffset, tree->rootLocation);
        rc = UpdateItemPayload(tree->parentTree, tree->rootKey, payload, size < 16 ? size : 16);
      }
      if (rc == 0 && tree->parentTree->ownerId == DA_STREAM_TREE_ID)
        Trace(kTag, TRACE_INFO, L"Diff area stream(%I64u) root entry changed to %I64u\n", tree->ownerId,
              tree->rootLocation);
    }
    if (rc != 0) return rc;
    if (!writeSuper) tree->rootChanged = false;
  }
  // Covers the dirty blocks of the whole store, including the parent item changed above.
  DWORD rc = CacheForEachDirty(&store->cache, WriteDirty, store);
  if (rc != 0) return rc;
  if (writeSuper) {
    DaPut64(store->super + dasuper::ROOT_LOCATION, tree->rootLocation);
    DaSealBlock(store->super, DA_SUPER_SIZE, dasuper::CRC);
    rc = DaStoreIo(store, store->super, 0, DA_SUPER_SIZE, true);
    if (rc != 0) return rc;
    // Cleared last, so after a failed write the next Commit writes the superblock again.
    tree->rootChanged = false;
  }
  return FlushSpaceMap(store);
}

DWORD TreeForEachBlock(DaTree* tree, DWORD (*visit)(DaStore*, UINT64, DWORD, void*), void* user) {
  return WalkBlocks(tree, tree->root, DA_MAX_LEVELS, visit, user);
}
