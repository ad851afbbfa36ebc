// Helpers shared by the tree's source files: new and freed tree blocks,
// child loading with its level and owner checks, parent key fixing.
#pragma once

#include "image/diff_store_tree.h"

DWORD NewTreeBlock(DaTree* tree, DWORD level, DaBlock** block);
void FreeTreeBlock(DaStore* store, DaBlock* block);
// Loads the child at index of a node; its level must be one below and its
// owner the tree's.
DWORD LoadChild(DaTree* tree, const BYTE* node, DWORD index, DaBlock** child);
// After the first key of the block at fromLevel changed.
void FixParentKeys(DaPath* path, int fromLevel, const DaKey& key);
DaBlockCache* StoreCache(DaStore* store);
