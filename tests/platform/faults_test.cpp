// Each fault-injection mode, on synchronous and overlapped transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "support/test_support.h"

namespace {

using testsupport::TempFolder;

// Sleeps alertably so that completion routines can run on this thread, which is why a plain int is
// enough for the counter. Gives up after five seconds, and also returns false when more calls came
// than wanted.
bool AwaitRoutine(const int& calls, int wanted) {
  ULONGLONG end = GetTickCount64() + 5000;
  while (calls < wanted && GetTickCount64() < end) SleepEx(100, TRUE);
  return calls == wanted;
}

// Rules are cleared after each test because they live outside the fixture. The file holds 64 KiB
// and the tests stay within its first 8 KiB, so an error or a short count comes from a rule and
// not from the end of the file.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    path = folder.File("data.bin");
    std::vector<char> bytes(64 * 1024, 'd');
    std::ofstream(folder.path() + "/data.bin", std::ios::binary).write(bytes.data(), bytes.size());
  }
  void TearDown() override { ClearFaults(); }

  HANDLE Open(DWORD flags = 0) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    // EXPECT, not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }
  // A synchronous read at offset: the error (0 on success) and the bytes moved.
  std::pair<DWORD, DWORD> ReadAt(HANDLE h, ULONGLONG offset, DWORD length) {
    // On a synchronous handle the record only supplies the position, so reads do not depend on
    // where earlier transfers left the file pointer. Offset 4294967301 would be split into
    // OffsetHigh 1 and Offset 5.
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    BOOL ok = ReadFile(h, buffer, length, &got, &o);
    return {ok ? 0u : GetLastError(), got};
  }

  TempFolder folder;
  std::wstring path;
  // The longest transfer in these tests is 8192 bytes, and ReadAt does not check the length
  // against this size.
  char buffer[8192];
};

TEST_F(Faults, FailNthCountsMatchingTransfersOnly) {
  HANDLE h = Open();
  // Reads() narrows the rule, so the four writes that follow must not bring it closer to its third
  // match.
  ASSERT_TRUE(ArmFault(h, IoFault::FailNth(3, ERROR_CRC).Reads()));
  DWORD n;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(WriteFile(h, "w", 1, &n, nullptr));  // writes do not count
  EXPECT_EQ(ReadAt(h, 0, 512).first, 0u);
  EXPECT_EQ(ReadAt(h, 0, 512).first, 0u);
  EXPECT_EQ(ReadAt(h, 0, 512), std::make_pair(DWORD{ERROR_CRC}, DWORD{0}));
  // A rule fires once unless told otherwise, so the read after the failed one passes.
  EXPECT_EQ(ReadAt(h, 0, 512).first, 0u);
  // The failed read is counted as well: three that passed and one that did not.
  EXPECT_EQ(FaultTransferCount(h, FaultOps::Reads), 4u);
  EXPECT_EQ(FaultTransferCount(h, FaultOps::Writes), 4u);
  EXPECT_EQ(FaultTransferCount(h, FaultOps::Both), 8u);
  CloseHandle(h);
}

TEST_F(Faults, FailAtTouchesTheOffsetAnywhereInTheTransfer) {
  HANDLE h = Open();
  // Always() is needed because several rows hit the byte; a rule that fires once would be used up
  // by the first of them.
  ArmFault(h, IoFault::FailAt(5000, ERROR_IO_DEVICE).Always());
  struct Case {
    ULONGLONG offset;
    DWORD length;
    DWORD error;
  };
  // A transfer is hit when offset <= 5000 < offset + length. So 4096 + 904 = 5000 just misses, and
  // 4096 + 905 = 5001 just hits.
  const Case cases[] = {
      {0, 4096, 0},                   // ends before
      {4096, 904, 0},                 // ends just before the byte
      {4096, 905, ERROR_IO_DEVICE},   // its last byte is the one
      {5000, 1, ERROR_IO_DEVICE},     // starts at it
      {5001, 512, 0},                 // starts after
      {0, 8192, ERROR_IO_DEVICE},     // spans it
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAt(h, c.offset, c.length).first, c.error) << c.offset << "+" << c.length;
  CloseHandle(h);
}

