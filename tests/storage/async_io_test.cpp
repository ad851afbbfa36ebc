// Overlapped storage requests, the bounded alertable wait and
// PositionedFileIo over a real file, with the platform's fault injection:
// stalls that time out, completions that fail or come back short, refused
// submissions, and other completions arriving during a wait.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/timeouts.h"
#include "storage/async_io.h"
#include "storage/async_wait.h"
#include "storage/positioned_file_io.h"
#include "storage/trace_log.h"
#include "support/test_support.h"
#include "log_capture.h"

namespace {

namespace fs = std::filesystem;

// Exercises overlapped transfers on a real file filled with a known pattern, so that a read shows
// by its bytes which offset it came from. The fixture opens the file twice, with and without
// overlapped mode, and sets a short transfer budget. Tests arm a fault on a handle, run a request
// through PositionedFileIo, TransferAndWait or SubmitStorageAsyncIo, and check the result, the
// byte count and the log. Completions run on the submitting thread during an alertable wait, so a
// test must drain them before the buffers and counters they use go away.
constexpr DWORD kFileBytes = 65536;

// Offsets 0, 1 and 2 give 3, 10 and 17; the sequence repeats after 256 bytes.
uint8_t PatternAt(size_t i) { return static_cast<uint8_t>((i * 7 + 3) & 0xFF); }

// Records what a callback received. The fields start at 0xFFFFFFFF because 0 is a valid error code
// and byte count, so a callback that never ran cannot look like a success.
struct Completion {
  int calls = 0;
  DWORD error = 0xFFFFFFFFu;
  DWORD bytes = 0xFFFFFFFFu;
};

// Counts its calls as well as keeping the last values, which lets a test catch a completion
// delivered twice. It needs no lock, since it runs on the thread that submitted the request.
void CountingCallback(DWORD error, DWORD bytes, void* user) {
  auto* c = static_cast<Completion*>(user);
  ++c->calls;
  c->error = error;
  c->bytes = bytes;
}

class AsyncIoTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    path_ = (dir_ / "data.bin").wstring();
    std::ofstream out(dir_ / "data.bin", std::ios::binary);
    for (size_t i = 0; i < kFileBytes; ++i) out.put(static_cast<char>(PatternAt(i)));
    // Closing flushes the stream, so the handles opened next see all 65536 bytes.
    out.close();
    overlapped_ = Open(FILE_FLAG_OVERLAPPED);
    sync_ = Open(0);
    ASSERT_NE(overlapped_, INVALID_HANDLE_VALUE);
    ASSERT_NE(sync_, INVALID_HANDLE_VALUE);
    SystemTimeouts t;
    // A stalled transfer is given up after 300 ms, which keeps the time-out tests quick.
    t.ioTransferMs = 300;
    SetSystemTimeoutsForTest(t);
  }
  // The order matters: faults are disarmed first, then queued completions run while the handles
  // are still open, and the handles are closed last.
  void TearDown() override {
    ClearFaults();
    DrainCompletions();
    ResetSystemTimeoutsForTest();
    CloseHandle(overlapped_);
    CloseHandle(sync_);
  }
  HANDLE Open(DWORD flags) {
    // Both handles are open at once, so each must share reading and writing with the other.
    return CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
  }
  HANDLE Handle(int overlapped) const { return overlapped ? overlapped_ : sync_; }
  static void DrainCompletions() {
    // SleepEx returns WAIT_IO_COMPLETION when it ran at least one callback, so the loop ends at
    // the first call that finds none queued.
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
  }
  // Compares the first count bytes of the buffer with the file's pattern from offset on; the rest
  // of the buffer is not looked at.
  static bool MatchesPattern(const std::vector<uint8_t>& buffer, size_t offset, size_t count) {
    for (size_t i = 0; i < count; ++i)
      if (buffer[i] != PatternAt(offset + i)) return false;
    return true;
  }

  testsupport::TempFolder folder_{"async-io"};
  fs::path dir_;
  std::wstring path_;
  HANDLE overlapped_ = INVALID_HANDLE_VALUE;
  HANDLE sync_ = INVALID_HANDLE_VALUE;
};

