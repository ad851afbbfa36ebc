/*
 * Hands out requests in insertion order although they become ready in any order. Insert appends an
 * item, MarkReady flags it, and the event is set once the run of ready items at the front is long
 * enough. One lock guards the list and the flags, and the event is changed while it is held. One
 * signal can stand for several ready items, so a woken consumer should call PopReadyFront until it
 * returns null.
 */
#include "engine/ordered_queue.h"

#include <new>

#include "storage/trace_log.h"

CHbItemQueue::CHbItemQueue() {
  InitializeCriticalSectionAndSpinCount(&lock, 1024);
  // Auto-reset: a satisfied wait consumes the signal, and popping does not set it again for items
  // still ready.
  event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CHbItemQueue::~CHbItemQueue() {
  items.clear();
  DeleteCriticalSection(&lock);
  if (event) CloseHandle(event);
}

std::list<CHbItemQueue::Item>::iterator CHbItemQueue::Find(FrameRequest* request) {
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->request == request) return it;
  return items.end();
}

// Called under the lock after the front changed: the event must not promise a
// ready front that is not there.
void CHbItemQueue::UpdateEventAfterRemoval() {
  // Only ever clears the event. Popping the last item therefore leaves it unset even after
  // SetLastInserted, so a consumer has to ask Drained before it waits again.
  if (items.empty() || !items.front().ready) ResetEvent(event);
}

// Insert the item before its request can complete: MarkReady finds nothing to mark otherwise and
// returns false.
bool CHbItemQueue::Insert(UINT64 key, FrameRequest* request) {
  EnterCriticalSection(&lock);
  bool inserted = true;
  try {
    items.push_back(Item{key, 0, request});
  } catch (const std::bad_alloc&) {
    // Caught here so that the lock is released on this path too.
    inserted = false;
  }
  LeaveCriticalSection(&lock);
  return inserted;
}

FrameRequest* CHbItemQueue::PopReadyFront() {
  EnterCriticalSection(&lock);
  FrameRequest* request = nullptr;
  if (!items.empty() && items.front().ready) {
    request = items.front().request;
    items.pop_front();
    UpdateEventAfterRemoval();
  }
  LeaveCriticalSection(&lock);
  return request;
}

FrameRequest* CHbItemQueue::PopFront() {
  EnterCriticalSection(&lock);
  FrameRequest* request = nullptr;
  if (!items.empty()) {
    request = items.front().request;
    items.pop_front();
    UpdateEventAfterRemoval();
  }
  LeaveCriticalSection(&lock);
  return request;
}

FrameRequest* CHbItemQueue::Remove(FrameRequest* request) {
  EnterCriticalSection(&lock);
  FrameRequest* removed = nullptr;
  auto it = Find(request);
  if (it != items.end()) {
    bool wasFront = it == items.begin();
    removed = it->request;
    items.erase(it);
    if (wasFront) {
      // The item behind a failed front may already be ready: let it go out.
      if (!items.empty() && items.front().ready)
        SetEvent(event);
      else
        ResetEvent(event);
    }
  }
  LeaveCriticalSection(&lock);
  return removed;
}

// Called under the lock. After the last insertion an empty queue signals
// too: the consumer must learn that nothing more comes.
bool CHbItemQueue::FrontRunReady() {
  if (items.empty()) return lastInserted;
  if (!items.front().ready) return false;
  if (lastInserted) return true;
  // With a batch of 3 and the states ready, ready, pending, ready, the run is 2 and nothing is
  // signalled. Once the third item is ready, the count reaches 3 and the event is set.
  DWORD run = 0;
  for (const Item& item : items) {
    if (!item.ready) break;
    if (++run >= readyBatch) return true;
  }
  return false;
}

void CHbItemQueue::SetReadyBatch(DWORD frames) {
  EnterCriticalSection(&lock);
  readyBatch = frames == 0 ? 1 : frames;
  LeaveCriticalSection(&lock);
}

void CHbItemQueue::SetLastInserted(bool last) {
  EnterCriticalSection(&lock);
  lastInserted = last;
  // Frames may already be waiting in a run shorter than the batch, say 3 of 8, with no further
  // MarkReady to come; without this check they would stay in the queue.
  if (FrontRunReady()) SetEvent(event);
  LeaveCriticalSection(&lock);
}

bool CHbItemQueue::MarkReady(FrameRequest* request, bool* isFront, UINT64* frontKey) {
  EnterCriticalSection(&lock);
  auto it = Find(request);
  bool found = it != items.end();
  bool front = false;
  if (found) {
    it->ready = 1;
    front = it == items.begin();
    // Tested for an item behind the front as well, since it may be the one that completes the
    // batch.
    if (FrontRunReady()) SetEvent(event);
  }
  if (isFront) *isFront = front;
  if (frontKey) *frontKey = items.empty() ? 0 : items.front().key;
  LeaveCriticalSection(&lock);
  return found;
}

void CHbItemQueue::Dump() {
  EnterCriticalSection(&lock);
  for (const Item& item : items)
    Trace(L"ImageLib", TRACE_INFO, L"Item: %I64u, ready: %u\n", item.key, item.ready);
  LeaveCriticalSection(&lock);
}

bool CHbItemQueue::Drained() {
  EnterCriticalSection(&lock);
  // Both values are read under one lock, so an empty queue between two insertions is not taken for
  // the end.
  const bool drained = lastInserted && items.empty();
  LeaveCriticalSection(&lock);
  return drained;
}

DWORD CHbItemQueue::Size() {
  EnterCriticalSection(&lock);
  DWORD size = static_cast<DWORD>(items.size());
  LeaveCriticalSection(&lock);
  return size;
}