TEST_F(Faults, TimesLimitsHowOftenARuleFires) {
  HANDLE h = Open();
  // All three reads cover offset 0, so only the limit of two can let the last one through.
  ArmFault(h, IoFault::FailAt(0, ERROR_NOT_READY).Times(2));
  EXPECT_EQ(ReadAt(h, 0, 512).first, ERROR_NOT_READY);
  EXPECT_EQ(ReadAt(h, 0, 512).first, ERROR_NOT_READY);
  EXPECT_EQ(ReadAt(h, 0, 512).first, 0u);
  CloseHandle(h);
}

TEST_F(Faults, CutShortMovesFewerBytesAndSaysSo) {
  HANDLE h = Open();
  ArmFault(h, IoFault::CutShort(100).Writes().Always());
  DWORD n = 0;
  // A cut transfer still succeeds; the caller learns of it from the count alone.
  ASSERT_TRUE(WriteFile(h, buffer, 512, &n, nullptr));
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(ReadAt(h, 0, 512).second, 512u);  // reads are untouched
  CloseHandle(h);
}

TEST_F(Faults, DelayHoldsTheTransfer) {
  HANDLE h = Open();
  ArmFault(h, IoFault::Delay(120));
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(ReadAt(h, 0, 512).first, 0u);
  // The limit is 10 ms under the armed delay, because the tick count moves in steps and may show
  // slightly less than the time that passed.
  EXPECT_GE(GetTickCount64() - start, 110u);
  start = GetTickCount64();
  EXPECT_EQ(ReadAt(h, 0, 512).first, 0u);  // fired once
  EXPECT_LT(GetTickCount64() - start, 110u);
  CloseHandle(h);
}

TEST_F(Faults, StallLastsUntilCancelOrClear) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  ArmFault(h, IoFault::Stall().Always());
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // FALSE here means pending: an overlapped read returns at once even when its transfer is
  // stalled.
  EXPECT_FALSE(ReadFile(h, buffer, 512, nullptr, &o));
  // The event must stay unsignalled for the whole wait, which shows that the read is stuck and not
  // merely slow to start.
  EXPECT_EQ(WaitForSingleObject(o.hEvent, 150), WAIT_TIMEOUT);
  // Any thread may cancel one record with CancelIoEx.
  std::thread([&] { EXPECT_TRUE(CancelIoEx(h, &o)); }).join();
  // Starts at 7 so that the 0 expected below has to be written by the call.
  DWORD got = 7;
  EXPECT_FALSE(GetOverlappedResult(h, &o, &got, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(got, 0u);
  // The record has finished, so there is nothing left to cancel and the call says so.
  EXPECT_FALSE(CancelIoEx(h, &o));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  CloseHandle(o.hEvent);
  CloseHandle(h);

}

// A synchronous transfer stuck in a stall ends with 995 by each way another
// thread can cancel it; cancelling one overlapped record does not reach it.
TEST_F(Faults, StalledSynchronousTransferEndsByEveryWholeCancel) {
  enum class Way { ClearRules, CancelThread, CancelHandle, CloseHandle };
  for (Way way : {Way::ClearRules, Way::CancelThread, Way::CancelHandle, Way::CloseHandle}) {
    SCOPED_TRACE(static_cast<int>(way));
    // Everything the thread needs, passed as one pointer. CreateThread takes a plain function,
    // which cannot capture, so the work is kept in body and called from there. 0xFFFF in result
    // means the read has not returned.
    struct Reader {
      HANDLE h;
      std::atomic<DWORD> result{0xFFFF};
      std::function<void()> body;
    } reader{Open()};
    // Set after construction because it captures the reader itself, and before CreateThread
    // because the thread calls it at once.
    reader.body = [&] { reader.result = ReadAt(reader.h, 0, 512).first; };
    ArmFault(reader.h, IoFault::Stall());
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          static_cast<Reader*>(p)->body();
          return 0;
        },
        &reader, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Gives the thread time to enter the read; the check below then shows that it has not come
    // back.
    Sleep(100);
    EXPECT_EQ(reader.result.load(), 0xFFFFu);
    OVERLAPPED other{};
    // ReadAt uses a record of its own, so this one matches no transfer and the cancel finds
    // nothing.
    EXPECT_FALSE(CancelIoEx(reader.h, &other));
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT) << "a record of its own is not the stuck call";
    switch (way) {
      case Way::ClearRules: ClearFaults(); break;
      case Way::CancelThread: EXPECT_TRUE(CancelSynchronousIo(thread)); break;
      case Way::CancelHandle: EXPECT_TRUE(CancelIoEx(reader.h, nullptr)); break;
      case Way::CloseHandle: CloseHandle(reader.h); break;
    }
    // The thread uses the reader by address, so it must end before this pass of the loop does.
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(reader.result.load(), ERROR_OPERATION_ABORTED);
    // Nothing is stuck any more, and the stall fired once.
    EXPECT_FALSE(CancelSynchronousIo(thread));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // In that case the handle is already closed and must not be read from or closed again.
    if (way != Way::CloseHandle) {
      EXPECT_EQ(ReadAt(reader.h, 0, 512).first, 0u);
      CloseHandle(reader.h);
    }
    CloseHandle(thread);
  }
}

