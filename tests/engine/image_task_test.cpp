// The image task end to end over fake sources and targets: every way a job
// ends (success, failures at each step, aborts at each point) keeps the same
// invariants: Finish once, all 64 buffers home, Finalize only on success (or
// when an abort came during it), each Stop once. An abort is too late once
// the target committed its result, and it ends transfers that are stuck.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "engine/current_task.h"
#include "engine/image_task.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "storage/trace_log.h"
#include "support/fakes.h"
#include "support/test_support.h"

namespace {

enum class Abort { None, BeforeStart, AtSourceReset, AtTargetReset, BeforeRun, WhilePushing,
                   WhileWriting, InFinalizeBeforeCommit, AfterCommit };

struct Scenario {
  const char* name;
  FakeConfig source;
  FakeConfig target;
  Abort abort;
  DWORD expected;
  int finalizeCalls;
  bool startFails;
  bool needsAsyncSource = false;
  bool needsSyncSource = false;
  bool needsSyncTarget = false;
  DWORD abortFrame = 2;
};

FakeConfig Frames(DWORD count) {
  FakeConfig config;
  config.frames = count;
  return config;
}

FakeConfig FailAt(DWORD frame, DWORD code, DWORD count = 8) {
  FakeConfig config = Frames(count);
  config.failAtFrame = frame;
  config.failCode = code;
  return config;
}

FakeConfig With(FakeConfig config, DWORD FakeConfig::*field, DWORD value) {
  config.*field = value;
  return config;
}

FakeConfig Stalled() {
  FakeConfig config;
  config.stall = true;
  return config;
}

const Scenario kScenarios[] = {
    {"Success", Frames(8), Frames(8), Abort::None, 0, 1, false},
    {"EmptySource", Frames(0), Frames(0), Abort::None, 0, 1, false},
    {"SourceFailsAtFrame3", FailAt(3, ERROR_CRC), Frames(8), Abort::None, ERROR_CRC, 0, false},
    {"TargetFailsAtFrame3", Frames(8), FailAt(3, ERROR_WRITE_FAULT), Abort::None,
     ERROR_WRITE_FAULT, 0, false},
    {"TargetFailsAtLastFrame", Frames(8), FailAt(7, ERROR_WRITE_FAULT), Abort::None,
     ERROR_WRITE_FAULT, 0, false},
    {"SourceResetFails", With(Frames(8), &FakeConfig::resetError, ERROR_NOT_READY), Frames(8),
     Abort::None, ERROR_NOT_READY, 0, true},
    {"TargetResetFails", Frames(8), With(Frames(8), &FakeConfig::resetError, ERROR_NOT_READY),
     Abort::None, ERROR_NOT_READY, 0, true},
    {"SourceContextFails", With(Frames(8), &FakeConfig::ctxInitError, ERROR_NOT_ENOUGH_MEMORY),
     Frames(8), Abort::None, ERROR_NOT_ENOUGH_MEMORY, 0, false, false, true},
    {"TargetContextFails", Frames(8),
     With(Frames(8), &FakeConfig::ctxInitError, ERROR_NOT_ENOUGH_MEMORY), Abort::None,
     ERROR_NOT_ENOUGH_MEMORY, 0, false, false, false, true},
    {"FinalizeFails", Frames(8), With(Frames(8), &FakeConfig::finalizeError, ERROR_DISK_FULL),
     Abort::None, ERROR_DISK_FULL, 1, false},
    {"ThirtyPushTimeouts", Stalled(), Frames(8), Abort::None, ERROR_TIMEOUT, 0, false, true},
    {"AbortBeforeStart", Frames(8), Frames(8), Abort::BeforeStart, TASK_RESULT_USER_ABORT, 0,
     true},
    {"AbortAtSourceReset", Frames(8), Frames(8), Abort::AtSourceReset, TASK_RESULT_USER_ABORT, 0,
     true},
    {"AbortAtTargetReset", Frames(8), Frames(8), Abort::AtTargetReset, TASK_RESULT_USER_ABORT, 0,
     true},
    {"AbortBeforeRun", Frames(8), Frames(8), Abort::BeforeRun, TASK_RESULT_USER_ABORT, 0, false},
    // Beyond the 64 buffers, so an asynchronous source cannot read it during Start.
    {"AbortWhilePushing", Frames(200), Frames(200), Abort::WhilePushing, TASK_RESULT_USER_ABORT,
     0, false, false, false, false, 100},
    {"AbortWhileWriting", Frames(40), Frames(40), Abort::WhileWriting, TASK_RESULT_USER_ABORT, 0,
     false},
    {"AbortThenLaterWriteError", Frames(40), FailAt(3, ERROR_WRITE_FAULT, 40),
     Abort::WhileWriting, TASK_RESULT_USER_ABORT, 0, false},
    // Before the commit the abort wins and nothing is committed; after it the
    // job has succeeded and the Cancel is ignored.
    {"AbortInFinalizeBeforeCommit", Frames(8), Frames(8), Abort::InFinalizeBeforeCommit,
     TASK_RESULT_USER_ABORT, 1, false},
    {"AbortAfterCommit", Frames(8), Frames(8), Abort::AfterCommit, 0, 1, false},
};

struct Mode {
  bool asyncSource;
  bool asyncTarget;
};

const Mode kModes[] = {{false, false}, {true, false}, {false, true}, {true, true}};

// Holds "ImageTask" at the door of Run so an Abort can come first.
class LatchedTask : public CSingleImageTask {
 public:
  using CSingleImageTask::CSingleImageTask;
  DWORD Run() override {
    door.Wait();
    return CSingleImageTask::Run();
  }
  Latch door;
};

class ImageTaskTest : public testing::TestWithParam<std::tuple<size_t, size_t>> {
 protected:
  void SetUp() override {
    UseShortTimeouts();
    ResetCurrentTaskCancel();
  }
};

TEST_P(ImageTaskTest, EndsWithItsInvariants) {
  const Scenario& scenario = kScenarios[std::get<0>(GetParam())];
  const Mode& mode = kModes[std::get<1>(GetParam())];
  if ((scenario.needsAsyncSource && !mode.asyncSource) ||
      (scenario.needsSyncSource && mode.asyncSource) ||
      (scenario.needsSyncTarget && mode.asyncTarget))
    GTEST_SKIP() << "not meaningful in this mode";

  FakeSource source(mode.asyncSource, scenario.source);
  FakeTarget target(mode.asyncTarget, scenario.target);
  FakeDisplayer displayer;
  const DWORD abortFrame = scenario.abortFrame;
  std::atomic<DWORD> consumedOnceAborted{0};
  switch (scenario.abort) {
    case Abort::AtSourceReset:
      source.hook = [&](HookPoint point, DWORD) {
        if (point == HookPoint::SourceReset) CancelCurrentTask();
      };
      break;
    case Abort::AtTargetReset:
      target.hook = [&](HookPoint point, DWORD) {
        if (point == HookPoint::TargetReset) CancelCurrentTask();
      };
      break;
    case Abort::WhilePushing:
      source.hook = [&](HookPoint point, DWORD frame) {
        if (point == HookPoint::ReadFrame && frame == abortFrame) CancelCurrentTask();
      };
      break;
    case Abort::WhileWriting:
      // Slow writes, so frames are still queued when the abort comes.
      target.hook = [&](HookPoint point, DWORD frame) {
        if (point != HookPoint::WriteFrame) return;
        if (frame == abortFrame) {
          CancelCurrentTask();
          consumedOnceAborted = target.Consumed();
        }
        Sleep(2);
      };
      break;
    case Abort::InFinalizeBeforeCommit:
      target.hook = [&](HookPoint point, DWORD) {
        if (point == HookPoint::Finalize) CancelCurrentTask();
      };
      break;
    case Abort::AfterCommit:
      target.hook = [&](HookPoint point, DWORD) {
        if (point == HookPoint::Committed) CancelCurrentTask();
      };
      break;
    default:
      break;
  }
  if (scenario.abort == Abort::BeforeStart) { EXPECT_FALSE(CancelCurrentTask()); }

  TaskOutcome outcome;
  if (scenario.abort == Abort::BeforeRun) {
    // Start returns with "ImageTask" held at the door; abort, then let it in.
    auto* latched = new LatchedTask(&source, &target, &displayer);
    CSingleImageTask* task = latched;
    PublishCurrentTask(task);
    outcome.startResult = task->Start(nullptr);
    ASSERT_EQ(outcome.startResult, 0u);
    EXPECT_TRUE(CancelCurrentTask());
    latched->door.Open();
    outcome.result = task->WaitForResult();
    outcome.freeBuffers = task->GetPool().GetFreeCount();
    outcome.allocatedBuffers = task->GetPool().GetAllocatedCount();
    ClearCurrentTask();
    delete task;
    displayer.Finish(outcome.result);
  } else {
    outcome = RunTask(source, target, displayer);
  }

  EXPECT_EQ(outcome.result, scenario.expected);
  EXPECT_EQ(outcome.startResult != 0, scenario.startFails);
  EXPECT_EQ(displayer.finishCalls.load(), 1);
  // An abort before Start leaves the pool unfilled; otherwise all 64 exist.
  if (scenario.abort != Abort::BeforeStart) { EXPECT_EQ(outcome.allocatedBuffers, FRAME_POOL_SIZE); }
  EXPECT_EQ(outcome.freeBuffers, outcome.allocatedBuffers);
  EXPECT_EQ(target.finalizeCalls.load(), scenario.finalizeCalls);
  EXPECT_EQ(target.commits.load(),
            scenario.finalizeCalls == 1 && scenario.expected != TASK_RESULT_USER_ABORT ? 1 : 0);
  if (scenario.abort == Abort::WhileWriting) {
    // What was still queued is not written: once the Cancel has returned,
    // only the frames the other writers already held. (While the Cancel runs
    // they may go on; a loaded machine can make that take a while.)
    const DWORD writers = mode.asyncTarget ? target.GetMaxOutstandingIos() : 1;
    EXPECT_GE(consumedOnceAborted.load(), abortFrame + 1);
    EXPECT_LE(target.Consumed(), consumedOnceAborted.load() + writers - 1);
  }
  EXPECT_EQ(source.stopCalls.load(), 1);
  EXPECT_EQ(target.stopCalls.load(), 1);
  EXPECT_EQ(source.ctxInits.load(), source.ctxUninits.load());
  EXPECT_EQ(target.ctxInits.load(), target.ctxUninits.load());
  if (scenario.expected == TASK_RESULT_USER_ABORT) {
    EXPECT_EQ(displayer.GetMessageText(), L"User abort");
  } else {
    EXPECT_NE(displayer.GetMessageText(), L"User abort");
  }

  if (scenario.expected == 0) {
    std::vector<UINT64> keys = target.WrittenKeys();
    ASSERT_EQ(keys.size(), scenario.source.frames);
    // A synchronous target sees frames in block order; a write pool may reorder.
    if (mode.asyncTarget) std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], i * 0x100000ull);
    EXPECT_EQ(target.GetProcessedBytes(),
              static_cast<UINT64>(scenario.source.frames) * scenario.source.bytesPerFrame);
    EXPECT_EQ(target.GetTotalBytes(), source.GetTotalSize());
  }
}

