// The task's inner threads: "PushThread" takes frames from the source and
// posts them to the task port, "PollThread" hands each one to the target.
// Both test their stop event on every path, so a Cancel ends them within one
// wait step.
#include "engine/image_task.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/iocp.h"
#include "platform/sync.h"
#include "platform/timeouts.h"
#include "storage/trace_log.h"

namespace {
const WCHAR kTag[] = L"ImageLib";
// Timeouts in a row, each up to progressMs long, that an asynchronous source may cause. The count
// restarts with every frame received, so a slow source is tolerated while a silent one ends the
// task at the 30th.
constexpr DWORD kPushTimeoutLimit = 30;
constexpr size_t kMessageChars = 256;
}  // namespace

CSingleImageTask::CTaskThread::~CTaskThread() {
  if (stopEvent) CloseHandle(stopEvent);
}

// An event that already exists is kept as it is and not reset. It is manual-reset, so the
// zero-length wait in StopRequested does not consume a stop: once set, every later test sees it.
DWORD CSingleImageTask::CTaskThread::Prepare(CSingleImageTask* task) {
  owner = task;
  if (stopEvent) return 0;
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent) return 0;
  DWORD error = GetLastError();
  Trace(kTag, TRACE_ERROR, L"Failed to create task thread abort event, rc: %u\n", error);
  return error;
}

DWORD CSingleImageTask::CTaskThread::Create(CSingleImageTask* task, const WCHAR* name) {
  DWORD rc = Prepare(task);
  return rc != 0 ? rc : Start(name);
}

bool CSingleImageTask::CTaskThread::StopRequested() const {
  return stopEvent && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
}

void CSingleImageTask::CTaskThread::RequestStop() {
  if (stopEvent) SetEvent(stopEvent);
}

// --- push thread -----------------------------------------------------------

DWORD CSingleImageTask::CTaskPushThread::PushAsyncFrame(FrameRequest** held, DWORD& timeouts,
                                                        UINT64& lastKey, bool& done) {
  CStorageSource* source = owner->source;
  DWORD rc = source->GetNextFrame(held, GetSystemTimeouts().progressMs);
  if (rc == 0) {
    timeouts = 0;
    lastKey = (*held)->key;
    return 0;
  }
  *held = nullptr;  // nothing was handed over
  // Every failed get ends the loop unless it is a timeout below the limit: timeouts 1 to 29 clear
  // done again and return 0, the 30th leaves it set and returns ERROR_TIMEOUT.
  done = true;
  if (rc == ERROR_TIMEOUT) {
    Trace(kTag, TRACE_WARNING,
          L"Image task push thread get frame timeouted(%u, %u), last context: %I64u\n",
          static_cast<DWORD>(owner->outstanding.load()), owner->pool.GetFreeCount(), lastKey);
    if (++timeouts < kPushTimeoutLimit) done = false;
    return done ? ERROR_TIMEOUT : 0;
  }
  if (rc == TASK_RESULT_END_OF_DATA) return 0;
  owner->CopyErrorText(source->GetErrorText());
  return rc;
}

// Waits at most once for a free buffer, so PushFrames gets back to its stop test even when the
// target holds them all. That case returns 0 with *held still null and done false.
DWORD CSingleImageTask::CTaskPushThread::PushSyncFrame(FrameRequest** held, bool& done) {
  CBufferPool& pool = owner->pool;
  FrameRequest* request = pool.Get();
  if (!request) {
    WaitForSingleObject(pool.GetEvent(), GetSystemTimeouts().progressMs);
    request = pool.Get();
  }
  if (!request) {
    Trace(kTag, TRACE_WARNING, L"Image task push thread could not get buffer(P: %u, F: %u)\n",
          static_cast<DWORD>(owner->outstanding.load()), pool.GetFreeCount());
    return 0;  // the caller tests the stop event and tries again
  }
  *held = request;
  Trace(kTag, TRACE_DEBUG, L"Image task push thread get buffer %p/%p\n",
        static_cast<void*>(request), static_cast<void*>(request->buffer));
  request->byteCount = 0;
  DWORD rc = owner->source->ReadNextFrame(&request->frame, &request->byteCount, &request->key);
  if (rc == 0) return 0;
  // *held keeps the buffer here although it carries no frame. With done set PushFrames does not
  // post it and puts it back into the pool after the loop.
  done = true;
  if (rc == TASK_RESULT_END_OF_DATA) return 0;
  owner->CopyErrorText(owner->source->GetErrorText());
  return rc;
}

