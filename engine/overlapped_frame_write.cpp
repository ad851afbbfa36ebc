#include "engine/overlapped_frame_write.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/timeouts.h"

COverlappedFrameWrite::COverlappedFrameWrite(FrameRequest* frameRequest) : request(frameRequest) {
  request->firstError = 0;
  request->bytesCompleted = 0;
  request->iosSubmitted = 0;
  request->iosCompleted = 0;
}

COverlappedFrameWrite::Slot* COverlappedFrameWrite::Claim(DWORD length, HANDLE cancelHandle) {
  if (request->iosSubmitted >= slots.size()) return nullptr;
  Slot* slot = &slots[request->iosSubmitted];
  *slot = Slot{this, length, false};
  ++request->iosSubmitted;
  bool known = false;
  for (DWORD i = 0; i < handleCount; ++i) known = known || cancelHandles[i] == cancelHandle;
  if (!known && cancelHandle != nullptr && cancelHandle != INVALID_HANDLE_VALUE)
    cancelHandles[handleCount++] = cancelHandle;
  return slot;
}

void COverlappedFrameWrite::Refused(Slot* slot, DWORD rc) {
  submitError = rc;
  // A refusal without its callback (no memory, no handle) leaves nothing to reap.
  if (!slot->called) --request->iosSubmitted;
}

// Runs on the submitting thread during its alertable waits (or at once on a
// refusal), so the request's counters are never touched by two threads.
void COverlappedFrameWrite::OnWritten(DWORD error, DWORD bytes, void* user) {
  Slot* slot = static_cast<Slot*>(user);
  FrameRequest* request = slot->owner->request;
  slot->called = true;
  // A write that stopped early left the rest of the extent unwritten.
  if (error == 0 && bytes != slot->expected) error = ERROR_WRITE_FAULT;
  if (error != 0) {
    if (request->firstError == 0) request->firstError = error;
  } else {
    request->bytesCompleted += bytes;
  }
  if (++request->iosCompleted == request->iosSubmitted && request->workerEvent) SetEvent(request->workerEvent);
}

DWORD COverlappedFrameWrite::Wait() {
  HANDLE event = request->workerEvent;
  const DWORD stepMs = GetSystemTimeouts().ioTransferMs;
  bool timedOut = false;
  while (request->iosCompleted < request->iosSubmitted) {
    const DWORD wait = event ? WaitForSingleObjectEx(event, stepMs, TRUE) : SleepEx(stepMs, TRUE);
    if (wait == WAIT_IO_COMPLETION || (event && wait == WAIT_OBJECT_0)) continue;
    timedOut = true;
    break;
  }
  if (timedOut && request->iosCompleted < request->iosSubmitted) {
    for (DWORD i = 0; i < handleCount; ++i) CancelIo(cancelHandles[i]);
    while (request->iosCompleted < request->iosSubmitted) SleepEx(stepMs, TRUE);
  }
  if (submitError != 0) return submitError;
  if (timedOut) return WAIT_TIMEOUT;
  return request->firstError;
}
