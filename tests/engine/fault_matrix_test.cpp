// Every transfer of a small backup, check and restore, failed in turn: an
// error, a short transfer, a stall that only the transfer time-out ends, and
// a full disk. Each run must fail, leave no new image (keeping one that was
// there) and leave a restore's destination without a boot record or table;
// a run that may survive its fault must give what a clean run gives.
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
  IoFault (*make)(ULONGLONG n);
};

const FaultKind kKinds[] = {
    {"transfer error", false, false, [](ULONGLONG n) { return IoFault::FailNth(n, kTransferError); }},
    {"short transfer", false, false, [](ULONGLONG n) { return IoFault::CutShort(1).Nth(n); }},
    {"stall", false, true, [](ULONGLONG n) { return IoFault::Stall().Nth(n); }},
    {"full disk", true, false, [](ULONGLONG n) { return IoFault::FailNth(n, kDiskFull); }},
};

// A stalled overlapped transfer ends by the transfer time-out; a stalled
// synchronous one only when the user cancels and the stuck call is cancelled
// (clearing the faults ends it with 995, as cancelling it would).
constexpr auto kCancelAfter = std::chrono::seconds(2);
constexpr auto kReleaseAfter = std::chrono::seconds(1);
constexpr auto kHangAfter = std::chrono::seconds(120);

