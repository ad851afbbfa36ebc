/*
 * Tracks the overlapped writes of one frame from submission to result. Claim reserves a slot per
 * write, OnWritten counts its completion, and Wait returns when the request's completed count has
 * caught up with its submitted count. The counters have no lock, so submitting and waiting must
 * happen on the same thread. Finish turns the result into log lines and the byte count, and has to
 * run even after a refused submission.
 */
#include "engine/overlapped_frame_write.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/timeouts.h"
#include "storage/trace_log.h"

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
  // Counted before the write is submitted, because a refusal may run the callback at once and the
  // completed count must not overtake this one.
  ++request->iosSubmitted;
  bool known = false;
  // Extents often share a handle, and each handle is kept once. A claim adds at most one, so the
  // array, as long as slots, suffices while a refusal ends the submissions.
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
  // The counts can also meet while extents are still being submitted, so the event is only a hint
  // and Wait checks the counters again.
  if (++request->iosCompleted == request->iosSubmitted && request->workerEvent) SetEvent(request->workerEvent);
}

DWORD COverlappedFrameWrite::Wait() {
  HANDLE event = request->workerEvent;
  const DWORD stepMs = GetSystemTimeouts().ioTransferMs;
  bool timedOut = false;
  while (request->iosCompleted < request->iosSubmitted) {
    // The wait must be alertable, or the completion routines would not run. Each completion starts
    // a new step, so the timeout means a full step without progress. SleepEx returns 0 when its
    // time runs out, the same value as WAIT_OBJECT_0, hence the test for event below.
    const DWORD wait = event ? WaitForSingleObjectEx(event, stepMs, TRUE) : SleepEx(stepMs, TRUE);
    if (wait == WAIT_IO_COMPLETION || (event && wait == WAIT_OBJECT_0)) continue;
    timedOut = true;
    break;
  }
  if (timedOut && request->iosCompleted < request->iosSubmitted) {
    // CancelIo reaches only transfers issued by the calling thread. Cancelled writes still report
    // through OnWritten, so the loop below waits until every one is counted.
    for (DWORD i = 0; i < handleCount; ++i) CancelIo(cancelHandles[i]);
    while (request->iosCompleted < request->iosSubmitted) SleepEx(stepMs, TRUE);
  }
  if (submitError != 0) return submitError;
  // Comes before firstError, which after a timeout may merely hold the error of a cancelled write.
  if (timedOut) return ERROR_TIMEOUT;
  return request->firstError;
}

DWORD COverlappedFrameWrite::Finish(DWORD submitResult, const BASIC_FRAME_HEADER& frame, UINT64 toWrite,
                                    CStorageTarget& target, const WCHAR* mismatchFormat) {
  constexpr const WCHAR* kTag = L"ImageLib";
  // Even after a refusal, what was submitted is reaped before the buffer goes back.
  const DWORD waited = Wait();
  const DWORD rc = submitResult != 0 ? submitResult : waited;
  request->byteCount = 0;
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Block %I64u, write frame data failed, bytes completed %u(%u)\n", frame.Key,
          request->bytesCompleted, rc);
    target.AddProcessedBytes(request->bytesCompleted);
    return rc;
  }
  Trace(kTag, TRACE_DEBUG, L"Block %I64u, write frame data successfully, bytes completed %u\n", frame.Key,
        request->bytesCompleted);
  // Every accepted write was whole at this point, so a difference means that the submitted lengths
  // did not add up to toWrite.
  if (request->bytesCompleted != toWrite) {
    Trace(kTag, TRACE_ERROR, mismatchFormat, frame.Key, static_cast<DWORD>(toWrite), request->bytesCompleted);
    for (DWORD i = 0; i < frame.ExtentCount && i < BASIC_FRAME_MAX_EXTENTS; ++i)
      Trace(kTag, TRACE_ERROR, L"     Extent %u, offset: %u, length: %u\n", i, frame.Extents[i].Offset,
            frame.Extents[i].SourceLength);
  }
  request->byteCount = request->bytesCompleted;
  return 0;
}
