// The ordered queue: frames leave only from the front and only when ready,
// whatever order their reads finish in; items are found by request, so two
// frames with one key stay apart.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ordered_queue.h"
#include "platform/sync.h"

namespace {

// Frames are inserted in a fixed order, marked ready in another, and the tests check what leaves
// the front and when the queue's event is set. The event is polled with a zero wait, so no test
// blocks or needs a second thread. Readiness, removal, the batch size and the mark for the last
// frame each affect the event, so it is read right after the step under test and before frames are
// popped. Requests are compared by address, since their keys may repeat.
bool IsSignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The queue is given pointers into the requests array, so the expected results are simply
// addresses of its elements. The array bounds a test to four keys.
struct Fixture {
  FrameRequest requests[4] = {};
  CHbItemQueue queue;
  explicit Fixture(std::vector<UINT64> keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      requests[i].key = keys[i];
      EXPECT_TRUE(queue.Insert(keys[i], &requests[i]));
    }
  }
  // Stops at the first front that is not ready, so the size of the result is the length of the
  // ready run, not of the queue.
  std::vector<FrameRequest*> Drain() {
    std::vector<FrameRequest*> out;
    while (FrameRequest* request = queue.PopReadyFront()) out.push_back(request);
    return out;
  }
};

// The three lists run in parallel, one entry per completion step.
struct CompletionOrder {
  std::vector<int> completions;  // indexes into the fixture, in completion order
  std::vector<bool> signalledAfter;
  std::vector<size_t> releasedAfter;  // how many leave after each completion
};

class OrderedQueueOrders : public testing::TestWithParam<CompletionOrder> {};

TEST_P(OrderedQueueOrders, ReleaseInInsertionOrder) {
  const CompletionOrder& order = GetParam();
  Fixture f({0, 0x100000, 0x200000});
  std::vector<FrameRequest*> released;
  for (size_t step = 0; step < order.completions.size(); ++step) {
    bool isFront = false;
    ASSERT_TRUE(f.queue.MarkReady(&f.requests[order.completions[step]], &isFront, nullptr));
    // Read before draining, because popping the ready run resets the event.
    EXPECT_EQ(IsSignalled(f.queue.GetEvent()), order.signalledAfter[step]) << "step " << step;
    std::vector<FrameRequest*> out = f.Drain();
    EXPECT_EQ(out.size(), order.releasedAfter[step]) << "step " << step;
    released.insert(released.end(), out.begin(), out.end());
  }
  ASSERT_EQ(released.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(released[i], &f.requests[i]);
}

// In the order {2, 0, 1}, completing 2 releases nothing as 0 still blocks the front. Completing 0
// releases it alone, and completing 1 then frees both 1 and 2, hence {0, 1, 2}. The released
// counts of each row add up to 3.
INSTANTIATE_TEST_SUITE_P(
    AllOrders, OrderedQueueOrders,
    testing::Values(CompletionOrder{{0, 1, 2}, {true, true, true}, {1, 1, 1}},
                    CompletionOrder{{1, 2, 0}, {false, false, true}, {0, 0, 3}},
                    CompletionOrder{{2, 0, 1}, {false, true, true}, {0, 1, 2}},
                    CompletionOrder{{0, 2, 1}, {true, false, true}, {1, 0, 2}},
                    CompletionOrder{{2, 1, 0}, {false, false, true}, {0, 0, 3}}));

TEST(OrderedQueue, FrontNotReadyGivesNothing) {
  Fixture f({7, 8});
  EXPECT_EQ(f.queue.PopReadyFront(), nullptr);
  EXPECT_EQ(f.queue.Size(), 2u);
}

TEST(OrderedQueue, TwoFramesWithOneKeyAreToldApart) {
  // An image source may split one block into two range reads with one key.
  Fixture f({0x100000, 0x100000});
  // Starts as true so that the false expected below must have been written by MarkReady.
  bool isFront = true;
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[1], &isFront, nullptr));
  EXPECT_FALSE(isFront);
  EXPECT_EQ(f.queue.PopReadyFront(), nullptr) << "the second must not pass for the first";
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[0], &isFront, nullptr));
  EXPECT_TRUE(isFront);
  std::vector<FrameRequest*> out = f.Drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], &f.requests[0]);
  EXPECT_EQ(out[1], &f.requests[1]);
}

TEST(OrderedQueue, RemovingOneOfTwoEqualKeysRemovesThatRequest) {
  Fixture f({5, 5, 6});
  EXPECT_EQ(f.queue.Remove(&f.requests[1]), &f.requests[1]);
  // The other request with key 5 is still queued, so a lookup by key would wrongly find it here.
  EXPECT_EQ(f.queue.Remove(&f.requests[1]), nullptr);
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[0], nullptr, nullptr));
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[2], nullptr, nullptr));
  std::vector<FrameRequest*> out = f.Drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], &f.requests[0]);
  EXPECT_EQ(out[1], &f.requests[2]);
}

