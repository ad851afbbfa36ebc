// CHbItemQueue: the requests an asynchronous source has in flight, in the order
// they were started. Reads may finish in any order; frames leave only from the
// front, so the task sees them in block order. Items are found by request,
// because two frames may carry the same key.
#pragma once

#include <list>

#include "engine/frame_request.h"
#include "platform/sync.h"
#include "platform/types.h"

class CHbItemQueue {
 public:
  CHbItemQueue();
  virtual ~CHbItemQueue();
  CHbItemQueue(const CHbItemQueue&) = delete;
  CHbItemQueue& operator=(const CHbItemQueue&) = delete;

  // False only when the item cannot be allocated.
  bool Insert(UINT64 key, FrameRequest* request);
  // The front request when it is ready, else null.
  FrameRequest* PopReadyFront();
  // Takes the request's item out; the request, or null when it is not queued.
  FrameRequest* Remove(FrameRequest* request);
  // The front item's request (ready or not), or null when empty.
  FrameRequest* PopFront();
  // Marks the request's item ready and signals when it is the front. False
  // when the request is not queued. frontKey receives the front's key.
  bool MarkReady(FrameRequest* request, bool* isFront, UINT64* frontKey);
  void Dump();
  DWORD Size();

  HANDLE GetEvent() const { return event; }

 private:
  struct Item {
    UINT64 key;
    DWORD ready;
    FrameRequest* request;
  };
  std::list<Item>::iterator Find(FrameRequest* request);
  void UpdateEventAfterRemoval();

  HANDLE event = nullptr;
  CRITICAL_SECTION lock;
  std::list<Item> items;
};
