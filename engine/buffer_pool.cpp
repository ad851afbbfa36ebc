/*
 * Hands out a fixed set of frame requests, each owning one buffer, and takes them back through a
 * locked free list. Fill creates them and passes them through Put, Get pops the last one returned,
 * and inPool records which side holds each request. The event is signalled while requests are
 * free, so a thread that got null from Get can wait on it and try again.
 */
#include "engine/buffer_pool.h"

#include <new>

#include "engine/frame_stages.h"
#include "platform/memory.h"
#include "storage/trace_log.h"

CBufferPool::CBufferPool() {
  InitializeCriticalSectionAndSpinCount(&lock, 0x80000400);
  // An auto-reset event: one signal releases one waiting thread, so Get has to signal again when
  // requests remain.
  event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Reserved once so Put never allocates on a worker or completion path.
  freeList.reserve(FRAME_POOL_SIZE);
}

CBufferPool::~CBufferPool() {
  // Frees only what is in the list, so every request must have been returned before the pool is
  // destroyed.
  for (FrameRequest* request : freeList) Release(request);
  freeList.clear();
  DeleteCriticalSection(&lock);
  if (event) CloseHandle(event);
}

void CBufferPool::Release(FrameRequest* request) {
  if (request->buffer) VirtualFree(request->buffer, 0, MEM_RELEASE);
  delete request;
}

bool CBufferPool::Fill() {
  if (!event) return false;
  while (allocatedCount < FRAME_POOL_SIZE) {
    FrameRequest* request = new (std::nothrow) FrameRequest{};
    if (!request) return false;
    // The count is that of finished requests, so failAllocation 3 fails the buffer that follows
    // two good ones.
    if (failAllocation != allocatedCount + 1)
      request->buffer = static_cast<BYTE*>(
          VirtualAlloc(nullptr, FRAME_BUFFER_SIZE, MEM_COMMIT, PAGE_READWRITE));
    if (!request->buffer) {
      delete request;
      return false;
    }
    request->frame.Buffer = request->buffer;
    Put(request);
    ++allocatedCount;
  }
  totalCount = FRAME_POOL_SIZE;
  return true;
}

FrameRequest* CBufferPool::Get() {
  EnterCriticalSection(&lock);
  FrameRequest* request = nullptr;
  if (freeList.empty()) {
    // Done under the lock, so it cannot erase the signal of a Put that comes after this empty
    // check.
    ResetEvent(event);
    ++missCount;
  } else {
    request = freeList.back();
    freeList.pop_back();
    request->inPool = false;
    // Passes the wake-up on: the waiter that led here may have consumed the signal while other
    // requests are still free.
    if (!freeList.empty()) SetEvent(event);
    FrameStageClock().Enter(request, FRAME_STAGE_READ_QUEUED);
  }
  LeaveCriticalSection(&lock);
  return request;
}

void CBufferPool::Put(FrameRequest* request) {
  if (!request || !request->buffer) return;  // the end-of-stream request is not ours
  EnterCriticalSection(&lock);
  if (request->inPool) {
    // A second return would hand one buffer to two threads later.
    LeaveCriticalSection(&lock);
    Trace(L"ImageLib", TRACE_ERROR, L"Request %p returned to the pool twice\n",
          static_cast<void*>(request));
    return;
  }
  request->inPool = true;
  request->workerEvent = nullptr;
  FrameStageClock().Enter(request, FRAME_STAGE_FREE);
  freeList.push_back(request);
  SetEvent(event);
  LeaveCriticalSection(&lock);
}

DWORD CBufferPool::GetFreeCount() {
  EnterCriticalSection(&lock);
  DWORD count = static_cast<DWORD>(freeList.size());
  LeaveCriticalSection(&lock);
  return count;
}

DWORD CBufferPool::GetMissCount() {
  EnterCriticalSection(&lock);
  DWORD count = missCount;
  LeaveCriticalSection(&lock);
  return count;
}

// Also true for a pool in which nothing was allocated, since both counts are then 0.
bool CBufferPool::IsComplete() { return GetFreeCount() == allocatedCount; }
