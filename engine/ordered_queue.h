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
  // Marks the request's item ready and signals once the ready run at the
  // front holds a batch (or, after SetLastInserted, once the front is ready
  // or the queue is empty).
  // False when the request is not queued. frontKey receives the front's key.
  bool MarkReady(FrameRequest* request, bool* isFront, UINT64* frontKey);
  // Frames the ready run at the front must hold before the event is set
  // (1 by default: every ready front). A consumer woken per frame costs two
  // system calls a frame; one woken per run takes the run in one go.
  void SetReadyBatch(DWORD frames);
  // No more items will be inserted (or, false, more will again): a ready
  // front then signals however short its run, so the last frames go out.
  void SetLastInserted(bool last);
  // True once the last item was inserted and every item has left.
  bool Drained();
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

  bool FrontRunReady();

  HANDLE event = nullptr;
  DWORD readyBatch = 1;
  bool lastInserted = false;
  CRITICAL_SECTION lock;
  std::list<Item> items;
};
