// Tree-block cache of the differential store.
#include "image/diff_store_cache.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/memory.h"

namespace {

// Caches store blocks in a red-black tree ordered by location and in a list ordered by last use; a
// cached block is in both. A block's count holds one reference for the cache, one while it is
// dirty and one per caller, and the block is freed when it reaches zero. Eviction takes only clean
// blocks with a count of 1, so dirty ones stay until their flag is cleared. Counts and flags are
// atomic, but the tree and list take no lock here, so callers must serialize access. The cast
// below needs rb to stay the first member of DaBlock.
DaBlock* FromRb(RbNode* n) { return reinterpret_cast<DaBlock*>(n); }

// A missing neighbour means the block is an end of the list, so the cache's own end pointer moves
// instead. Removing a sole block leaves both ends null.
void LruUnlink(DaBlockCache* c, DaBlock* b) {
  if (b->lruPrev) b->lruPrev->lruNext = b->lruNext; else c->lruOldest = b->lruNext;
  if (b->lruNext) b->lruNext->lruPrev = b->lruPrev; else c->lruNewest = b->lruPrev;
  b->lruPrev = b->lruNext = nullptr;
}

void LruAppend(DaBlockCache* c, DaBlock* b) {
  b->lruPrev = c->lruNewest;
  b->lruNext = nullptr;
  if (c->lruNewest) c->lruNewest->lruNext = b; else c->lruOldest = b;
  c->lruNewest = b;
}

void FreeBlock(DaBlock* b) {
  if (b->data) VirtualFree(b->data, 0, MEM_RELEASE);
  delete b;
}

// Unlinks a cached block and drops the cache's reference.
void Remove(DaBlockCache* c, DaBlock* b) {
  if (!b->cached) return;
  RbErase(&b->rb, &c->top);
  LruUnlink(c, b);
  // Must be cleared before CacheRelease: if this is the last reference, a block still marked
  // cached would be erased and subtracted a second time.
  b->cached = false;
  c->bytesInUse -= b->size;
  CacheRelease(c, b);
}

// Walks from the oldest block until usage falls below the limit. Clean blocks in use move to the
// newest end, where the walk may meet them again; the caps of 64 clean visits and 100000 steps end
// it. The limit can therefore stay exceeded.
void Evict(DaBlockCache* c) {
  DaBlock* b = c->lruOldest;
  int cleanVisited = 0;
  size_t guard = 0;
  while (b != nullptr && c->bytesInUse >= c->limit && cleanVisited < 64 && guard++ < 100000) {
    // Taken first, because Remove may free the block.
    DaBlock* next = b->lruNext;
    if ((b->flags.load() & DA_BLOCK_DIRTY) == 0) {
      ++cleanVisited;
      if (b->refCount.load() == 1) {
        Remove(c, b);
      } else {
        LruUnlink(c, b);
        LruAppend(c, b);
        if (next == nullptr) break;
      }
    }
    b = next;
  }
}

}  // namespace

void CacheInit(DaBlockCache* cache, DaDevice* device, UINT64 limit) {
  *cache = DaBlockCache{};
  cache->device = device;
  cache->limit = limit;
}

DaBlock* CacheGet(DaBlockCache* cache, UINT64 location, DWORD size, bool* created) {
  *created = false;
  RbNode** link = &cache->top;
  RbNode* parent = nullptr;
  while (*link != nullptr) {
    DaBlock* b = FromRb(*link);
    parent = *link;
    if (location == b->location && size == b->size) {
      b->refCount.fetch_add(1);
      LruUnlink(cache, b);
      LruAppend(cache, b);
      return b;
    }
    // Ranges are half-open. With 0x4000 bytes cached at 0x4000, a request at 0x8000 goes right,
    // while 0x1000 bytes at 0x6000 fit neither side and give null.
    if (location + size <= b->location) link = &(*link)->left;
    else if (location >= b->location + b->size) link = &(*link)->right;
    else return nullptr;  // overlaps a cached block of another shape
  }
  // Tested before the new block is counted: at 0xFFC000 bytes in use and a limit of 0x1000000, a
  // 0x4000 block enters without eviction and the next miss evicts.
  if (cache->bytesInUse >= cache->limit) {
    Evict(cache);
    // The tree may have changed: search the insertion place again.
    link = &cache->top;
    parent = nullptr;
    while (*link != nullptr) {
      DaBlock* b = FromRb(*link);
      parent = *link;
      // Comparing locations is enough here, since the first search already ruled out any overlap.
      link = location < b->location ? &(*link)->left : &(*link)->right;
    }
  }
  auto* b = new (std::nothrow) DaBlock{};
  if (b == nullptr) return nullptr;
  b->data = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (b->data == nullptr) {
    delete b;
    return nullptr;
  }
  b->location = location;
  b->size = size;
  b->refCount.store(2);
  b->flags.store(0);
  b->device = cache->device;
  b->cached = true;
  RbLinkNode(&b->rb, parent, link);
  RbInsertColor(&b->rb, &cache->top);
  LruAppend(cache, b);
  cache->bytesInUse += size;
  *created = true;
  return b;
}

