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
#include <cctype>
#include <filesystem>
#include <set>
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
#include "platform/devices.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "platform/timeouts.h"
#include "storage/volume_utils.h"
#include "support/restore_machine.h"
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
// GPT one from an encrypted image: one test per source, so the two run side
// by side.
class RestoreFaultMatrixTest : public FaultMatrixTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(RestoreFaultMatrixTest, RestoreFailsAndLeavesNothingThatLooksPartitioned) {
  const DWORD source = GetParam();
  const char* const key = source == 0 ? nullptr : "fault matrix key";
  // The image first: the restores overwrite disk 1.
  const std::wstring image = machine.File(source == 0 ? "restore.hpi" : "restore-gpt.hpi");
  ASSERT_EQ(0u, Run([&] { return Backup(image, source, key); })) << lastMessage;
  BlankDestination();
  const auto restore = [&] {
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = 1;
    params.sourcePartitionSet = 0x8000FFFF;
    if (key != nullptr) CopyKeyText(params.key, key);
    return RestoreImageToDisk(params);
  };
  ASSERT_EQ(0u, Run(restore)) << lastMessage;
  ASSERT_FALSE(DestinationLooksBlank()) << "a clean restore writes the layout";
  // The restore opens the image twice: for its information, then to read
  // it. Image reads go the same way for both styles: once is enough.
  // The MBR layout update ends with its first sector (the boot code
  // without a table comes before it). The GPT one an empty table
  // (both copies, each header with its array, and the protective record),
  // then the layout (both copies: the protective record is the empty
  // table's).
  std::vector<Target> targets = {
      {kDestinationDisk, FaultOps::Writes, "destination writes", {}, source == 0 ? 1u : 5u}};
  if (source == 0) targets.push_back({image, FaultOps::Reads, "image reads", {1, 2}});
  RunMatrix(targets, [&] { BlankDestination(); }, restore,
            [&](DWORD rc, bool tableWrite) {
              if (rc == 0) return;
              if (tableWrite) ExpectNoTableOnDestination();
              else EXPECT_TRUE(DestinationLooksBlank());
            },
            [&] { return DestinationFingerprint(); });
}

INSTANTIATE_TEST_SUITE_P(Sources, RestoreFaultMatrixTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                           return std::string(info.param == 0 ? "Mbr" : "GptEncrypted");
                         });

// The questions a job's checks put to the destination before anything is
// written, stalled in turn: each stall ends by the transfer time-out, with
// the words of a disk that stopped answering, or, with the time-out past the
// hang guard, by the user's Cancel. Disk 1 is unchanged either way and a
// backup of it leaves no image.
TEST_F(FaultMatrixTest, AStallOnTheChecksQuestionsEndsByTheTimeOutOrTheCancel) {
  const std::wstring image = machine.File("checks.hpi");
  ASSERT_EQ(0u, Run([&] { return Backup(image); })) << lastMessage;
  const std::string before = DestinationFingerprint();
  const auto restore = [&] {
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = 1;
    params.sourcePartitionSet = 0x8000FFFF;
    params.force = 1;
    return RestoreImageToDisk(params);
  };
  const std::wstring copy = machine.File("copy.hpi");
  const auto backup = [&] { return Backup(copy, 1); };
  const IoFault geometry = IoFault::Stall().Controls().Code(IOCTL_DISK_GET_DRIVE_GEOMETRY);
  const IoFault length = IoFault::Stall().Controls().Code(IOCTL_DISK_GET_LENGTH_INFO);
  const IoFault layout = IoFault::Stall().Controls().Code(IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
  const IoFault firstRead = IoFault::Stall().Reads().Nth(1);
  const struct {
    const char* what;
    IoFault fault;
    bool restoring, cancelled;
  } cases[] = {
      {"restore, the geometry", geometry, true, false},
      {"restore, the length", length, true, false},
      {"restore, the drive layout", layout, true, false},
      {"restore, the first sector's read", firstRead, true, false},
      {"backup, the geometry", geometry, false, false},
      {"backup, the first sector's read", firstRead, false, false},
      {"restore, the drive layout, Cancel", layout, true, true},
      {"restore, the first sector's read, Cancel", firstRead, true, true},
      {"backup, the geometry, Cancel", geometry, false, true},
      {"backup, the first sector's read, Cancel", firstRead, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UseTimeouts(c.cancelled);
    ArmFaultOnPath(kDestinationDisk, c.fault);
    const DWORD rc = Run(c.restoring ? std::function<DWORD()>(restore) : std::function<DWORD()>(backup), true);
    ClearFaults();
    UseTimeouts(false);
    if (c.cancelled) {
      EXPECT_EQ(TASK_RESULT_USER_ABORT, rc) << lastMessage;
    } else {
      EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), rc) << lastMessage;
      EXPECT_NE(lastMessage.find("Disk 1 could not be read: the disk stopped answering(1460)"), std::string::npos)
          << lastMessage;
      if (c.restoring) {
        EXPECT_NE(lastMessage.find("disk 1 was not changed"), std::string::npos) << lastMessage;
      }
    }
    EXPECT_EQ(before, DestinationFingerprint()) << "the disk changed";
    EXPECT_EQ(testsupport::NamesStartingWith(machine.Folder(), "copy.hpi"), std::vector<std::string>{});
  }
}