std::string ScenarioName(const testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  const Mode& mode = kModes[std::get<1>(info.param)];
  return std::string(kScenarios[std::get<0>(info.param)].name) +
         (mode.asyncSource ? "_AsyncSource" : "_SyncSource") +
         (mode.asyncTarget ? "_AsyncTarget" : "_SyncTarget");
}

INSTANTIATE_TEST_SUITE_P(AllEnds, ImageTaskTest,
                         testing::Combine(testing::Range<size_t>(0, std::size(kScenarios)),
                                          testing::Range<size_t>(0, std::size(kModes))),
                         ScenarioName);

// A transfer stuck for good (a stall only a cancel ends) at each place the
// task waits on one ends by the Cancel alone: synchronous ones on the task's
// threads through their thread, pool ones through the storage's handle. The
// Cancel comes either while the transfer is stuck or just before it starts
// (the first cancel then finds nothing to cancel, and the stop must cancel
// again while it waits for the transfer's thread).
TEST(ImageTaskCancel, EndsATransferStuckAtEachPlace) {
  const struct {
    const char* name;
    HookPoint point;
    bool asyncSource, asyncTarget;
    bool handleKnown;  // the source or target cancels the handle itself
    bool duringStart;  // the task's start waits until the transfer is under way
  } cases[] = {
      {"push thread read", HookPoint::ReadFrame, false, false, false, false},
      {"poll thread write", HookPoint::WriteFrame, false, false, false, false},
      {"read pool read", HookPoint::ReadFrame, true, false, true, false},
      {"read pool read during the start", HookPoint::ReadFrame, true, false, true, true},
      {"write pool write", HookPoint::WriteFrame, false, true, true, false},
      {"finalizing", HookPoint::Finalize, false, false, false, false},
  };
  testsupport::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::wstring path = folder.File("stuck.bin");
  std::ofstream(folder / "stuck.bin", std::ios::binary) << std::string(4096, 's');
  for (const bool cancelFirst : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cancelFirst ? ", cancelled just before" : ""));
      UseShortTimeouts();
      ResetCurrentTaskCancel();
      HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      ASSERT_TRUE(ArmFault(file, IoFault::Stall()));
      FakeSource source(c.asyncSource, Frames(8));
      FakeTarget target(c.asyncTarget, Frames(8));
      const bool onSource = c.point == HookPoint::ReadFrame;
      if (c.handleKnown) (onSource ? source.ioHandle : target.ioHandle) = file;
      Latch stuck;
      std::atomic<DWORD> stuckResult{0};
      const Hook hook = [&](HookPoint point, DWORD frame) {
        if (c.duringStart && point == HookPoint::TargetReset) stuck.Wait();
        if (point != c.point || (point != HookPoint::Finalize && frame != 1)) return;
        if (cancelFirst) CancelCurrentTask();
        stuck.Open();
        char byte = 0;
        DWORD moved = 0;
        stuckResult = ReadFile(file, &byte, 1, &moved, nullptr) ? 0u : GetLastError();
      };
      (onSource ? source.hook : target.hook) = hook;
      if (c.duringStart) target.hook = hook;
      FakeDisplayer displayer;
      std::thread canceller([&] {
        stuck.Wait();
        if (!cancelFirst) CancelCurrentTask();
      });
      TaskOutcome outcome = RunTask(source, target, displayer);
      canceller.join();
      EXPECT_EQ(outcome.result, TASK_RESULT_USER_ABORT);
      EXPECT_EQ(stuckResult.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
      EXPECT_EQ(outcome.freeBuffers, outcome.allocatedBuffers);
      EXPECT_EQ(target.commits.load(), 0);
      EXPECT_EQ(displayer.GetMessageText(), L"User abort");
      CloseHandle(file);
    }
  }
}

