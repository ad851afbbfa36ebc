// In-block edits of tree blocks shared by the tree operations: inserting and
// removing leaf items with their packed payloads, node entries, and rebuilding
// a leaf from a list of items.
#pragma once

#include <vector>

#include "image/diff_store_format.h"

struct DaLeafItem {
  DaKey key;
  std::vector<BYTE> payload;
};

// The leaf must have room for size + 32 bytes; the payload is zero-filled.
void LeafInsertAt(BYTE* block, DWORD blockSize, DWORD index, const DaKey& key, DWORD size);
void LeafRemoveAt(BYTE* block, DWORD blockSize, DWORD index);
std::vector<DaLeafItem> LeafItems(const BYTE* block, DWORD blockSize);
// Rewrites the entries and payloads of a leaf (header fields kept).
void LeafRebuild(BYTE* block, DWORD blockSize, const DaLeafItem* items, size_t count);
// Bytes a leaf's entries and payloads use.
inline DWORD LeafUsed(const BYTE* block, DWORD blockSize) {
  return blockSize - DA_TREE_HEADER - DaLeafFreeSpace(block, blockSize);
}

void NodeInsertAt(BYTE* block, DWORD index, const DaKey& key, UINT64 child);
void NodeRemoveAt(BYTE* block, DWORD blockSize, DWORD index);