// Every restore kind, failed, cancelled and stalled (the disk stops
// answering, and the job ends by its time-out) at each of its destination's
// writes: a whole disk with its layout over an older table (MBR and GPT)
// and into the layout it already has, one partition into a larger logical
// drive (which shrinks it), a volume, and a planned grow and shrink of an
// ext4 partition. A failed run leaves the destination as it was or complete:
// the table as sfdisk reads it is the one from before or the clean run's
// (only a whole disk cleaned and not yet complete may have none; a planned
// change after a complete restore may leave the disk complete at the old
// size), the file system where the table puts it checks clean, the
// partitions the restore was not given are unchanged byte for byte, and the
// job's message says what happened. The disks are made once, a few MiB each.

const char kKindsScript[] = R"SH(set -eu
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
mkdir -p files
printf 'hello from trovex\n' > files/hello.txt
head -c 200000 /dev/urandom > files/big.bin
# The FAT file systems hold one more large file, so a restore of one writes
# it in several pieces.
head -c 1200000 /dev/urandom > more.bin
table() { sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null; }
fat() { # START DISK [LABEL]
  mkfs.vfat -F 16 -s 1 -i 00000F16 -n "${3:-TRXFAT}" --offset="$1" "$2" 3072 >/dev/null 2>&1
  mcopy -i "$2@@$(($1 * 512))" files/hello.txt files/big.bin more.bin ::/
}
ext() { mke2fs -q -F -t "$3" -b 1024 -E offset=$(($1 * 512)) -d files "$2" "$4"; } # START DISK TYPE BLOCKS
for d in 0 1 2 3 5 6 7; do truncate -s 12M disk$d.img; done
truncate -s 16M disk4.img
table disk0.img <<'T'
label: dos
label-id: 0x0fa17000
start=2048, size=6144, type=6
start=8192, size=8192, type=83
start=16384, size=8192, type=5
start=18432, size=6144, type=83
T
fat 2048 disk0.img; ext 8192 disk0.img ext2 4096; ext 18432 disk0.img ext2 3072
table disk1.img <<'T'
label: gpt
label-id: 0FA17000-1111-4222-8333-444455556666
start=2048, size=6144, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0FA17000-0001-4000-8000-000000000001, name="fat"
start=8192, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=0FA17000-0002-4000-8000-000000000002, name="ext4"
T
fat 2048 disk1.img; ext 8192 disk1.img ext4 4096
# Whole disks with their layout go over an older table with data of its own.
printf 'label: dos\nlabel-id: 0x0fa17002\nstart=4096, size=16384, type=83\n' | table disk2.img
ext 4096 disk2.img ext2 8192
printf 'label: gpt\nlabel-id: 0FA17003-1111-4222-8333-444455556666\nstart=4096, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' | table disk3.img
ext 4096 disk3.img ext2 8192
# A whole disk without its layout goes into the source's layout.
sfdisk -d disk0.img | table disk7.img
# The partition restore: the FAT partition into the larger logical drive 5,
# between an ext2 primary and logical drive 6.
table disk5.img <<'T'
label: dos
label-id: 0x0fa17005
start=2048, size=4096, type=83
start=6144, size=18432, type=5
start=8192, size=8192, type=6
start=18432, size=6144, type=83
T
ext 2048 disk5.img ext2 2048; ext 18432 disk5.img ext2 3072
# A bootable type-0 placeholder in slot 4, which the table writes keep.
placeholder() { printf '\200' | dd of="$1" bs=1 seek=494 conv=notrunc status=none; }
placeholder disk5.img
# A planned grow of an MBR disk with the same placeholder.
truncate -s 12M disk8.img
printf 'label: dos\nlabel-id: 0x0fa17008\nstart=2048, size=8192, type=83\n' | table disk8.img
ext 2048 disk8.img ext2 4096
placeholder disk8.img
# The GPT source with a hybrid record of its first partition.
cp --sparse=always disk1.img disk9.img
sgdisk -h 1 disk9.img >/dev/null 2>&1
# The volume restore: a FAT volume of its own label beside an ext2 partition.
table disk6.img <<'T'
label: dos
label-id: 0x0fa17006
start=2048, size=6144, type=6
start=8192, size=8192, type=83
T
fat 2048 disk6.img OLDFAT; ext 8192 disk6.img ext2 4096
for d in 2 3 4 5 6 7; do cp --sparse=always disk$d.img before$d.img; done
printf '{"disks": [' > machine.json
for d in 0 1 2 3 4 5; do printf '{"image": "disk%s.img"}, ' $d >> machine.json; done
printf '{"image": "disk6.img", "partitions": [{"number": 1, "volume": true, "letters": ["F:"]}]}, ' >> machine.json
printf '{"image": "disk7.img"}, {"image": "disk8.img"}, {"image": "disk9.img"}]}\n' >> machine.json
)SH";

