// CBufferPool: a task's 64 frame requests with their page-aligned buffers.
// Get takes the most recently returned request so hot buffers are reused; the
// event tells waiting threads that a request came back.
#pragma once

#include <vector>

#include "engine/frame_request.h"
#include "platform/sync.h"
#include "platform/types.h"

class CBufferPool {
 public:
  CBufferPool();
  ~CBufferPool();
  CBufferPool(const CBufferPool&) = delete;
  CBufferPool& operator=(const CBufferPool&) = delete;

  // Allocates the requests; false at the first failure (earlier ones stay listed).
  bool Fill();
  // A free request, or null (then the event is reset and a miss counted).
  FrameRequest* Get();
  void Put(FrameRequest* request);

  HANDLE GetEvent() const { return event; }
  DWORD GetTotalCount() const { return totalCount; }
  DWORD GetAllocatedCount() const { return allocatedCount; }
  DWORD GetFreeCount();
  DWORD GetMissCount();
  // True when every allocated request is back in the free list.
  bool IsComplete();
  // Makes the n-th buffer allocation of Fill fail (1-based; 0 turns it off).
  void FailAllocationForTest(DWORD n) { failAllocation = n; }

 private:
  void Release(FrameRequest* request);

  DWORD totalCount = 0;
  DWORD allocatedCount = 0;
  HANDLE event = nullptr;
  CRITICAL_SECTION lock;
  std::vector<FrameRequest*> freeList;  // back is the most recently put
  DWORD missCount = 0;
  DWORD failAllocation = 0;
};
