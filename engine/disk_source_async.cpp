// The disk source's overlapped path: requests are started under the source's
// lock in block order, read on the read pool, and handed out in that order.
#include <array>

#include "engine/disk_source.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/timeouts.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
constexpr DWORD kEndOfStream = 0x70000008;

// One overlapped read of one extent; lives on the submitting thread's stack
// until every completion has been reaped.
struct ExtentRead {
  FrameRequest* request;
  DWORD expected;
};

void OnExtentRead(DWORD error, DWORD bytes, void* user) {
  ExtentRead* read = static_cast<ExtentRead*>(user);
  FrameRequest* request = read->request;
  // A read that stopped early did not bring what the frame says it holds.
  if (error == 0 && bytes != read->expected) error = ERROR_HANDLE_EOF;
  if (error != 0) {
    Trace(kTag, TRACE_ERROR, L"DSS, IO error(%u), context: %I64u\n", error, request->key);
    if (request->firstError == 0) request->firstError = error;
  } else {
    request->bytesCompleted += bytes;
  }
  if (++request->iosCompleted == request->iosSubmitted && request->workerEvent) SetEvent(request->workerEvent);
}
}  // namespace

DWORD CDiskStorageSource::ReadFrameOverlapped(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
  request->firstError = 0;
  request->bytesCompleted = 0;
  request->iosSubmitted = 0;
  request->iosCompleted = 0;
  std::array<ExtentRead, BASIC_FRAME_MAX_EXTENTS> reads;
  DiskFrameReads plan;
  PlanFrameReads(*frame, &plan);
  HANDLE event = request->workerEvent;
  if (event) ResetEvent(event);
  DWORD submitError = 0;
  for (DWORD i = 0; i < plan.count; ++i) {
    const DiskFrameReads::Read& r = plan.reads[i];
    reads[i] = {request, r.length};
    ++request->iosSubmitted;
    CPartitionStorage* owner = r.owner;
    DWORD rc = owner ? owner->SubmitAsyncIo(r.at - owner->Start(), frame->Buffer + r.position, r.length, 0,
                                            OnExtentRead, &reads[i])
                     : disk->SubmitAsyncIo(r.at, frame->Buffer + r.position, r.length, 0, OnExtentRead, &reads[i]);
    if (rc != 0) {
      // A refusal ran the callback already, unless there was no memory.
      if (rc == ERROR_NOT_ENOUGH_MEMORY) --request->iosSubmitted;
      submitError = rc;
      break;
    }
    Trace(kTag, TRACE_DEBUG, L"Frame %I64u(%u) read submitted, extent %u, partition %u, extent %I64u - %u\n",
          frame->Key, static_cast<DWORD>(frame->Key >> DISK_SOURCE_BLOCK_SHIFT), i,
          owner ? owner->PartitionNumber() : 0u, r.at, r.length);
  }
  bool timedOut = false;
  const DWORD stepMs = GetSystemTimeouts().ioTransferMs;
  while (request->iosCompleted < request->iosSubmitted) {
    DWORD wait = event ? WaitForSingleObjectEx(event, stepMs, TRUE) : SleepEx(stepMs, TRUE);
    if (wait == WAIT_IO_COMPLETION || (event && wait == WAIT_OBJECT_0)) continue;
    timedOut = true;
    break;
  }
  if (timedOut && request->iosCompleted < request->iosSubmitted) {
    // The buffer may not go back to the pool while a read can still land in
    // it: cancel, then reap every completion.
    CancelIo(disk->handle);
    CancelSnapshotIo();
    while (request->iosCompleted < request->iosSubmitted) SleepEx(stepMs, TRUE);
  }
  if (submitError != 0) return submitError;
  if (timedOut) return ERROR_TIMEOUT;
  if (request->firstError != 0) return request->firstError;
  CompactFrameReads(frame, plan);
  // Grouped reads brought the gaps too: the frame carries its extents.
  DWORD carried = 0;
  for (DWORD i = 0; i < frame->ExtentCount && i < BASIC_FRAME_MAX_EXTENTS; ++i) carried += frame->Extents[i].SourceLength;
  request->byteCount = carried;
  return 0;
}

