// CBlockCache: red-black tree by offset for look-up, a circular list for
// least-recently-used eviction, and atomic counts so a buffer outlives its
// removal from the cache while a reader still holds it.
#include "image/block_cache.h"

#include <new>

#include "platform/memory.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "platform/timeouts.h"
#include "storage/trace_log.h"

namespace {

// Shares image data buffers between threads, freeing idle ones when a byte budget is reached.
// Acquire is the main path: Find for a hit, else Insert for an empty node, then the caller's load
// and MarkLoaded; the caller later hands the node back through Release. Tree, list and totals
// change together under one lock, which Insert holds while Evict enters it again. A linked node
// carries one reference for the cache itself, so a count of 1 means idle.
constexpr const WCHAR* kTag = L"ImageBase";
// Bounds the time one eviction holds the lock; nodes still in use count as visits too.
constexpr int kEvictVisits = 64;
constexpr int kLoadLooks = 101;

CACHE_NODE* NodeOf(RbNode* rb) { return reinterpret_cast<CACHE_NODE*>(rb); }
static_assert(offsetof(CACHE_NODE, rb) == 0);

class ScopedCacheLock {
 public:
  explicit ScopedCacheLock(CCheckedLock& lock) : lock_(lock) { lock_.Enter(); }
  ~ScopedCacheLock() { lock_.Leave(); }

 private:
  CCheckedLock& lock_;
};

}  // namespace

CBlockCache::CBlockCache(DWORD budget) : budget(budget) {
  // An empty list is the head pointing at itself, so linking and unlinking need no null checks.
  lru.lruNext = &lru;
  lru.lruPrev = &lru;
  lock.Init();
}

CBlockCache::~CBlockCache() {
  // Clear deletes the lock, so after an explicit Clear nothing is left to do here.
  if (lock.IsInitialized()) Clear();
}

bool CBlockCache::IsLoaded(const CACHE_NODE* node) {
  // Pairs with the interlocked OR in MarkLoaded: a thread that sees the flag also sees the buffer
  // contents written before it.
  return (__atomic_load_n(&node->flags, __ATOMIC_ACQUIRE) & CACHE_NODE_LOADED) != 0;
}

void CBlockCache::MarkLoaded(CACHE_NODE* node) {
  InterlockedOr(&node->flags, CACHE_NODE_LOADED);
}

CACHE_NODE* CBlockCache::Find(UINT64 offset, DWORD size) {
  ScopedCacheLock guard(lock);
  RbNode* at = root;
  while (at != nullptr) {
    CACHE_NODE* node = NodeOf(at);
    // Cached ranges do not overlap, so position alone orders them. A request for 4096 to 8192 goes
    // left of a node at 8192, as touching is not overlapping.
    if (node->offset >= offset + size) {
      at = at->left;
    } else if (offset < node->offset + node->size) {
      if (node->offset != offset || node->size != size) return nullptr;
      // Most recent end of the list.
      node->lruPrev->lruNext = node->lruNext;
      node->lruNext->lruPrev = node->lruPrev;
      node->lruPrev = lru.lruPrev;
      node->lruNext = &lru;
      lru.lruPrev->lruNext = node;
      lru.lruPrev = node;
      // Counted under the lock, so Evict cannot free the node between look-up and hand-over.
      InterlockedIncrement(&node->refCount);
      return node;
    } else {
      at = at->right;
    }
  }
  return nullptr;
}

CACHE_NODE* CBlockCache::Insert(UINT64 offset, DWORD size) {
  ScopedCacheLock guard(lock);
  // Must precede the descent, since eviction may free or rebalance the nodes that link and parent
  // point at. The new size is not counted yet: with a budget of 100 and 90 used, a node of 20
  // brings the total to 110.
  Evict();
  RbNode** link = &root;
  RbNode* parent = nullptr;
  while (*link != nullptr) {
    CACHE_NODE* node = NodeOf(*link);
    parent = *link;
    if (node->offset >= offset + size)
      link = &(*link)->left;
    else if (offset < node->offset + node->size)
      return nullptr;  // overlaps a cached range
    else
      link = &(*link)->right;
  }
  CACHE_NODE* node = new (std::nothrow) CACHE_NODE{};
  if (node == nullptr) return nullptr;
  node->buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (node->buffer == nullptr) {
    delete node;
    return nullptr;
  }
  node->offset = offset;
  node->size = size;
  node->refCount = 2;
  node->flags = 0;
  node->linked = true;
  RbLinkNode(&node->rb, parent, link);
  RbInsertColor(&node->rb, &root);
  node->lruPrev = lru.lruPrev;
  node->lruNext = &lru;
  lru.lruPrev->lruNext = node;
  lru.lruPrev = node;
  used += size;
  count += 1;
  return node;
}

