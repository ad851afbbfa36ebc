// CBlockCache: exact-range hits, eviction bounds, references that outlive
// removal, and the look-up-or-load protocol under concurrent readers with
// failing loads.
#include "image/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "platform/timeouts.h"

namespace {

// Exercises the cache in two ways: directly through Insert, Find, Release and Evict to follow
// reference counts, and through Acquire with threads that compete to load a block. Insert and Find
// return a node carrying a reference for the caller besides the cache's own, and each must be
// given back with Release; a second argument of 1 also takes the node out of the cache. The
// threaded tests pass one critical section to all Acquire calls on a cache and hold a load open
// with an event and a flag, so that another reader meets an unfinished block.
TEST(BlockCache, HitNeedsTheExactRangeAndOverlapsAreRefused) {
  CBlockCache cache;
  CACHE_NODE* node = cache.Insert(0x10000, 0x10000);
  ASSERT_NE(nullptr, node);
  // One reference belongs to the cache and one to the caller.
  EXPECT_EQ(2, node->refCount);
  EXPECT_FALSE(CBlockCache::IsLoaded(node));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(node->buffer) % 4096);

  EXPECT_EQ(nullptr, cache.Find(0x10000, 0x8000));      // same offset, other size
  EXPECT_EQ(nullptr, cache.Insert(0x10000, 0x8000));    // and it overlaps
  // The cached block covers 0x10000 to 0x1FFFF, and this range would start at 0x18000, in its
  // middle.
  EXPECT_EQ(nullptr, cache.Insert(0x18000, 0x10000));   // overlaps the tail
  EXPECT_EQ(nullptr, cache.Find(0x0, 0x10000));          // neighbour, no node
  CACHE_NODE* again = cache.Find(0x10000, 0x10000);
  EXPECT_EQ(node, again);
  EXPECT_EQ(3, node->refCount);
  cache.Release(again, 0);
  cache.Release(node, 0);
  // The refused inserts left nothing behind, and a node without readers stays cached until
  // something evicts it.
  EXPECT_EQ(1u, cache.NodeCount());
  EXPECT_EQ(0x10000u, cache.Used());
}

TEST(BlockCache, InsertFreesAtMost64UnreferencedNodes) {
  CBlockCache cache;  // budget 0: every insert evicts what nobody holds
  // Insert 70 nodes, each released at once; the inserts themselves evict, so
  // build the 70 first while holding them, then let go.
  std::vector<CACHE_NODE*> held;
  for (int i = 0; i < 70; ++i) {
    CACHE_NODE* node = cache.Insert(static_cast<UINT64>(i) * 4096, 4096);
    ASSERT_NE(nullptr, node);
    held.push_back(node);
  }
  for (CACHE_NODE* node : held) cache.Release(node, 0);
  // Release alone evicts nothing, even with a budget of 0; that is left to the next Insert or to
  // Evict.
  EXPECT_EQ(70u, cache.NodeCount());
  CACHE_NODE* fresh = cache.Insert(1000 * 4096, 4096);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(7u, cache.NodeCount());  // the 6 not visited and the new one
  // The survivors are the most recently used of the 70.
  for (int i = 64; i < 70; ++i) {
    CACHE_NODE* node = cache.Find(static_cast<UINT64>(i) * 4096, 4096);
    ASSERT_NE(nullptr, node) << i;
    cache.Release(node, 0);
  }
  // Blocks 0 to 63 are the 64 that were freed, so 63 is the last one gone and 64 the first one
  // kept.
  EXPECT_EQ(nullptr, cache.Find(63 * 4096, 4096));
  cache.Release(fresh, 0);
}

TEST(BlockCache, HeldNodeSurvivesEvictionUntilItsReaderLetsGo) {
  CBlockCache cache;
  CACHE_NODE* held = cache.Insert(0, 4096);
  ASSERT_NE(nullptr, held);
  std::memset(held->buffer, 0x5A, 4096);
  CACHE_NODE* other = cache.Insert(4096, 4096);
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(2u, cache.NodeCount());
  cache.Release(other, 0);
  // Only the cache's reference is left on the second node, so it goes; the first still has its
  // reader and stays.
  cache.Evict();
  EXPECT_EQ(1u, cache.NodeCount());
  EXPECT_EQ(0x5A, held->buffer[4095]);
  cache.Release(held, 0);  // the cache still holds it
  EXPECT_EQ(1u, cache.NodeCount());
  cache.Evict();
  EXPECT_EQ(0u, cache.NodeCount());
  EXPECT_EQ(0u, cache.Used());
}