// One path's transfers of one direction, as the code under test opens it.
struct Target {
  std::wstring path;
  FaultOps ops;
  const char* label;
  // Transfers whose fault the run may survive: each opener of an image first
  // reads its head region, which the copy at the file's end stands in for.
  std::vector<ULONGLONG> survivable = {};
  // Only the last this many transfers (0: all, sampled).
  ULONGLONG lastOnly = 0;
  // The last this many transfers are left out (another target fails them).
  ULONGLONG skipLast = 0;
  // Writes made for a control: a short one is completed by the writer's
  // loop, so the run may survive it.
  bool shortCompletes = false;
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
    // Stalled overlapped transfers end by this time-out; it stays long
    // enough that a clean run on a loaded machine never meets it.
    SystemTimeouts quick;
    quick.ioTransferMs = 1000;
    SetSystemTimeoutsForTest(quick);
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
        if (run.wait_for(kReleaseAfter) != std::future_status::ready) ClearFaults();
        if (run.wait_for(kHangAfter) != std::future_status::ready) {
          ADD_FAILURE() << "the operation hangs after its stalled transfer was cancelled";
          std::abort();  // the stuck thread cannot be joined
        }
      }
      rc = run.get();
    }
    g_TaskDisplayer = nullptr;
    ResetCurrentTaskCancel();
    EXPECT_EQ(rc, shown.finishResult);
    return rc;
  }

  // The transfers a clean run makes on the target, and what the run gave.
  ULONGLONG CountTransfers(const Target& target, const std::function<DWORD()>& operation,
                           const std::function<std::string()>& outcome, std::string* clean) {
    ArmFaultOnPath(target.path, Directed(IoFault::Count(), target.ops));
    EXPECT_EQ(0u, Run(operation)) << target.label << ": the clean run";
    const ULONGLONG count = PathFaultMatches(target.path);
    ClearFaults();
    if (outcome) *clean = outcome();
    return count;
  }

  // Every fault kind at every (or an even sample of) transfer index of each
  // target; `check` looks at what a failed run left, `outcome` (when given)
  // tells what a run gave, which a run that survived its fault must share
  // with the clean run.
  void RunMatrix(const std::vector<Target>& targets, const std::function<void()>& prepare,
                 const std::function<DWORD()>& operation, const std::function<void(DWORD)>& check,
                 const std::function<std::string()>& outcome = {}) {
    for (const Target& target : targets) {
      prepare();
      std::string clean;
      const ULONGLONG count = CountTransfers(target, operation, outcome, &clean);
      ASSERT_GT(count, 0u) << target.label;
      ASSERT_LT(target.lastOnly + target.skipLast, count + 1) << target.label;
      std::printf("%s: %llu transfers\n", target.label, count);
      std::vector<ULONGLONG> indexes = Indexes(count - target.skipLast);
      if (target.lastOnly != 0) {
        indexes.clear();
        for (ULONGLONG n = count - target.lastOnly + 1; n <= count; ++n) indexes.push_back(n);
      }
      for (const FaultKind& kind : kKinds) {
        if (kind.writesOnly && target.ops != FaultOps::Writes) continue;
        for (ULONGLONG n : indexes) {
          SCOPED_TRACE(std::string(target.label) + ", " + kind.name + " at transfer " + std::to_string(n) + " of " +
                       std::to_string(count));
          prepare();
          ArmFaultOnPath(target.path, Directed(kind.make(n), target.ops));
          const DWORD rc = Run(operation, kind.stalls);
          ClearFaults();
          const bool survivable =
              std::find(target.survivable.begin(), target.survivable.end(), n) != target.survivable.end() ||
              (target.shortCompletes && kind.make(1).maxBytes != ~0u);
          if (!survivable) {
            EXPECT_NE(0u, rc);
          } else if (rc == 0 && outcome) {
            EXPECT_EQ(clean, outcome()) << "survived, but not with the clean run's result";
          }
          check(rc);
        }
      }
    }
  }

  DWORD Backup(const std::wstring& path) {
    CreateImageParams params;
    params.diskNumber = 0;
    params.compressionId = 2;
    params.imagePath = path;
    return CreateDiskImage(params);
  }

  // The destination, all zeros at its size.
  void BlankDestination(int disk = 1) {
    const std::string image = machine.Image(disk);
    const auto size = std::filesystem::file_size(image);
    { std::ofstream(image, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(image, size);
  }

  bool DestinationSectorZeroBlank(int disk = 1) {
    std::ifstream in(machine.Image(disk), std::ios::binary);
    std::string sector(512, '\1');
    in.read(sector.data(), 512);
    return in && std::all_of(sector.begin(), sector.end(), [](char c) { return c == 0; });
  }

  // A GPT header (its signature) at the disk's second or last sector.
  bool GptHeaderOn(int disk) {
    const std::string bytes = ReadAll(machine.Image(disk));
    return bytes.size() >= 1024 &&
           (bytes.compare(512, 8, "EFI PART") == 0 || bytes.compare(bytes.size() - 512, 8, "EFI PART") == 0);
  }

  // What a restore left on a disk, as a short fingerprint of all its bytes.
  std::string DiskContent(int disk) { return std::to_string(std::hash<std::string>{}(ReadAll(machine.Image(disk)))); }

  testsupport::TestMachine machine{"minimal", testsupport::Presented::kYes};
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
            [&](DWORD) {
              EXPECT_EQ(testsupport::NamesStartingWith(machine.Folder(), "backup.hpi."), std::vector<std::string>{});
              if (withOld) EXPECT_EQ(old, ReadAll(machine / "backup.hpi"));
              else EXPECT_FALSE(machine.Exists("backup.hpi"));
            });
}

TEST_F(FaultMatrixTest, VerifyFailsOnEveryImageRead) {
  const std::wstring image = machine.File("verify.hpi");
  ASSERT_EQ(0u, Run([&] { return Backup(image); }));
  const std::string before = ReadAll(machine / "verify.hpi");
  UINT64 processed = 0;
  RunMatrix({{image, FaultOps::Reads, "image reads", {1}}}, [] {},
            [&] {
              VerifyImageParams params;
              params.imagePath = image;
              const DWORD rc = VerifyImage(params);
              processed = g_TaskDisplayer != nullptr ? g_TaskDisplayer->GetProcessedBytes() : 0;
              return rc;
            },
            [&](DWORD) { EXPECT_EQ(before, ReadAll(machine / "verify.hpi")); },
            [&] { return std::to_string(processed); });
}