const bool kHostDisksForbidden = (ForbidHostDisks(), true);
constexpr unsigned long long kSector = 512;
constexpr long long kMiB = 1ll << 20;
constexpr DWORD kMbrSource = 0, kGptSource = 1, kSlotsSource = 8, kHybridSource = 9;
// A small restore ends this soon after the Cancel, even on a loaded machine.
constexpr auto kCancelledWithin = std::chrono::seconds(15);

// A range of a destination in sectors.
struct Sectors {
  unsigned long long start, count;
};

// Where a restored file system lies and how it is checked: "fat" or "ext".
struct FileSystemPlace {
  const char* kind;
  Sectors at;
};

struct RestoreKind {
  const char* name;
  DWORD disk;  // the destination
  std::function<DWORD()> run;
  std::vector<Sectors> untouched;  // what the restore was not given
  // A whole disk once cleaned may end with no table until it is complete.
  bool mayEndWithoutTable;
  // The file systems the complete disk holds, by table: the clean run's.
  std::vector<FileSystemPlace> complete;
  // A planned change after a complete restore: the disk complete at the old
  // size is as good an end as the changed one.
  std::vector<ResizeOperation> plan = {};
  std::vector<FileSystemPlace> completeBefore = {};
  // A restore into partitions or a volume, whose table stays: the places it
  // writes, and the words its message has when it fails after writing one.
  std::vector<FileSystemPlace> written = {};
  const char* incomplete = "";
  DWORD planSource = kGptSource;  // the image a planned change's restore writes
};

class RestoreKindsMatrixTest : public FaultMatrixTest {
 protected:
  static void SetUpTestSuite() {
    kinds = new testsupport::TempFolder("kinds");
    std::ofstream(*kinds / "make.sh") << kKindsScript;
    int status = -1;
    makeLog = testsupport::RunShell("sh make.sh", &status, kinds->path(), testsupport::Errors::kMerge);
    made = status == 0 && UseMachineDescription(kinds->File("machine.json").c_str()) == 0;
    if (!made) return;
    // The images, once: disk 0 and disk 1 whole, and disk 0's FAT partition
    // as a volume image.
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    for (const DWORD source : {kMbrSource, kGptSource, kSlotsSource, kHybridSource}) {
      CreateImageParams params;
      params.diskNumber = source;
      params.compressionId = 2;
      params.imagePath = ImagePath(source);
      made = made && CreateDiskImage(params) == 0;
    }
    g_TaskDisplayer = nullptr;
    made = made && restoretest::WriteVolumeImage(*kinds / "disk0.img", 2048 * kSector, 6144 * kSector,
                                                 kinds->File("volume.hpi")) == 0;
    if (!made) makeLog += "the images were not made";
    UseMachineDescription(nullptr);
  }
  static void TearDownTestSuite() {
    delete kinds;
    kinds = nullptr;
  }
  void SetUp() override {
    FaultMatrixTest::SetUp();
    ASSERT_TRUE(made) << makeLog;
    Present();
  }

