/*
 * Gives each pool thread its wake event, its codec contexts and, for readers, a scratch buffer.
 * Init must run on the worker's own thread, since it fills thread-local slots that CurrentBuffer
 * later reads without a worker pointer. Uninit releases the contexts, and the destructor frees the
 * buffer and event.
 */
#include "engine/frame_workers.h"

#include "engine/storage_source.h"
#include "engine/storage_target.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "storage/trace_log.h"

namespace {
thread_local CReadFrameWorker* t_readWorker = nullptr;
thread_local void* t_readWorkerBuffer = nullptr;
thread_local DWORD t_readWorkerBufferSize = 0;
}  // namespace

CReadFrameWorker::~CReadFrameWorker() {
  // Clears the slots only if the destroying thread's slots still name this worker, so
  // CurrentBuffer cannot return the freed buffer there.
  if (t_readWorker == this) {
    t_readWorker = nullptr;
    t_readWorkerBuffer = nullptr;
    t_readWorkerBufferSize = 0;
  }
  if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
  if (event) CloseHandle(event);
}

DWORD CReadFrameWorker::Init(CStorageSource* source) {
  owner = source;
  // Auto-reset and initially unsignaled: one signal releases one wait.
  event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) return GetLastError();
  DWORD size = owner->GetPerWorkerBufferSize();
  // A size of zero means the source needs no buffer, and CurrentBuffer then yields null and 0.
  if (size) {
    buffer = VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    if (!buffer) {
      Trace(L"ImageLib", TRACE_WARNING, L"Read frame worker, could not alloc %u bytes\n", size);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    bufferSize = size;
    Trace(L"ImageLib", TRACE_INFO, L"Read frame worker, alloc buffer with %u bytes\n", size);
  }
  // Set before ThreadCtxInit, so code it runs can already use CurrentBuffer.
  t_readWorker = this;
  t_readWorkerBuffer = buffer;
  t_readWorkerBufferSize = bufferSize;
  DWORD rc = owner->ThreadCtxInit();
  // A half-made context set is released here; Uninit runs only after success.
  if (rc != 0) owner->ThreadCtxUninit();
  contextMade = rc == 0;
  return rc;
}

void CReadFrameWorker::Uninit() {
  if (contextMade) owner->ThreadCtxUninit();
  // Makes a repeated Uninit do nothing.
  contextMade = false;
}

void* CReadFrameWorker::CurrentBuffer(DWORD* size) {
  if (size) *size = t_readWorkerBufferSize;
  return t_readWorkerBuffer;
}

CWriteFrameWorker::~CWriteFrameWorker() {
  if (event) CloseHandle(event);
}

DWORD CWriteFrameWorker::Init(CStorageTarget* target) {
  owner = target;
  event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) return GetLastError();
  // Runs on the calling thread, as in the read worker. On failure the event stays open until the
  // destructor closes it.
  DWORD rc = owner->ThreadCtxInit();
  // A half-made context set is released here; Uninit runs only after success.
  if (rc != 0) owner->ThreadCtxUninit();
  contextMade = rc == 0;
  return rc;
}

void CWriteFrameWorker::Uninit() {
  if (contextMade) owner->ThreadCtxUninit();
  contextMade = false;
}