TEST_F(AsyncIoTest, PositionedReadAndWriteInBothModes) {
  for (int overlapped : {0, 1}) {
    SCOPED_TRACE(overlapped);
    std::vector<uint8_t> buffer(4096);
    DWORD done = 0;
    // The offset 8197 is deliberately not a multiple of a sector size, since neither handle was
    // opened for unbuffered access.
    ASSERT_EQ(PositionedFileIo(Handle(overlapped), 8192 + 5, buffer.data(), 4096, 0, &done, overlapped), 0u);
    EXPECT_EQ(done, 4096u);
    EXPECT_TRUE(MatchesPattern(buffer, 8192 + 5, 4096));

    // The fill byte is 0xA0 in the first round and 0xA1 in the second, so the second round cannot
    // pass on bytes left by the first. The write covers 1000 to 1511 and leaves the range read
    // above intact.
    std::vector<uint8_t> written(512, static_cast<uint8_t>(0xA0 + overlapped));
    ASSERT_EQ(PositionedFileIo(Handle(overlapped), 1000, written.data(), 512, 1, &done, overlapped), 0u);
    EXPECT_EQ(done, 512u);
    std::vector<uint8_t> back(512);
    // The synchronous handle reads back both writes, which shows that an overlapped write reached
    // the file and not just its own handle.
    ASSERT_EQ(PositionedFileIo(sync_, 1000, back.data(), 512, 0, &done, 0), 0u);
    EXPECT_EQ(back, written);
  }
}

TEST_F(AsyncIoTest, ShortTransferIsPassedOnAsTheBytesMoved) {
  for (int overlapped : {0, 1}) {
    SCOPED_TRACE(overlapped);
    ASSERT_TRUE(ArmFault(Handle(overlapped), IoFault::CutShort(100)));
    std::vector<uint8_t> buffer(4096, 0);
    DWORD done = 0;
    // A short transfer counts as success: the result is 0 although 100 of 4096 bytes moved.
    // Callers have to compare the byte count with what they asked for.
    EXPECT_EQ(PositionedFileIo(Handle(overlapped), 0, buffer.data(), 4096, 0, &done, overlapped), 0u);
    EXPECT_EQ(done, 100u);
    EXPECT_TRUE(MatchesPattern(buffer, 0, 100));
    ClearFaults();
  }
}

TEST_F(AsyncIoTest, CompletionErrorsComeBackAsResults) {
  struct Case {
    DWORD injected;
    DWORD expected;
  };
  // 1460 from the transfer means it timed out below us: callers see 997.
  const Case cases[] = {{ERROR_TIMEOUT, ERROR_IO_PENDING}, {ERROR_CRC, ERROR_CRC}, {ERROR_IO_DEVICE, ERROR_IO_DEVICE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.injected);
    // The fault hits the first transfer after arming, so it is armed anew for each case.
    ASSERT_TRUE(ArmFault(overlapped_, IoFault::FailNth(1, c.injected)));
    std::vector<uint8_t> buffer(512);
    // Starts at 123 to prove that a failed transfer sets the count to 0 rather than leaving it
    // alone.
    DWORD done = 123;
    EXPECT_EQ(PositionedFileIo(overlapped_, 0, buffer.data(), 512, 0, &done, 1), c.expected);
    EXPECT_EQ(done, 0u);
    ClearFaults();
  }
}

TEST_F(AsyncIoTest, TimeOutCancelsAwaitsTheCompletionAndGives997) {
  // The transfer does not finish by itself, so only the 300 ms budget from SetUp can end the call.
  ASSERT_TRUE(ArmFault(overlapped_, IoFault::Stall()));
  std::vector<uint8_t> buffer(512);
  DWORD done = 123;
  EXPECT_EQ(PositionedFileIo(overlapped_, 0, buffer.data(), 512, 0, &done, 1), ERROR_IO_PENDING);
  EXPECT_EQ(done, 0u);
  // The cancelled transfer's completion already ran inside the call: nothing
  // is left to write into the caller's stack afterwards.
  EXPECT_EQ(SleepEx(50, TRUE), 0u);
}