void CacheRelease(DaBlockCache* cache, DaBlock* block) {
  if (block == nullptr) return;
  // fetch_sub returns the count before the drop, so 1 means this was the last reference.
  if (block->refCount.fetch_sub(1) == 1) {
    if (block->cached) {  // cannot happen while the cache holds its reference
      RbErase(&block->rb, &cache->top);
      LruUnlink(cache, block);
      cache->bytesInUse -= block->size;
    }
    FreeBlock(block);
  }
}

void CacheMarkDirty(DaBlock* block) {
  DWORD old = block->flags.fetch_or(DA_BLOCK_DIRTY);
  // Only the change from clean to dirty adds a reference, so marking twice still holds just one.
  if ((old & DA_BLOCK_DIRTY) == 0) block->refCount.fetch_add(1);
}

void CacheClearDirty(DaBlockCache* cache, DaBlock* block) {
  DWORD old = block->flags.fetch_and(~(DA_BLOCK_DIRTY | DA_BLOCK_FRESH));
  if ((old & DA_BLOCK_DIRTY) != 0) CacheRelease(cache, block);
}

void CacheForget(DaBlockCache* cache, DaBlock* block) {
  // With cache, dirty and caller references the count goes from 3 to 4, then down to 1, which is
  // the caller's.
  block->refCount.fetch_add(1);  // keep it alive until both drops are done
  CacheClearDirty(cache, block);
  Remove(cache, block);
  CacheRelease(cache, block);
}

void CacheDropClean(DaBlockCache* cache) {
  DaBlock* b = cache->lruOldest;
  while (b != nullptr) {
    DaBlock* next = b->lruNext;
    if ((b->flags.load() & DA_BLOCK_DIRTY) == 0 && b->refCount.load() == 1) Remove(cache, b);
    b = next;
  }
}

// Dirty flags are cleared without writing, so uncommitted changes are lost. Blocks a caller still
// holds outlive the cache until released.
void CacheEmpty(DaBlockCache* cache) {
  while (cache->lruOldest != nullptr) {
    DaBlock* b = cache->lruOldest;
    b->refCount.fetch_add(1);
    CacheClearDirty(cache, b);
    Remove(cache, b);
    CacheRelease(cache, b);
  }
}

DWORD CacheForEachDirty(DaBlockCache* cache, DWORD (*visit)(DaBlock*, void*), void* user) {
  // Blocks are gathered before the first visit, so a visitor may clear flags. If 0x1000 is dirty
  // and 0x2000 and 0x3000 are also fresh, the order is 0x2000, 0x3000, 0x1000.
  std::vector<DaBlock*> fresh, others;
  for (RbNode* n = RbFirst(cache->top); n != nullptr; n = RbNext(n)) {
    DaBlock* b = FromRb(n);
    const DWORD f = b->flags.load();
    if ((f & DA_BLOCK_DIRTY) == 0) continue;
    ((f & DA_BLOCK_FRESH) != 0 ? fresh : others).push_back(b);
  }
  for (auto* list : {&fresh, &others})
    for (DaBlock* b : *list) {
      const DWORD rc = visit(b, user);
      if (rc != 0) return rc;
    }
  return 0;
}