TEST(ImageTaskStart, PoolThatCannotBeFilledGivesNoMemoryAndStartsNothing) {
  UseShortTimeouts();
  ResetCurrentTaskCancel();
  FakeSource source(true, Frames(8));
  FakeTarget target(true, Frames(8));
  FakeDisplayer displayer;
  TaskOutcome outcome = RunTask(source, target, displayer, [](CSingleImageTask& task) {
    task.GetPool().FailAllocationForTest(10);
  });
  EXPECT_EQ(outcome.startResult, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(outcome.allocatedBuffers, 9u);
  EXPECT_EQ(outcome.freeBuffers, 9u);
  EXPECT_EQ(target.finalizeCalls.load(), 0);
  EXPECT_EQ(source.stopCalls.load(), 1);
  EXPECT_EQ(target.stopCalls.load(), 1);
  EXPECT_EQ(displayer.finishCalls.load(), 1);
}

TEST(ImageTaskStart, AbortBeforeStartIsSafeWithoutAnyThread) {
  UseShortTimeouts();
  FakeSource source(false, Frames(1));
  FakeTarget target(false, Frames(1));
  FakeDisplayer displayer;
  {
    CSingleImageTask task(&source, &target, &displayer);
    task.Abort();
    EXPECT_EQ(task.GetResult(), TASK_RESULT_USER_ABORT);
    EXPECT_TRUE(task.IsStopped());
    EXPECT_EQ(task.Start(nullptr), TASK_RESULT_USER_ABORT);
    EXPECT_FALSE(task.HasThread());
  }
  EXPECT_EQ(target.finalizeCalls.load(), 0);
}

// A task whose pool was never filled, or filled only in part, misses no
// buffer when it is deleted: its log says nothing of a pool that does not
// match (it did, as if 64 buffers were lost, for a task stopped before its
// start).
TEST(ImageTaskStart, ATaskThatFilledLessThanItsPoolMissesNoBuffer) {
  UseShortTimeouts();
  ResetCurrentTaskCancel();
  testsupport::TempFolder folder("pool-log");
  const std::wstring exe = Utf8ToWide(folder / "trovex.exe");
  const int level = g_TraceLevel;
  TraceInitForExecutable(exe.c_str());
  g_TraceLevel = TRACE_DEBUG;
  {
    FakeSource source(false, Frames(1));
    FakeTarget target(false, Frames(1));
    FakeDisplayer displayer;
    CSingleImageTask task(&source, &target, &displayer);
    task.Abort();
    EXPECT_EQ(task.Start(nullptr), TASK_RESULT_USER_ABORT);
    EXPECT_EQ(task.GetPool().GetAllocatedCount(), 0u);
  }
  {
    FakeSource source(true, Frames(8));
    FakeTarget target(true, Frames(8));
    FakeDisplayer displayer;
    TaskOutcome outcome = RunTask(source, target, displayer, [](CSingleImageTask& task) {
      task.GetPool().FailAllocationForTest(10);
    });
    EXPECT_EQ(outcome.startResult, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  g_TraceLevel = level;
  TraceInitForExecutable(L"");
  const std::string log = testsupport::ReadTextFile(folder / "trovex.log");
  EXPECT_NE(std::string::npos, log.find("Failed to allocate io buffer")) << "the log was not written: " << log;
  EXPECT_EQ(std::string::npos, log.find("does not match")) << log;
}

TEST(ImageTaskStart, MissingNamedAbortEventFailsStart) {
  UseShortTimeouts();
  FakeSource source(false, Frames(1));
  FakeTarget target(false, Frames(1));
  FakeDisplayer displayer;
  CSingleImageTask task(&source, &target, &displayer);
  DWORD rc = task.Start(L"TrovexTestNoSuchEvent");
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(task.GetResult(), rc);
  EXPECT_FALSE(task.HasThread());
  EXPECT_EQ(source.stopCalls.load(), 1);
  EXPECT_EQ(task.GetPool().GetFreeCount(), FRAME_POOL_SIZE);
}

TEST(ImageTaskRun, ReportsProgressAndAFinalFigure) {
  UseShortTimeouts();
  ResetCurrentTaskCancel();
  FakeConfig slow = Frames(6);
  FakeSource source(false, slow);
  FakeTarget target(false, slow);
  target.hook = [](HookPoint point, DWORD) {
    if (point == HookPoint::WriteFrame) Sleep(15);
  };
  FakeDisplayer displayer;
  TaskOutcome outcome = RunTask(source, target, displayer);
  EXPECT_EQ(outcome.result, 0u);
  EXPECT_GE(displayer.progressCalls.load(), 2);
  EXPECT_EQ(displayer.GetProcessedBytes(), 6u * 4096u);
}

TEST(CurrentTask, CancelWithoutTaskIsRememberedUntilTheNextPublish) {
  ResetCurrentTaskCancel();
  EXPECT_FALSE(CancelCurrentTask());
  EXPECT_TRUE(IsCurrentTaskCancelPending());
  ResetCurrentTaskCancel();
  EXPECT_FALSE(IsCurrentTaskCancelPending());
  FakeSource source(false, Frames(1));
  FakeTarget target(false, Frames(1));
  FakeDisplayer displayer;
  CSingleImageTask task(&source, &target, &displayer);
  EXPECT_FALSE(CancelCurrentTask());
  PublishCurrentTask(&task);
  EXPECT_TRUE(task.IsStopped());
  EXPECT_FALSE(IsCurrentTaskCancelPending());
  ClearCurrentTask();
}

}  // namespace
