// CStorageTarget: what every target of frames offers the task, and the shared
// part of asynchronous writing (the write pool, pending count, completion),
// the decoding of stored extents and the choice of cipher.
#pragma once

#include <atomic>
#include <string>

#include "engine/buffer_pool.h"
#include "engine/frame_request.h"
#include "engine/frame_workers.h"
#include "engine/storage_source.h"
#include "engine/transfer_cancel.h"
#include "engine/worker_pool.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "storage/storage_base.h"

// What a target asks right before the step that makes its result visible
// (a new image moved to its path), or right after it where that step must
// stay cancellable (a restored disk's layout written): false when the job
// was aborted first. Once it answered true an abort is too late and is
// ignored, so a finished job is never undone by a late Cancel.
class CCommitGate {
 public:
  virtual bool TryCommit() = 0;
  // Whether the job was aborted before any commit; commits nothing.
  virtual bool Aborted() const { return false; }

 protected:
  ~CCommitGate() = default;
};

class CStorageTarget : public CTransferCancel {
 public:
  CStorageTarget(CStorageBase* storage, DWORD maxOutstandingIos, int ownsStorage);
  virtual ~CStorageTarget();
  CStorageTarget(const CStorageTarget&) = delete;
  CStorageTarget& operator=(const CStorageTarget&) = delete;

  virtual DWORD GetCompressionType();
  virtual DWORD GetEncryptAlgorithm();
  // The codec of the image being decoded.
  void SetCompressionType(DWORD id) { compressionType = id; }
  // *decoded brings an empty frame whose Buffer is the output (normally the
  // thread's work buffer 1) and returns the frame to use: the input itself
  // when all extents are plain. 0x7000000E for a bad or undecodable frame.
  virtual DWORD DecodeFrame(BASIC_FRAME_HEADER* frame, BASIC_FRAME_HEADER** decoded);
  virtual void Stop();
  virtual DWORD Asynchronize(CBufferPool* pool);
  // Hands the request to the write pool; nonzero when it was posted.
  virtual int PostRequest(FrameRequest* request);
  virtual DWORD Init();
  virtual DWORD Finalize();
  // The task ends without success (a failure, a Cancel, a failed Finalize)
  // once every transfer came back: a target that wrote part of its
  // destination leaves nothing there that looks complete.
  virtual void Abandon(DWORD) {}
  // After Abandon: the destination's state in words ("disk 1 partition 2 is
  // incomplete"); empty when the target cannot tell.
  virtual std::wstring FailureState() const { return std::wstring(); }
  virtual DWORD ThreadCtxInit() = 0;
  virtual void ThreadCtxUninit() = 0;
  virtual DWORD ResetStream() = 0;
  // Hands the request to the write pool. Returns the last error first when a
  // write already failed; on any nonzero result the request stays the caller's.
  virtual DWORD QueueRequest(FrameRequest* request) = 0;
  virtual DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) = 0;
  virtual DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) = 0;
  // Called on a write-pool thread after ProcessRequest.
  virtual void CompleteRequest(FrameRequest* request, DWORD rc);

  bool SelectCipher(DWORD algorithm, const char* keyText);

  CStorageBase* GetStorage() const { return storage; }
  DWORD GetMaxOutstandingIos() const { return maxOutstandingIos; }
  bool IsAsynchronous() const { return maxOutstandingIos > 1; }
  DWORD GetLastErrorCode() const { return lastError.load(); }
  const WCHAR* GetErrorText() const { return errorText; }
  void SetTotalBytes(UINT64 bytes) { totalBytes.store(bytes); }
  UINT64 GetTotalBytes() const { return totalBytes.load(); }
  UINT64 GetProcessedBytes() const { return processedBytes.load(); }
  void AddProcessedBytes(UINT64 bytes) { processedBytes.fetch_add(bytes); }
  LONG GetPendingCount() const { return pendingCount.load(); }
  CBufferPool* GetBufferPool() const { return bufferPool; }
  const char* GetKey() const { return key; }
  // The running task's gate; without one every commit goes ahead.
  void SetCommitGate(CCommitGate* gate) { commitGate = gate; }

 protected:
  const WCHAR* StorageName() const;
  bool TryCommit() { return commitGate == nullptr || commitGate->TryCommit(); }
  bool AbortedBeforeCommit() const { return commitGate != nullptr && commitGate->Aborted(); }

  CStorageBase* storage;
  int ownsStorage;
  std::atomic<DWORD> lastError{0};
  WCHAR errorText[STORAGE_ERROR_TEXT_CHARS] = {};
  std::atomic<UINT64> totalBytes{0};
  std::atomic<UINT64> processedBytes{0};
  DWORD compressionType = 0;
  DWORD encryptAlgorithm = 0;
  DWORD reserved = 0;
  char key[STORAGE_KEY_BYTES] = {};
  DWORD maxOutstandingIos;
  std::atomic<LONG> pendingCount{0};
  CRITICAL_SECTION lock;
  CBufferPool* bufferPool = nullptr;
  CThreadPoolBase<CWriteFrameWorker> writePool;
  CCommitGate* commitGate = nullptr;
};
