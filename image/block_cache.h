// CBlockCache: reference-counted, page-aligned buffers of image file data
// keyed by a byte range, shared by the threads that read one image. Loading a
// buffer is the caller's job; Acquire runs the look-up-or-load protocol.
#pragma once

#include <functional>

#include "image/checked_lock.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "storage/rbtree.h"

constexpr LONG CACHE_NODE_LOADED = 2;

struct CACHE_NODE {
  RbNode rb;
  CACHE_NODE* lruNext;
  CACHE_NODE* lruPrev;
  LONG refCount;
  LONG flags;     // CACHE_NODE_LOADED once its content is valid
  UINT64 offset;
  DWORD size;
  BYTE* buffer;   // page-aligned, size bytes
  bool linked;    // still in the tree and list (holds the cache's reference)
};

// The log lines of one kind of cached data ("Meta block", "Extent").
struct CACHE_LOAD_TEXTS {
  const WCHAR* waiting;    // "... %I64u - %u is be loading by others, wait...\n"
  const WCHAR* gaveUp;     // "Could not load ... %I64u - %u after %u retries\n"
  const WCHAR* noMemory;   // "Could not allocate %u bytes for ...\n"
};

class CBlockCache {
 public:
  explicit CBlockCache(DWORD budget = 0);
  ~CBlockCache();
  CBlockCache(const CBlockCache&) = delete;
  CBlockCache& operator=(const CBlockCache&) = delete;

  // The node of exactly this range, with a reference for the caller; null on a
  // miss or when another range overlaps it.
  CACHE_NODE* Find(UINT64 offset, DWORD size);
  // A new unloaded node with references for the cache and the caller; null
  // when memory is short or another range overlaps.
  CACHE_NODE* Insert(UINT64 offset, DWORD size);
  // Gives a reference back. remove (after a failed load) also takes the node
  // out of the cache at once, so nobody finds an entry that will never load;
  // its memory goes when the last holder lets go.
  int Release(CACHE_NODE* node, int remove);
  void Evict();
  void Clear();

  // Look-up-or-load under the owner's loadingLock: a loaded hit is returned,
  // a load in progress is waited for in 1 ms steps (1117 only when it outlasts
  // twice the transfer time-out),
  // a miss is inserted and filled by load() outside every lock. A failed load
  // removes its node and is returned; waiters then find no node and load
  // themselves.
  DWORD Acquire(UINT64 offset, DWORD size, CRITICAL_SECTION* loadingLock,
                const CACHE_LOAD_TEXTS& texts, const std::function<DWORD(CACHE_NODE*)>& load,
                CACHE_NODE** out);

  static bool IsLoaded(const CACHE_NODE* node);
  static void MarkLoaded(CACHE_NODE* node);

  DWORD Used();
  DWORD NodeCount();

 private:
  void Unlink(CACHE_NODE* node);
  void FreeNode(CACHE_NODE* node);

  RbNode* root = nullptr;
  CACHE_NODE lru{};  // circular list head: lru.lruNext is the least recently used
  DWORD budget;
  DWORD used = 0;
  DWORD count = 0;
  CCheckedLock lock;
};
