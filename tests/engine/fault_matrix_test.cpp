// Every transfer of a small backup, check and restore, failed in turn: an
// error, a short transfer, a stall, and a full disk (a restore's partition
// table writes the first three). Each run must fail, leave no new image
// (keeping one that was there) and leave a restore's destination, MBR or
// GPT, with nothing that makes it look partitioned; a run that may survive
// its fault must give what a clean run gives. A stall ends by the user's
// Cancel alone (an overlapped one also by the transfer time-out), never by
// the test clearing its faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/create_image.h"
#include "engine/current_task.h"
#include "engine/restore_image.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "engine/verify_image.h"
#include "image/image_paths.h"
#include "platform/faults.h"
#include "platform/timeouts.h"
#include "support/test_support.h"
#include "support/verify_images.h"

namespace {

constexpr DWORD kTransferError = 1117;  // ERROR_IO_DEVICE
constexpr DWORD kDiskFull = 112;
// Runs per fault kind and path: every index while they are this few, else
// this many spread evenly from the first transfer to the last.
constexpr ULONGLONG kMaxIndexes = 24;
const std::wstring kSourceDisk = L"\\\\.\\PhysicalDrive0";
const std::wstring kDestinationDisk = L"\\\\.\\PhysicalDrive1";

struct FaultKind {
  const char* name;
  bool writesOnly;
  bool stalls;
  // Also at a restore's table writes. Not a full disk: the control fails
  // with the sector write's code, as for any error.
  bool atTableWrites;
  IoFault (*make)(ULONGLONG n);
};

const FaultKind kKinds[] = {
    {"transfer error", false, false, true, [](ULONGLONG n) { return IoFault::FailNth(n, kTransferError); }},
    {"short transfer", false, false, true, [](ULONGLONG n) { return IoFault::CutShort(1).Nth(n); }},
    {"stall", false, true, true, [](ULONGLONG n) { return IoFault::Stall().Nth(n); }},
    {"full disk", true, false, false, [](ULONGLONG n) { return IoFault::FailNth(n, kDiskFull); }},
};

// A stalled overlapped transfer ends by the transfer time-out or the Cancel;
// a stalled synchronous one only by the Cancel, which cancels the stuck call.
constexpr auto kCancelAfter = std::chrono::seconds(2);
constexpr auto kHangAfter = std::chrono::seconds(120);

// One path's transfers of one direction, as the code under test opens it.
struct Target {
  std::wstring path;
  FaultOps ops;
  const char* label;
  // Transfers whose fault the run may survive: each opener of an image first
  // reads its head region, which the copy at the file's end stands in for.
  std::vector<ULONGLONG> survivable = {};
  // The last this many transfers are a restore's layout update, the table
  // writes behind its disk controls: each is failed in turn.
  ULONGLONG tableWrites = 0;
};

IoFault Directed(IoFault f, FaultOps ops) {
  f.ops = ops;
  return f;
}

std::vector<ULONGLONG> Indexes(ULONGLONG count) {
  std::vector<ULONGLONG> out;
  if (count <= kMaxIndexes) {
    for (ULONGLONG n = 1; n <= count; ++n) out.push_back(n);
    return out;
  }
  for (ULONGLONG i = 0; i < kMaxIndexes; ++i) out.push_back(1 + i * (count - 1) / (kMaxIndexes - 1));
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine.ok()) << machine.output();
    ClearFaults();
    UseTimeouts(false);
  }
  // Stalled overlapped transfers end by the short time-out; it stays long
  // enough that a clean run on a loaded machine never meets it. The long one
  // lies past the hang guard: a stall then ends by the Cancel or not at all.
  static void UseTimeouts(bool beyondTheHangGuard) {
    SystemTimeouts timeouts;
    timeouts.ioTransferMs =
        beyondTheHangGuard ? static_cast<DWORD>(std::chrono::milliseconds(2 * kHangAfter).count()) : 1000;
    SetSystemTimeoutsForTest(timeouts);
  }
  void TearDown() override {
    ClearFaults();
    SetSystemTimeoutsForTest(SystemTimeouts{});
    ResetCurrentTaskCancel();
    g_TaskDisplayer = nullptr;
  }

  // One operation under the armed faults; the displayer must see its result.
  DWORD Run(const std::function<DWORD()>& operation, bool cancelStalls = false) {
    verifytest::RecordingDisplayer shown;
    ResetCurrentTaskCancel();
    g_TaskDisplayer = &shown;
    DWORD rc = 0;
    if (!cancelStalls) {
      rc = operation();
    } else {
      auto run = std::async(std::launch::async, operation);
      if (run.wait_for(kCancelAfter) != std::future_status::ready) {
        CancelCurrentTask();
        if (run.wait_for(kHangAfter) != std::future_status::ready) {
          ADD_FAILURE() << "the operation hangs after the Cancel";
          std::abort();  // the stuck thread cannot be joined
        }
      }
      rc = run.get();
    }
    g_TaskDisplayer = nullptr;
    ResetCurrentTaskCancel();
    EXPECT_EQ(rc, shown.finishResult);
    const std::wstring text = shown.GetMessageText();
    lastMessage.assign(text.begin(), text.end());
    return rc;
  }

  // The transfers a clean run makes on the target, and what the run gave.
  ULONGLONG CountTransfers(const Target& target, const std::function<DWORD()>& operation,
                           const std::function<std::string()>& outcome, std::string& clean) {
    ArmFaultOnPath(target.path, Directed(IoFault::Count(), target.ops));
    EXPECT_EQ(0u, Run(operation)) << target.label << ": the clean run";
    const ULONGLONG count = PathFaultMatches(target.path);
    ClearFaults();
    if (outcome) clean = outcome();
    return count;
  }

  // Every fault kind at every (or an even sample of) transfer index of each
  // target, and at each of its table writes. `check` looks at what a failed
  // run left (told whether the fault hit a table write); `outcome`, when
  // given, tells what a run gave, which a run that survived its fault must
  // share with the clean run.
  void RunMatrix(const std::vector<Target>& targets, const std::function<void()>& prepare,
                 const std::function<DWORD()>& operation, const std::function<void(DWORD, bool)>& check,
                 const std::function<std::string()>& outcome = {}) {
    for (const Target& target : targets) {
      prepare();
      std::string clean;
      const ULONGLONG count = CountTransfers(target, operation, outcome, clean);
      ASSERT_GT(count, target.tableWrites) << target.label;
      std::printf("%s: %llu transfers\n", target.label, static_cast<unsigned long long>(count));
      const ULONGLONG firstTableWrite = count - target.tableWrites + 1;
      std::vector<ULONGLONG> indexes = Indexes(firstTableWrite - 1);
      for (ULONGLONG n = firstTableWrite; n <= count; ++n) indexes.push_back(n);
      for (const FaultKind& kind : kKinds) {
        if (kind.writesOnly && target.ops != FaultOps::Writes) continue;
        for (ULONGLONG n : indexes) {
          const bool tableWrite = n >= firstTableWrite;
          if (tableWrite && !kind.atTableWrites) continue;
          SCOPED_TRACE(std::string(target.label) + ", " + kind.name + " at transfer " + std::to_string(n) + " of " +
                       std::to_string(count));
          prepare();
          // A stalled table write must end by the Cancel, which reaches
          // the layout update's controls as it reaches the data transfers.
          UseTimeouts(tableWrite && kind.stalls);
          ArmFaultOnPath(target.path, Directed(kind.make(n), target.ops));
          const DWORD rc = Run(operation, kind.stalls);
          ClearFaults();
          UseTimeouts(false);
          if (tableWrite && kind.stalls) {
            EXPECT_EQ(TASK_RESULT_USER_ABORT, rc) << lastMessage;
          } else if (std::find(target.survivable.begin(), target.survivable.end(), n) == target.survivable.end()) {
            EXPECT_NE(0u, rc);
          } else if (rc == 0 && outcome) {
            EXPECT_EQ(clean, outcome()) << "survived, but not with the clean run's result";
          }
          check(rc, tableWrite);
        }
      }
    }
  }

  // With a key, the image is encrypted.
  DWORD Backup(const std::wstring& path, DWORD disk = 0, const char* key = nullptr) {
    CreateImageParams params;
    params.diskNumber = disk;
    params.compressionId = 2;
    if (key != nullptr) {
      params.encryptAlgorithm = 1;
      CopyKeyText(params.key, key);
    }
    params.imagePath = path;
    return CreateDiskImage(params);
  }

  // The destination, all zeros at its size.
  void BlankDestination() {
    const std::string disk = machine.Image(1);
    const auto size = std::filesystem::file_size(disk);
    { std::ofstream(disk, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(disk, size);
  }

  // No partition table nor boot signature in sector 0, no GPT header or
  // entry array at either end: nothing a system would take for a layout.
  bool DestinationLooksBlank() {
    const std::string disk = ReadAll(machine.Image(1));
    const auto zero = [&](size_t from, size_t to) {
      return disk.size() >= to && std::all_of(disk.begin() + from, disk.begin() + to, [](char c) { return c == 0; });
    };
    return zero(446, 34 * 512) && disk.size() > 33 * 512 && zero(disk.size() - 33 * 512, disk.size());
  }

  // What a failed table write may leave: the restored data and entry
  // arrays without a header, but no table nor boot signature in sector 0,
  // no GPT header at either end, and no partition that sfdisk finds.
  void ExpectNoTableOnDestination() {
    const std::string disk = ReadAll(machine.Image(1));
    ASSERT_GT(disk.size(), 2u * 512);
    EXPECT_TRUE(std::all_of(disk.begin() + 446, disk.begin() + 512, [](char c) { return c == 0; }));
    EXPECT_NE(disk.compare(512, 8, "EFI PART"), 0);
    EXPECT_NE(disk.compare(disk.size() - 512, 8, "EFI PART"), 0);
    const testsupport::CommandResult dump =
        testsupport::RunProgram({"sfdisk", "--dump", machine.Image(1)}, testsupport::Errors::kMerge);
    EXPECT_EQ(dump.output.find("start="), std::string::npos) << dump.output;
  }

  // The destination's bytes, as a short fingerprint.
  std::string DestinationFingerprint() {
    return std::to_string(std::hash<std::string>{}(ReadAll(machine.Image(1))));
  }

  testsupport::TestMachine machine{"minimal", testsupport::Presented::kYes};
  std::string lastMessage;  // the displayer's message text of the last run
};

TEST_F(FaultMatrixTest, BackupFailsAndLeavesNoNewImage) {
  const std::string old = "an image kept from before\n";
  const std::wstring image = machine.File("backup.hpi");
  const std::wstring temporary = image + HBX_WRITING_TAG + L"*" + HBX_WRITING_SUFFIX;
  // Odd indexes run with a file already at the path, even ones without.
  bool withOld = false;
  const auto prepare = [&] {
    std::error_code ignored;
    std::filesystem::remove(machine / "backup.hpi", ignored);
    withOld = !withOld;
    if (withOld) std::ofstream(machine / "backup.hpi", std::ios::binary) << old;
  };
  RunMatrix({{kSourceDisk, FaultOps::Reads, "source disk reads"}, {temporary, FaultOps::Writes, "image writes"}},
            prepare, [&] { return Backup(image); },
            [&](DWORD, bool) {
              EXPECT_EQ(testsupport::NamesStartingWith(machine.Folder(), "backup.hpi."), std::vector<std::string>{});
              if (withOld) EXPECT_EQ(old, ReadAll(machine / "backup.hpi"));
              else EXPECT_FALSE(machine.Exists("backup.hpi"));
            });
}

TEST_F(FaultMatrixTest, VerifyFailsOnEveryImageRead) {
  const std::wstring image = machine.File("verify.hpi");
  ASSERT_EQ(0u, Run([&] { return Backup(image); }));
  const std::string before = ReadAll(machine / "verify.hpi");
  // A check's result is the data it read and checked.
  UINT64 processed = 0;
  RunMatrix({{image, FaultOps::Reads, "image reads", {1}}}, [] {},
            [&] {
              VerifyImageParams params;
              params.imagePath = image;
              const DWORD rc = VerifyImage(params);
              processed = g_TaskDisplayer->GetProcessedBytes();
              return rc;
            },
            [&](DWORD, bool) { EXPECT_EQ(before, ReadAll(machine / "verify.hpi")); },
            [&] { return std::to_string(processed); });
}

// The MBR disk 0 and the GPT disk 1, each restored to the blank disk 1, the
// GPT one from an encrypted image.
TEST_F(FaultMatrixTest, RestoreFailsAndLeavesNothingThatLooksPartitioned) {
  const char* const keys[] = {nullptr, "fault matrix key"};
  // Both images first: the restores overwrite disk 1.
  const std::wstring images[] = {machine.File("restore.hpi"), machine.File("restore-gpt.hpi")};
  for (const DWORD source : {0u, 1u})
    ASSERT_EQ(0u, Run([&] { return Backup(images[source], source, keys[source]); })) << lastMessage;
  for (const DWORD source : {0u, 1u}) {
    SCOPED_TRACE(source == 0 ? "mbr" : "gpt, encrypted");
    const std::wstring& image = images[source];
    BlankDestination();
    const auto restore = [&] {
      DiskRestoreParams params;
      params.imagePath = image;
      params.destinationDisk = 1;
      params.sourcePartitionSet = 0x8000FFFF;
      if (keys[source] != nullptr) CopyKeyText(params.key, keys[source]);
      return RestoreImageToDisk(params);
    };
    ASSERT_EQ(0u, Run(restore)) << lastMessage;
    ASSERT_FALSE(DestinationLooksBlank()) << "a clean restore writes the layout";
    // The restore opens the image twice: for its information, then to read
    // it. Image reads go the same way for both styles: once is enough.
    // The MBR layout update writes one sector. The GPT one an empty table
    // (both headers and the protective record: the blank disk's entry
    // arrays are empty already), then the layout (both arrays and both
    // headers: the protective record is the empty table's).
    std::vector<Target> targets = {
        {kDestinationDisk, FaultOps::Writes, "destination writes", {}, source == 0 ? 1u : 7u}};
    if (source == 0) targets.push_back({image, FaultOps::Reads, "image reads", {1, 2}});
    RunMatrix(targets, [&] { BlankDestination(); }, restore,
              [&](DWORD rc, bool tableWrite) {
                if (rc == 0) return;
                if (tableWrite) ExpectNoTableOnDestination();
                else EXPECT_TRUE(DestinationLooksBlank());
              },
              [&] { return DestinationFingerprint(); });
  }
}

}  // namespace
