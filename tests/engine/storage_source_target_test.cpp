// The shared part of sources and targets: the outstanding-I/O rule, request
// queueing and completion, Stop of an idle source, cipher choice.
#include <gtest/gtest.h>

#include <thread>

#include "engine/buffer_pool.h"
#include "engine/storage_source.h"
#include "engine/storage_target.h"
#include "platform/errors.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "support/fakes.h"

namespace {

// A source whose storage the test chooses, and that does nothing itself.
class BareSource : public CStorageSource {
 public:
  BareSource(CStorageBase* storage, DWORD outstanding) : CStorageSource(storage, outstanding, 0) {}
  DWORD Init() override { return 0; }
  DWORD ThreadCtxInit() override { return 0; }
  void ThreadCtxUninit() override {}
  DWORD ResetStream() override { return 0; }
  DWORD GetNextFrame(FrameRequest**, DWORD) override { return TASK_RESULT_END_OF_DATA; }
  DWORD ReadNextFrame(BASIC_FRAME_HEADER*, DWORD*, UINT64*) override {
    return TASK_RESULT_END_OF_DATA;
  }
  UINT64 GetTotalSize() override { return 0; }
  UINT64 GetDataSize() override { return 0; }
  DWORD ProcessRequest(BASIC_FRAME_HEADER*, FrameRequest*) override { return 0; }
  // Hands the source a pool without a task around it. The test keeps ownership and checks
  // afterwards that every buffer came back.
  void UsePool(CBufferPool* pool) { bufferPool = pool; }
};

// The target counterpart. Its QueueRequest does nothing, so the tests call PostRequest and
// CompleteRequest of the base class directly.
class BareTarget : public CStorageTarget {
 public:
  BareTarget(CStorageBase* storage, DWORD outstanding) : CStorageTarget(storage, outstanding, 0) {}
  DWORD ThreadCtxInit() override { return 0; }
  void ThreadCtxUninit() override {}
  DWORD ResetStream() override { return 0; }
  DWORD QueueRequest(FrameRequest*) override { return 0; }
  DWORD WriteFrame(BASIC_FRAME_HEADER*, DWORD, UINT64) override { return 0; }
  DWORD ProcessRequest(BASIC_FRAME_HEADER*, FrameRequest*) override { return 0; }
  void UsePool(CBufferPool* pool) { bufferPool = pool; }
};

TEST(StorageSource, StorageWithoutOverlappedIoGetsOneOutstandingIo) {
  struct Case {
    bool storageAsync;
    DWORD asked;
    DWORD expected;
  };
  // Without asynchronous storage a request for 2 is lowered to 1. With it the number asked for is
  // kept, except that 0 is raised to 1.
  const Case cases[] = {{false, 2, 1}, {false, 1, 1}, {true, 2, 2}, {true, 1, 1}, {true, 0, 1}};
  for (const Case& c : cases) {
    FakeStorage storage(L"Disk", c.storageAsync);
    BareSource source(&storage, c.asked);
    BareTarget target(&storage, c.asked);
    EXPECT_EQ(source.GetMaxOutstandingIos(), c.expected) << c.storageAsync << " " << c.asked;
    EXPECT_EQ(target.GetMaxOutstandingIos(), c.expected) << c.storageAsync << " " << c.asked;
  }
}

TEST(StorageSource, QueueWithoutReadPoolFailsAndLeavesNoItem) {
  FakeStorage storage(L"Disk", true);
  BareSource source(&storage, 2);
  FrameRequest request{};
  request.key = 0x100000;
  // No read pool was started, so the request cannot be posted. The queue must be empty afterwards,
  // because no completion would ever come to remove the item.
  EXPECT_EQ(source.QueueRequest(&request), 0);
  EXPECT_EQ(source.GetQueue().Size(), 0u) << "a stale item would block every later frame";
}

TEST(StorageSource, FailedCompletionRemovesThatRequestAndReturnsItsBuffer) {
  FakeStorage storage(L"Disk", true);
  BareSource source(&storage, 2);
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  source.UsePool(&pool);
  FrameRequest* first = pool.Get();
  FrameRequest* second = pool.Get();
  // With equal keys, a removal by key could take the wrong frame; completing the second must leave
  // the first in the queue.
  first->key = second->key = 0x200000;  // one key, two frames
  ASSERT_TRUE(source.GetQueue().Insert(first->key, first));
  ASSERT_TRUE(source.GetQueue().Insert(second->key, second));
  // A failed completion gives the buffer back itself, so the test must not Put second again. A
  // successful one leaves the frame in the queue until PopReadyFrame hands it over, which is why
  // first is returned by hand.
  source.CompleteRequest(second, ERROR_CRC);
  EXPECT_EQ(source.GetLastErrorCode(), static_cast<DWORD>(ERROR_CRC));
  EXPECT_EQ(source.GetQueue().Size(), 1u);
  source.CompleteRequest(first, 0);
  EXPECT_EQ(source.PopReadyFrame(0), first);
  pool.Put(first);
  EXPECT_TRUE(pool.IsComplete());
}

TEST(StorageSource, StopOfAnIdleSourceOnlyEmptiesItsQueue) {
  FakeStorage storage(L"Disk", true);
  BareSource source(&storage, 2);
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  source.UsePool(&pool);
  // Queued but never posted: no completion will come, so Stop itself has to return the three
  // buffers.
  for (int i = 0; i < 3; ++i) {
    FrameRequest* request = pool.Get();
    request->key = i;
    ASSERT_TRUE(source.GetQueue().Insert(request->key, request));
  }
  source.Stop();
  EXPECT_EQ(source.GetQueue().Size(), 0u);
  EXPECT_TRUE(pool.IsComplete());
  // Stop may be called again on a source that is already stopped.
  source.Stop();
}

TEST(StorageSource, GetFreeBufferWaitsOnceForAReturn) {
  FakeStorage storage(L"Disk", true);
  BareSource source(&storage, 2);
  EXPECT_EQ(source.GetFreeBuffer(10), nullptr) << "no pool yet";
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  source.UsePool(&pool);
  // A wait of 0 takes buffers until none is free, which must be exactly FRAME_POOL_SIZE of them.
  // Only then does the next call have something to wait for.
  std::vector<FrameRequest*> all;
  while (FrameRequest* request = source.GetFreeBuffer(0)) all.push_back(request);
  EXPECT_EQ(all.size(), FRAME_POOL_SIZE);
  EXPECT_EQ(source.GetFreeBuffer(10), nullptr);
  source.PutBuffer(all.back());
  all.pop_back();
  FrameRequest* again = source.GetFreeBuffer(10);
  EXPECT_NE(again, nullptr);
  all.push_back(again);
  for (FrameRequest* request : all) source.PutBuffer(request);
  EXPECT_TRUE(pool.IsComplete());
}

// The end of the frames, found by a read worker after the last frame left,
// ends a wait for the next one at once instead of at its time-out.
TEST(StorageSource, AWaitForTheNextFrameEndsWhenTheLastWasAlreadyDelivered) {
  FakeStorage storage(L"Disk", true);
  BareSource source(&storage, 2);
  source.GetQueue().SetReadyBatch(CStorageSource::kReadyBatchFrames);
  // Nothing is ever inserted. After 50 ms, when the main thread should be waiting, the end mark
  // alone has to wake it.
  std::thread finder([&source] {
    Sleep(50);
    source.GetQueue().SetLastInserted(true);
  });
  // 30 seconds lies far from both the 50 ms of the helper and the 60 second time-out, so a slow
  // machine does not fail the test.
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(source.PopReadyFrame(60000), nullptr);
  EXPECT_LT(GetTickCount64() - start, 30000u) << "waited for the time-out";
  finder.join();
}

// A ready front whose run stays short still leaves, after the linger.
TEST(StorageSource, AReadyFrontLeavesWithoutAFullBatch) {
  FakeStorage storage(L"Disk", true);
  BareSource source(&storage, 2);
  source.GetQueue().SetReadyBatch(CStorageSource::kReadyBatchFrames);
  // These requests live on the stack and belong to no pool, so first is completed with 0: a failed
  // completion would try to return its buffer.
  FrameRequest first{}, slow{};
  first.key = 0;
  slow.key = 0x100000;
  ASSERT_TRUE(source.GetQueue().Insert(first.key, &first));
  ASSERT_TRUE(source.GetQueue().Insert(slow.key, &slow));
  // Only first becomes ready. The slow frame behind it keeps the batch from filling, so first can
  // leave only because the linger runs out.
  std::thread reader([&source, &first] {
    Sleep(50);
    source.CompleteRequest(&first, 0);
  });
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(source.PopReadyFrame(60000), &first);
  EXPECT_LT(GetTickCount64() - start, 30000u) << "waited for the time-out";
  reader.join();
  // Three lingers are long enough to show that the linger lets out ready frames only.
  EXPECT_EQ(source.PopReadyFrame(3 * CStorageSource::kReadyLingerMs), nullptr) << "the slow one is not ready";
  // Taken out by hand because slow is destroyed before source, whose queue would otherwise keep a
  // pointer to it.
  EXPECT_EQ(source.GetQueue().Remove(&slow), &slow);
}

TEST(StorageTarget, CompletionCountsBytesOrKeepsTheError) {
  FakeStorage storage(L"Disk", true);
  BareTarget target(&storage, 2);
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  target.UsePool(&pool);
  FrameRequest* good = pool.Get();
  FrameRequest* bad = pool.Get();
  // Different sizes show which completion was counted: the total must be 4096, not 4608, as the
  // 512 bytes of the failed write are left out.
  good->byteCount = 4096;
  bad->byteCount = 512;
  target.CompleteRequest(good, 0);
  target.CompleteRequest(bad, ERROR_WRITE_FAULT);
  EXPECT_EQ(target.GetProcessedBytes(), 4096u);
  EXPECT_EQ(target.GetLastErrorCode(), static_cast<DWORD>(ERROR_WRITE_FAULT));
  // Each completion lowers the count by one whether it succeeded or failed, so two of them without
  // a post take it from 0 to -2.
  EXPECT_EQ(target.GetPendingCount(), -2) << "two completions without posts";
  EXPECT_TRUE(pool.IsComplete());
}

TEST(StorageTarget, PostWithoutWritePoolKeepsThePendingCount) {
  FakeStorage storage(L"Disk", true);
  BareTarget target(&storage, 2);
  FrameRequest request{};
  // The post fails for want of a write pool; the count must end at 0, or a later wait for pending
  // writes would never finish.
  EXPECT_EQ(target.PostRequest(&request), 0);
  EXPECT_EQ(target.GetPendingCount(), 0);
}

TEST(StorageTarget, SelectCipher) {
  struct Case {
    DWORD algorithm;
    bool accepted;
    DWORD encryptAlgorithm;
    const char* key;
  };
  // Algorithm 0 is accepted but stores no key, although one is passed. The refused values leave
  // algorithm 0 and an empty key behind.
  const Case cases[] = {{0, true, 0, ""}, {1, true, 1, "secret"}, {2, false, 0, ""},
                        {0xFFFFFFFF, false, 0, ""}};
  for (const Case& c : cases) {
    FakeStorage storage(L"Image", true);
    BareTarget target(&storage, 1);
    EXPECT_EQ(target.SelectCipher(c.algorithm, "secret"), c.accepted) << c.algorithm;
    EXPECT_EQ(target.GetEncryptAlgorithm(), c.encryptAlgorithm) << c.algorithm;
    EXPECT_STREQ(target.GetKey(), c.key) << c.algorithm;
  }
}

}  // namespace
