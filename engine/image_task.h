// CImageTask and CSingleImageTask: one job that moves frames from a source to
// a target on three threads ("ImageTask", "PushThread", "PollThread") through
// a completion port, with a pool of 64 buffers, progress reports, a
// first-error-wins result and an abort that is safe at any moment.
#pragma once

#include <atomic>
#include <mutex>

#include "engine/buffer_pool.h"
#include "engine/frame_request.h"
#include "engine/storage_source.h"
#include "engine/storage_target.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "engine/thread_base.h"
#include "platform/types.h"

class CImageTask : public CThreadBase, public CCommitGate {
 public:
  explicit CImageTask(CTaskDisplayer* displayer);
  ~CImageTask() override;

  // Opens the named abort event (or keeps the unnamed one made at
  // construction) and starts "ImageTask".
  DWORD Start(const WCHAR* abortEventName) override;
  DWORD Run() override = 0;
  // Result 0x70000001, "User abort" in the displayer, abort event set, and
  // the transfers the task waits on cancelled. Ignored once the target has
  // committed its result.
  virtual void Abort();
  // The target's commit: true unless an abort came first; from then on
  // Abort is ignored.
  bool TryCommit() override;
  bool Aborted() const override { return commitState.load() == kAborted; }
  // Waits for "ImageTask" and returns the result. After an abort the stuck
  // transfers are cancelled again at every step: one may have started just
  // after the abort's own cancel.
  DWORD WaitForResult();

  TaskResultCode GetResult() const { return result.load(); }
  bool IsStopped() const { return stopped.load() != 0; }
  HANDLE GetAbortEvent();

 protected:
  // Stores rc when no result is there yet (the first error wins, and an
  // abort is never overwritten). True when rc was stored.
  bool StoreResult(TaskResultCode rc);
  // Sets the abort event; logs a failure.
  void SignalAbort();
  void SetDisplayerMessage(const WCHAR* text);
  // Cancels what the task's threads, source and target are transferring.
  virtual void CancelTransfers() {}

  CTaskDisplayer* displayer;
  std::atomic<int> stopped{0};
  std::atomic<TaskResultCode> result{0};

 private:
  enum CommitState : int { kOpen, kCommitted, kAborted };
  std::atomic<int> commitState{kOpen};
  std::mutex eventLock;  // the abort event may be replaced by Start while Abort runs
  HANDLE abortEvent = nullptr;
  DWORD eventError = 0;
};

class CSingleImageTask : public CImageTask {
 public:
  CSingleImageTask(CStorageSource* source, CStorageTarget* target, CTaskDisplayer* displayer);
  ~CSingleImageTask() override;

  DWORD Start(const WCHAR* abortEventName) override;
  DWORD Run() override;

  DWORD PostRequest(FrameRequest* request);
  void CleanupQueuedRequests();

  CBufferPool& GetPool() { return pool; }
  LONG GetOutstandingCount() const { return outstanding.load(); }

  class CTaskThread : public CThreadBase {
   public:
    CTaskThread() = default;
    ~CTaskThread() override;
    // Makes the stop event; both threads' events exist before either runs,
    // because each thread may stop the other.
    DWORD Prepare(CSingleImageTask* task);
    DWORD Create(CSingleImageTask* task, const WCHAR* name);
    HANDLE GetStopEvent() const { return stopEvent; }
    bool StopRequested() const;
    void RequestStop();

   protected:
    CSingleImageTask* owner = nullptr;
    HANDLE stopEvent = nullptr;
  };

  class CTaskPushThread : public CTaskThread {
   public:
    DWORD Run() override;

   private:
    DWORD PushFrames();
    DWORD PushAsyncFrame(FrameRequest** held, DWORD& timeouts, UINT64& lastKey, bool& done);
    DWORD PushSyncFrame(FrameRequest** held, bool& done);
  };

  class CTaskPollThread : public CTaskThread {
   public:
    DWORD Run() override;

   private:
    DWORD PollFrames(FrameRequest** held);
  };

 private:
  friend class CTaskPushThread;
  friend class CTaskPollThread;

  // Starts the inner threads; the first failure is returned.
  DWORD StartThreads();
  // The one way out of Start and Run: inner threads told to stop and joined,
  // port drained, buffers awaited, source and target stopped.
  void StopThreads();
  void AwaitBuffers();
  void StopSourceOnce();
  void StopTargetOnce();
  void ShutDown();
  DWORD FailStart(DWORD rc);
  void CopyErrorText(const WCHAR* text);
  void CancelTransfers() override;

  CStorageSource* source;
  CStorageTarget* target;
  CTaskPushThread pushThread;
  CTaskPollThread pollThread;
  HANDLE port = nullptr;
  FrameRequest endOfStream{};
  std::atomic<LONG> outstanding{0};
  CBufferPool pool;
  std::atomic<bool> sourceStopped{false};
  std::atomic<bool> targetStopped{false};
};