DWORD CSingleImageTask::CTaskPushThread::PushFrames() {
  const bool async = owner->source->IsAsynchronous();
  DWORD timeouts = 0;
  UINT64 lastKey = ~0ull;
  FrameRequest* held = nullptr;
  DWORD rc = 0;
  bool done = false;
  while (!done) {
    rc = async ? PushAsyncFrame(&held, timeouts, lastKey, done)
               : PushSyncFrame(&held, done);
    // A request is posted only while done is false: at the end of a synchronous source held is a
    // buffer without a frame.
    if (held && !done) {
      DWORD postRc = owner->PostRequest(held);
      if (postRc != 0) {
        WCHAR message[kMessageChars];
        FormatW(message, kMessageChars,
                L"Image task push thread could not post request, rc: %u\n", postRc);
        Trace(kTag, TRACE_ERROR, L"%s", message);
        owner->SetDisplayerMessage(message);
        rc = postRc;
        break;
      }
      Trace(kTag, TRACE_DEBUG, L"Image task push thread post request %p\n",
            static_cast<void*>(held));
      // From here the poll thread answers for the request. Were held kept, the Put after the loop
      // could return a buffer that is still being written.
      held = nullptr;
    }
    if (rc != 0) break;
    // Tested after the post, so a frame already read still reaches the port. When done is set the
    // test is skipped, and a stop arriving with the end of data does not turn a complete read into
    // an abort.
    if (!done && (StopRequested() || owner->IsStopped())) {
      Trace(kTag, TRACE_NOTICE, L"Image task push thread receive stop event...\n");
      rc = TASK_RESULT_USER_ABORT;
      break;
    }
  }
  // Still held here: a request whose post failed, or a synchronous buffer that got no frame.
  if (held) owner->pool.Put(held);
  return rc;
}

DWORD CSingleImageTask::CTaskPushThread::Run() {
  Trace(kTag, TRACE_NOTICE, L"Image task push thread start...\n");
  CStorageSource* source = owner->source;
  const bool async = source->IsAsynchronous();
  DWORD rc = async ? 0 : source->ThreadCtxInit();
  if (rc == 0) rc = PushFrames();

  // The poll thread must always learn that nothing more comes.
  DWORD postRc = owner->PostRequest(&owner->endOfStream);
  // A failed post of the end marker becomes the result only when nothing failed earlier, so the
  // first cause is kept.
  if (rc == 0 && postRc != 0) rc = postRc;
  if (rc != 0) {
    bool stored = owner->StoreResult(rc);
    // Without the end marker the poll thread would keep waiting on the port, so a failed post
    // signals the abort whatever rc was stored. A user abort alone does not signal it here.
    if ((stored && rc != TASK_RESULT_USER_ABORT) || postRc != 0) owner->SignalAbort();
  }
  if (async)
    owner->StopSourceOnce();
  else
    source->ThreadCtxUninit();
  Trace(kTag, TRACE_NOTICE, L"Image task push thread stop...\n");
  return rc;
}

// --- poll thread -----------------------------------------------------------

