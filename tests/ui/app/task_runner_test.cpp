// The job runners on their own threads over a generated machine, with images
// the engine made: a check and a restore run exactly one operation with the
// progress interface published; a Cancel that comes before the engine made
// its task still stops the job (and a backup leaves no image), while one of
// an earlier job is forgotten; the restore record reaches the engine as the
// wizard filled it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <filesystem>
#include <set>
#include <string>

#include "engine/current_task.h"
#include "engine/task_result.h"
#include "platform/strings.h"
#include "support/test_support.h"
#include "ui/app/restore_image_params.h"
#include "ui/app/support/engine_jobs.h"
#include "ui/app/task_runner.h"

namespace {

// Blocks until the runner's thread has ended, so what the thread wrote to the displayer is settled
// once this returns. The exit value is pointer-wide; it goes through uintptr_t because a 64-bit
// pointer can't be cast straight to a DWORD.
DWORD Join(CTaskRunner& runner) {
  return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(runner.Wait()));
}

// Lists one level of the folder only. A set, because directory iteration has no promised order and
// two listings are compared whole.
std::set<std::string> FileNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class TaskRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here or in the backup below keeps the test body from running, so the tests
    // can rely on a valid image of disk 0.
    ASSERT_TRUE(machine.ok()) << machine.output();
    ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  }
  // Clears a cancel request the test may have left pending: the next SetUp calls the engine's
  // backup directly, with no runner started in between.
  void TearDown() override { ResetCurrentTaskCancel(); }

  VerifyImageParams Check() const {
    VerifyImageParams params;
    params.imagePath = image;
    return params;
  }

  // Declared before `image`, whose initializer asks the machine for the path.
  testsupport::TestMachine machine{"minimal", testsupport::Presented::kYes};
  const std::wstring image = machine.File("disk0.hpi");
  // The runners get this object's address; as a fixture member it outlives them, since they are
  // locals of the test bodies.
  uitest::JobDisplayer shown;
};

TEST_F(TaskRunnerTest, CheckRunsOnTheRunnerThreadWithTheProgressInterfacePublished) {
  CVerifyImageRunner runner(Check());
  ASSERT_EQ(0u, runner.Start(&shown));
  EXPECT_EQ(0u, Join(runner));
  EXPECT_EQ(0u, shown.finishResult.load());
  // One Finish and one SetTotal for the whole job: a second operation would have raised these
  // counts.
  EXPECT_EQ(1, shown.finishCalls.load());
  EXPECT_EQ(1, shown.totalCalls.load());
  EXPECT_GT(shown.GetTotalBytes(), 0u);
  EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes());
  // The global pointer must be cleared by the time the thread is joined, or it would dangle after
  // the fixture is gone.
  EXPECT_EQ(nullptr, g_TaskDisplayer);
}

TEST_F(TaskRunnerTest, CancelBeforeTheTaskExistsStopsTheCheck) {
  uitest::TestRunner<CVerifyImageRunner> runner(Check());
  // Set before Start, because the new thread reads the flag without a lock.
  runner.held = true;
  ASSERT_EQ(0u, runner.Start(&shown));
  // Cancel reports success although the thread is still waiting on the promise and has not entered
  // the engine.
  EXPECT_EQ(0u, runner.Cancel());
  // Needed before Join, which would otherwise wait forever; and only once per runner, as a promise
  // takes a single value.
  runner.Release();
  EXPECT_EQ(TASK_RESULT_USER_ABORT, Join(runner));
  EXPECT_EQ(TASK_RESULT_USER_ABORT, shown.finishResult.load());
  EXPECT_EQ(L"User abort", shown.GetMessageText());
}