TEST(BlockCache, RemovingAHeldNodeTakesItOutOfTheCacheButKeepsItsBuffer) {
  CBlockCache cache;
  CACHE_NODE* loader = cache.Insert(0, 8192);
  ASSERT_NE(nullptr, loader);
  CACHE_NODE* reader = cache.Find(0, 8192);
  ASSERT_EQ(loader, reader);
  // Three references exist here: the cache's, the loader's and the reader's. This call drops the
  // first two, which leaves the 1 checked below.
  cache.Release(loader, 1);  // failed load
  EXPECT_EQ(0u, cache.NodeCount());
  EXPECT_EQ(nullptr, cache.Find(0, 8192));
  reader->buffer[8191] = 1;  // still the reader's to touch
  EXPECT_EQ(1, reader->refCount);
  // A new load of the range is possible at once.
  CACHE_NODE* retry = cache.Insert(0, 8192);
  ASSERT_NE(nullptr, retry);
  // The old node is still allocated for its reader, so the new load must get a node of its own.
  EXPECT_NE(reader, retry);
  cache.Release(reader, 0);
  cache.Release(retry, 0);
}

// Filled by position, so the order must follow the fields of CACHE_LOAD_TEXTS.
const CACHE_LOAD_TEXTS kTexts = {L"Block %I64u - %u is be loading by others, wait...\n",
                                 L"Could not load block %I64u - %u after %u retries\n",
                                 L"Could not allocate %u bytes for block\n"};

