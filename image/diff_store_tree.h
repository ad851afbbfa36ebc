// B-trees of the differential store: search with splits on the way down,
// iteration, insertion and deletion with rebalancing, root-item look-ups and
// the commit that writes every dirty tree block.
#pragma once

#include "image/diff_store_cache.h"
#include "image/diff_store_format.h"

struct DaStore;

// One open tree. The pointer to its root lives in the super block (root
// tree), in a "RoOt" item of the root tree, or in a "StRm" item's payload at
// +8 of the stream tree (a stream's tree).
struct DaTree {
  DaStore* store = nullptr;
  DaBlock* root = nullptr;  // counted reference
  DWORD nodeSize = DA_BLOCK_SIZE;
  DWORD leafSize = DA_BLOCK_SIZE;
  UINT64 ownerId = 0;
  DaTree* parentTree = nullptr;  // null for the root tree
  DaKey rootKey{};
  size_t rootPayloadOffset = 0;
  UINT64 rootLocation = 0;
  DWORD rootLevel = 0;
  bool rootChanged = false;
};

struct DaPathLevel {
  DaBlock* block;  // counted reference
  DWORD index;
};

struct DaPath {
  DaPathLevel levels[DA_MAX_LEVELS] = {};
  int depth = 0;  // levels in use; levels[0] is the leaf
};

void PathRelease(DaStore* store, DaPath* path);

DWORD LoadTreeBlock(DaStore* store, UINT64 location, DWORD size, DaBlock** block);
DWORD WriteTreeBlock(DaStore* store, DaBlock* block);

// Opens a tree whose root is at location: the root block is loaded and its
// owner must be ownerId.
DWORD TreeOpen(DaStore* store, DaTree* tree, UINT64 location, UINT64 ownerId);
void TreeClose(DaTree* tree);

// change > 0: an insert of a payload of that many bytes follows; < 0 a delete.
DWORD TreeSearch(DaTree* tree, const DaKey& key, DaPath* path, int change);
// Moves the path to the first entry of the next leaf.
DWORD TreeNext(DaTree* tree, DaPath* path);
// Positions the path at the first item whose key is >= key (DA_END_OF_TREE
// when there is none).
DWORD TreeSeek(DaTree* tree, const DaKey& key, DaPath* path);
// After TreeSeek or an iteration step: the next item in key order.
DWORD TreeStep(DaTree* tree, DaPath* path);
// The path must come from TreeSearch with change = payloadSize.
DWORD TreeInsertItem(DaTree* tree, DaPath* path, const DaKey& key, DWORD payloadSize);
DWORD TreeDeleteItem(DaTree* tree, DaPath* path);

inline BYTE* PathLeaf(const DaPath* p) { return p->levels[0].block->data; }
inline DWORD PathIndex(const DaPath* p) { return p->levels[0].index; }

// Insert and delete of a whole item, for callers that need nothing else.
DWORD TreeInsert(DaTree* tree, const DaKey& key, const void* payload, DWORD payloadSize);
DWORD TreeDelete(DaTree* tree, const DaKey& key);
// Exact look-up; copies at most capacity bytes of the payload.
DWORD TreeLookup(DaTree* tree, const DaKey& key, void* payload, DWORD capacity, DWORD* size);
DWORD UpdateItemPayload(DaTree* tree, const DaKey& key, const void* payload, DWORD size);
DWORD FindRootItem(DaTree* tree, UINT64 objectId, UINT64* location);

// Records the tree's new root pointer, then writes every dirty block.
DWORD Commit(DaStore* store, DaTree* tree);

// Calls visit for every block of the tree (parents first); used to walk the
// space a tree uses and to free it.
DWORD TreeForEachBlock(DaTree* tree, DWORD (*visit)(DaStore*, UINT64 location, DWORD size, void*),
                       void* user);

// Largest payload an empty leaf takes.
constexpr DWORD DaMaxPayload(DWORD leafSize) { return leafSize - DA_TREE_HEADER - DA_ENTRY_SIZE; }
