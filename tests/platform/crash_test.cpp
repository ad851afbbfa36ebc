// Exception filters: each kind of fault reaches the faulting thread's
// innermost filter with the Windows code, on a stack of its own, and the
// process still dies of the fault. Each case runs in a death-test child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/crash.h"
#include "platform/format.h"
#include "platform/threads.h"
#include "platform/time.h"

namespace {

// Test filters may print: they run in a child that is about to die anyway.
LONG PrintingFilter(EXCEPTION_POINTERS* exception, PVOID tag) {
  // Both information slots are printed whatever the parameter count, so cases with params 0 must
  // not match on the text after it.
  const EXCEPTION_RECORD* r = exception->ExceptionRecord;
  std::fprintf(stderr, "filter %s code %08X params %u write %lu address %lx\n", static_cast<const char*>(tag),
               r->ExceptionCode, r->NumberParameters, static_cast<unsigned long>(r->ExceptionInformation[0]),
               static_cast<unsigned long>(r->ExceptionInformation[1]));
  std::fflush(stderr);
  // Continuing the search leaves the fault unhandled, so the process goes on to die, as
  // EXPECT_DEATH needs.
  return EXCEPTION_CONTINUE_SEARCH;
}

// A small address other than zero shows that the filter reports the real fault address, and
// volatile keeps the load from being dropped. WriteNull uses 0x18, so the two cases cannot be
// confused.
DWORD ReadNull(void*) { return static_cast<DWORD>(*reinterpret_cast<volatile int*>(0x10)); }
DWORD WriteNull(void*) {
  *reinterpret_cast<volatile int*>(0x18) = 1;
  return 0;
}
// The undefined-behaviour checker would catch the division before the processor does.
__attribute__((no_sanitize_undefined)) DWORD DivideByZero(void*) {
  // Volatile hides the value from the compiler, so the division is really executed.
  volatile int zero = 0;
  return static_cast<DWORD>(7 / zero);
}
DWORD Abort(void*) { std::abort(); }
DWORD Trap(void*) { __builtin_trap(); }

// Has no end condition. The 4 KiB volatile array makes each frame large, and reading it after the
// call keeps the recursion from becoming a loop that would use no stack.
int Recurse(volatile int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}
DWORD Overflow(void*) { return static_cast<DWORD>(Recurse(0)); }

// Installs the filter for the length of body only and passes body's result back; "outer" is the
// tag the filter prints.
DWORD RunFiltered(DWORD (*body)(void*)) {
  return RunWithExceptionFilter(body, nullptr, PrintingFilter, const_cast<char*>("outer"));
}

class CrashFilterDeathTest : public ::testing::Test {
 protected:
  // This style runs the test program anew for each child instead of going on from a bare fork,
  // which matters where other threads may exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashFilterDeathTest, EachFaultReachesTheFilterWithItsCode) {
  const struct {
    const char* name;
    DWORD (*body)(void*);
    const char* expected;
  } cases[] = {
      {"read", ReadNull, "filter outer code C0000005 params 2 write 0 address 10"},
      {"write", WriteNull, "filter outer code C0000005 params 2 write 1 address 18"},
      {"divide", DivideByZero, "filter outer code C0000094 params 0"},
      {"abort", Abort, "filter outer code 40000015 params 0"},
      {"trap", Trap, "filter outer code C000001D params 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is searched for as a pattern in the child's stderr, so it need only match
    // part of the line.
    EXPECT_DEATH(RunFiltered(c.body), c.expected);
  }
}

TEST_F(CrashFilterDeathTest, StackOverflowIsReportedFromTheAlternateStack) {
  // The faulting thread has no stack left for a handler, so the line can appear only if the filter
  // runs on another one. The address depends on the stack's place and is left out of the match.
  EXPECT_DEATH(RunFiltered(Overflow), "filter outer code C0000005");
}

// Run under RunFiltered, this nests a second filter inside the outer one, and the fault happens
// while both are in force.
DWORD Inner(void*) {
  return RunWithExceptionFilter(ReadNull, nullptr, PrintingFilter, const_cast<char*>("inner"));
}

TEST_F(CrashFilterDeathTest, InnermostFilterIsAsked) {
  EXPECT_DEATH(RunFiltered(Inner), "filter inner code C0000005");
}

DWORD Nothing(void*) { return 42; }

TEST_F(CrashFilterDeathTest, FaultAfterTheBodyMeetsNoFilter) {
  // "body done" proves that the child got past the filtered part before it faulted; the missing
  // "filter " shows that the ended registration was not used.
  EXPECT_DEATH(
      {
        RunFiltered(Nothing);
        std::fprintf(stderr, "body done\n");
        ReadNull(nullptr);
      },
      ::testing::AllOf(::testing::HasSubstr("body done"), ::testing::Not(::testing::HasSubstr("filter "))));
}

// Lives on the starting thread's stack, so that thread must wait while the worker uses it. The
// wait does not return in practice, because the worker's fault ends the process.
struct ThreadCase {
  const char* tag;
};

DWORD FaultingThread(LPVOID parameter) {
  return RunWithExceptionFilter(ReadNull, nullptr, PrintingFilter, const_cast<char*>(static_cast<ThreadCase*>(parameter)->tag));
}

TEST_F(CrashFilterDeathTest, FaultOnAnotherThreadReachesThatThreadsFilter) {
  EXPECT_DEATH(
      {
        RunFiltered(Nothing);  // this thread's filter ended; the other thread has its own
        ThreadCase c{"worker"};
        HANDLE thread = CreateThread(nullptr, 0, FaultingThread, &c, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
      },
      "filter worker code C0000005");
}

TEST(CrashFilter, BodyResultAndNoFilterAfterwards) {
  EXPECT_EQ(RunFiltered(Nothing), 42u);
  // The id is 0 once the body has returned; the check below sees the thread's own id while a body
  // runs.
  EXPECT_EQ(CrashCurrentThreadId(), 0u);
  EXPECT_EQ(RunWithExceptionFilter(
                [](void*) -> DWORD { return CrashCurrentThreadId() == GetCurrentThreadId() ? 1 : 0; }, nullptr,
                PrintingFilter, const_cast<char*>("id")),
            1u);
}

// Compares down to the hour only: the clocks are read one after the other, so finer fields could
// differ.
TEST(CrashSupport, LocalTimeAgreesWithThePlatformClock) {
  // The captured facts hold the UTC offset that the crash clock uses, so this comes before the
  // conversion.
  CaptureCrashProcessFacts();
  SYSTEMTIME crash{}, platform{};
  CrashGetLocalTime(&crash);
  GetLocalTime(&platform);
  EXPECT_EQ(crash.wYear, platform.wYear);
  EXPECT_EQ(crash.wMonth, platform.wMonth);
  EXPECT_EQ(crash.wDay, platform.wDay);
  EXPECT_EQ(crash.wHour, platform.wHour);
}

TEST(CrashSupport, FileTimeOfAKnownDay) {
  CaptureCrashProcessFacts();
  // 2024-02-29 12:34:56 UTC, shown as local time by the captured offset.
  const LONGLONG unix = 1709210096;
  // File times count 100 ns steps from 1601, and 11644473600 is the number of seconds from there
  // to 1970.
  const ULONGLONG ticks = static_cast<ULONGLONG>(unix + 11644473600LL) * 10000000ULL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME shown{};
  CrashFileTimeToLocalTime(&utc, &shown);
  // Seconds and minutes are checked for whatever offset the machine has: at +5:30, 34 minutes
  // become 4. The date and hour are compared only at offset 0, where they are known outright.
  const LONGLONG offset = GetCrashProcessFacts()->utcOffsetSeconds;
  const LONGLONG local = unix + offset;
  EXPECT_EQ(shown.wSecond, local % 60);
  EXPECT_EQ(shown.wMinute, local / 60 % 60);
  if (offset == 0) {
    EXPECT_EQ(shown.wYear, 2024);
    EXPECT_EQ(shown.wMonth, 2);
    EXPECT_EQ(shown.wDay, 29);
    EXPECT_EQ(shown.wHour, 12);
  }
}

TEST(CrashSupport, MemoryFiguresAreConsistent) {
  CRASH_MEMORY_STATUS status{};
  ASSERT_TRUE(CrashGetMemoryStatus(&status));
  // A zero total would let the comparison below pass with nothing measured.
  EXPECT_GT(status.totalPhys, 0u);
  EXPECT_LE(status.availPhys, status.totalPhys);
  EXPECT_LE(status.memoryLoad, 100u);
  EXPECT_GE(status.totalPageFile, status.totalPhys);
  EXPECT_LE(status.availVirtual, status.totalVirtual);
}

TEST(CrashSupport, ModulesAreMappedElfFilesInAddressOrder) {
  struct Seen {
    std::vector<CRASH_MODULE> modules;
  } seen;
  const DWORD count = CrashEnumModules(
      [](const CRASH_MODULE* m, PVOID context) -> BOOL {
        static_cast<Seen*>(context)->modules.push_back(*m);
        return TRUE;
      },
      &seen);
  // The returned count must match the calls made to the visitor.
  ASSERT_EQ(count, seen.modules.size());
  ASSERT_GE(count, 2u);  // the test program and at least the C library
  // Strictly ascending, so a module listed twice would fail too.
  for (size_t i = 1; i < seen.modules.size(); ++i) EXPECT_LT(seen.modules[i - 1].base, seen.modules[i].base);
  for (const CRASH_MODULE& m : seen.modules) {
    EXPECT_EQ(m.path[0], L'/');
    EXPECT_GT(m.size, 0u);
    EXPECT_GT(m.fileSize, 0u);
  }
  // A visitor that stops ends the walk.
  const DWORD first = CrashEnumModules([](const CRASH_MODULE*, PVOID) -> BOOL { return FALSE; }, nullptr);
  // The module at which the visitor stops is still counted.
  EXPECT_EQ(first, 1u);
}

}  // namespace
