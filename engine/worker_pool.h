// CThreadPoolBase<Worker>: the worker threads that run a source's reads or a
// target's writes, fed through one completion port. Start hands every worker
// a handshake (started or why not); Stop posts one stop item per worker and
// joins them: a worker is never terminated from outside.
#pragma once

#include <atomic>
#include <type_traits>
#include <vector>

#include "engine/frame_request.h"
#include "engine/frame_stages.h"
#include "platform/sync.h"
#include "platform/types.h"

// What an owner's ProcessRequest returns for a request it handed on: a
// value no transfer returns (a timed-out one comes back as 997, and its
// request must still be completed).
constexpr DWORD kRequestHandedOn = 0x7FFFFFFFu;

// Worker time-outs come from the owner (36000 ms in the product).
class CWorkerPoolCore {
 public:
  explicit CWorkerPoolCore(DWORD waitMs);
  virtual ~CWorkerPoolCore();
  CWorkerPoolCore(const CWorkerPoolCore&) = delete;
  CWorkerPoolCore& operator=(const CWorkerPoolCore&) = delete;

  // 1247 when running; count 0 means one worker per processor. On any failure
  // the workers already started are stopped and joined before it returns.
  DWORD StartWorkers(DWORD count);
  void Stop();
  // Posts a request to the workers; false when the pool is not running or the
  // post failed.
  bool Post(FrameRequest* request);
  bool IsRunning();
  DWORD GetWorkerCount();
  void SetWaitTime(DWORD ms) { waitTime = ms; }

 protected:
  // Runs on each worker thread: set up the worker, report it with
  // ReportStarted, serve with ServeRequests, tear down.
  virtual DWORD WorkerBody() = 0;
  void ReportStarted(DWORD result);
  // Calls handle(context, request) for each request until a stop item comes
  // or the port closes.
  void ServeRequests(void (*handle)(void* context, FrameRequest* request), void* context);
  // Called while a join waits for a worker: a cancelled owner cancels its
  // storage's transfers again, since one may have started after the cancel.
  virtual void CancelStuckTransfers() {}

 private:
  static DWORD WorkerEntry(void* self);
  void JoinWorkers(size_t started);

  std::vector<HANDLE> threads;
  DWORD stackSize = 0;
  DWORD waitTime;
  HANDLE handshake = nullptr;
  HANDLE port = nullptr;
  std::atomic<DWORD> startResult{0};  // written by the starting worker before the handshake
  bool accepting = false;  // false from the first moment of Stop
  CRITICAL_SECTION lock;   // guards port and accepting against a Post racing Stop
  CRITICAL_SECTION stopLock;  // one Stop at a time
};

// Workers that name the stage of the requests they serve mark it on the
// stage clock (kServingStage while serving, kServedStage after).
template <class Worker, class = void>
struct WorkerStages {
  static constexpr bool kMarked = false;
};
template <class Worker>
struct WorkerStages<Worker, std::void_t<decltype(Worker::kServingStage), decltype(Worker::kServedStage)>> {
  static constexpr bool kMarked = true;
};

template <class Worker>
class CThreadPoolBase : public CWorkerPoolCore {
 public:
  using Owner = typename Worker::Owner;
  explicit CThreadPoolBase(DWORD waitMs = 36000) : CWorkerPoolCore(waitMs) {}
  ~CThreadPoolBase() override { Stop(); }

  DWORD Start(Owner* poolOwner, DWORD count) {
    if (IsRunning()) return 1247;  // ERROR_ALREADY_INITIALIZED
    owner = poolOwner;
    return StartWorkers(count);
  }

 protected:
  void CancelStuckTransfers() override {
    if (owner && owner->TransfersCancelled()) owner->CancelTransfers();
  }

  DWORD WorkerBody() override {
    Worker worker;
    DWORD rc = worker.Init(owner);
    ReportStarted(rc);
    if (rc != 0) return rc;
    ServeRequests(
        [](void* context, FrameRequest* request) {
          auto* self = static_cast<Worker*>(context);
          request->workerEvent = self->GetEvent();
          if constexpr (WorkerStages<Worker>::kMarked) FrameStageClock().Enter(request, Worker::kServingStage);
          // After an abort what is still queued goes back unserved.
          DWORD result = self->GetOwner()->TransfersCancelled()
                             ? 995  // ERROR_OPERATION_ABORTED
                             : self->GetOwner()->ProcessRequest(&request->frame, request);
          // The owner handed the request on to another thread, which
          // completes it; it is no longer this worker's.
          if (result == kRequestHandedOn) return;
          request->workerEvent = nullptr;
          if constexpr (WorkerStages<Worker>::kMarked) {
            if (result == 0 && Worker::kServedStage != Worker::kServingStage)
              FrameStageClock().Enter(request, Worker::kServedStage);
          }
          self->GetOwner()->CompleteRequest(request, result);
        },
        &worker);
    worker.Uninit();
    return 0;
  }

 private:
  Owner* owner = nullptr;
};