DWORD CDiskStorageSource::StartRequest(DWORD waitMs) {
  FrameRequest* request = GetFreeBuffer(waitMs);
  if (!request) {
    if (waitMs != 0) {
      refusedStarts.fetch_add(1);
      Trace(kTag, TRACE_WARNING, L"Disk storage source could not get a new request to start, queue/free: %u/%u\n",
            queue.Size(), bufferPool ? static_cast<DWORD>(bufferPool->GetFreeCount()) : 0u);
    }
    return ERROR_TIMEOUT;
  }
  EnterCriticalSection(&lock);
  DWORD rc = PrepareFrame(&request->frame);
  if (rc != 0) {
    // A region the scan cannot reach ends the stream with its error, which
    // the next GetNextFrame returns, not with a short stream.
    if (rc != kEndOfStream) lastError.store(rc);
    LeaveCriticalSection(&lock);
    PutBuffer(request);
    return rc == kEndOfStream ? 0 : rc;
  }
  request->key = request->frame.Key;
  if (!QueueRequest(request)) {
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_NOT_ENOUGH_MEMORY;
    lastError.store(error);
    Trace(kTag, TRACE_WARNING, L"Disk storage source could not queue request(%u)\n", error);
    LeaveCriticalSection(&lock);
    PutBuffer(request);
    return error;
  }
  LeaveCriticalSection(&lock);
  return 0;
}

void CDiskStorageSource::CompleteRequest(FrameRequest* request, DWORD rc) {
  CStorageSource::CompleteRequest(request, rc);
  if (lastError.load() != 0) return;
  if (StartRequest(2000) == ERROR_TIMEOUT)
    Trace(kTag, TRACE_NOTICE, L"Could not start a new request, out of request count %u\n",
          static_cast<DWORD>(refusedStarts.load()));
}

// Under the lock: the last frame prepared has been delivered and no more
// will be prepared; the stream is then marked delivered.
bool CDiskStorageSource::AllFramesDeliveredLocked() {
  if (!preparingEnded || lastDeliveredOffset != lastPreparedOffset) return false;
  allDelivered = 1;
  return true;
}

DWORD CDiskStorageSource::GetNextFrame(FrameRequest** request, DWORD waitMs) {
  *request = nullptr;
  DWORD error = lastError.load();
  if (error != 0) {
    Trace(kTag, TRACE_ERROR, L"Get next frame, last error: %u\n", error);
    return error;
  }
  EnterCriticalSection(&lock);
  if (allDelivered) {
    LeaveCriticalSection(&lock);
    return kEndOfStream;
  }
  if (AllFramesDeliveredLocked()) {
    Trace(kTag, TRACE_NOTICE, L"Get next frame, all frame returned (%I64u == %I64u)\n", lastDeliveredOffset,
          lastPreparedOffset);
    LeaveCriticalSection(&lock);
    return kEndOfStream;
  }
  LeaveCriticalSection(&lock);
  if (refusedStarts.load() > 0 && StartRequest(0) == 0) {
    refusedStarts.fetch_sub(1);
    Trace(kTag, TRACE_NOTICE, L"Get next frame, start a new request, out of request count %u\n",
          static_cast<DWORD>(refusedStarts.load()));
  }
  FrameRequest* ready = PopReadyFrame(waitMs);
  if (!ready) {
    error = lastError.load();
    if (error != 0) return error;
    // A read worker may have found the end while this thread waited, after
    // the last frame had left: that is the end, not a time-out.
    EnterCriticalSection(&lock);
    const bool ended = AllFramesDeliveredLocked();
    LeaveCriticalSection(&lock);
    if (ended) {
      Trace(kTag, TRACE_NOTICE, L"Get next frame, all frame returned after wait\n");
      return kEndOfStream;
    }
    Trace(kTag, TRACE_WARNING, L"Disk storage source get next frame timeouted, queue/free: %u/%u\n",
          queue.Size(), bufferPool ? static_cast<DWORD>(bufferPool->GetFreeCount()) : 0u);
    return ERROR_TIMEOUT;
  }
  EnterCriticalSection(&lock);
  lastDeliveredOffset = ready->frame.Offset;
  if (!preparingEnded) {
    Trace(kTag, TRACE_DEBUG, L"Get next frame, get block: %I64u\n", ready->frame.Key);
  } else {
    Trace(kTag, TRACE_INFO, L"Get next frame(all meta ready), get block: %I64u\n", ready->frame.Key);
    if (ready->frame.Offset == lastPreparedOffset) {
      Trace(kTag, TRACE_NOTICE, L"Get next frame, get block: %I64u, the last one\n", ready->frame.Key);
      allDelivered = 1;
    }
  }
  LeaveCriticalSection(&lock);
  *request = ready;
  return 0;
}
