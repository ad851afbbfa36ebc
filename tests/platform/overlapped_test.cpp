// Overlapped transfers, completion routines, cancel and completion ports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/iocp.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "support/test_support.h"

namespace {

using testsupport::TempFolder;

// What one completion routine saw; the record is embedded so the routine
// finds it from the overlapped pointer, as storage code does.
struct Completion {
  // Must stay the first member: RecordCompletion casts the OVERLAPPED pointer straight back to the
  // whole record.
  OVERLAPPED overlapped{};
  // Counts runs instead of setting a flag, so a routine delivered twice is noticed.
  std::atomic<int> calls{0};
  // The start values of error and bytes differ from any result expected here, so a field that was
  // not written shows up.
  DWORD error = 0xFFFFFFFF;
  DWORD bytes = 0xFFFFFFFF;
  DWORD thread = 0;
};

// Raises calls last. A thread that sees the count through the atomic then also sees the three
// plain fields written before it.
void RecordCompletion(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* c = reinterpret_cast<Completion*>(overlapped);
  c->error = error;
  c->bytes = bytes;
  c->thread = GetCurrentThreadId();
  c->calls.fetch_add(1);
}

// Splits the 64-bit offset over the two 32-bit halves: 0x100000200 becomes Offset 0x200 and
// OffsetHigh 1.
void SetOffset(OVERLAPPED& o, ULONGLONG offset) {
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// Waits alertably until the routine has run or the time is up.
bool AwaitCompletion(Completion& c, DWORD ms = 5000) {
  // Must be called on the thread that submitted the transfer, because only its own alertable waits
  // run the routine. SleepEx returns early when a routine has run; the 50 ms slices keep the
  // deadline in force when none does.
  ULONGLONG end = GetTickCount64() + ms;
  while (c.calls.load() == 0 && GetTickCount64() < end) SleepEx(50, TRUE);
  // Compares with exactly 1, so both a timeout and a second delivery count as failure.
  return c.calls.load() == 1;
}

class Overlapped : public ::testing::Test {
 protected:
  void SetUp() override {
    path = folder.File("disk.img");
    std::vector<char> bytes(1 << 20);
    // Each byte holds its sector number modulo 256, so buffer[0] tells which sector a read came
    // from: offset 4096 gives 8.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 512);
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a test opens the file.
    std::ofstream(folder.path() + "/disk.img", std::ios::binary).write(bytes.data(), bytes.size());
    // VirtualAlloc returns page-aligned memory, which the unbuffered transfers need; a test gets a
    // misaligned address by adding 8.
    buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 1 << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  void TearDown() override {
    ClearFaults();
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(buffer, 0, MEM_RELEASE);
  }
  // Uses EXPECT because the method returns a value, and gtest's ASSERT works only in void
  // functions. Passing 0 as flags gives a synchronous handle.
  HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }

  TempFolder folder;
  std::wstring path;
  BYTE* buffer = nullptr;
};

TEST_F(Overlapped, CompletionRunsOnSubmitterOnlyInAlertableWait) {
  HANDLE h = Open();
  Completion c;
  SetOffset(c.overlapped, 4096);
  ASSERT_TRUE(ReadFileEx(h, buffer, 4096, &c.overlapped, RecordCompletion));
  // The transfer finishes in the background, but its routine waits for us.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // This wait and the Sleep are not alertable, so the routine must not run in them although the
  // transfer has time to finish.
  EXPECT_EQ(WaitForSingleObject(never, 200), WAIT_TIMEOUT);
  Sleep(50);
  EXPECT_EQ(c.calls.load(), 0);
  // The transfer's state in the record and the delivery of its routine are separate: the first is
  // done here, the second still pending.
  EXPECT_TRUE(HasOverlappedIoCompleted(&c.overlapped));
  // The event stays unsignalled, so only the routine can end this wait before the timeout.
  EXPECT_EQ(WaitForSingleObjectEx(never, 5000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(c.calls.load(), 1);
  EXPECT_EQ(c.thread, GetCurrentThreadId());
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.bytes, 4096u);
  EXPECT_EQ(buffer[0], 8);  // sector 8 holds 8s
  CloseHandle(never);
  CloseHandle(h);
}

TEST_F(Overlapped, RoutinesOfOtherThreadsNeverRunHere) {
  HANDLE h = Open();
  Completion theirs;
  // The submitting thread also has to do the alertable waiting; if it ended early, the routine
  // would have no thread to run on.
  std::thread other([&] {
    ASSERT_TRUE(ReadFileEx(h, buffer, 512, &theirs.overlapped, RecordCompletion));
    EXPECT_TRUE(AwaitCompletion(theirs));
  });
  // Our alertable waits run nothing of theirs.
  DWORD me = GetCurrentThreadId();
  for (int i = 0; i < 5; ++i) SleepEx(10, TRUE);
  other.join();
  // Read after the join, when the other thread can no longer change the record.
  EXPECT_EQ(theirs.calls.load(), 1);
  EXPECT_NE(theirs.thread, me);
  CloseHandle(h);
}

TEST_F(Overlapped, AnotherRequestsCompletionWakesTheWaitWhichContinues) {
  HANDLE h = Open();
  ArmFault(h, IoFault::Delay(300).At(0));  // the awaited one is slow
  Completion slow, quick;
  // Moves the quick read away from offset 0, where the delay is armed.
  SetOffset(quick.overlapped, 8192);
  ASSERT_TRUE(ReadFileEx(h, buffer, 512, &slow.overlapped, RecordCompletion));
  ASSERT_TRUE(ReadFileEx(h, buffer + 4096, 512, &quick.overlapped, RecordCompletion));
  int wakeUps = 0;
  ULONGLONG start = GetTickCount64();
  // WAIT_IO_COMPLETION does not say whose routine ran, so the loop checks its own record after
  // each wake-up and waits again. The elapsed time bounds the loop if the slow read never arrives.
  while (slow.calls.load() == 0 && GetTickCount64() - start < 5000) {
    if (SleepEx(5000, TRUE) == WAIT_IO_COMPLETION) ++wakeUps;
  }
  EXPECT_EQ(slow.calls.load(), 1);
  EXPECT_EQ(quick.calls.load(), 1);
  EXPECT_EQ(wakeUps, 2);  // the quick one woke the wait first
  EXPECT_EQ(slow.bytes, 512u);
  CloseHandle(h);
}

TEST_F(Overlapped, CancelGivesNotStartedTransfers995AndStillDeliversThem) {
  HANDLE h = Open();
  // Held before submitting, so neither transfer can start and the cancel meets both in the queue.
  HoldTransfers(true);
  Completion a, b;
  ASSERT_TRUE(ReadFileEx(h, buffer, 512, &a.overlapped, RecordCompletion));
  ASSERT_TRUE(WriteFileEx(h, buffer, 512, &b.overlapped, RecordCompletion));
  EXPECT_FALSE(HasOverlappedIoCompleted(&a.overlapped));
  // Another thread's cancel leaves ours alone.
  std::thread([h] { EXPECT_TRUE(CancelIo(h)); }).join();
  EXPECT_FALSE(HasOverlappedIoCompleted(&a.overlapped));
  ASSERT_TRUE(CancelIo(h));
  // Released only after the cancel; the other way round, a transfer could run to its end first.
  HoldTransfers(false);
  // A cancelled transfer still owes its routine one call, and the record must stay alive until
  // then.
  EXPECT_TRUE(AwaitCompletion(a));
  EXPECT_TRUE(AwaitCompletion(b));
  EXPECT_EQ(a.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(b.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(a.bytes, 0u);
  EXPECT_EQ(FaultTransferCount(h, FaultOps::Both), 2u);  // counted when submitted
  CloseHandle(h);
}

TEST_F(Overlapped, CancelEndsAStalledTransferAndLetsRunningOnesFinish) {
  HANDLE h = Open();
  ArmFault(h, IoFault::Stall().At(0));
  Completion stalled, normal;
  SetOffset(normal.overlapped, 65536);
  ASSERT_TRUE(ReadFileEx(h, buffer, 512, &stalled.overlapped, RecordCompletion));
  ASSERT_TRUE(ReadFileEx(h, buffer + 4096, 512, &normal.overlapped, RecordCompletion));
  // The normal read is awaited before the cancel, so the stalled one is the only transfer left for
  // CancelIo to end.
  EXPECT_TRUE(AwaitCompletion(normal));
  EXPECT_EQ(normal.error, 0u);
  // Shows that the stall really holds; otherwise the cancel below would have nothing to end.
  EXPECT_FALSE(AwaitCompletion(stalled, 200));
  ASSERT_TRUE(CancelIo(h));
  EXPECT_TRUE(AwaitCompletion(stalled));
  EXPECT_EQ(stalled.error, ERROR_OPERATION_ABORTED);
  CloseHandle(h);
}

// The executor's pool is small; transfers held by stalls must not take it
// all, or every other transfer of the process would wait behind them.
TEST_F(Overlapped, MoreStallsThanWorkersHoldUpNoOtherTransfer) {
  HANDLE h = Open();
  ArmFault(h, IoFault::Stall().At(0).Always());
  constexpr int kStalls = 12;
  // Sized once and never grown: the pending transfers keep pointers to these records, and the
  // atomic makes Completion impossible to move.
  std::vector<Completion> stalled(kStalls);
  for (auto& c : stalled) ASSERT_TRUE(ReadFileEx(h, buffer, 512, &c.overlapped, RecordCompletion));
  Sleep(50);  // every one started and stalled
  for (int round = 0; round < 3; ++round) {
    Completion normal;
    // Offset 65536 lies outside the fault at 0, so this read should pass while all twelve others
    // are still held.
    SetOffset(normal.overlapped, 65536);
    ASSERT_TRUE(ReadFileEx(h, buffer + 4096, 512, &normal.overlapped, RecordCompletion));
    EXPECT_TRUE(AwaitCompletion(normal));
    EXPECT_EQ(normal.error, 0u);
  }
  // A single call covers all twelve, since this thread submitted them all on this handle.
  ASSERT_TRUE(CancelIo(h));
  for (auto& c : stalled) {
    // One alertable wait may run several routines, so later records can already be complete when
    // their turn comes.
    EXPECT_TRUE(AwaitCompletion(c));
    EXPECT_EQ(c.error, ERROR_OPERATION_ABORTED);
  }
  CloseHandle(h);
}

TEST_F(Overlapped, ClosingTheHandleCancelsItsTransfers) {
  HANDLE h = Open();
  ArmFault(h, IoFault::Stall());
  Completion stalled, queued;
  ASSERT_TRUE(ReadFileEx(h, buffer, 512, &stalled.overlapped, RecordCompletion));
  Sleep(50);  // let it start and stall
  // The first read has started and stalled, while this hold keeps the second from starting.
  // Closing the handle is thus tested on both states.
  HoldTransfers(true);
  ASSERT_TRUE(ReadFileEx(h, buffer + 4096, 512, &queued.overlapped, RecordCompletion));
  CloseHandle(h);
  HoldTransfers(false);
  // The routines arrive after the handle is closed, so they may rely on the record but not on the
  // handle.
  EXPECT_TRUE(AwaitCompletion(stalled));
  EXPECT_TRUE(AwaitCompletion(queued));
  EXPECT_EQ(stalled.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(queued.error, ERROR_OPERATION_ABORTED);
}

TEST_F(Overlapped, EventRecordsAndGetOverlappedResult) {
  HANDLE h = Open();
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // submit resets it
  OVERLAPPED o{};
  o.hEvent = event;
  SetOffset(o, 1024);
  // Holding the transfer makes the pending state certain, so the checks for 997, the reset event
  // and 996 do not race with a fast read.
  HoldTransfers(true);
  DWORD got = 99;
  EXPECT_FALSE(ReadFile(h, buffer, 1024, &got, &o));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(GetOverlappedResult(h, &o, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // Must come before the waiting GetOverlappedResult, which would otherwise block on a held
  // transfer.
  HoldTransfers(false);
  EXPECT_TRUE(GetOverlappedResult(h, &o, &got, TRUE));
  EXPECT_EQ(got, 1024u);
  // Offset 1024 is sector 2.
  EXPECT_EQ(buffer[0], 2);
  // The event is manual-reset, so it is still signalled after the wait inside GetOverlappedResult.
  EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);

  // Past the end an overlapped read reports the end of the file.
  SetOffset(o, 1 << 20);
  // 1 << 20 is the file size, the first offset without data. The error code is taken from
  // GetOverlappedResult, so it does not matter whether the read fails at once or later.
  EXPECT_FALSE(ReadFile(h, buffer, 512, nullptr, &o));
  EXPECT_FALSE(GetOverlappedResult(h, &o, &got, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_EQ(got, 0u);
  // An overlapped handle needs a record.
  EXPECT_FALSE(ReadFile(h, buffer, 512, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(event);
  CloseHandle(h);
}

TEST_F(Overlapped, RecordOnSynchronousHandleUsesItsOffset) {
  HANDLE h = Open(0);
  OVERLAPPED o{};
  SetOffset(o, 3 * 512);
  DWORD got = 0;
  // On a synchronous handle the read is finished on return, yet its position comes from the
  // record: offset 1536 is sector 3.
  ASSERT_TRUE(ReadFile(h, buffer, 512, &got, &o));
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_TRUE(GetOverlappedResult(h, &o, &got, FALSE));
  EXPECT_EQ(got, 512u);
  CloseHandle(h);
}

TEST_F(Overlapped, UnbufferedHandlesDemandSectorAlignment) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
  struct Case {
    ULONGLONG offset;
    size_t bufferOffset;
    DWORD length;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, 4096, true}, {512, 0, 512, true}, {100, 0, 512, false}, {0, 0, 100, false}, {0, 8, 512, false},
  };
  // Each refused case breaks just one rule: the file offset 100, the length 100 or the buffer
  // address 8 bytes off.
  for (const Case& c : cases) {
    Completion done;
    SetOffset(done.overlapped, c.offset);
    BOOL accepted = ReadFileEx(h, buffer + c.bufferOffset, c.length, &done.overlapped, RecordCompletion);
    EXPECT_EQ(accepted != FALSE, c.ok) << c.offset << " " << c.bufferOffset << " " << c.length;
    if (accepted) {
      EXPECT_TRUE(AwaitCompletion(done));
      EXPECT_EQ(done.error, 0u);
      EXPECT_EQ(done.bytes, c.length);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      // A request refused at submission must not deliver a routine as well.
      EXPECT_EQ(done.calls.load(), 0);
    }
  }
  CloseHandle(h);
  // The synchronous path checks the same, position included.
  h = Open(FILE_FLAG_NO_BUFFERING);
  DWORD got;
  EXPECT_FALSE(ReadFile(h, buffer, 100, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The refused read left the position at 0, so this one is aligned and moves it to 512, where the
  // write below is aligned too.
  EXPECT_TRUE(ReadFile(h, buffer, 512, &got, nullptr));
  EXPECT_EQ(got, 512u);
  EXPECT_TRUE(WriteFile(h, buffer, 512, &got, nullptr));
  CloseHandle(h);
}

TEST_F(Overlapped, WritesLandAtTheirOffsets) {
  HANDLE h = Open();
  // Sector 100 was filled with 100, so 0xEE can only come from this write.
  std::memset(buffer, 0xEE, 512);
  Completion w;
  SetOffset(w.overlapped, 512 * 100);
  ASSERT_TRUE(WriteFileEx(h, buffer, 512, &w.overlapped, RecordCompletion));
  // Overlapped transfers have no promised order, so the write must be complete before the read is
  // submitted.
  ASSERT_TRUE(AwaitCompletion(w));
  EXPECT_EQ(w.bytes, 512u);
  Completion r;
  SetOffset(r.overlapped, 512 * 100);
  // The read goes to a cleared second area, so the check cannot succeed on the bytes left in the
  // write buffer.
  std::memset(buffer + 4096, 0, 512);
  ASSERT_TRUE(ReadFileEx(h, buffer + 4096, 512, &r.overlapped, RecordCompletion));
  ASSERT_TRUE(AwaitCompletion(r));
  EXPECT_EQ(buffer[4096], 0xEE);
  EXPECT_EQ(buffer[4096 + 511], 0xEE);
  CloseHandle(h);
}

TEST(Ports, FifoOrderKeysAndTimeout) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(port, nullptr);
  OVERLAPPED records[3];
  // The port hands the values back unchanged and only the addresses of the records matter, so they
  // need no contents.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostQueuedCompletionStatus(port, 10 + i, 100 + i, &records[i]));
  for (int i = 0; i < 3; ++i) {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED o;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &o, 0));
    EXPECT_EQ(bytes, 10u + i);
    EXPECT_EQ(key, 100u + i);
    EXPECT_EQ(o, &records[i]);
  }
  DWORD bytes;
  ULONG_PTR key;
  // Starts non-null so that the null after the timeout is known to be written by the call. A null
  // record is what tells a timeout from a failed transfer's packet.
  LPOVERLAPPED o = &records[0];
  ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &o, 50));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  EXPECT_EQ(o, nullptr);
  // Allows 5 ms less than the timeout because the tick count is coarse.
  EXPECT_GE(GetTickCount64() - start, 45u);
  CloseHandle(port);
}

TEST(Ports, ClosingWakesEveryWaiter) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      DWORD bytes;
      ULONG_PTR key;
      LPOVERLAPPED o;
      EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &o, INFINITE));
      EXPECT_EQ(GetLastError(), ERROR_ABANDONED_WAIT_0);
      woken.fetch_add(1);
    });
  }
  // Gives the threads time to block; the zero count then shows that none returned before the
  // close.
  Sleep(50);
  EXPECT_EQ(woken.load(), 0);
  CloseHandle(port);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Overlapped, TransfersOfAnAssociatedHandlePostToThePort) {
  HANDLE h = Open();
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  // Success returns the port that was passed in. The key 0xABC then comes with each packet of this
  // handle.
  ASSERT_EQ(CreateIoCompletionPort(h, port, 0xABC, 0), port);
  ArmFault(h, IoFault::FailAt(512 * 7, ERROR_CRC));
  OVERLAPPED good{}, bad{}, quiet{};
  SetOffset(bad, 512 * 7);
  EXPECT_FALSE(ReadFile(h, buffer, 512, nullptr, &good));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(ReadFile(h, buffer + 4096, 512, nullptr, &bad));
  // A record whose event has its low bit set is not posted.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  quiet.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
  EXPECT_FALSE(ReadFile(h, buffer + 8192, 512, nullptr, &quiet));
  // Waits on the untagged handle. The quiet read is over from here on, so its missing packet below
  // cannot be mere lateness.
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  // Bit 1 marks the good record and bit 2 the bad one. The packets may come in either order, and
  // only one of each gives 3.
  int seen = 0;
  for (int i = 0; i < 2; ++i) {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED o;
    // FALSE with a non-null record means that a packet was taken but its transfer failed; the last
    // error then holds that transfer's code.
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &o, 5000);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(key, 0xABCu);
    if (o == &good) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(bytes, 512u);
      seen |= 1;
    } else {
      EXPECT_EQ(o, &bad);
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_CRC);
      seen |= 2;
    }
  }
  EXPECT_EQ(seen, 3);
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED o;
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &o, 100));  // nothing for the quiet one
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  // A handle joins one port only.
  EXPECT_EQ(CreateIoCompletionPort(h, port, 1, 0), nullptr);
  CloseHandle(event);
  CloseHandle(port);
  CloseHandle(h);
}

}  // namespace
