// The thread base: one thread per object, its Run result as exit code, and a
// Wait that is harmless without a thread.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/thread_base.h"
#include "platform/threads.h"

namespace {

// Run holds the thread until release is set, so a test decides how long it lives. Once started,
// release has to be set before Wait, or Wait has nothing to return for.
class CountingThread : public CThreadBase {
 public:
  DWORD Run() override {
    runs.fetch_add(1);
    name = GetCurrentThreadName();  // what the crash report names
    while (!release.load()) Sleep(1);
    return 42;
  }
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // Not atomic: the thread writes it and the test reads it only after Wait has returned.
  std::wstring name;
};

TEST(ThreadBase, WaitWithoutThreadIsTrue) {
  CountingThread thread;
  EXPECT_FALSE(thread.HasThread());
  EXPECT_TRUE(thread.Wait());
  EXPECT_EQ(thread.runs.load(), 0);
}

TEST(ThreadBase, RunResultIsTheExitCode) {
  CountingThread thread;
  ASSERT_EQ(thread.Start(L"Counting"), 0u);
  EXPECT_STREQ(thread.GetName(), L"Counting");
  thread.release = true;
  EXPECT_TRUE(thread.Wait());
  EXPECT_EQ(thread.GetExitCode(), 42u);
  EXPECT_EQ(thread.runs.load(), 1);
  EXPECT_EQ(thread.name, L"Counting");
}

TEST(ThreadBase, SecondStartGivesNotSupportedAndStartsNothing) {
  CountingThread thread;
  ASSERT_EQ(thread.Start(L"First"), 0u);
  // The first thread is still held in Run here, so the second start meets a live one. 50 is the
  // Windows code ERROR_NOT_SUPPORTED, and the name and run count checked below stay those of the
  // first start.
  EXPECT_EQ(thread.Start(L"Second"), 50u);
  EXPECT_STREQ(thread.GetName(), L"First");
  thread.release = true;
  EXPECT_TRUE(thread.Wait());
  EXPECT_EQ(thread.runs.load(), 1);
}

TEST(ThreadBase, StartWithoutNameKeepsNone) {
  CountingThread thread;
  ASSERT_EQ(thread.Start(nullptr), 0u);
  EXPECT_STREQ(thread.GetName(), L"");
  thread.release = true;
  EXPECT_TRUE(thread.Wait());
}

}  // namespace
