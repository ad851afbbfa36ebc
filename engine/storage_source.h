// CStorageSource: what every source of frames offers the task, and the shared
// part of asynchronous reading: the read pool, the ordered queue that hands
// frames out in the order their reads were started, and request completion.
#pragma once

#include <atomic>

#include "engine/buffer_pool.h"
#include "engine/frame_request.h"
#include "engine/frame_workers.h"
#include "engine/ordered_queue.h"
#include "engine/transfer_cancel.h"
#include "engine/worker_pool.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "storage/storage_base.h"

constexpr size_t STORAGE_ERROR_TEXT_CHARS = 256;
constexpr size_t STORAGE_KEY_BYTES = 64;

// How many transfers a source or target keeps in flight: at least one, and
// one at a time for a storage that cannot do overlapped transfers.
inline DWORD EffectiveOutstandingIos(const CStorageBase* storage, DWORD requested) {
  if (storage == nullptr || !storage->asyncCapable) return 1;
  return requested == 0 ? 1 : requested;
}

class CStorageSource : public CTransferCancel {
 public:
  // Ready frames the task's push thread takes per wake-up, and how long a
  // shorter run waits for the rest.
  static constexpr DWORD kReadyBatchFrames = 4;
  static constexpr DWORD kReadyLingerMs = 20;

  CStorageSource(CStorageBase* storage, DWORD maxOutstandingIos, int ownsStorage);
  virtual ~CStorageSource();
  CStorageSource(const CStorageSource&) = delete;
  CStorageSource& operator=(const CStorageSource&) = delete;

  virtual DWORD GetCompressionType();
  virtual DWORD GetEncryptAlgorithm();
  // Stops the read pool and returns every queued request to the task's pool.
  virtual void Stop();
  virtual DWORD Asynchronize(CBufferPool* pool);
  virtual DWORD Init() = 0;
  virtual DWORD ThreadCtxInit() = 0;
  virtual void ThreadCtxUninit() = 0;
  virtual DWORD ResetStream() = 0;
  // Asynchronous mode: the next frame in start order; 1460 when none became
  // ready within waitMs, 0x70000008 when all frames were delivered.
  virtual DWORD GetNextFrame(FrameRequest** request, DWORD waitMs) = 0;
  // Synchronous mode: fills frame; 0x70000008 at the end.
  virtual DWORD ReadNextFrame(BASIC_FRAME_HEADER* frame, DWORD* byteCount, UINT64* key) = 0;
  virtual UINT64 GetTotalSize() = 0;
  virtual UINT64 GetDataSize() = 0;
  // Reads the frame's data; request null means synchronous.
  virtual DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) = 0;
  virtual FrameRequest* GetFreeBuffer(DWORD waitMs);
  virtual void PutBuffer(FrameRequest* request);
  // Queues the request (not ready) and hands it to the read pool. On failure
  // (0) the request is no longer queued and still belongs to the caller.
  virtual int QueueRequest(FrameRequest* request);
  // Called on a read-pool thread after ProcessRequest.
  virtual void CompleteRequest(FrameRequest* request, DWORD rc);
  virtual FrameRequest* PopReadyFrame(DWORD waitMs);

  CStorageBase* GetStorage() const { return storage; }
  DWORD GetMaxOutstandingIos() const { return maxOutstandingIos; }
  bool IsAsynchronous() const { return maxOutstandingIos > 1; }
  DWORD GetLastErrorCode() const { return lastError.load(); }
  const WCHAR* GetErrorText() const { return errorText; }
  DWORD GetPerWorkerBufferSize() const { return perWorkerBufferSize; }
  CBufferPool* GetBufferPool() const { return bufferPool; }
  CHbItemQueue& GetQueue() { return queue; }
  const char* GetKey() const { return key; }

 protected:
  const WCHAR* StorageName() const;

  CStorageBase* storage;
  int ownsStorage;
  std::atomic<DWORD> lastError{0};
  WCHAR errorText[STORAGE_ERROR_TEXT_CHARS] = {};
  DWORD compressionType = 0;
  DWORD encryptAlgorithm = 0;
  char key[STORAGE_KEY_BYTES] = {};
  DWORD maxOutstandingIos;
  CRITICAL_SECTION lock;
  CBufferPool* bufferPool = nullptr;
  CHbItemQueue queue;
  DWORD perWorkerBufferSize = 0;
  CThreadPoolBase<CReadFrameWorker> readPool;
};