// A thread the layer did not create is reached through the real handle it
// made of its own pseudo handle.
TEST_F(Faults, AThreadOfTheHostIsCancelledThroughItsDuplicatedHandle) {
  HANDLE h = Open();
  ArmFault(h, IoFault::Stall());
  // Atomic because the reader thread stores it while this thread polls it.
  std::atomic<HANDLE> self{nullptr};
  std::atomic<DWORD> result{0xFFFF};
  std::thread reader([&] {
    // GetCurrentThread returns a pseudo handle that means the calling thread wherever it is used.
    // Handed over as it is, it would make the main thread cancel itself, so a real handle is made
    // first.
    HANDLE mine = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mine, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Published before the read, since the read does not return until someone cancels it through
    // this handle.
    self = mine;
    result = ReadAt(h, 0, 512).first;
  });
  while (self.load() == nullptr) Sleep(5);
  // Cancelled until the read is stuck and the cancel reaches it.
  while (!CancelSynchronousIo(self.load())) Sleep(5);
  reader.join();
  EXPECT_EQ(result.load(), ERROR_OPERATION_ABORTED);
  CloseHandle(self.load());
  CloseHandle(h);
}

TEST_F(Faults, PathRulesReachHandlesOpenedLaterAndShareTheirCount) {
  // The same path with backslashes, while Open uses it as the folder gave it. The rule must match
  // across the two spellings.
  std::wstring windowsStyle = path;
  for (wchar_t& c : windowsStyle) {
    if (c == L'/') c = L'\\';
  }
  ArmFaultOnPath(windowsStyle, IoFault::FailNth(2, ERROR_SEEK));
  HANDLE a = Open();
  HANDLE b = Open();
  // The count belongs to the rule and not to a handle: this is transfer one, the read on b is two
  // and fails, and the third passes.
  EXPECT_EQ(ReadAt(a, 0, 512).first, 0u);
  EXPECT_EQ(ReadAt(b, 0, 512).first, ERROR_SEEK);  // the second transfer over both handles
  EXPECT_EQ(ReadAt(a, 0, 512).first, 0u);
  CloseHandle(a);
  CloseHandle(b);
  // Removes the earlier rule together with its count, so the next part starts from zero.
  ClearFaults();
  ArmFaultOnPath(path, IoFault::Count().Reads());
  HANDLE counted = Open();
  EXPECT_EQ(ReadAt(counted, 0, 512).first, 0u);  // a counting rule never fires
  EXPECT_EQ(ReadAt(counted, 512, 512).first, 0u);
  // Asked with the other spelling than the rule was armed with.
  EXPECT_EQ(PathFaultMatches(windowsStyle), 2u);
  CloseHandle(counted);
  ClearFaults();
  ArmFaultOnPath(path, IoFault::FailNth(1, ERROR_SEEK));
  ClearFaults();
  HANDLE c = Open();
  EXPECT_EQ(ReadAt(c, 0, 512).first, 0u);  // cleared before the open
  CloseHandle(c);
}