  static std::wstring ImagePath(DWORD source) {
    return kinds->File(source == kMbrSource     ? "mbr.hpi"
                       : source == kGptSource   ? "gpt.hpi"
                       : source == kSlotsSource ? "slots.hpi"
                                                : "hybrid.hpi");
  }
  static std::string DiskName(DWORD disk) { return "disk" + std::to_string(disk) + ".img"; }
  // Every name a disk is opened by ("\\.\PhysicalDriveN", "\\?\PhysicalDriveN"): a planned
  // change opens it by the second.
  static std::wstring DiskPath(DWORD disk) { return L"\\\\*\\PhysicalDrive" + std::to_wstring(disk); }
  static void Present() { ASSERT_EQ(0u, UseMachineDescription(kinds->File("machine.json").c_str())); }

  static std::string Shell(const std::string& command) {
    return testsupport::RunShell(command, nullptr, kinds->path(), testsupport::Errors::kDiscard);
  }
  // The destination as it was, and the layer told of it.
  static void PutBack(DWORD disk) {
    Shell("cp --sparse=always before" + std::to_string(disk) + ".img " + DiskName(disk));
    Present();
  }
  // The table as sfdisk reads it, the file's name left out: empty when
  // sfdisk finds none.
  static std::string Table(DWORD disk) {
    return Shell("sfdisk -d " + DiskName(disk) + " | grep -v '^device:' | sed 's/^" + DiskName(disk) + "/P/'");
  }
  // The table without the entries of type 0 (slots no partition is listed for).
  static std::string WithoutEmptySlots(const std::string& table) {
    std::string out, line;
    for (const char c : table) {
      line += c;
      if (c != '\n') continue;
      if (line.find(" type=0,") == std::string::npos && line.find(" type=0\n") == std::string::npos) out += line;
      line.clear();
    }
    return out + line;
  }
  static std::string Checksum(DWORD disk, const Sectors& s) {
    return Shell("dd if=" + DiskName(disk) + " bs=512 skip=" + std::to_string(s.start) + " count=" +
                 std::to_string(s.count) + " status=none | sha256sum");
  }
  // "" when the file system checks clean and holds the fixture's file.
  static std::string CheckFileSystem(DWORD disk, const FileSystemPlace& fs) {
    const std::string part = "part" + std::to_string(disk) + "-" + std::to_string(fs.at.start);
    Shell("dd if=" + DiskName(disk) + " of=" + part + " bs=512 skip=" + std::to_string(fs.at.start) + " count=" +
          std::to_string(fs.at.count) + " status=none");
    int status = -1;
    std::string check, text;
    if (std::string(fs.kind) == "fat") {
      check = testsupport::RunShell("fsck.fat -n " + part, &status, kinds->path(), testsupport::Errors::kMerge);
      text = Shell("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::/hello.txt");
    } else {
      check = testsupport::RunShell("e2fsck -fn " + part, &status, kinds->path(), testsupport::Errors::kMerge);
      text = Shell("debugfs -R 'cat /hello.txt' " + part);
    }
    Shell("rm -f " + part);
    if (status != 0) return std::string(fs.kind) + " at " + std::to_string(fs.at.start) + " does not check clean: " + check;
    if (text != "hello from trovex\n") return std::string(fs.kind) + " at " + std::to_string(fs.at.start) + " lost its file";
    return "";
  }
  // The file system type blkid finds at the place: empty when none.
  static std::string FoundType(DWORD disk, const Sectors& at) {
    return Shell("dd if=" + DiskName(disk) + " bs=512 skip=" + std::to_string(at.start) + " count=" +
                 std::to_string(at.count) + " status=none > probe.img; blkid -p -o value -s TYPE probe.img; rm -f probe.img");
  }
  static std::string CheckAll(DWORD disk, const std::vector<FileSystemPlace>& places) {
    std::string out;
    for (const FileSystemPlace& fs : places) out += CheckFileSystem(disk, fs);
    return out;
  }

