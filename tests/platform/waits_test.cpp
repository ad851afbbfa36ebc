// Sleeping waits across threads: which waiters a signal releases, wait-all
// against wait-any on shared objects, time-outs that leave signals alone,
// alertable waits woken by a queued routine, and a many-thread run that
// would lose a wake-up or a signal if the hand-over were wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/threads.h"

namespace {

// Owns one handle and closes it at the end of its scope. Copying is ruled out because two owners
// would close the same handle twice. The conversion lets an owner stand wherever a HANDLE is
// expected, including the lists given to Waiters, which hold plain handles and do not keep the
// object open.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  operator HANDLE() const { return h_; }

 private:
  HANDLE h_;
};

// Waits until the counter reaches want (a few seconds at most), then gives
// any extra release a moment to show.
int Settled(const std::atomic<int>& counter, int want) {
  // The time limit turns a lost wake-up into a low count instead of a hang, and the pause after it
  // lets a release too many show as a high one. An exact comparison with the result catches both.
  for (int i = 0; i < 5000 && counter.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return counter.load();
}

// Threads that each wait once for the handles and count what they got.
struct Waiters {
  // Each thread has its own copy of the handle list but shares the counters through this, so the
  // object must stay where it is until its threads are joined.
  Waiters(int n, std::vector<HANDLE> handles, BOOL all) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, handles, all] {
        // Counted before the wait begins, so the counter only says that a thread is about to
        // sleep. The short pause after the loop below covers the remaining gap.
        ++sleeping;
        DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), all, INFINITE);
        // Successful results run from WAIT_OBJECT_0 up to the number of handles, so a failed wait
        // is not counted as a release.
        if (r < WAIT_OBJECT_0 + handles.size()) ++released;
      });
    }
    while (sleeping.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside the wait by now
  }
  // The waits have no time-out, so a test must signal enough for every waiter before the scope
  // ends, or the join never returns.
  ~Waiters() {
    for (auto& t : threads) t.join();
  }
  std::atomic<int> sleeping{0};
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
};

TEST(SleepingWaits, EachSignalReleasesAsManyWaitersAsItHolds) {
  Handle automatic(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle semaphore(CreateSemaphoreW(nullptr, 0, 100, nullptr));
  {
    Waiters w(5, {automatic}, FALSE);
    SetEvent(automatic);
    EXPECT_EQ(Settled(w.released, 1), 1);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // the waiter took it
    SetEvent(automatic);
    SetEvent(automatic);
    // At least two rather than three: an auto-reset event holds one signal at most, so two sets in
    // quick succession may count as one if no waiter takes the first in time.
    EXPECT_GE(Settled(w.released, 2), 2);
    for (int i = 0; i < 5; ++i) SetEvent(automatic);
    EXPECT_EQ(Settled(w.released, 5), 5);
  }
  {
    Waiters w(4, {semaphore}, FALSE);
    ReleaseSemaphore(semaphore, 3, nullptr);
    EXPECT_EQ(Settled(w.released, 3), 3);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    // Of the 3 + 2 = 5 units, four go to the four waiters, which wait once each, and the fifth
    // stays for the check below.
    ReleaseSemaphore(semaphore, 2, nullptr);
    EXPECT_EQ(Settled(w.released, 4), 4);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);  // one unit left over
  }
  {
    Waiters w(6, {manual}, FALSE);
    // One set releases all six, since a manual-reset event is not used up by the waits it
    // satisfies.
    SetEvent(manual);
    EXPECT_EQ(Settled(w.released, 6), 6);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  }
}