void CBlockCache::Unlink(CACHE_NODE* node) {
  node->lruPrev->lruNext = node->lruNext;
  node->lruNext->lruPrev = node->lruPrev;
  node->lruNext = node->lruPrev = nullptr;
  RbErase(&node->rb, &root);
  node->linked = false;
  used -= node->size;
  count -= 1;
}

void CBlockCache::FreeNode(CACHE_NODE* node) {
  if (node->linked) Unlink(node);
  VirtualFree(node->buffer, 0, MEM_RELEASE);
  delete node;
}

int CBlockCache::Release(CACHE_NODE* node, int remove) {
  ScopedCacheLock guard(lock);
  // Testing linked keeps a second removal from dropping the cache's reference twice. If a waiter
  // also holds the node, the count goes 3, 2, 1 and the waiter's Release frees it.
  if (remove && node->linked) {
    // Drop the cache's own reference together with the caller's.
    Unlink(node);
    InterlockedDecrement(&node->refCount);
  }
  if (InterlockedDecrement(&node->refCount) == 0) FreeNode(node);
  return 1;
}

void CBlockCache::Evict() {
  ScopedCacheLock guard(lock);
  // With the default budget of 0 this never returns, so each insert frees the idle nodes it
  // visits.
  if (used < budget) return;
  CACHE_NODE* node = lru.lruNext;
  for (int visited = 0; node != &lru && visited < kEvictVisits; ++visited) {
    CACHE_NODE* next = node->lruNext;
    // Only Find raises the count, and it needs this lock, so a node seen at 1 stays idle while it
    // is freed.
    if (__atomic_load_n(&node->refCount, __ATOMIC_ACQUIRE) == 1) {
      InterlockedDecrement(&node->refCount);
      FreeNode(node);
      if (used < budget) return;
    }
    node = next;
  }
}

void CBlockCache::Clear() {
  {
    ScopedCacheLock guard(lock);
    while (lru.lruNext != &lru) {
      CACHE_NODE* node = lru.lruNext;
      // Callers must have released theirs: the cache's reference is the one
      // that counts here, so the node goes whatever its count says.
      Unlink(node);
      if (InterlockedDecrement(&node->refCount) <= 0) FreeNode(node);
    }
  }
  lock.Delete();
}

DWORD CBlockCache::Used() {
  ScopedCacheLock guard(lock);
  return used;
}

DWORD CBlockCache::NodeCount() {
  ScopedCacheLock guard(lock);
  return count;
}

DWORD CBlockCache::Acquire(UINT64 offset, DWORD size, CRITICAL_SECTION* loadingLock,
                           const CACHE_LOAD_TEXTS& texts,
                           const std::function<DWORD(CACHE_NODE*)>& load, CACHE_NODE** out) {
  *out = nullptr;
  // A load in progress always ends, loaded or removed, within its transfer's
  // time-out; a slow one is waited for rather than failed after a fixed count.
  const ULONGLONG patience = 2ull * GetSystemTimeouts().ioTransferMs;
  const ULONGLONG started = GetTickCount64();
  // Held from the look-up to Insert, so two threads missing the same range cannot both add it.
  EnterCriticalSection(loadingLock);
  for (DWORD look = 1;; ++look) {
    CACHE_NODE* node = Find(offset, size);
    if (node == nullptr) break;
    if (IsLoaded(node)) {
      LeaveCriticalSection(loadingLock);
      *out = node;
      return 0;
    }
    Release(node, 0);
    // Both limits must pass. With a transfer time-out of 5000 ms, look 101 after 2 seconds still
    // waits; the first look past 10000 ms gives up.
    if (look >= static_cast<DWORD>(kLoadLooks) && GetTickCount64() - started > patience) {
      LeaveCriticalSection(loadingLock);
      Trace(kTag, TRACE_ERROR, texts.gaveUp, offset, size, look);
      return ERROR_IO_DEVICE;
    }
    if (look < static_cast<DWORD>(kLoadLooks)) Trace(kTag, TRACE_INFO, texts.waiting, offset, size);
    LeaveCriticalSection(loadingLock);
    Sleep(1);
    EnterCriticalSection(loadingLock);
  }
  CACHE_NODE* node = Insert(offset, size);
  LeaveCriticalSection(loadingLock);
  if (node == nullptr) {
    Trace(kTag, TRACE_ERROR, texts.noMemory, size);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const DWORD rc = load(node);
  if (rc != 0) {
    Release(node, 1);
    return rc;
  }
  // Set only after load has filled the buffer, as other threads use the node once they see the
  // flag.
  MarkLoaded(node);
  *out = node;
  return 0;
}