DWORD CSingleImageTask::CTaskPollThread::PollFrames(FrameRequest** held) {
  CStorageTarget* target = owner->target;
  const bool async = target->IsAsynchronous();
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    BOOL got = GetQueuedCompletionStatus(owner->port, &bytes, &key, &overlapped,
                                         GetSystemTimeouts().progressMs);
    if (got && overlapped) {
      owner->outstanding.fetch_sub(1);
      FrameRequest* request = RequestFromOverlapped(overlapped);
      // A request without a buffer is the end marker. It returns before *held is set, because it
      // belongs to the task and must not enter the pool.
      if (!request->buffer) {
        Trace(kTag, TRACE_NOTICE, L"Image task poll thread receive end request...\n");
        return TASK_RESULT_END_OF_DATA;
      }
      *held = request;
      Trace(kTag, TRACE_DEBUG, L"Image task poll thread get request %p/%p\n",
            static_cast<void*>(request), static_cast<void*>(request->buffer));
      // After an abort the frames still queued are not written.
      if (owner->IsStopped()) {
        Trace(kTag, TRACE_NOTICE, L"Image task poll thread receive stop event...\n");
        return TASK_RESULT_USER_ABORT;
      }
      DWORD rc = 0;
      if (async) {
        // On a nonzero result the request stays with this thread, so *held is left set for Run.
        rc = target->QueueRequest(request);
        if (rc == 0) *held = nullptr;  // the target returns it through its completion
      } else {
        rc = target->WriteFrame(&request->frame, request->byteCount, request->key);
        if (rc == 0) {
          // A synchronous write is over when WriteFrame returns, so the buffer goes back at once
          // and the push thread can fill it again.
          owner->pool.Put(request);
          *held = nullptr;
        }
      }
      if (rc != 0) {
        owner->CopyErrorText(target->GetErrorText());
        return rc;
      }
    } else if (!got && !overlapped && GetLastError() == WAIT_TIMEOUT) {
      Trace(kTag, TRACE_WARNING,
            L"Image task poll thread get request timeout(P: %u, F: %u, TP: %ld)\n",
            static_cast<DWORD>(owner->outstanding.load()), owner->pool.GetFreeCount(),
            target->GetPendingCount());
    } else {
      DWORD error = GetLastError();
      // An error of 0 would make Run take the failed wait for a quiet stop, so it is replaced by a
      // nonzero code.
      if (error == 0) error = ERROR_INVALID_HANDLE;
      Trace(kTag, TRACE_ERROR, L"Could not get request from queue, rc: %u\n", error);
      WCHAR message[kMessageChars];
      FormatW(message, kMessageChars, L"Image task poll thread could not get request, rc: %u\n",
              error);
      Trace(kTag, TRACE_ERROR, L"%s", message);
      owner->SetDisplayerMessage(message);
      return error;
    }
    if (StopRequested()) {
      Trace(kTag, TRACE_NOTICE, L"Image task poll thread receive stop event...\n");
      // With 0 Run neither stores a result nor signals the abort: whoever set the stop event has
      // to see to both.
      return 0;
    }
  }
}

DWORD CSingleImageTask::CTaskPollThread::Run() {
  Trace(kTag, TRACE_NOTICE, L"Image task poll thread start...\n");
  CStorageTarget* target = owner->target;
  const bool async = target->IsAsynchronous();
  FrameRequest* held = nullptr;
  DWORD rc = async ? 0 : target->ThreadCtxInit();
  if (rc == 0) rc = PollFrames(&held);
  if (held) owner->pool.Put(held);
  if (rc != 0) {
    // The end of data is the normal way out and is not stored as a result. A failure that
    // StoreResult accepts also stops the push thread, which would otherwise go on reading frames
    // that nobody writes.
    if (rc != TASK_RESULT_END_OF_DATA && owner->StoreResult(rc)) owner->pushThread.RequestStop();
    // Signalled after the normal end of data too, not just after failures.
    if (rc != TASK_RESULT_USER_ABORT) owner->SignalAbort();
  }
  if (!async) target->ThreadCtxUninit();
  Trace(kTag, TRACE_NOTICE, L"Image task poll thread stop...\n");
  return rc;
}