  // A whole disk with its layout, over what the destination holds.
  static DWORD RestoreWhole(DWORD source, DWORD disk, const std::vector<ResizeOperation>& plan = {}) {
    DiskRestoreParams params;
    params.imagePath = ImagePath(source);
    params.destinationDisk = disk;
    params.sourcePartitionSet = 0x8000FFFF;
    params.force = 1;
    params.plannedChanges = plan;
    return RestoreImageToDisk(params);
  }
  // Image partitions into the destination's (sets of layout numbers).
  static DWORD RestorePartitions(DWORD source, DWORD disk, DWORD sources, DWORD destinations) {
    DiskRestoreParams params;
    params.imagePath = ImagePath(source);
    params.destinationDisk = disk;
    params.sourcePartitionSet = sources;
    params.destinationPartitionSet = destinations;
    return RestoreImageToDisk(params);
  }

  // The operation run with a stall at its n-th transfer on `path`, and the
  // user's Cancel as soon as the stall holds it.
  DWORD RunCancelledAt(const std::function<DWORD()>& operation, const std::wstring& path, ULONGLONG n) {
    verifytest::RecordingDisplayer shown;
    ResetCurrentTaskCancel();
    g_TaskDisplayer = &shown;
    auto run = std::async(std::launch::async, operation);
    const auto giveUp = std::chrono::steady_clock::now() + kHangAfter;
    while (run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && PathFaultMatches(path) < n &&
           std::chrono::steady_clock::now() < giveUp) {
    }
    CancelCurrentTask();
    if (run.wait_for(kCancelledWithin) != std::future_status::ready) {
      // Recorded; the stall is then let go so the other rows still run.
      ADD_FAILURE() << "the operation does not end by the Cancel";
      ClearFaults();
      if (run.wait_for(kHangAfter) != std::future_status::ready) {
        ADD_FAILURE() << "the operation hangs after the Cancel";
        std::abort();  // the stuck thread cannot be joined
      }
    }
    const DWORD rc = run.get();
    g_TaskDisplayer = nullptr;
    ResetCurrentTaskCancel();
    EXPECT_EQ(rc, shown.finishResult);
    const std::wstring text = shown.GetMessageText();
    lastMessage.assign(text.begin(), text.end());
    return rc;
  }

  // A stall's rows wait out a short time-out: a clean transfer that meets
  // it on a loaded machine fails the run as the stall does, which the rows
  // take as well.
  static void UseStallTimeout() {
    SystemTimeouts timeouts;
    timeouts.ioTransferMs = 250;
    SetSystemTimeoutsForTest(timeouts);
  }

  // The operation under a stall that nothing cancels: it must end by the
  // time-out within the hang guard.
  DWORD RunToItsEnd(const std::function<DWORD()>& operation) {
    verifytest::RecordingDisplayer shown;
    ResetCurrentTaskCancel();
    g_TaskDisplayer = &shown;
    auto run = std::async(std::launch::async, operation);
    if (run.wait_for(kCancelledWithin) != std::future_status::ready) {
      ADD_FAILURE() << "the operation does not end by the time-out";
      ClearFaults();
      if (run.wait_for(kHangAfter) != std::future_status::ready) {
        ADD_FAILURE() << "the operation hangs";
        std::abort();  // the stuck thread cannot be joined
      }
    }
    const DWORD rc = run.get();
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(rc, shown.finishResult);
    const std::wstring text = shown.GetMessageText();
    lastMessage.assign(text.begin(), text.end());
    return rc;
  }

  struct CleanRun {
    DWORD rc;
    std::wstring path;  // where it writes the most
    ULONGLONG writes;
  };
  // What a clean run gives, and the writes it makes on the path it writes most.
  CleanRun CountWrites(const RestoreKind& kind, const std::vector<std::wstring>& paths) {
    PutBack(kind.disk);
    for (const std::wstring& path : paths) ArmFaultOnPath(path, IoFault::Count().Writes());
    CleanRun clean{Run(kind.run), paths.front(), 0};
    for (const std::wstring& path : paths)
      if (PathFaultMatches(path) > clean.writes) clean = {clean.rc, path, PathFaultMatches(path)};
    ClearFaults();
    return clean;
  }

