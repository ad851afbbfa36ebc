#include "engine/storage_source.h"

#include "platform/memory.h"
#include "platform/time.h"
#include "platform/timeouts.h"
#include "storage/trace_log.h"

CStorageSource::CStorageSource(CStorageBase* storageObject, DWORD maxOutstanding, int owns)
    : storage(storageObject),
      ownsStorage(owns),
      maxOutstandingIos(EffectiveOutstandingIos(storageObject, maxOutstanding)),
      readPool(GetSystemTimeouts().poolStartMs) {
  InitializeCriticalSectionAndSpinCount(&lock, 0x80000400);
  Trace(L"ImageLib", TRACE_NOTICE, L"Source: %s, max outstanding IOs: %u\n", StorageName(),
        maxOutstandingIos);
}

CStorageSource::~CStorageSource() {
  readPool.Stop();
  SecureZeroMemory(key, sizeof(key));
  if (ownsStorage) delete storage;
  DeleteCriticalSection(&lock);
}

const WCHAR* CStorageSource::StorageName() const {
  return storage ? storage->GetName() : L"";
}

DWORD CStorageSource::GetCompressionType() { return compressionType; }
DWORD CStorageSource::GetEncryptAlgorithm() { return encryptAlgorithm; }

void CStorageSource::Stop() {
  readPool.Stop();
  Trace(L"ImageLib", TRACE_NOTICE, L"Storage source stop, ovl queue size: %u\n", queue.Size());
  queue.Dump();
  while (FrameRequest* request = queue.PopFront()) {
    Trace(L"ImageLib", TRACE_NOTICE, L"Pending request: %I64u\n", request->key);
    PutBuffer(request);
  }
}

DWORD CStorageSource::Asynchronize(CBufferPool* pool) {
  bufferPool = pool;
  queue.SetReadyBatch(kReadyBatchFrames);
  DWORD rc = readPool.Start(this, maxOutstandingIos);
  if (rc == 0)
    Trace(L"ImageLib", TRACE_INFO, L"Src %u worker created for %s\n", readPool.GetWorkerCount(),
          StorageName());
  return rc;
}

FrameRequest* CStorageSource::GetFreeBuffer(DWORD waitMs) {
  if (!bufferPool) return nullptr;
  FrameRequest* request = bufferPool->Get();
  if (!request && waitMs != 0 &&
      WaitForSingleObject(bufferPool->GetEvent(), waitMs) == WAIT_OBJECT_0)
    request = bufferPool->Get();
  return request;
}

void CStorageSource::PutBuffer(FrameRequest* request) {
  if (bufferPool && request) bufferPool->Put(request);
}

int CStorageSource::QueueRequest(FrameRequest* request) {
  if (!queue.Insert(request->key, request)) return 0;
  if (readPool.Post(request)) return 1;
  // Not in flight: the item must go before the caller recycles the buffer,
  // or a later frame would wait behind it for ever.
  queue.Remove(request);
  return 0;
}

void CStorageSource::CompleteRequest(FrameRequest* request, DWORD rc) {
  if (rc != 0) {
    Trace(L"ImageLib", TRACE_NOTICE, L"Source request failed, set last error to %u\n", rc);
    lastError.store(rc);
    queue.Remove(request);
    PutBuffer(request);
    return;
  }
  bool isFront = false;
  UINT64 frontKey = 0;
  UINT64 requestKey = request->key;  // the request may leave as soon as it is ready
  queue.MarkReady(request, &isFront, &frontKey);
  Trace(L"ImageLib", TRACE_DEBUG, L"Request(key: %I64u) completed, front key: %I64u, is front: %c\n",
        requestKey, frontKey, isFront ? L'Y' : L'N');
}

FrameRequest* CStorageSource::PopReadyFrame(DWORD waitMs) {
  FrameRequest* request = queue.PopReadyFront();
  if (request || waitMs == 0) return request;
  // The queue wakes this thread once per run of ready frames; a ready front
  // whose run stays short still leaves after a linger, so a slow read
  // behind it holds the frames before it up only that long.
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited >= waitMs) return nullptr;
    const DWORD left = static_cast<DWORD>(waitMs - waited);
    const DWORD wait = WaitForSingleObject(queue.GetEvent(), left < kReadyLingerMs ? left : kReadyLingerMs);
    request = queue.PopReadyFront();
    if (request || wait == WAIT_FAILED || queue.Drained()) return request;
  }
}
