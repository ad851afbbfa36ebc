/*
 * Exercises the Win32-style events, waits, semaphores, critical sections, interlocked operations,
 * threads, thread-local slots, APCs and time conversions declared by the platform headers,
 * checking both return values and last-error codes. Most kernel objects are held by Handle, which
 * closes them when the test body ends. A wait with timeout 0 serves as a probe of an object's
 * state, and since such a probe also consumes an auto-reset event or a semaphore count, the order
 * of the waits is part of what is tested. Tests that use a second thread wait for it or join it
 * before reading its results or letting its data go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/time.h"

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    // Both values mean "no handle" in Win32: CreateEventW and its like fail with null, CreateFileW
    // with INVALID_HANDLE_VALUE.
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // Lets a Handle go straight into the API calls; the assertions cast explicitly so that a plain
  // pointer is compared with nullptr.
  operator HANDLE() const { return h_; }

 private:
  HANDLE h_;
};

TEST(Events, ManualResetStaysSignalledUntilReset) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(static_cast<HANDLE>(e), nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  // The second probe must succeed too, because a satisfied wait leaves a manual-reset event
  // signalled.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneWaitAtATime) {
  Handle e(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  // An event holds a state, not a count, so two sets with no wait between them release a single
  // wait.
  SetEvent(e);
  SetEvent(e);  // does not count twice
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Events, SetFromAnotherThreadWakesWaiter) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::thread setter([&] {
    // The delay makes it likely that the main thread is already blocked when the set comes. If the
    // set came first, the event would stay signalled and the wait would still succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  setter.join();
}

TEST(Events, NamedEventsAreSharedAndOpenable) {
  // Has to come before the first create: the name must not exist yet for the open to fail.
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"trovex-test-abort"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Handle first(CreateEventW(nullptr, TRUE, FALSE, L"trovex-test-abort"));
  // Creating succeeds for a new and for an existing name alike; only the last error tells them
  // apart, so it is read before any other call can change it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Handle second(CreateEventW(nullptr, TRUE, FALSE, L"trovex-test-abort"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  Handle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"trovex-test-abort"));
  ASSERT_NE(static_cast<HANDLE>(opened), nullptr);
  // Set through the third handle and seen through the other two, so all three refer to one object.
  // Manual reset keeps the wait on first from using up the signal that second is checked for.
  SetEvent(opened);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
}

TEST(Waits, MultipleAnyReturnsLowestSignalledIndex) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle c(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE all[] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(c);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  // c is still signalled here, so indexes 1 and 2 both qualify and the result must be 1.
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
}

TEST(Waits, WaitAllNeedsEveryObjectAndConsumesAutoReset) {
  Handle manual(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  Handle automatic(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE both[] = {manual, automatic};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // the failed wait-all took nothing
  SetEvent(automatic);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  // The successful wait-all reset the auto-reset event, while the manual one below stays
  // signalled.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
}

TEST(Waits, TimeoutWaitsAboutTheTime) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
  // Asks for 45 ms of the 50, leaving room for the coarse steps of the tick counter.
  EXPECT_GE(GetTickCount64() - start, 45u);
}

TEST(Waits, BadHandlesAndCountsFail) {
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Created signalled, so a wait that still reached the object would return WAIT_OBJECT_0 instead
  // of failing. It is a raw HANDLE because the test closes it itself.
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // One more than MAXIMUM_WAIT_OBJECTS, which is 64. The entries are null as well, yet the
  // expected error is the one for the count, not for a bad handle.
  HANDLE many[65] = {};
  EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
}

TEST(Semaphores, CountAndLimit) {
  Handle s(CreateSemaphoreW(nullptr, 1, 2, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // Starts at a value no count can have, so reading 0 afterwards shows that the call stored it.
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  // The count went 1, 0, then 2 after the release, which is the limit; one more would make 3, so
  // the release is refused.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
}

TEST(CriticalSections, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the owner may enter again
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EXPECT_FALSE(TryEnterCriticalSection(&cs));
    EnterCriticalSection(&cs);
    entered = true;
    LeaveCriticalSection(&cs);
  });
  // Gives the other thread time to fail its try and block in the enter while this thread holds the
  // section at depth two.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  LeaveCriticalSection(&cs);
  // One leave only brings the depth from 2 to 1, so the other thread is still shut out until the
  // second leave.
  EXPECT_FALSE(entered);
  LeaveCriticalSection(&cs);
  other.join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, ResultsAsWindowsGivesThem) {
  LONG v = 5;
  // Increment and decrement return the new value, whereas the exchange, exchange-add and
  // compare-exchange calls below return the old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 5);
  EXPECT_EQ(v, 8);
  // The new value comes before the comparand: 8 is compared with 7, so 1 is not stored.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 8);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 8);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchange(&v, 9), 1);
  // Too large for 32 bits, so an operation that cut the value down would show.
  LONGLONG w = 1ll << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (1ll << 40) + 1);
  // Returns the old value and leaves exactly 1 << 40, which the compare-exchange below needs for
  // its match.
  EXPECT_EQ(InterlockedExchangeAdd64(&w, -1), (1ll << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 3, 1ll << 40), 1ll << 40);
  EXPECT_EQ(w, 3);
}

DWORD ReturnParameter(LPVOID parameter) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter)); }

TEST(Threads, ExitCodeAndSignalledWhenDone) {
  DWORD id = 0;
  // The number 77 travels inside the pointer value itself, so no storage has to outlive the
  // thread.
  Handle t(CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(uintptr_t{77}), 0, &id));
  ASSERT_NE(static_cast<HANDLE>(t), nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(t), id);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 77u);
}

// A thread's own cleanups (thread-local destructors, the per-thread state
// of the libraries it used) have run by the time its handle is signalled:
// whoever waited for it may free what they touch, or end the process.
struct SlowThreadCleanup {
  std::atomic<bool>* done = nullptr;
  ~SlowThreadCleanup() {
    // Stays null in a thread that never sets it, where the destructor then does nothing.
    if (!done) return;
    // Long enough that a handle signalled as soon as the body returned would let the waiter see
    // the flag still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done->store(true);
  }
};
thread_local SlowThreadCleanup slowCleanup;

TEST(Threads, SignalledOnlyOnceTheThreadsCleanupsRan) {
  std::atomic<bool> cleaned{false};
  auto body = [](LPVOID p) -> DWORD {
    slowCleanup.done = static_cast<std::atomic<bool>*>(p);
    return 0;
  };
  Handle t(CreateThread(nullptr, 0, body, &cleaned, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(cleaned.load());
}

TEST(Threads, SuspendedUntilResumed) {
  std::atomic<int> ran{0};
  auto body = [](LPVOID p) -> DWORD {
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
    return 0;
  };
  Handle t(CreateThread(nullptr, 64 * 1024, body, &ran, CREATE_SUSPENDED, nullptr));
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ran.load(), 0);
  // ResumeThread returns the suspend count from before the call; 1 means that this call set the
  // thread running.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ran.load(), 1);
}

TEST(Threads, NamesAreKeptPerThread) {
  auto body = [](LPVOID p) -> DWORD {
    SetThreadDescription(GetCurrentThread(), L"PollThread");
    *static_cast<std::wstring*>(p) = GetCurrentThreadName();
    return 0;
  };
  std::wstring seen;
  Handle t(CreateThread(nullptr, 0, body, &seen, 0, nullptr));
  // The thread writes the string without a lock, so it may be read only after this wait.
  WaitForSingleObject(t, 5000);
  EXPECT_EQ(seen, L"PollThread");
  EXPECT_NE(std::wstring(GetCurrentThreadName()), L"PollThread");
}

TEST(Tls, SlotsArePerThread) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 1;
  ASSERT_TRUE(TlsSetValue(slot, &mine));
  std::thread other([slot] {
    // Plants an error beforehand, so the success code read below must come from TlsGetValue
    // clearing it.
    SetLastError(ERROR_CRC);
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a stored null, not a failure
  });
  other.join();
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_TRUE(TlsFree(slot));
}

TEST(Apc, QueuedRoutineRunsOnlyInAlertableWaitOfItsThread) {
  // Static so that the lambda can reach it without a capture, as only a captureless lambda
  // converts to the function pointer QueueUserAPC takes.
  static std::atomic<DWORD> ranOn{0};
  ranOn = 0;
  QueueUserAPC([](ULONG_PTR) { ranOn = GetCurrentThreadId(); }, GetCurrentThread(), 0);
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);  // not alertable: nothing runs
  Sleep(5);
  EXPECT_EQ(ranOn.load(), 0u);
  // The queued routine ends the sleep early, hence WAIT_IO_COMPLETION; the next alertable sleep
  // finds the queue empty and returns 0.
  EXPECT_EQ(SleepEx(1000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(ranOn.load(), GetCurrentThreadId());
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
}

TEST(Time, FileTimeRoundTripAndKnownValues) {
  // The third field is the day of the week, ahead of the day; the conversion ignores it on input.
  SYSTEMTIME epoch = {1970, 1, 0, 1, 0, 0, 0, 0};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
  ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns units from 1601, and 11644473600 seconds lie between that and 1970.
  EXPECT_EQ(ticks, 116444736000000000ull);
  SYSTEMTIME leap = {2024, 2, 0, 29, 23, 59, 58, 999};
  ASSERT_TRUE(SystemTimeToFileTime(&leap, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  // The input held 0 here, so the 4 is worked out from the date.
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wHour, 23);
  EXPECT_EQ(back.wSecond, 58);
  EXPECT_EQ(back.wMilliseconds, 999);
  // In turn: 29 February outside a leap year, month 13, a year before 1601 where FILETIME begins,
  // and hour 24.
  SYSTEMTIME bad[] = {{2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0}, {1600, 1, 0, 1, 0, 0, 0, 0},
                      {2024, 1, 0, 1, 24, 0, 0, 0}};
  for (const SYSTEMTIME& s : bad) {
    EXPECT_FALSE(SystemTimeToFileTime(&s, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(Time, ClocksMove) {
  ULONGLONG a = GetTickCount64();
  Sleep(20);
  EXPECT_GE(GetTickCount64() - a, 15u);
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_GE(now.wYear, 2024);
  FILETIME f1, f2;
  GetSystemTimeAsFileTime(&f1);
  FileTimeToLocalFileTime(&f1, &f2);
  FILETIME f3;
  LocalFileTimeToFileTime(&f2, &f3);
  // Converting to local time and back must cancel the zone offset, whatever zone the machine is
  // in.
  EXPECT_EQ(f3.dwLowDateTime, f1.dwLowDateTime);
}

}  // namespace