TEST_F(AsyncIoTest, OtherCompletionDuringTheWaitContinuesIt) {
  // The first transfer completes quickly and wakes the wait of the second,
  // which is delayed but well within its budget.
  SystemTimeouts t;
  // The 5000 ms budget leaves ample room for the 200 ms delay, so a time-out here would mean that
  // the wake-up was mistaken for the end of the wait.
  t.ioTransferMs = 5000;
  SetSystemTimeoutsForTest(t);
  // Nth(2) leaves the first transfer on the handle undelayed and holds back the second, the one
  // made by PositionedFileIo.
  ASSERT_TRUE(ArmFault(overlapped_, IoFault::Delay(200).Nth(2)));
  std::vector<uint8_t> first(512), second(512);
  Completion other;
  AsyncIoOwner owner;
  owner.kind = AsyncIoOwnerKind::Volume;
  owner.name = L"\\Device\\HarddiskVolume9";
  // No alertable wait comes between this submission and the next call, so the callback can only
  // run inside the wait of PositionedFileIo.
  ASSERT_EQ(SubmitStorageAsyncIo(owner, overlapped_, 4096, first.data(), 512, 0, CountingCallback, &other), 0u);
  DWORD done = 0;
  EXPECT_EQ(PositionedFileIo(overlapped_, 2048, second.data(), 512, 0, &done, 1), 0u);
  EXPECT_EQ(done, 512u);
  EXPECT_TRUE(MatchesPattern(second, 2048, 512));
  EXPECT_EQ(other.calls, 1);
  EXPECT_EQ(other.error, 0u);
  EXPECT_TRUE(MatchesPattern(first, 4096, 512));
}

// Shared by all runs of one chain. A queued run holds its address, so the object must outlive the
// last one.
struct ApcChain {
  int runs = 0;
  int limit = 0;
};

// Each run queues the next until the limit is reached, so a fresh wake-up is ready whenever the
// thread waits alertably. The plain Sleep is not alertable, which keeps runs from nesting.
void RequeueApc(ULONG_PTR parameter) {
  auto* chain = reinterpret_cast<ApcChain*>(parameter);
  ++chain->runs;
  Sleep(10);
  if (chain->runs < chain->limit) QueueUserAPC(RequeueApc, GetCurrentThread(), parameter);
}

TEST_F(AsyncIoTest, WakeUpsDoNotExtendTheBudget) {
  // A stream of wake-ups lasting far longer than the 300 ms budget: the wait
  // must still end when the budget is spent, not when the wake-ups stop.
  ASSERT_TRUE(ArmFault(overlapped_, IoFault::Stall()));
  ApcChain chain;
  chain.limit = 1000;  // about 10 s of wake-ups
  ASSERT_NE(QueueUserAPC(RequeueApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&chain)), 0u);
  std::vector<uint8_t> buffer(512);
  DWORD done = 0;
  EXPECT_EQ(PositionedFileIo(overlapped_, 0, buffer.data(), 512, 0, &done, 1), ERROR_IO_PENDING);
  EXPECT_GT(chain.runs, 0);
  // At 10 ms or more a run, about 30 runs fit into the 300 ms budget, far from 1000. Reaching the
  // limit would mean that each wake-up had restarted the clock.
  EXPECT_LT(chain.runs, chain.limit);
  chain.limit = 0;  // let the chain die at its next run
  // The last queued run must happen here, while chain still exists. It sees a limit of 0 and
  // queues no successor.
  DrainCompletions();
}

TEST_F(AsyncIoTest, RefusedSubmitCallsBackOnceWithZeroBytes) {
  const AsyncIoOwnerKind kinds[] = {AsyncIoOwnerKind::File, AsyncIoOwnerKind::Disk, AsyncIoOwnerKind::Partition,
                                    AsyncIoOwnerKind::Volume};
  for (AsyncIoOwnerKind kind : kinds) {
    for (int isWrite : {0, 1}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " write " << isWrite);
      AsyncIoOwner owner;
      owner.kind = kind;
      owner.diskNumber = 3;
      owner.name = L"Disk 3 Partition 1";
      Completion c;
      std::vector<uint8_t> buffer(512);
      // A refusal is reported twice, by the return value and by the callback, with the same code.
      // A caller that cleans up in its callback must not do so again on the returned error.
      DWORD result = SubmitStorageAsyncIo(owner, INVALID_HANDLE_VALUE, 0, buffer.data(), 512, isWrite,
                                          CountingCallback, &c);
      EXPECT_NE(result, 0u);
      EXPECT_EQ(c.calls, 1);  // synchronously, before any alertable wait
      EXPECT_EQ(c.error, result);
      EXPECT_EQ(c.bytes, 0u);
      // Runs anything still queued, so that the count below would show a second, late callback.
      DrainCompletions();
      EXPECT_EQ(c.calls, 1);
    }
  }
}

