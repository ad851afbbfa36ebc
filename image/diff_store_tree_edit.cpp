// In-block edits of the store's tree blocks.
#include "image/diff_store_tree_edit.h"

#include <cstring>

// Edits one tree block in memory. A leaf holds its entries from the front and its payloads packed
// down from the end in entry order, so an insert or removal shifts both; a node has entries alone.
// Payload offsets count from the end of the block header. LeafItems and LeafRebuild work as a
// pair, one copying the items out and the other laying a list back in. Room, index bounds, dirty
// marks and checksums are left to the callers.
void LeafInsertAt(BYTE* block, DWORD blockSize, DWORD index, const DaKey& key, DWORD size) {
  BYTE* base = block + DA_TREE_HEADER;
  const DWORD count = DaTreeCount(block);
  const DWORD area = blockSize - DA_TREE_HEADER;
  // The new payload must end where the previous entry's payload starts. With an area of 1000 and
  // 100-byte payloads at 900 and 800, a 50-byte insert at index 1 moves the bytes at 800 to 750
  // and takes 850.
  const DWORD top = index == 0 ? area : DaItemPayloadOffset(block, index - 1);
  const DWORD lowest = count == 0 ? area : DaItemPayloadOffset(block, count - 1);
  // The payloads of the entries after index move down to make room.
  if (index < count) {
    std::memmove(base + lowest - size, base + lowest, top - lowest);
    // Offsets are lowered before the entries shift, while i still names the old entry.
    for (DWORD i = index; i < count; ++i) DaPut32(DaEntry(block, i) + 24, DaItemPayloadOffset(block, i) - size);
    std::memmove(DaEntry(block, index + 1), DaEntry(block, index), size_t(count - index) * DA_ENTRY_SIZE);
  }
  DaSetEntryKey(block, index, key);
  DaPut32(DaEntry(block, index) + 24, top - size);
  DaPut32(DaEntry(block, index) + 28, size);
  std::memset(base + top - size, 0, size);
  DaPut32(block + datree::COUNT, count + 1);
}

void LeafRemoveAt(BYTE* block, DWORD blockSize, DWORD index) {
  BYTE* base = block + DA_TREE_HEADER;
  const DWORD count = DaTreeCount(block);
  const DWORD offset = DaItemPayloadOffset(block, index);
  const DWORD size = DaItemPayloadSize(block, index);
  const DWORD lowest = DaItemPayloadOffset(block, count - 1);
  // Closes the gap by moving the payloads of later entries up. For the last entry offset equals
  // lowest, so nothing moves.
  std::memmove(base + lowest + size, base + lowest, offset - lowest);
  std::memset(base + lowest, 0, size);
  for (DWORD i = index + 1; i < count; ++i) DaPut32(DaEntry(block, i) + 24, DaItemPayloadOffset(block, i) + size);
  std::memmove(DaEntry(block, index), DaEntry(block, index + 1), size_t(count - index - 1) * DA_ENTRY_SIZE);
  std::memset(DaEntry(block, count - 1), 0, DA_ENTRY_SIZE);
  DaPut32(block + datree::COUNT, count - 1);
  (void)blockSize;
}

std::vector<DaLeafItem> LeafItems(const BYTE* block, DWORD blockSize) {
  (void)blockSize;
  std::vector<DaLeafItem> items;
  const DWORD count = DaTreeCount(block);
  items.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* p = block + DA_TREE_HEADER + DaItemPayloadOffset(block, i);
    // The payload is copied, so the items stay valid when the block is rewritten.
    items.push_back(DaLeafItem{DaEntryKey(block, i), std::vector<BYTE>(p, p + DaItemPayloadSize(block, i))});
  }
  return items;
}

void LeafRebuild(BYTE* block, DWORD blockSize, const DaLeafItem* items, size_t count) {
  std::memset(block + DA_TREE_HEADER, 0, blockSize - DA_TREE_HEADER);
  DWORD end = blockSize - DA_TREE_HEADER;
  for (size_t i = 0; i < count; ++i) {
    const DWORD size = DWORD(items[i].payload.size());
    // Entries and payloads must fit the block together, or end runs down into the entry array.
    end -= size;
    DaSetEntryKey(block, DWORD(i), items[i].key);
    DaPut32(DaEntry(block, DWORD(i)) + 24, end);
    DaPut32(DaEntry(block, DWORD(i)) + 28, size);
    if (size != 0) std::memcpy(block + DA_TREE_HEADER + end, items[i].payload.data(), size);
  }
  DaPut32(block + datree::COUNT, DWORD(count));
}

void NodeInsertAt(BYTE* block, DWORD index, const DaKey& key, UINT64 child) {
  const DWORD count = DaTreeCount(block);
  if (index < count)
    std::memmove(DaEntry(block, index + 1), DaEntry(block, index), size_t(count - index) * DA_ENTRY_SIZE);
  DaSetEntryKey(block, index, key);
  DaPut64(DaEntry(block, index) + 24, child);
  DaPut32(block + datree::COUNT, count + 1);
}

void NodeRemoveAt(BYTE* block, DWORD blockSize, DWORD index) {
  (void)blockSize;
  const DWORD count = DaTreeCount(block);
  // The index must be below count; for the last entry the move is zero bytes.
  std::memmove(DaEntry(block, index), DaEntry(block, index + 1), size_t(count - index - 1) * DA_ENTRY_SIZE);
  std::memset(DaEntry(block, count - 1), 0, DA_ENTRY_SIZE);
  DaPut32(block + datree::COUNT, count - 1);
}
