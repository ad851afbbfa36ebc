/*
 * Runs one frame through a target on the calling thread; CompleteRequest gets the result even
 * after a failure, and the same code goes back to the caller.
 */
#include "worker_feed.h"

#include <gtest/gtest.h>

#include "platform/sync.h"

DWORD ProcessAsWorker(CStorageTarget& target, BASIC_FRAME_HEADER* frame) {
  FrameRequest request{};
  request.buffer = frame->Buffer;
  request.key = frame->Key;
  request.workerEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const DWORD rc = target.ProcessRequest(frame, &request);
  EXPECT_EQ(request.iosCompleted, request.iosSubmitted) << "a write is still in flight";
  CloseHandle(request.workerEvent);
  target.CompleteRequest(&request, rc);
  return rc;
}