TEST(OrderedQueue, AFailedFrontLetsTheReadyOnesBehindItGo) {
  Fixture f({1, 2, 3});
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[1], nullptr, nullptr));
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[2], nullptr, nullptr));
  EXPECT_FALSE(IsSignalled(f.queue.GetEvent()));
  EXPECT_EQ(f.queue.Remove(&f.requests[0]), &f.requests[0]);
  // No MarkReady follows the removal, so Remove itself has to look at the new front and set the
  // event; otherwise a waiting thread would sleep on with two frames ready.
  EXPECT_TRUE(IsSignalled(f.queue.GetEvent()));
  std::vector<FrameRequest*> out = f.Drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], &f.requests[1]);
  EXPECT_EQ(out[1], &f.requests[2]);
}

TEST(OrderedQueue, PoppingTheLastReadyFrontResetsTheEvent) {
  Fixture f({1, 2});
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[0], nullptr, nullptr));
  EXPECT_EQ(f.queue.PopReadyFront(), &f.requests[0]);
  EXPECT_FALSE(IsSignalled(f.queue.GetEvent())) << "the new front is not ready";
}

// The push thread is woken once per run of ready frames, and once the last
// frame is in, by a front ready alone or by an empty queue (the end).
TEST(OrderedQueue, ABatchSignalsOnceItsRunIsReadyAndTheLastFramesAlways) {
  // With a batch of 2, the ready run counted from the front is 1 after the first mark, still 1
  // after the third frame because the second is missing, and 3 once the gap is filled.
  Fixture f({1, 2, 3});
  f.queue.SetReadyBatch(2);
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[0], nullptr, nullptr));
  EXPECT_FALSE(IsSignalled(f.queue.GetEvent())) << "a run of one is not a batch";
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[2], nullptr, nullptr));
  EXPECT_FALSE(IsSignalled(f.queue.GetEvent())) << "a gap ends the run";
  ASSERT_TRUE(f.queue.MarkReady(&f.requests[1], nullptr, nullptr));
  EXPECT_TRUE(IsSignalled(f.queue.GetEvent()));
  EXPECT_EQ(f.Drain().size(), 3u);

  Fixture last({4, 5});
  last.queue.SetReadyBatch(2);
  ASSERT_TRUE(last.queue.MarkReady(&last.requests[0], nullptr, nullptr));
  EXPECT_FALSE(IsSignalled(last.queue.GetEvent()));
  // Setting the mark must re-evaluate the event at once, as a run of one is already waiting and no
  // later call may come to announce it.
  last.queue.SetLastInserted(true);
  EXPECT_TRUE(IsSignalled(last.queue.GetEvent())) << "no more frames come to fill the batch";
  // Drained needs both the last-frame mark and an empty queue; two frames are still held here.
  EXPECT_FALSE(last.queue.Drained());
  EXPECT_EQ(last.Drain().size(), 1u);
  ASSERT_TRUE(last.queue.MarkReady(&last.requests[1], nullptr, nullptr));
  EXPECT_TRUE(IsSignalled(last.queue.GetEvent()));
  EXPECT_EQ(last.Drain().size(), 1u);
  EXPECT_TRUE(last.queue.Drained());

  // An empty queue alone is not the end, since more frames may be inserted. The mark turns it into
  // the end and sets the event so that a waiter can notice, and taking the mark back undoes the
  // end.
  Fixture empty({});
  EXPECT_FALSE(empty.queue.Drained());
  empty.queue.SetLastInserted(true);
  EXPECT_TRUE(IsSignalled(empty.queue.GetEvent())) << "the end found after the last frame left";
  EXPECT_TRUE(empty.queue.Drained());
  empty.queue.SetLastInserted(false);
  EXPECT_FALSE(empty.queue.Drained());
}

TEST(OrderedQueue, MarkingAnUnknownRequestChangesNothing) {
  Fixture f({1});
  FrameRequest stranger{};
  EXPECT_FALSE(f.queue.MarkReady(&stranger, nullptr, nullptr));
  EXPECT_EQ(f.queue.Size(), 1u);
  // PopFront hands out the front even though it was never marked ready, unlike PopReadyFront, and
  // gives null once the queue is empty.
  EXPECT_EQ(f.queue.PopFront(), &f.requests[0]);
  EXPECT_EQ(f.queue.PopFront(), nullptr);
}

}  // namespace
