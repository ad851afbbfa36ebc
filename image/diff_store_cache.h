// The cache of tree blocks: blocks by location in a red-black tree, a
// least-recently-used list, a byte limit, counted references and dirty
// blocks that stay cached until a commit writes them.
#pragma once

#include <atomic>

#include "platform/sync.h"
#include "platform/types.h"
#include "storage/rbtree.h"

struct DaDevice;

constexpr DWORD DA_BLOCK_DIRTY = 4;
constexpr DWORD DA_BLOCK_FRESH = 0x100;  // allocated since the last commit
constexpr UINT64 DA_CACHE_LIMIT = 0x1000000;

struct DaBlock {
  RbNode rb;
  DaBlock* lruPrev;
  DaBlock* lruNext;
  UINT64 location;
  DWORD size;
  std::atomic<LONG> refCount;
  std::atomic<DWORD> flags;
  bool cached;  // in the tree and the list, holding the cache's reference
  DaDevice* device;
  BYTE* data;
};

struct DaBlockCache {
  RbNode* top = nullptr;
  DaBlock* lruOldest = nullptr;
  DaBlock* lruNewest = nullptr;
  UINT64 limit = DA_CACHE_LIMIT;
  UINT64 bytesInUse = 0;
  DaDevice* device = nullptr;
};

void CacheInit(DaBlockCache* cache, DaDevice* device, UINT64 limit);
// Exact hit: one more reference. Miss: a zero-filled block with two
// references (cache and caller), *created true. A range overlapping another
// cached block, or no memory, gives null.
DaBlock* CacheGet(DaBlockCache* cache, UINT64 location, DWORD size, bool* created);
void CacheRelease(DaBlockCache* cache, DaBlock* block);
void CacheMarkDirty(DaBlock* block);
// Clears the dirty flag and drops the reference it held.
void CacheClearDirty(DaBlockCache* cache, DaBlock* block);
// Takes the block out of the cache (a freed tree block): its dirty and cache
// references go; the caller's stay.
void CacheForget(DaBlockCache* cache, DaBlock* block);
// Frees every clean block that only the cache holds.
void CacheDropClean(DaBlockCache* cache);
// Takes every block out of the cache (closing the store).
void CacheEmpty(DaBlockCache* cache);
// Calls visit for every dirty block in location order, fresh ones first;
// stops at the first nonzero result.
DWORD CacheForEachDirty(DaBlockCache* cache, DWORD (*visit)(DaBlock*, void*), void* user);