TEST_F(TaskRunnerTest, CancelBeforeTheTaskExistsLeavesNoImage) {
  // Taken after SetUp, so it already holds disk0.hpi. Comparing whole listings catches a leftover
  // under any name, not just new.hpi.
  const std::set<std::string> before = FileNames(machine.Folder());
  CreateImageParams params;
  params.diskNumber = 0;
  params.imagePath = machine.File("new.hpi");
  uitest::TestRunner<CCreateImageRunner> runner(params);
  runner.held = true;
  ASSERT_EQ(0u, runner.Start(&shown));
  runner.Cancel();
  runner.Release();
  EXPECT_EQ(TASK_RESULT_USER_ABORT, Join(runner));
  EXPECT_EQ(L"User abort", shown.GetMessageText());
  EXPECT_EQ(before, FileNames(machine.Folder()));
}

TEST_F(TaskRunnerTest, ACancelOfAnEarlierJobIsForgottenWhenTheNextStarts) {
  // Pressed after the last job's task was gone: nothing to abort then.
  EXPECT_FALSE(CancelCurrentTask());
  // Created and started only after the cancel above, so a result of 0 instead of
  // TASK_RESULT_USER_ABORT shows the old request was dropped.
  CVerifyImageRunner runner(Check());
  ASSERT_EQ(0u, runner.Start(&shown));
  EXPECT_EQ(0u, Join(runner));
}

TEST_F(TaskRunnerTest, DiskRestoreWorksFromThePartitionSetsAlone) {
  RestoreImageParams job;
  job.imagePath = image;
  job.restoreToDisk = 1;
  job.force = 1;
  job.sourcePartitionSet = 0x80000001;  // partition 1 with the drive layout
  job.destinationDisk = 1;
  job.destinationPartitionSet = 0;
  CRestoreImageRunner runner(job);
  ASSERT_EQ(0u, runner.Start(&shown));
  EXPECT_EQ(0u, Join(runner)) << WideToUtf8(shown.GetMessageText());
  EXPECT_EQ(0u, shown.finishResult.load());
  // The destination now has the source's table and its file system's head.
  const std::string dump = "sfdisk --dump " + testsupport::ShellQuote(machine.Image(1)) + " | grep -v -e '^device:' -e '^/'";
  // Keeps only what follows "img1 : ", dropping the device path, which differs between the two
  // disks and would make equal entries compare unequal.
  const std::string entries = "sfdisk --dump " + testsupport::ShellQuote(machine.Image(1)) +
                              " | sed -n 's/^[^:]*img1 : //p'";
  EXPECT_NE(std::string::npos, testsupport::RunShell(dump).find("label: dos")) << testsupport::RunShell(dump);
  EXPECT_EQ(testsupport::RunShell("sfdisk --dump " + testsupport::ShellQuote(machine.Image(0)) +
                                  " | sed -n 's/^[^:]*img1 : //p'"),
            testsupport::RunShell(entries));
  EXPECT_EQ(machine.Bytes(0, 1 << 20, 64 << 10), machine.Bytes(1, 1 << 20, 64 << 10));
}

// Whether the key's text is still in the bytes an object occupied once it
// has been destroyed (the storage stays, so nothing else has reused them).
template <class T, class Make>
bool KeyOutlives(const char* key, Make make) {
  // Raw bytes aligned for T and owned by this function, so they can still be read after the
  // object's destructor has run.
  alignas(T) unsigned char storage[sizeof(T)];
  T* object = make(static_cast<void*>(storage));
  const auto* begin = reinterpret_cast<const unsigned char*>(key);
  const auto* end = begin + std::strlen(key);
  // Guards against an empty proof: were the key held elsewhere, such as on the heap, the search
  // after destruction would find nothing whether or not it had been wiped. `end` leaves out the
  // terminator, so 16 bytes are sought for "a key of the job".
  EXPECT_NE(std::search(storage, storage + sizeof storage, begin, end), storage + sizeof storage) << "not in the object";
  // Destroyed by hand, since the object was built by placement new and there is no allocation to
  // delete.
  object->~T();
  return std::search(storage, storage + sizeof storage, begin, end) != storage + sizeof storage;
}