TEST_F(Faults, PathRulesWithAStarReachFilesNamedAtCreation) {
  const std::wstring pattern = folder.File("new-*.tmp");
  ArmFaultOnPath(pattern, IoFault::FailNth(0, ERROR_DISK_FULL).Writes().Always());  // every write
  // The star may stand for nothing, as in new-.tmp, but the pattern must fit the whole name, so
  // new-1.tmp.bak is left alone.
  const struct {
    const char* name;
    bool faulted;
  } cases[] = {{"new-1a2b.tmp", true}, {"new-.tmp", true}, {"new-1.tmp.bak", false}, {"old-1.tmp", false}};
  for (const auto& c : cases) {
    // CREATE_NEW means the file did not exist when the rule was armed, so the match is made at the
    // open.
    HANDLE h = CreateFileW(folder.File(c.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, buffer, 512, &written, nullptr);
    EXPECT_EQ(ok == FALSE, c.faulted) << c.name;
    if (c.faulted) EXPECT_EQ(GetLastError(), ERROR_DISK_FULL) << c.name;
    CloseHandle(h);
  }
  // One write went to each of the two fitting files; the other two names add nothing.
  EXPECT_EQ(PathFaultMatches(pattern), 2u);
}

TEST_F(Faults, OverlappedTransfersAreCountedInSubmissionOrder) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  HoldTransfers(true);  // whichever starts first, the second submitted is the second
  ArmFault(h, IoFault::FailNth(2, ERROR_CRC));
  OVERLAPPED first{}, second{};
  first.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  second.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(ReadFile(h, buffer, 512, nullptr, &first));
  EXPECT_FALSE(ReadFile(h, buffer + 512, 512, nullptr, &second));
  // Both reads are queued by now, so letting them run in either order must not change which one
  // counts as the second.
  HoldTransfers(false);
  DWORD got;
  EXPECT_TRUE(GetOverlappedResult(h, &first, &got, TRUE));
  EXPECT_FALSE(GetOverlappedResult(h, &second, &got, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_CRC);
  CloseHandle(first.hEvent);
  CloseHandle(second.hEvent);
  CloseHandle(h);
}

TEST_F(Faults, OverlappedTransfersFailTheSameWay) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  // Each rule counts for itself: the first fires on transfer one, and the second counts that
  // failed transfer too, so it fires on transfer two.
  ArmFault(h, IoFault::FailNth(1, ERROR_CRC));
  ArmFault(h, IoFault::CutShort(10).Nth(2));
  // Static because the routine is passed as a plain function pointer and so cannot capture locals.
  static DWORD errors[2], bytes[2];
  static int calls = 0;
  // A static keeps its value if the test is repeated in one process, and the routine would then
  // write past the arrays.
  calls = 0;
  auto routine = [](DWORD error, DWORD moved, LPOVERLAPPED) {
    errors[calls] = error;
    bytes[calls] = moved;
    ++calls;
  };
  OVERLAPPED first{}, second{};
  ASSERT_TRUE(ReadFileEx(h, buffer, 512, &first, routine));
  // The first read must complete before the second is submitted, so that index 0 surely belongs to
  // the failing one.
  ASSERT_TRUE(AwaitRoutine(calls, 1));
  ASSERT_TRUE(ReadFileEx(h, buffer, 512, &second, routine));
  ASSERT_TRUE(AwaitRoutine(calls, 2));
  EXPECT_EQ(errors[0], ERROR_CRC);
  EXPECT_EQ(bytes[0], 0u);
  EXPECT_EQ(errors[1], 0u);
  EXPECT_EQ(bytes[1], 10u);
  // A value that no open returned: arming a rule on it reports failure.
  EXPECT_FALSE(ArmFault(reinterpret_cast<HANDLE>(0x9999), IoFault::Stall()));
  CloseHandle(h);
}

}  // namespace