  // A failure and a Cancel at every write (an even sample and the last ten
  // when there are many, and every write around `alsoFrom`).
  void RunKind(const RestoreKind& kind, const std::vector<std::wstring>& paths = {}) {
    const std::string before = (PutBack(kind.disk), Table(kind.disk));
    std::vector<std::string> untouched;
    for (const Sectors& s : kind.untouched) untouched.push_back(Checksum(kind.disk, s));
    // Without the plan first: its writes, and the disk complete at the old size.
    ULONGLONG restoreWrites = 0;
    std::string completeBefore;
    if (!kind.plan.empty()) {
      RestoreKind plain = kind;
      plain.run = [&] { return RestoreWhole(kind.planSource, kind.disk); };
      const CleanRun clean = CountWrites(plain, {DiskPath(kind.disk)});
      ASSERT_EQ(0u, clean.rc) << kind.name << ": the restore without the plan: " << lastMessage;
      restoreWrites = clean.writes;
      completeBefore = Table(kind.disk);
      ASSERT_EQ("", CheckAll(kind.disk, kind.completeBefore));
    }
    const CleanRun clean = CountWrites(kind, paths.empty() ? std::vector<std::wstring>{DiskPath(kind.disk)} : paths);
    const std::wstring path = clean.path;
    const ULONGLONG count = clean.writes;
    if (clean.rc != 0) {
      // What cannot be done is refused before the destination is written.
      EXPECT_EQ(before, Table(kind.disk)) << kind.name << ": refused (" << clean.rc << ") after the table was written";
      for (size_t i = 0; i < kind.untouched.size(); ++i) EXPECT_EQ(untouched[i], Checksum(kind.disk, kind.untouched[i]));
      EXPECT_EQ(0u, count) << kind.name << ": refused (" << clean.rc << ") after " << count << " writes: " << lastMessage;
      EXPECT_FALSE(lastMessage.empty()) << kind.name << ": refused without a message";
      return;
    }
    const std::string complete = Table(kind.disk);
    ASSERT_FALSE(complete.empty()) << kind.name << ": the clean run leaves no table";
    ASSERT_EQ("", CheckAll(kind.disk, kind.complete)) << kind.name << ": the clean run";
    std::vector<std::string> writtenBefore, writtenComplete;
    for (const FileSystemPlace& fs : kind.written) writtenComplete.push_back(Checksum(kind.disk, fs.at));
    PutBack(kind.disk);
    for (const FileSystemPlace& fs : kind.written) writtenBefore.push_back(Checksum(kind.disk, fs.at));
    ASSERT_GT(count, 0u) << kind.name;
    std::printf("%s: %llu writes, %llu of them the restore before the plan\n", kind.name,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(restoreWrites));
    std::set<ULONGLONG> indexes;
    for (ULONGLONG n : Indexes(count)) indexes.insert(n);
    for (ULONGLONG n = count > 10 ? count - 9 : 1; n <= count; ++n) indexes.insert(n);
    for (ULONGLONG n = restoreWrites > 2 ? restoreWrites - 2 : 1; restoreWrites != 0 && n <= restoreWrites + 10 && n <= count; ++n)
      indexes.insert(n);

    // A failure, a Cancel, and a stall that nothing cancels: the disk has
    // stopped answering, and the job ends by the time-out alone.
    enum class Fault { Failure, Cancel, Stall };
    for (const Fault fault : {Fault::Failure, Fault::Cancel, Fault::Stall}) {
      const bool cancel = fault == Fault::Cancel;
      for (const ULONGLONG n : indexes) {
        SCOPED_TRACE(std::string(kind.name) +
                     (cancel ? ", Cancel at write " : fault == Fault::Stall ? ", stall at write " : ", failure at write ") +
                     std::to_string(n) + " of " + std::to_string(count));
        PutBack(kind.disk);
        UseTimeouts(cancel);
        DWORD rc;
        if (cancel) {
          ArmFaultOnPath(path, IoFault::Stall().Writes().Nth(n));
          rc = RunCancelledAt(kind.run, path, n);
        } else if (fault == Fault::Stall) {
          UseStallTimeout();
          ArmFaultOnPath(path, IoFault::Stall().Writes().Nth(n));
          rc = RunToItsEnd(kind.run);
        } else {
          ArmFaultOnPath(path, IoFault::FailNth(n, kTransferError).Writes());
          rc = Run(kind.run);
        }
        ClearFaults();
        UseTimeouts(false);
        const std::string after = Table(kind.disk);
        for (size_t i = 0; i < kind.untouched.size(); ++i)
          EXPECT_EQ(untouched[i], Checksum(kind.disk, kind.untouched[i]))
              << "sectors " << kind.untouched[i].start << "+" << kind.untouched[i].count << " were not the restore's";
        if (rc == 0) {
          // The fault met a write the restore may retry or does not need.
          EXPECT_EQ(complete, after);
          EXPECT_EQ("", CheckAll(kind.disk, kind.complete));
          continue;
        }
        if (cancel) {
          EXPECT_EQ(TASK_RESULT_USER_ABORT, rc) << lastMessage;
          std::string lower = lastMessage;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          EXPECT_TRUE(lower.find("abort") != std::string::npos || lower.find("cancel") != std::string::npos)
              << "the message does not say the job was cancelled: \"" << lastMessage << "\"";
        } else {
          EXPECT_FALSE(lastMessage.empty()) << "a failed restore without a message (" << rc << ")";
        }
        // A place the restore wrote is as it was, complete, or no file
        // system at all: never one whose files are partly the image's.
        bool someIncomplete = false;
        for (size_t i = 0; i < kind.written.size(); ++i) {
          const FileSystemPlace& fs = kind.written[i];
          const std::string sum = Checksum(kind.disk, fs.at);
          if (sum == writtenBefore[i] || sum == writtenComplete[i]) continue;
          someIncomplete = true;
          EXPECT_EQ("", FoundType(kind.disk, fs.at)) << fs.kind << " at " << fs.at.start << " is half-written but looks like a file system";
          EXPECT_NE("", CheckFileSystem(kind.disk, fs)) << fs.kind << " at " << fs.at.start << " is half-written but checks clean";
        }
        if (someIncomplete) {
          EXPECT_NE(lastMessage.find(kind.incomplete), std::string::npos)
              << "the message does not say what is incomplete: \"" << lastMessage << "\"";
        }
        if (after == before) continue;
        if (after == complete) {
          EXPECT_EQ("", CheckAll(kind.disk, kind.complete)) << "the table is the new one";
          continue;
        }
        // A table write drops the first sector's slots without a partition,
        // which are written back after it: when that fails, every partition
        // is complete, and the message says which slots are missing.
        const bool slotsMissing =
            lastMessage.find("table slots without a partition could not be written back") != std::string::npos;
        if (slotsMissing && WithoutEmptySlots(after) == WithoutEmptySlots(complete)) {
          EXPECT_EQ("", CheckAll(kind.disk, kind.complete)) << "the table is the new one but for its empty slots";
          continue;
        }
        if (slotsMissing && !kind.plan.empty() && WithoutEmptySlots(after) == WithoutEmptySlots(completeBefore)) {
          EXPECT_EQ("", CheckAll(kind.disk, kind.completeBefore)) << "the table is the one before the planned change";
          continue;
        }
        if (!kind.plan.empty() && after == completeBefore) {
          EXPECT_EQ("", CheckAll(kind.disk, kind.completeBefore)) << "the table is the one before the planned change";
          continue;
        }
        if (after.empty()) {
          EXPECT_TRUE(kind.mayEndWithoutTable) << "the table is gone; before:\n" << before;
          EXPECT_NE(lastMessage.find("has no partition table"), std::string::npos)
              << "the message does not say the table is gone: \"" << lastMessage << "\"";
          // A planned change comes after the complete restore: from then on a table stands.
          if (!kind.plan.empty()) {
            EXPECT_LE(n, restoreWrites) << "the restore was complete: its table is gone";
          }
          continue;
        }
        ADD_FAILURE() << "the table is neither the one before nor a complete one:\n"
                      << after << "-- before:\n"
                      << before << "-- complete:\n"
                      << complete;
      }
    }
  }

