// Worker pools: every posted request is processed and completed once (after
// the owner's cancel, unserved with 995), start failures (a worker that
// cannot initialise, a start that times out) stop and join what was started,
// and Stop is idempotent.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine/transfer_cancel.h"
#include "engine/worker_pool.h"
#include "platform/errors.h"
#include "platform/threads.h"

namespace {

// Runs the pool template with a scripted owner and a minimal worker, and judges it by the owner's
// counters. Start calls Init in each worker it brings up, a posted request goes through
// ProcessRequest, and its result reaches CompleteRequest. The fail, delay and cancel fields must
// be set before Start, because workers read them without a lock. The owner has to outlive the
// pool, since the workers keep a bare pointer to it.
struct TestOwner : CTransferCancel {
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) {
    EXPECT_EQ(frame, &request->frame);
    EXPECT_NE(request->workerEvent, nullptr);
    processed.fetch_add(1);
    if (request->key == cancelKey) CancelTransfers();
    return request->key == failKey ? ERROR_WRITE_FAULT : 0;
  }
  void CompleteRequest(FrameRequest* request, DWORD rc) {
    EXPECT_EQ(request->workerEvent, nullptr);
    // Completions may come from several workers at once, and std::set is not thread-safe.
    std::lock_guard<std::mutex> guard(lock);
    completed.insert(request->key);
    if (rc) failed.insert(request->key);
  }
  std::atomic<int> inits{0};
  std::atomic<int> uninits{0};
  std::atomic<int> processed{0};
  int failInitNumber = 0;  // 1-based worker whose Init fails
  DWORD initDelayMs = 0;
  // No test posts this key (they run from 0 to 15), so the default switches the failure off.
  UINT64 failKey = ~0ull;
  UINT64 cancelKey = ~0ull;  // processing this request cancels the owner's transfers
  std::mutex lock;
  std::set<UINT64> completed;
  std::set<UINT64> failed;
};

class TestWorker {
 public:
  using Owner = TestOwner;
  DWORD Init(TestOwner* o) {
    owner = o;
    // Counted before the delay and the failure, so inits includes workers whose Init fails, while
    // uninits does not.
    int number = owner->inits.fetch_add(1) + 1;
    if (owner->initDelayMs) Sleep(owner->initDelayMs);
    if (number == owner->failInitNumber) return ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  void Uninit() { owner->uninits.fetch_add(1); }
  // The worker's own address serves as a non-null marker for the workerEvent check; it is no real
  // event and must not be waited on.
  HANDLE GetEvent() const { return const_cast<TestWorker*>(this); }
  TestOwner* GetOwner() const { return owner; }

 private:
  TestOwner* owner = nullptr;
};

using TestPool = CThreadPoolBase<TestWorker>;

TEST(WorkerPool, ProcessesAndCompletesEveryRequestOnce) {
  TestOwner owner;
  owner.failKey = 3;
  // Post takes addresses into this vector, so it must outlive the pool and must not grow after the
  // first Post.
  std::vector<FrameRequest> requests(16);
  {
    TestPool pool(5000);
    ASSERT_EQ(pool.Start(&owner, 2), 0u);
    EXPECT_EQ(pool.GetWorkerCount(), 2u);
    for (size_t i = 0; i < requests.size(); ++i) {
      // The key is set before Post, as a worker may read it at once.
      requests[i].key = i;
      ASSERT_TRUE(pool.Post(&requests[i]));
    }
    pool.Stop();  // requests posted before the stop items are all served
    EXPECT_FALSE(pool.IsRunning());
  }
  // The set would swallow a repeated key, so the call counter is what shows a request processed
  // twice.
  EXPECT_EQ(owner.processed.load(), 16);
  EXPECT_EQ(owner.completed.size(), 16u);
  EXPECT_EQ(owner.failed, std::set<UINT64>{3});
  EXPECT_EQ(owner.inits.load(), 2);
  EXPECT_EQ(owner.uninits.load(), 2);
}

TEST(WorkerPool, OnceTheOwnerIsCancelledTheQueuedRequestsComeBackUnserved) {
  TestOwner owner;
  owner.cancelKey = 0;
  std::vector<FrameRequest> requests(16);
  {
    TestPool pool(5000);
    // With one worker nothing else can be in progress when key 0 cancels, which makes the count of
    // 1 below exact.
    ASSERT_EQ(pool.Start(&owner, 1), 0u);
    for (size_t i = 0; i < requests.size(); ++i) {
      requests[i].key = i;
      // The cancel may happen while this loop still runs, so Post must go on accepting requests
      // after it.
      ASSERT_TRUE(pool.Post(&requests[i]));
    }
    pool.Stop();
  }
  EXPECT_EQ(owner.processed.load(), 1);
  EXPECT_EQ(owner.completed.size(), 16u);
  // Key 0 itself returns 0 after cancelling, so 16 - 1 = 15 requests fail.
  EXPECT_EQ(owner.failed.size(), 15u);
}

TEST(WorkerPool, CountZeroStartsOneWorkerPerProcessor) {
  TestOwner owner;
  TestPool pool(5000);
  ASSERT_EQ(pool.Start(&owner, 0), 0u);
  // hardware_concurrency may return 0 when the number is unknown; one worker is expected then.
  EXPECT_EQ(pool.GetWorkerCount(), std::max(1u, std::thread::hardware_concurrency()));
  pool.Stop();
  EXPECT_EQ(owner.uninits.load(), owner.inits.load());
}

TEST(WorkerPool, StartWhileRunningGives1247) {
  TestOwner owner;
  TestPool pool(5000);
  ASSERT_EQ(pool.Start(&owner, 1), 0u);
  EXPECT_EQ(pool.Start(&owner, 1), 1247u);
  EXPECT_EQ(pool.GetWorkerCount(), 1u);
}

TEST(WorkerPool, StopTwiceOrWithoutStartDoesNothing) {
  TestOwner owner;
  TestPool never(5000);
  never.Stop();
  never.Stop();
  EXPECT_FALSE(never.IsRunning());
  TestPool pool(5000);
  ASSERT_EQ(pool.Start(&owner, 2), 0u);
  pool.Stop();
  pool.Stop();
  // Still one Uninit per worker, not four: the second Stop finds nothing to end.
  EXPECT_EQ(owner.uninits.load(), 2);
  FrameRequest request{};
  EXPECT_FALSE(pool.Post(&request)) << "a stopped pool takes nothing";
}

TEST(WorkerPool, AWorkerThatCannotInitialiseFailsStartAtOnce) {
  TestOwner owner;
  owner.failInitNumber = 2;
  // A long wait time: the handshake, not the time-out, must end Start.
  TestPool pool(60000);
  EXPECT_EQ(pool.Start(&owner, 3), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(pool.IsRunning());
  EXPECT_EQ(owner.inits.load(), 2) << "no worker after the failing one";
  EXPECT_EQ(owner.uninits.load(), 1) << "the first worker was stopped and joined";
}

TEST(WorkerPool, StartTimeOutStopsAndJoinsTheStartedWorkers) {
  TestOwner owner;
  owner.initDelayMs = 200;
  TestPool pool(20);
  // The first Init sleeps 200 ms against a wait of 20 ms, so Start gives up before a second worker
  // is begun. That Init still succeeds later, hence the one Uninit expected below.
  EXPECT_EQ(pool.Start(&owner, 2), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_FALSE(pool.IsRunning());
  // The slow worker was waited for, not torn down.
  EXPECT_EQ(owner.inits.load(), 1);
  EXPECT_EQ(owner.uninits.load(), 1);
}

}  // namespace