TEST(SleepingWaits, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
  Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle s(CreateSemaphoreW(nullptr, 0, 5, nullptr));
  // Starts as a value that a successful wait can't give, so a result that was never stored is
  // noticed.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    HANDLE all[] = {a, b, s};
    result = WaitForMultipleObjects(3, all, TRUE, INFINITE);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SetEvent(a);
  SetEvent(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  // The pending wait-all holds no signal: another wait still gets a.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  // Now the semaphore and b are signalled but a has been taken, so the wait-all must go on
  // sleeping. Each round lacks a different object.
  ReleaseSemaphore(s, 1, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);  // nor the semaphore's unit
  // With b still set, these two calls complete the set for the first time. The wait then takes a
  // and the semaphore's unit in one step, as the zero time-out checks show.
  ReleaseSemaphore(s, 1, nullptr);
  SetEvent(a);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual reset stays set
}

TEST(SleepingWaits, WaitAnyGetsTheSignalThatAWaitAllCannotUseYet) {
  Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle c(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> allResult{WAIT_FAILED}, anyResult{WAIT_FAILED};
  std::thread waitAll([&] {
    HANDLE both[] = {a, b};
    allResult = WaitForMultipleObjects(2, both, TRUE, INFINITE);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the wait-all came first
  std::thread waitAny([&] {
    HANDLE three[] = {c, b, a};
    anyResult = WaitForMultipleObjects(3, three, FALSE, INFINITE);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait-all is first in line but lacks b, so the signal must pass to the wait-any instead of
  // being kept for it. There a is the third handle, hence WAIT_OBJECT_0 + 2.
  SetEvent(a);
  waitAny.join();
  EXPECT_EQ(anyResult.load(), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(allResult.load(), WAIT_FAILED);
  SetEvent(b);
  // The wait-any used up the earlier signal of a, so a has to be set again before the wait-all can
  // finish.
  SetEvent(a);
  waitAll.join();
  EXPECT_EQ(allResult.load(), WAIT_OBJECT_0);
}

TEST(SleepingWaits, TimedOutWaitsLeaveLaterSignalsAlone) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle s(CreateSemaphoreW(nullptr, 0, 5, nullptr));
  std::vector<std::thread> threads;
  std::atomic<int> timedOut{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      HANDLE both[] = {e, s};
      // Threads 0 and 2 wait for the event alone, thread 1 for either object and thread 3 for
      // both, so each kind of wait gets to time out.
      DWORD r = i % 2 ? WaitForMultipleObjects(2, both, i == 3, 30) : WaitForSingleObject(e, 30);
      if (r == WAIT_TIMEOUT) ++timedOut;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(timedOut.load(), 4);
  // All four waiters are gone by now. If one were still on an object's list it could swallow a
  // signal, and the zero time-out checks would fail.
  SetEvent(e);
  ReleaseSemaphore(s, 1, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
}

TEST(SleepingWaits, QueuedRoutineWakesOnlyAnAlertableWait) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // QueueUserAPC takes a plain function pointer, so the lambda can't capture; a static variable
  // can be reached without that. It is cleared for each run because it outlives the test.
  static std::atomic<DWORD> ranOn{0};
  ranOn = 0;
  std::atomic<DWORD> plain{WAIT_FAILED}, alertable{WAIT_FAILED};
  std::atomic<DWORD> threadId{0};
  std::thread waiter([&] {
    threadId = GetCurrentThreadId();
    HANDLE self = nullptr;
    // GetCurrentThread gives a pseudo-handle that means whichever thread uses it; the duplicate is
    // a real handle to this one. It can be closed once the routine is queued.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    QueueUserAPC([](ULONG_PTR) { ranOn = GetCurrentThreadId(); }, self, 0);
    CloseHandle(self);
    plain = WaitForSingleObject(e, 40);  // not alertable: the routine waits
    SetEvent(ready);
    // The event is never set, so only the queued routine can end this wait. Had the routine
    // already run in the plain wait, nothing would be left to wake the thread.
    alertable = WaitForSingleObjectEx(e, INFINITE, TRUE);
  });
  WaitForSingleObject(ready, INFINITE);
  waiter.join();
  EXPECT_EQ(plain.load(), WAIT_TIMEOUT);
  EXPECT_EQ(alertable.load(), WAIT_IO_COMPLETION);
  EXPECT_EQ(ranOn.load(), threadId.load());
}

DWORD ShortLived(LPVOID) {
  Sleep(30);
  return 7;
}

TEST(SleepingWaits, ThreadEndReleasesEveryWaiterOfItsHandle) {
  Handle thread(CreateThread(nullptr, 0, ShortLived, nullptr, 0, nullptr));
  ASSERT_NE(static_cast<HANDLE>(thread), nullptr);
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      // A finished thread stays signalled, so a waiter that comes late counts too. The limit of
      // 5000 ms makes a lost wake-up show as a count below 4 instead of a hang.
      if (WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0) ++released;
    });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
}

TEST(SleepingWaits, DuplicateObjectInWaitAllIsRefused) {
  // Both units are available, so the wait-all can't fail for want of a signal: the refusal is due
  // to the repeated handle.
  Handle s(CreateSemaphoreW(nullptr, 2, 2, nullptr));
  HANDLE twice[] = {s, s};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);  // wait-any may name it twice
}

// Producers hand out units over four semaphores; consumers take them with
// wait-any (sharing one semaphore with the wait-all ones) and wait-all, some
// with short time-outs, and one waits on an auto-reset event. Every unit
// must be taken exactly once, and none may stay behind while a waiter
// sleeps that could take it.
TEST(SleepingWaits, ManyThreadsLoseNoSignal) {
  constexpr int kUnits = 3000;
  // The limit of 1 << 20 is far above the 3000 units that each semaphore receives, so no release
  // can fail for being over it.
  Handle s1(CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr));
  Handle s2(CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr));
  Handle pairA(CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr));
  Handle pairB(CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr));
  Handle gate(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> fromS1{0}, fromS2{0}, fromB{0}, pairs{0}, gates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // The lowest signalled index wins, so stop comes first and ends a thread even when units are
      // left. Threads 0 and 3 use this list with a time-out of 3 ms, threads 1 and 4 without one.
      HANDLE any[] = {stop, s1, s2, pairB};
      // Stop can't be added here, as a wait-all would then need it for every pair. Threads 2 and 5
      // wait 5 ms at a time and look at stop after each time-out.
      HANDLE all[] = {pairA, pairB};
      for (;;) {
        if (i % 3 == 2) {
          if (WaitForMultipleObjects(2, all, TRUE, 5) == WAIT_OBJECT_0)
            ++pairs;
          else if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
            return;
          continue;
        }
        // A time-out matches none of the results below, so the thread simply waits again.
        DWORD r = WaitForMultipleObjects(4, any, FALSE, i % 3 ? INFINITE : 3);
        if (r == WAIT_OBJECT_0) return;
        if (r == WAIT_OBJECT_0 + 1) ++fromS1;
        if (r == WAIT_OBJECT_0 + 2) ++fromS2;
        if (r == WAIT_OBJECT_0 + 3) ++fromB;
      }
    });
  }
  threads.emplace_back([&] {
    // Here stop comes second: a gate signal that is pending together with it is still counted
    // before the loop ends.
    HANDLE both[] = {gate, stop};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) ++gates;
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int n = 0; n < kUnits; ++n) {
        if (p == 2) {
          ReleaseSemaphore(pairA, 1, nullptr);
          ReleaseSemaphore(pairB, 1, nullptr);
        } else {
          ReleaseSemaphore(p == 0 ? s1 : s2, 1, nullptr);
        }
        if (n % 16 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  // Every unit of pairB ends in either fromB or pairs, so the four counters add up to 3 * 3000 =
  // 9000 when nothing is lost. Units of pairA are left out, since some may never find a partner.
  for (int i = 0; i < 10000 && fromS1 + fromS2 + fromB + pairs < 3 * kUnits; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int n = 0; n < 200; ++n) {
    const int before = gates.load();
    // The next set waits until this one has been counted. Sets in a row could merge in an
    // auto-reset event, and the total of 200 would no longer be exact.
    SetEvent(gate);
    for (int i = 0; i < 5000 && gates.load() == before; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  SetEvent(stop);
  for (auto& t : threads) t.join();
  EXPECT_EQ(fromS1.load(), kUnits);
  EXPECT_EQ(fromS2.load(), kUnits);
  EXPECT_EQ(fromB.load() + pairs.load(), kUnits);
  EXPECT_EQ(gates.load(), 200);
  // Each unit of pairB taken by a wait-any leaves one of pairA behind. With 1200 pairs and 1800
  // single takes, 1800 units remain here, and 1800 + 1200 = 3000.
  int leftA = 0;
  while (WaitForSingleObject(pairA, 0) == WAIT_OBJECT_0) ++leftA;
  EXPECT_EQ(leftA + pairs.load(), kUnits);  // the units whose partner went to a wait-any
  EXPECT_EQ(WaitForSingleObject(s1, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(s2, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(pairB, 0), WAIT_TIMEOUT);
}

}  // namespace