TEST_F(AsyncIoTest, PositionedRefusedSubmitReturnsTheError) {
  std::vector<uint8_t> buffer(512);
  DWORD done = 5;
  // The refusal reaches the caller unchanged, unlike a time-out, which is turned into 997. The
  // count goes from 5 to 0.
  EXPECT_EQ(PositionedFileIo(INVALID_HANDLE_VALUE, 0, buffer.data(), 512, 0, &done, 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(done, 0u);
  EXPECT_NE(PositionedFileIo(INVALID_HANDLE_VALUE, 0, buffer.data(), 512, 0, &done, 0), 0u);
}

TEST_F(AsyncIoTest, SubmittedRequestsCompleteOnAnAlertableWaitForEveryClass) {
  const AsyncIoOwnerKind kinds[] = {AsyncIoOwnerKind::File, AsyncIoOwnerKind::Disk, AsyncIoOwnerKind::Partition,
                                    AsyncIoOwnerKind::Volume};
  for (AsyncIoOwnerKind kind : kinds) {
    // A cut of 0 means that no fault is armed and all 1024 bytes arrive.
    for (DWORD cut : {DWORD{0}, DWORD{300}}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " cut " << cut);
      if (cut != 0) {
        ASSERT_TRUE(ArmFault(overlapped_, IoFault::CutShort(cut)));
      }
      AsyncIoOwner owner;
      owner.kind = kind;
      owner.name = L"Volume{test}";
      Completion c;
      std::vector<uint8_t> buffer(1024);
      ASSERT_EQ(SubmitStorageAsyncIo(owner, overlapped_, 512, buffer.data(), 1024, 0, CountingCallback, &c), 0u);
      EXPECT_EQ(c.calls, 0);  // only during an alertable wait of this thread
      // Waits at most 100 times 20 ms, about 2 s, and stops as soon as the callback has run.
      for (int i = 0; i < 100 && c.calls == 0; ++i) SleepEx(20, TRUE);
      EXPECT_EQ(c.calls, 1);
      EXPECT_EQ(c.error, 0u);
      EXPECT_EQ(c.bytes, cut != 0 ? cut : 1024u);
      // Only the bytes reported as moved are compared: 300 in the cut case.
      EXPECT_TRUE(MatchesPattern(buffer, 512, c.bytes));
      ClearFaults();
    }
  }
}

// TransferAndWait reports a spent budget as ERROR_TIMEOUT, 1460. PositionedFileIo gives 997 for
// the same event, so the two results are not interchangeable.
TEST_F(AsyncIoTest, TransferAndWaitGives1460AfterTheBudget) {
  AsyncIoOwner owner;
  owner.kind = AsyncIoOwnerKind::Disk;
  owner.diskNumber = 1;
  std::vector<uint8_t> buffer(512);
  DWORD done = 0;
  EXPECT_EQ(TransferAndWait(owner, overlapped_, 0, buffer.data(), 512, 0, &done), 0u);
  EXPECT_EQ(done, 512u);
  ASSERT_TRUE(ArmFault(overlapped_, IoFault::Stall()));
  EXPECT_EQ(TransferAndWait(owner, overlapped_, 0, buffer.data(), 512, 1, &done), ERROR_TIMEOUT);
  // No callback is left over: the cancelled write had completed before TransferAndWait returned.
  EXPECT_EQ(SleepEx(50, TRUE), 0u);
  EXPECT_EQ(TransferAndWait(owner, INVALID_HANDLE_VALUE, 0, buffer.data(), 512, 0, &done), ERROR_INVALID_HANDLE);
}

TEST_F(AsyncIoTest, TimeOutIsLoggedWithTheTexts) {
  std::string log;
  {
    LogCapture capture(dir_);
    ASSERT_TRUE(ArmFault(overlapped_, IoFault::Stall()));
    std::vector<uint8_t> buffer(512);
    DWORD done = 0;
    EXPECT_EQ(PositionedFileIo(overlapped_, 4096, buffer.data(), 512, 0, &done, 1), ERROR_IO_PENDING);
    // The text is copied out while the capture is still active, and checked after it has ended.
    log = capture.Text();
  }
  EXPECT_NE(log.find("[HbUtil]"), std::string::npos) << log;
  EXPECT_NE(log.find("Async Read from file "), std::string::npos) << log;
  EXPECT_NE(log.find(" 4096 - 512 timeout"), std::string::npos) << log;
  EXPECT_NE(log.find("Async Read timeout, set error to ERROR_IO_PENDING(997)"), std::string::npos) << log;
}

TEST_F(AsyncIoTest, CompletionAndSubmitLinesFollowTheStorageClass) {
  // One storage class, one fault, and the log lines that must appear. In "512 - 1024" the first
  // number is the offset and the second the length; "return 23" is ERROR_CRC. Volumes are logged
  // with the word Partition.
  struct Case {
    AsyncIoOwnerKind kind;
    IoFault fault;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {AsyncIoOwnerKind::Disk, IoFault::CutShort(300),
       {"Disk 4, async read 512 - 1024 submitted...", "Disk, Read 512 - 1024, return 0, bytes transfered: 300"}},
      {AsyncIoOwnerKind::Disk, IoFault::FailNth(1, ERROR_CRC),
       {"Disk, Read 512 - 1024, return 23, bytes transfered: 0"}},
      {AsyncIoOwnerKind::Partition, IoFault::FailNth(1, ERROR_CRC),
       {"Partition, Read 512 - 1024, return 23, bytes transfered: 0"}},
      {AsyncIoOwnerKind::Partition, IoFault::CutShort(300),
       {"Partition, Read 512 - 1024, bytes transfered: 300", "Partition, Read 512 - 1024, return 0, bytes transfered: 300"}},
      {AsyncIoOwnerKind::Volume, IoFault::CutShort(300),
       {"Partition, Read 512 - 1024, return 0, bytes transfered: 300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.lines[0]);
    std::string log;
    {
      LogCapture capture(dir_);
      ASSERT_TRUE(ArmFault(overlapped_, c.fault));
      AsyncIoOwner owner;
      owner.kind = c.kind;
      owner.diskNumber = 4;
      owner.name = L"Vol";
      Completion done;
      std::vector<uint8_t> buffer(1024);
      ASSERT_EQ(SubmitStorageAsyncIo(owner, overlapped_, 512, buffer.data(), 1024, 0, CountingCallback, &done), 0u);
      for (int i = 0; i < 100 && done.calls == 0; ++i) SleepEx(20, TRUE);
      EXPECT_EQ(done.calls, 1);
      // Disarms the fault so that it cannot carry over into the next case.
      ClearFaults();
      log = capture.Text();
    }
    // Each line is searched for on its own, so neither their order nor other lines in between
    // matter.
    for (const auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A disk is named by its number, a volume by its name. The 6 in "failed(6)" is
// ERROR_INVALID_HANDLE.
TEST_F(AsyncIoTest, RefusalLinesNameTheDiskOrTheStorage) {
  LogCapture capture(dir_);
  std::vector<uint8_t> buffer(512);
  Completion c;
  AsyncIoOwner disk;
  disk.kind = AsyncIoOwnerKind::Disk;
  disk.diskNumber = 2;
  SubmitStorageAsyncIo(disk, INVALID_HANDLE_VALUE, 4096, buffer.data(), 512, 1, CountingCallback, &c);
  AsyncIoOwner volume;
  volume.kind = AsyncIoOwnerKind::Volume;
  volume.name = L"\\Device\\HarddiskVolume3";
  SubmitStorageAsyncIo(volume, INVALID_HANDLE_VALUE, 8192, buffer.data(), 512, 0, CountingCallback, &c);
  const std::string log = capture.Text();
  EXPECT_NE(log.find("Disk 2, async write, 4096 - 512, buffer "), std::string::npos) << log;
  EXPECT_NE(log.find("\\Device\\HarddiskVolume3 async read, 8192 - 512, buffer "), std::string::npos) << log;
  EXPECT_NE(log.find(", failed(6)"), std::string::npos) << log;
  // Both requests share one counter, so each refusal must have called back once.
  EXPECT_EQ(c.calls, 2);
}

}  // namespace