  static testsupport::TempFolder* kinds;
  static bool made;
  static std::string makeLog;
};

testsupport::TempFolder* RestoreKindsMatrixTest::kinds = nullptr;
bool RestoreKindsMatrixTest::made = false;
std::string RestoreKindsMatrixTest::makeLog;

const std::vector<FileSystemPlace> kMbrRestored = {{"fat", {2048, 6144}}, {"ext", {8192, 8192}}, {"ext", {18432, 6144}}};
const std::vector<FileSystemPlace> kGptRestored = {{"fat", {2048, 6144}}, {"ext", {8192, 8192}}};

TEST_F(RestoreKindsMatrixTest, WholeMbrDiskWithItsLayout) {
  RunKind({"whole MBR disk with its layout", 2, [] { return RestoreWhole(kMbrSource, 2); }, {}, true, kMbrRestored});
}

TEST_F(RestoreKindsMatrixTest, WholeGptDiskWithItsLayout) {
  RunKind({"whole GPT disk with its layout", 3, [] { return RestoreWhole(kGptSource, 3); }, {}, true, kGptRestored});
}

// A hybrid record's entries go into the first sector after the GPT is
// written: a failure or a Cancel there takes the table off again.
TEST_F(RestoreKindsMatrixTest, WholeGptDiskWithAHybridRecord) {
  RunKind({"whole GPT disk with a hybrid record", 3, [] { return RestoreWhole(kHybridSource, 3); }, {}, true,
           kGptRestored});
}