TEST(RunnerKeysTest, EveryCopyOfTheKeyIsWipedWhenItGoes) {
  const char key[] = "a key of the job";
  CreateImageParams create;
  CopyKeyText(create.key, key);
  VerifyImageParams verify;
  CopyKeyText(verify.key, key);
  RestoreImageParams restore;
  CopyKeyText(restore.key, key);
  // Only the bytes of the new object are searched; the key still held by `create` doesn't affect
  // the result. The runner is never started.
  EXPECT_FALSE(KeyOutlives<CCreateImageRunner>(key, [&](void* at) { return new (at) CCreateImageRunner(create); }));
  EXPECT_FALSE(KeyOutlives<CVerifyImageRunner>(key, [&](void* at) { return new (at) CVerifyImageRunner(verify); }));
  EXPECT_FALSE(KeyOutlives<CRestoreImageRunner>(key, [&](void* at) { return new (at) CRestoreImageRunner(restore); }));
  EXPECT_FALSE(KeyOutlives<RestoreImageParams>(key, [&](void* at) { return new (at) RestoreImageParams(restore); }));
}

TEST(RestoreImageParamsTest, TheEngineRecordsCarryTheJob) {
  RestoreImageParams job;
  job.imagePath = L"/images/a.hdi";
  job.versionIndex = 2;
  CopyKeyText(job.key, "secret");
  job.force = 1;
  // Bits 0 and 1 are partitions 1 and 2; the top bit stands for the drive layout.
  job.sourcePartitionSet = 0x80000003;
  job.destinationDisk = 4;
  job.destinationPartitionSet = 0x5;
  // Longer than the engine's record can hold, to show the name being cut: of 70 characters, 63 are
  // expected below.
  job.volumeName = std::wstring(70, L'v');
  job.volumeMountPath = L"E:\\";
  job.plannedChanges.push_back({2, 1, 0x100000, 0x100000, 1ll << 30, 1 << 20, -(2 << 20)});

  DiskRestoreParams disk;
  // A stale entry put in beforehand, so that the empty list expected below shows the builder
  // clearing it and not merely leaving it alone.
  disk.sourcePartitions.push_back({9, 9});
  BuildDiskRestoreParams(job, disk);
  EXPECT_EQ(disk.imagePath, job.imagePath);
  EXPECT_EQ(disk.versionIndex, 2);
  EXPECT_EQ(disk.destinationDisk, 4u);
  EXPECT_TRUE(disk.sourcePartitions.empty());
  EXPECT_TRUE(disk.destinationPartitions.empty());
  EXPECT_EQ(disk.sourcePartitionSet, 0x80000003u);
  EXPECT_EQ(disk.destinationPartitionSet, 0x5u);
  EXPECT_EQ(disk.force, 1u);
  EXPECT_STREQ(disk.key, "secret");
  ASSERT_EQ(disk.plannedChanges.size(), 1u);
  // The sign must survive: the value is -2097152, a partition made 2 MiB smaller.
  EXPECT_EQ(disk.plannedChanges[0].sizeChange, -(2 << 20));

  VolumeRestoreParams volume;
  BuildVolumeRestoreParams(job, volume);
  EXPECT_EQ(volume.imagePath, job.imagePath);
  EXPECT_EQ(volume.versionIndex, 2);
  EXPECT_STREQ(volume.key, "secret");
  EXPECT_EQ(volume.reserved, 1u);
  EXPECT_EQ(std::wstring(volume.volumeName), std::wstring(63, L'v'));
  EXPECT_EQ(std::wstring(volume.volumeDisplayPath), L"E:\\");

  // Copies are whole, the planned changes element by element.
  RestoreImageParams copy = job;
  // The key must come along in a copy even though the record wipes its own bytes when destroyed.
  EXPECT_STREQ(copy.key, "secret");
  EXPECT_EQ(copy.volumeName, job.volumeName);
  ASSERT_EQ(copy.plannedChanges.size(), 1u);
  EXPECT_EQ(copy.plannedChanges[0].moveOffset, 1 << 20);
}

}  // namespace
