// The task's buffer pool: 64 page-aligned requests, last in first out, an
// event that tells waiters a request came back, and a failed Fill that keeps
// what it made.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "engine/buffer_pool.h"
#include "platform/sync.h"

namespace {

// A zero timeout turns the wait into a poll, so asking about an event that is not set returns at
// once instead of hanging the test.
bool IsSignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

TEST(BufferPool, FillMakesSixtyFourPageAlignedRequests) {
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  EXPECT_EQ(pool.GetTotalCount(), FRAME_POOL_SIZE);
  EXPECT_EQ(pool.GetAllocatedCount(), FRAME_POOL_SIZE);
  EXPECT_EQ(pool.GetFreeCount(), FRAME_POOL_SIZE);
  // The set drops duplicates, so its size reaches FRAME_POOL_SIZE only if no request was handed
  // out twice.
  std::set<FrameRequest*> seen;
  for (DWORD i = 0; i < FRAME_POOL_SIZE; ++i) {
    FrameRequest* request = pool.Get();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(request->buffer) % 4096, 0u);
    EXPECT_EQ(request->frame.Buffer, request->buffer);
    request->buffer[FRAME_BUFFER_SIZE - 1] = 1;  // the whole buffer is ours
    seen.insert(request);
  }
  EXPECT_EQ(seen.size(), FRAME_POOL_SIZE);
  for (FrameRequest* request : seen) pool.Put(request);
  EXPECT_TRUE(pool.IsComplete());
}

TEST(BufferPool, GetReturnsTheMostRecentlyPut) {
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  FrameRequest* a = pool.Get();
  FrameRequest* b = pool.Get();
  pool.Put(a);
  pool.Put(b);
  EXPECT_EQ(pool.Get(), b);
  EXPECT_EQ(pool.Get(), a);
  pool.Put(a);
  pool.Put(b);
}

TEST(BufferPool, EmptyGetResetsTheEventAndCountsAMiss) {
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  FrameRequest* all[FRAME_POOL_SIZE];
  // Bound by reference so that the array itself is filled. These Gets use up the pool exactly, and
  // the miss count of 1 below belongs to the one extra Get.
  for (auto& request : all) request = pool.Get();
  EXPECT_TRUE(IsSignalled(pool.GetEvent())) << "the last Get that left one behind set it";
  EXPECT_EQ(pool.Get(), nullptr);
  EXPECT_EQ(pool.GetMissCount(), 1u);
  EXPECT_FALSE(IsSignalled(pool.GetEvent()));
  pool.Put(all[0]);
  EXPECT_TRUE(IsSignalled(pool.GetEvent()));
  // Starts at 1 because all[0] is already back.
  for (DWORD i = 1; i < FRAME_POOL_SIZE; ++i) pool.Put(all[i]);
  EXPECT_TRUE(pool.IsComplete());
}

TEST(BufferPool, FillFailingOnTheTenthAllocationKeepsNine) {
  CBufferPool pool;
  // The argument counts from one: 10 lets nine allocations through.
  pool.FailAllocationForTest(10);
  EXPECT_FALSE(pool.Fill());
  EXPECT_EQ(pool.GetAllocatedCount(), 9u);
  EXPECT_EQ(pool.GetFreeCount(), 9u);
  // The total stays 0 although nine requests are allocated and free, so a partly filled pool can
  // be told from a full one.
  EXPECT_EQ(pool.GetTotalCount(), 0u);
  // The destructor frees the nine; ASan reports a leak otherwise.
}

TEST(BufferPool, ASecondPutOfOneRequestIsIgnored) {
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  FrameRequest* request = pool.Get();
  pool.Put(request);
  pool.Put(request);
  // Had the second Put been accepted, the free count would be one too high and the next two Gets
  // would both return this request.
  EXPECT_EQ(pool.GetFreeCount(), FRAME_POOL_SIZE);
  FrameRequest* first = pool.Get();
  FrameRequest* second = pool.Get();
  EXPECT_NE(first, second);
  pool.Put(first);
  pool.Put(second);
}

TEST(BufferPool, TheEndOfStreamRequestIsNeverTaken) {
  CBufferPool pool;
  ASSERT_TRUE(pool.Fill());
  // A local that Fill did not make. Taking it would raise the free count by one and leave the pool
  // with a pointer into this stack frame.
  FrameRequest endOfStream{};
  pool.Put(&endOfStream);
  EXPECT_EQ(pool.GetFreeCount(), FRAME_POOL_SIZE);
}

}  // namespace