// Each image partition into the destination partition at its place; the
// table is the destination's own and stays.
TEST_F(RestoreKindsMatrixTest, WholeDiskWithoutItsLayout) {
  RunKind({"whole MBR disk into its layout", 7, [] { return RestorePartitions(kMbrSource, 7, 0x7, 0x7); }, {}, false,
           kMbrRestored, {}, {}, kMbrRestored, "is incomplete"});
}

// The FAT partition into logical drive 5, which is larger and shrinks to
// the image's size: the drive's record is rewritten, the primary before it
// and logical drive 6 after it stay as they were.
TEST_F(RestoreKindsMatrixTest, OnePartitionIntoALargerLogicalDrive) {
  // The image's FAT partition into the destination's second data partition.
  RunKind({"partition into a larger logical drive", 5, [] { return RestorePartitions(kMbrSource, 5, 0x1, 0x2); },
           {{2048, 4096}, {18432, 6144}}, false, {{"fat", {8192, 6144}}, {"ext", {18432, 6144}}}, {}, {},
           {{"fat", {8192, 6144}}}, "disk 5 partition 2 is incomplete"});
}

TEST_F(RestoreKindsMatrixTest, AVolume) {
  WCHAR volume[MAX_PATH] = {};
  ASSERT_EQ(0u, FindVolumeNameForPartition(6, 1, volume));
  const std::wstring name = volume;
  std::wstring bare = name;
  if (!bare.empty() && bare.back() == L'\\') bare.pop_back();
  RunKind({"volume", 6,
           [name] {
             VolumeRestoreParams params;
             params.imagePath = kinds->File("volume.hpi");
             SetVolumeRestoreNames(params, name.c_str(), L"F:\\");
             return static_cast<DWORD>(RestoreImageToVolume(params));
           },
           {{8192, 8192}}, false, {{"fat", {2048, 6144}}, {"ext", {8192, 8192}}}, {}, {}, {{"fat", {2048, 6144}}},
           "is incomplete"},
          {DiskPath(6), bare, name, L"\\\\.\\F:"});
}

// A planned change runs after the whole disk is restored: a failure or a
// Cancel there leaves the disk complete, at the old size or the new one.
TEST_F(RestoreKindsMatrixTest, PlannedGrowAndShrinkOfExt4) {
  const struct {
    const char* name;
    long long change;
  } plans[] = {{"planned grow", 2 * kMiB}, {"planned shrink", -1 * kMiB}};
  for (const auto& p : plans) {
    SCOPED_TRACE(p.name);
    const std::vector<ResizeOperation> plan = {{2, 2, 0, 0, 4 * kMiB, 0, p.change}};
    const unsigned long long sectors = static_cast<unsigned long long>(4 * kMiB + p.change) / kSector;
    RestoreKind kind{p.name, 4,
                     [plan] { return RestoreWhole(kGptSource, 4, plan); },
                     {}, true, {{"fat", {2048, 6144}}, {"ext", {8192, sectors}}}, plan, kGptRestored};
    RunKind(kind);
  }
}

// A planned grow on MBR writes the table again, and then the first
// sector's placeholder the restore's table kept: a failure or a Cancel at
// either leaves the disk complete.
TEST_F(RestoreKindsMatrixTest, PlannedGrowOfAnMbrDiskWithAPlaceholderSlot) {
  const std::vector<ResizeOperation> plan = {{1, 1, 0, 0, 4 * kMiB, 0, 2 * kMiB}};
  RestoreKind kind{"planned grow, MBR", 4, [plan] { return RestoreWhole(kSlotsSource, 4, plan); }, {}, true,
                   {{"ext", {2048, 12288}}}, plan, {{"ext", {2048, 8192}}}, {}, "", kSlotsSource};
  RunKind(kind);
}

}  // namespace
