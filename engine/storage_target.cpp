/*
 * Runs the shared part of asynchronous writing. Asynchronize starts the write workers, PostRequest
 * counts a frame and hands it to them, and CompleteRequest uncounts it, records the outcome and
 * returns its buffer to the pool. The counters and the error code are atomic because posting and
 * completing can happen on different threads. DecodeFrame and SelectCipher stand apart from this
 * path.
 */
#include "engine/storage_target.h"

#include <cstring>

#include "engine/decode_frame.h"
#include "image/codec_table.h"
#include "platform/memory.h"
#include "platform/timeouts.h"
#include "storage/trace_log.h"

CStorageTarget::CStorageTarget(CStorageBase* storageObject, DWORD maxOutstanding, int owns)
    : storage(storageObject),
      ownsStorage(owns),
      maxOutstandingIos(EffectiveOutstandingIos(storageObject, maxOutstanding)),
      writePool(GetSystemTimeouts().poolStartMs) {
  InitializeCriticalSectionAndSpinCount(&lock, 0x80000400);
  Trace(L"ImageLib", TRACE_NOTICE, L"Target: %s, max outstanding IOs: %u\n", StorageName(),
        maxOutstandingIos);
}

CStorageTarget::~CStorageTarget() {
  // The workers must end before the storage and the lock they may use are released.
  writePool.Stop();
  SecureZeroMemory(key, sizeof(key));
  if (ownsStorage) delete storage;
  DeleteCriticalSection(&lock);
}

const WCHAR* CStorageTarget::StorageName() const {
  return storage ? storage->GetName() : L"";
}

DWORD CStorageTarget::GetCompressionType() { return compressionType; }
DWORD CStorageTarget::GetEncryptAlgorithm() { return encryptAlgorithm; }
DWORD CStorageTarget::Init() { return 0; }
DWORD CStorageTarget::Finalize() { return 0; }
void CStorageTarget::Stop() { writePool.Stop(); }

DWORD CStorageTarget::Asynchronize(CBufferPool* pool) {
  // Set before the workers start, because CompleteRequest needs the pool to recycle buffers.
  bufferPool = pool;
  DWORD rc = writePool.Start(this, maxOutstandingIos);
  if (rc == 0)
    Trace(L"ImageLib", TRACE_INFO, L"Dst %u worker created for %s\n", writePool.GetWorkerCount(),
          StorageName());
  return rc;
}

int CStorageTarget::PostRequest(FrameRequest* request) {
  // Counted before posting: a worker may complete the request before Post returns, and the count
  // would then drop below its true value.
  pendingCount.fetch_add(1);
  if (writePool.Post(request)) return 1;
  pendingCount.fetch_sub(1);  // never reached a worker, so no completion will count it
  // The buffer is not recycled here, so after 0 the caller still has to return it.
  return 0;
}

void CStorageTarget::CompleteRequest(FrameRequest* request, DWORD rc) {
  pendingCount.fetch_sub(1);
  if (rc != 0) {
    Trace(L"ImageLib", TRACE_ERROR, L"Request %p(key: %I64u) failed(%u)\n",
          static_cast<void*>(request), request->key, rc);
    // The first failure is the cause; the frames it stopped fail after it.
    DWORD none = 0;
    // Stores rc only while lastError is 0: failures 5 and then 1117 leave 5.
    lastError.compare_exchange_strong(none, rc);
  } else {
    Trace(L"ImageLib", TRACE_DEBUG, L"Request %p(key: %I64u) completed successfully\n",
          static_cast<void*>(request), request->key);
    processedBytes.fetch_add(request->byteCount);
  }
  // Comes last, since another thread may reuse the request once it is back in the pool.
  if (bufferPool) bufferPool->Put(request);
}

DWORD CStorageTarget::DecodeFrame(BASIC_FRAME_HEADER* frame, BASIC_FRAME_HEADER** decoded) {
  if (!frame || !decoded || !*decoded) return DECODE_FRAME_FAILED;
  DWORD size1 = 0;
  DWORD size2 = 0;
  BYTE* buffer1 = static_cast<BYTE*>(TlsGetWorkBuffer(1, &size1));
  BYTE* buffer2 = static_cast<BYTE*>(TlsGetWorkBuffer(2, &size2));
  DecodeBuffers buffers{};
  buffers.inputCapacity = FRAME_BUFFER_SIZE;
  buffers.output = (*decoded)->Buffer;
  // The output is one of the thread's work buffers; the other one is scratch.
  if (buffers.output == buffer2) {
    buffers.outputCapacity = size2;
    buffers.scratch = buffer1;
    buffers.scratchCapacity = size1;
  } else {
    // An output outside both work buffers is taken to hold FRAME_BLOCK_SIZE bytes, so the caller
    // must provide at least that much.
    buffers.outputCapacity = buffers.output == buffer1 ? size1 : FRAME_BLOCK_SIZE;
    buffers.scratch = buffer2;
    buffers.scratchCapacity = size2;
  }
  return DecodeFrameExtents(frame, *decoded, buffers, decoded);
}

bool CStorageTarget::SelectCipher(DWORD algorithm, const char* keyText) {
  // Algorithm 0 is accepted and leaves any cipher and key chosen earlier in place.
  if (algorithm == 0) return true;
  if (algorithm == 1) {
    encryptAlgorithm = 1;
    SecureZeroMemory(key, sizeof(key));
    // The copy stops one byte short of the cleared array, so the key stays zero-terminated; a
    // longer text is cut.
    if (keyText) std::strncpy(key, keyText, sizeof(key) - 1);
    return true;
  }
  Trace(L"ImageLib", TRACE_WARNING, L"Unsupported encrypt algorithm specified: %u\n", algorithm);
  return false;
}