TEST(BlockCache, ConcurrentReadersLoadOnceAndSurviveFailedLoads) {
  CBlockCache cache;
  CRITICAL_SECTION loading;
  InitializeCriticalSectionAndSpinCount(&loading, 0x80000400);
  constexpr int kKeys = 8;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> loads[kKeys] = {};
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::atomic<unsigned> seed{1};
  auto worker = [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      // Multiplying by 7 modulo 8 steps each thread down through the keys from its own id: thread
      // 3 takes 3, 2, 1, 0, 7. In the same round all threads have different keys, so they meet on
      // a block only as they drift apart.
      const int key = (round * 7 + id) % kKeys;
      CACHE_NODE* node = nullptr;
      const DWORD rc = cache.Acquire(
          static_cast<UINT64>(key) * 0x10000, 0x10000, &loading, kTexts,
          [&](CACHE_NODE* n) -> DWORD {
            loads[key]++;
            // Yielding in mid-load gives other readers a chance to find the block present but not
            // yet loaded.
            std::this_thread::yield();
            // Every fifth load fails, as a read or CRC error would.
            if (seed.fetch_add(1) % 5 == 0) return ERROR_CRC;
            // Adding 1 keeps the pattern for key 0 distinct from a zeroed buffer.
            std::memset(n->buffer, key + 1, n->size);
            return 0;
          },
          &node);
      // A failed Acquire hands out no node, so there is nothing to release before the next round.
      if (rc != 0) {
        EXPECT_EQ(ERROR_CRC, rc);
        EXPECT_EQ(nullptr, node);
        failures++;
        continue;
      }
      ASSERT_NE(nullptr, node);
      // Checking the first and the last byte would reveal a buffer handed out before it was filled
      // or filled for another key.
      if (node->buffer[0] != key + 1 || node->buffer[0xFFFF] != key + 1) wrong++;
      cache.Release(node, 0);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  // Eight keys need at least eight loads, and the fifth load overall fails, so at least one reader
  // must see an error.
  EXPECT_GT(failures.load(), 0);
  // No node is left unloaded, and each cached one holds only the cache's reference.
  for (int key = 0; key < kKeys; ++key) {
    CACHE_NODE* node = cache.Find(static_cast<UINT64>(key) * 0x10000, 0x10000);
    // A block may be missing because its last load failed or because a later insert evicted it.
    if (node == nullptr) continue;
    EXPECT_TRUE(CBlockCache::IsLoaded(node));
    // The cache's reference and the one from this Find; a higher count would mean that a thread
    // never released its own.
    EXPECT_EQ(2, node->refCount);
    cache.Release(node, 0);
  }
  DeleteCriticalSection(&loading);
}

TEST(BlockCache, TwoReadersOfOneBlockReadItOnce) {
  CBlockCache cache;
  CRITICAL_SECTION loading;
  InitializeCriticalSectionAndSpinCount(&loading, 0x80000400);
  std::atomic<int> loads{0};
  std::atomic<bool> release{false};
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CACHE_NODE* first = nullptr;
  std::thread loader([&] {
    EXPECT_EQ(0u, cache.Acquire(0, 4096, &loading, kTexts,
                                [&](CACHE_NODE* n) -> DWORD {
                                  // The count rises before the event is set, and the load then
                                  // stays open until the main thread sets the flag.
                                  loads++;
                                  SetEvent(started);
                                  while (!release) std::this_thread::yield();
                                  n->buffer[0] = 42;
                                  return 0;
                                },
                                &first));
  });
  // The second reader may start only once the load is under way; otherwise it could become the
  // loader itself, and its callback never writes 42.
  WaitForSingleObject(started, INFINITE);
  std::thread waiter([&] {
    CACHE_NODE* second = nullptr;
    EXPECT_EQ(0u, cache.Acquire(0, 4096, &loading, kTexts,
                                [&](CACHE_NODE*) -> DWORD {
                                  loads++;
                                  return 0;
                                },
                                &second));
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(42, second->buffer[0]);
    cache.Release(second, 0);
  });
  // Gives the second reader time to reach the unfinished block. If it comes later, it finds the
  // loaded one, which the first reader's reference keeps from eviction, and the checks still hold.
  Sleep(5);
  release = true;
  loader.join();
  waiter.join();
  EXPECT_EQ(1, loads.load());
  cache.Release(first, 0);
  CloseHandle(started);
  DeleteCriticalSection(&loading);
}

TEST(BlockCache, WaiterGivesUpOnlyAfterTheTransferTimeOut) {
  SystemTimeouts shortened = GetSystemTimeouts();
  // Copied before the change, so that the last line can put the old values back. An ASSERT that
  // returned early would skip that and leave the loader thread unjoined.
  const SystemTimeouts saved = shortened;
  shortened.ioTransferMs = 60;  // patience 120 ms
  SetSystemTimeoutsForTest(shortened);
  CBlockCache cache;
  CRITICAL_SECTION loading;
  InitializeCriticalSectionAndSpinCount(&loading, 0x80000400);
  std::atomic<bool> release{false};
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CACHE_NODE* first = nullptr;
  std::thread loader([&] {
    EXPECT_EQ(0u, cache.Acquire(0, 4096, &loading, kTexts,
                                [&](CACHE_NODE*) -> DWORD {
                                  SetEvent(started);
                                  while (!release) Sleep(1);
                                  return 0;
                                },
                                &first));
  });
  WaitForSingleObject(started, INFINITE);
  CACHE_NODE* second = nullptr;
  const ULONGLONG before = GetTickCount64();
  // The callback would succeed if it were called, so this error shows that the second reader
  // waited for the first load and did not start its own.
  EXPECT_EQ(ERROR_IO_DEVICE, cache.Acquire(0, 4096, &loading, kTexts, [](CACHE_NODE*) -> DWORD { return 0; },
                                           &second));
  EXPECT_GE(GetTickCount64() - before, 120u);  // longer than 100 looks of 1 ms would take
  EXPECT_EQ(nullptr, second);
  // Set only after the second Acquire has returned; any earlier and the block could finish
  // loading, so the wait would end in success.
  release = true;
  // The loader thread writes the first pointer, so it must be joined before that node is released.
  loader.join();
  cache.Release(first, 0);
  CloseHandle(started);
  DeleteCriticalSection(&loading);
  SetSystemTimeoutsForTest(saved);
}

}  // namespace