TEST_F(FaultMatrixTest, RestoreFailsAndWritesNoBootRecord) {
  const std::wstring image = machine.File("restore.hpi");
  ASSERT_EQ(0u, Run([&] { return Backup(image); }));
  BlankDestination();
  const auto restore = [&] {
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = 1;
    params.sourcePartitionSet = 0x8000FFFF;
    return RestoreImageToDisk(params);
  };
  ASSERT_EQ(0u, Run(restore));
  ASSERT_FALSE(DestinationSectorZeroBlank()) << "a clean restore writes the boot record";
  // The restore opens the image twice: for its information, then to read it.
  // The destination's last write is the layout's own: the table writes are
  // failed on the GPT destination below.
  Target writes{kDestinationDisk, FaultOps::Writes, "destination writes"};
  writes.skipLast = 1;
  RunMatrix({{image, FaultOps::Reads, "image reads", {1, 2}}, writes}, [&] { BlankDestination(); }, restore,
            [&](DWORD rc) {
              if (rc != 0) { EXPECT_TRUE(DestinationSectorZeroBlank()); }
            },
            [&] { return DiskContent(1); });
}

// A GPT disk (the second one, its partition made FAT here so the image
// stays small) restored from an encrypted image to the first: every image
// read and data write failed in turn, then each write of the partition
// table (an empty GPT, then the layout: entry arrays, backup header, primary
// header and protective record, five writes each, the last of the restore).
// A failed run leaves no boot record, and a failed table write no partition.
TEST_F(FaultMatrixTest, RestoreOfAnEncryptedImageToGptFailsAndLeavesNoTable) {
  constexpr ULONGLONG kTableWrites = 10;
  const testsupport::CommandResult format = testsupport::RunProgram(
      {"mkfs.vfat", "-F", "16", "-i", "5EC0FFEE", "--offset=2048", machine.Image(1), "16384"},
      testsupport::Errors::kMerge);
  ASSERT_EQ(format.status, 0) << format.output;
  ASSERT_TRUE(machine.Reload());
  const std::wstring image = machine.File("gpt.hpi");
  const std::wstring destination = L"\\\\.\\PhysicalDrive0";
  ASSERT_EQ(0u, Run([&] {
              CreateImageParams params;
              params.diskNumber = 1;
              params.compressionId = 2;
              params.encryptAlgorithm = 1;
              CopyKeyText(params.key, "fault matrix key");
              params.imagePath = image;
              return CreateDiskImage(params);
            }));
  const auto restore = [&] {
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = 0;
    params.sourcePartitionSet = 0x8000FFFF;
    CopyKeyText(params.key, "fault matrix key");
    return RestoreImageToDisk(params);
  };
  BlankDestination(0);
  ASSERT_EQ(0u, Run(restore));
  ASSERT_TRUE(GptHeaderOn(0)) << "a clean restore writes the table";
  const auto blank = [&] { BlankDestination(0); };
  const auto content = [&] { return DiskContent(0); };
  Target writes{destination, FaultOps::Writes, "destination data writes"};
  writes.skipLast = kTableWrites;
  RunMatrix({{image, FaultOps::Reads, "image reads", {1, 2}}, writes}, blank, restore,
            [&](DWORD rc) {
              if (rc != 0) { EXPECT_TRUE(DestinationSectorZeroBlank(0)); }
            },
            content);
  Target table{destination, FaultOps::Writes, "partition table writes"};
  table.lastOnly = kTableWrites;
  table.shortCompletes = true;
  RunMatrix({table}, blank, restore,
            [&](DWORD rc) {
              if (rc == 0) return;
              const testsupport::CommandResult dump =
                  testsupport::RunProgram({"sfdisk", "--dump", machine.Image(0)}, testsupport::Errors::kMerge);
              EXPECT_EQ(dump.output.find("start="), std::string::npos) << dump.output;
            },
            content);
}

}  // namespace
