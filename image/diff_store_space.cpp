// Space of stores that allocate from a bitmap: first-fit runs in the current
// 128 MiB chunk, moving on through the chunk states, and the flush of the
// changed bitmap and chunk-state blocks.
#include <cstring>

#include "image/diff_store.h"
#include "platform/memory.h"
#include "storage/trace_log.h"

namespace {

// Keeps one chunk's bitmap in memory and allocates from it under the store's lock. One bitmap
// block of blockSize bytes describes one chunk, and the chunk-state block tells which chunks are
// worth loading: 0 is free, 1 partly used, 3 full. SwitchChunk flushes the loaded bitmap before
// LoadChunk reads another into the same buffer. Changes reach the disk through FlushSpaceMap,
// which takes no lock itself. DaOpenSpaceMap has to succeed before space can be handed out from
// the bitmap.
const WCHAR kTag[] = L"DiffArea";

UINT64 ChunkBytes(const DaStore* store) { return UINT64(store->blockSize) * store->blockSize * 8; }
UINT64 DataLength(const DaStore* store) { return DaGet64(store->super + dasuper::DATA_LENGTH); }

// Four chunks share a byte, lowest bits first: chunk 5 sits in bits 2 and 3 of byte 1.
DWORD ChunkState(const DaSpaceMap& m, DWORD chunk) { return (m.chunkState[chunk / 4] >> (2 * (chunk % 4))) & 3; }
void SetChunkState(DaSpaceMap* m, DWORD chunk, DWORD state) {
  BYTE& b = m->chunkState[chunk / 4];
  const BYTE updated = BYTE((b & ~(3 << (2 * (chunk % 4)))) | (state << (2 * (chunk % 4))));
  if (updated != b) {
    b = updated;
    m->chunkStateDirty = true;
  }
}
bool Bit(const BYTE* bits, DWORD i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Finds the run of bitmap blocks that covers this chunk, reads the one block and recounts its used
// bits. The buffer is overwritten, so a changed bitmap must be flushed before.
DWORD LoadChunk(DaStore* store, DWORD chunk) {
  DaSpaceMap& m = store->space;
  const UINT64 want = UINT64(chunk) * store->blockSize;  // bitmap byte where this chunk begins
  DaPath path;
  DWORD rc = TreeSearch(&store->bitmapTree, DaKey{DA_BITMAP_TREE_ID, DA_TYPE_EXTENT, want}, &path, 0);
  UINT64 runLocation = 0, runSize = 0, key = 0;
  if (rc == 0 || rc == DA_KEY_NOT_FOUND) {
    const BYTE* leaf = PathLeaf(&path);
    DWORD index = PathIndex(&path);
    // Without an exact key the run that may cover want is the item just before the position found;
    // at index 0 there is none.
    if (rc == DA_KEY_NOT_FOUND) index = index == 0 ? DWORD(-1) : index - 1;
    rc = DA_ITEM_NOT_FOUND;
    if (index != DWORD(-1)) {
      const DaKey found = DaEntryKey(leaf, index);
      if (found.objectId == DA_BITMAP_TREE_ID && uint32_t(found.type) == uint32_t(DA_TYPE_EXTENT) &&
          DaItemPayloadSize(leaf, index) == 16) {
        const BYTE* payload = leaf + DA_TREE_HEADER + DaItemPayloadOffset(leaf, index);
        runLocation = DaGet64(payload);
        runSize = DaGet32(payload + 8);
        key = found.offset;
        rc = 0;
      }
    }
  }
  PathRelease(store, &path);
  if (rc != 0) return rc;
  // The whole bitmap block must lie in the run: with key 0, size 65536 and chunk 3, want is 12288
  // and 12288 + 4096 fits, so the block is read 12288 bytes into the run.
  if (runLocation % store->blockSize != 0 || want - key + store->blockSize > runSize) return DA_ITEM_NOT_FOUND;
  rc = DaStoreIo(store, m.bitmap, runLocation + (want - key), store->blockSize, false);
  if (rc != 0) return rc;
  m.current = chunk;
  m.bitmapLocation = runLocation + (want - key);
  m.bitmapDirty = false;
  m.chunkBase = UINT64(chunk) * ChunkBytes(store);
  // The last chunk can be shorter: 200 MiB of data leave chunk 1 with 72 MiB, so 18432 blocks
  // instead of 32768, and FirstFit does not look at the bits past that.
  const UINT64 remaining = (DataLength(store) - m.chunkBase) / store->blockSize;
  m.chunkBlocks = DWORD(remaining < UINT64(store->blockSize) * 8 ? remaining : UINT64(store->blockSize) * 8);
  m.chunkUsed = 0;
  for (DWORD i = 0; i < m.chunkBlocks; ++i) m.chunkUsed += Bit(m.bitmap, i);
  m.loaded = true;
  return 0;
}

DWORD SwitchChunk(DaStore* store, DWORD chunk) {
  if (store->space.loaded && store->space.current == chunk) return 0;
  const DWORD rc = FlushSpaceMap(store);
  return rc != 0 ? rc : LoadChunk(store, chunk);
}

// First run of count clear bits in the current chunk, or -1.
long FirstFit(const DaSpaceMap& m, DWORD count) {
  DWORD run = 0;
  for (DWORD i = 0; i < m.chunkBlocks; ++i) {
    // A set bit restarts the run. For bits 1001000, read from bit 0, and count 3, the run is full
    // at i = 6 and the result is 4. count must not be 0, which AllocSpace refuses.
    run = Bit(m.bitmap, i) ? 0 : run + 1;
    if (run == count) return long(i + 1 - count);
  }
  return -1;
}

DWORD OpenTree(DaStore* store, DaTree* tree, UINT64 id) {
  UINT64 location = 0;
  DWORD rc = FindRootItem(&store->rootTree, id, &location);
  if (rc == DA_ITEM_NOT_FOUND) return DA_BAD_SUPER;
  if (rc == 0) rc = TreeOpen(store, tree, location, id);
  if (rc == 0) {
    tree->parentTree = &store->rootTree;
    tree->rootKey = DaKey{id, DA_TYPE_ROOT, 0};
    tree->rootPayloadOffset = 0;
  }
  return rc;
}

}  // namespace

// On failure the trees and buffers made so far stay in the store, for DiffAreaClose to release.
DWORD DaOpenSpaceMap(DaStore* store) {
  DaSpaceMap& m = store->space;
  m = DaSpaceMap{};
  DWORD rc = OpenTree(store, &store->extentTree, DA_EXTENT_TREE_ID);
  if (rc == 0) rc = OpenTree(store, &store->bitmapTree, DA_BITMAP_TREE_ID);
  if (rc != 0) return rc;
  const UINT64 chunks = (DataLength(store) + ChunkBytes(store) - 1) / ChunkBytes(store);
  // The chunk-state block has 2 bits per chunk.
  if (chunks == 0 || chunks > UINT64(store->blockSize) * 4) return DA_BAD_SUPER;
  m.chunkCount = DWORD(chunks);
  m.chunkState = static_cast<BYTE*>(VirtualAlloc(nullptr, store->blockSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  m.bitmap = static_cast<BYTE*>(VirtualAlloc(nullptr, store->blockSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (m.chunkState == nullptr || m.bitmap == nullptr) return DA_NO_MEMORY;
  BYTE payload[16] = {};
  DWORD size = 0;
  rc = TreeLookup(&store->extentTree, DaKey{DA_EXTENT_TREE_ID, DA_TYPE_EXTENT, 0}, payload, 16, &size);
  if (rc != 0) return rc;
  m.chunkStateLocation = DaGet64(payload);
  if (size != 16 || m.chunkStateLocation == 0 || m.chunkStateLocation % store->blockSize != 0) return DA_CRC_MISMATCH;
  rc = DaStoreIo(store, m.chunkState, m.chunkStateLocation, store->blockSize, false);
  if (rc != 0) return rc;
  // When all chunks are full the last one is loaded, so the map is usable once space is freed.
  DWORD first = m.chunkCount - 1;
  for (DWORD c = 0; c < m.chunkCount; ++c)
    if (ChunkState(m, c) != 3) {
      first = c;
      break;
    }
  return LoadChunk(store, first);
}

void DaCloseSpaceMap(DaStore* store) {
  DaSpaceMap& m = store->space;
  if (m.chunkState) VirtualFree(m.chunkState, 0, MEM_RELEASE);
  if (m.bitmap) VirtualFree(m.bitmap, 0, MEM_RELEASE);
  m = DaSpaceMap{};
}

DWORD AllocSpace(DaStore* store, DWORD blocks, UINT64* location) {
  EnterCriticalSection(&store->lock);
  DWORD rc = 0;
  DaSpaceMap& m = store->space;
  if ((store->storeFlags & DA_FLAG_SPACE_MAP) == 0) {
    const UINT64 bytes = UINT64(blocks) * store->blockSize;
    if (blocks == 0 || store->endOfData + bytes > DA_MAX_48BIT) {
      rc = DA_NO_SPACE;
    } else {
      *location = store->endOfData;
      store->endOfData += bytes;
    }
  } else if (blocks == 0 || !m.loaded) {
    rc = DA_NO_SPACE;
  } else {
    const DWORD start = m.current;
    for (;;) {
      // The count of free blocks rules a chunk out cheaply, but passing it is not enough: the free
      // blocks may be scattered and FirstFit still find no run. Runs do not cross chunks, so with
      // 4096-byte blocks a request above 32768 blocks cannot be met.
      if (ChunkState(m, m.current) != 3 && m.chunkBlocks - m.chunkUsed >= blocks) {
        const long first = FirstFit(m, blocks);
        if (first >= 0) {
          for (DWORD i = 0; i < blocks; ++i) m.bitmap[(first + i) / 8] |= BYTE(1 << ((first + i) % 8));
          m.chunkUsed += blocks;
          m.bitmapDirty = true;
          SetChunkState(&m, m.current, m.chunkUsed == m.chunkBlocks ? 3 : 1);
          *location = m.chunkBase + UINT64(first) * store->blockSize;
          break;
        }
      }
      // Goes round the chunks once, skipping full ones; coming back to start means no chunk is
      // left to try. With a single chunk next equals start at once.
      DWORD next = (m.current + 1) % m.chunkCount;
      while (next != start && ChunkState(m, next) == 3) next = (next + 1) % m.chunkCount;
      if (next == start) {
        rc = DA_NO_SPACE;
        break;
      }
      rc = SwitchChunk(store, next);
      if (rc != 0) break;
    }
  }
  LeaveCriticalSection(&store->lock);
  return rc;
}

void FreeSpace(DaStore* store, UINT64 location, DWORD blocks) {
  // Stores without a space map only append; freed space comes back when the
  // end of data moves behind it.
  if ((store->storeFlags & DA_FLAG_SPACE_MAP) == 0 || !store->space.loaded) return;
  EnterCriticalSection(&store->lock);
  DaSpaceMap& m = store->space;
  const UINT64 chunk = location / ChunkBytes(store);
  if (chunk < m.chunkCount && SwitchChunk(store, DWORD(chunk)) == 0) {
    const UINT64 first = (location - m.chunkBase) / store->blockSize;
    for (UINT64 i = first; i < first + blocks && i < m.chunkBlocks; ++i) {
      // Bits already clear are passed over so that chunkUsed stays equal to the number of set
      // bits.
      if (Bit(m.bitmap, DWORD(i))) {
        m.bitmap[i / 8] &= BYTE(~(1 << (i % 8)));
        m.chunkUsed--;
        m.bitmapDirty = true;
      }
    }
    // A full chunk drops back to 1 or 0 here, which lets AllocSpace consider it again.
    SetChunkState(&m, m.current, m.chunkUsed == 0 ? 0 : 1);
  }
  LeaveCriticalSection(&store->lock);
}

DWORD FlushSpaceMap(DaStore* store) {
  if ((store->storeFlags & DA_FLAG_SPACE_MAP) == 0 || !store->space.loaded) return 0;
  DaSpaceMap& m = store->space;
  // A dirty flag is cleared only after its write succeeded, so a failed flush is tried again by
  // the next call.
  if (m.bitmapDirty) {
    const DWORD rc = DaStoreIo(store, m.bitmap, m.bitmapLocation, store->blockSize, true);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Flush bitmap to %I64u - %u failed(0x%08X)\n", m.bitmapLocation, store->blockSize, rc);
      return rc;
    }
    m.bitmapDirty = false;
  }
  if (m.chunkStateDirty) {
    const DWORD rc = DaStoreIo(store, m.chunkState, m.chunkStateLocation, store->blockSize, true);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Flush chunk bitmap to %I64u - %u failed(0x%08X)\n", m.chunkStateLocation,
            store->blockSize, rc);
      return rc;
    }
    m.chunkStateDirty = false;
  }
  return 0;
}
