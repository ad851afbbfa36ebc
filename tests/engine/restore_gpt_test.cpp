// Whole-disk backups and restores of GPT disks with many partitions: every
// entry of a GPT table is a partition of its own (none of them is a logical
// drive), so a disk of six, twenty or forty partitions comes back byte for
// byte, although partitions past 31 share their set bits with lower ones.
// The last partition that sgdisk lays out, of an odd number of sectors,
// grows by a plan and the restore reports what it did. Entries keep their
// slots, and a partition restore whose shrink of the destination fails
// leaves the destination's table as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/create_image.h"
#include "engine/current_task.h"
#include "engine/restore_image.h"
#include "engine/task_result.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "platform/timeouts.h"
#include "storage/volume_utils.h"
#include "support/sgdisk_table.h"
#include "support/test_support.h"
#include "support/verify_images.h"

namespace {

using testsupport::RunShell;

// Disk 0: the six-partition GPT disk of tools/make-machine.sh; disks 2 and
// 4 GPT disks of twenty and forty partitions with data in each. Disks 1, 3
// and 5 are blank destinations of the same sizes.
const char* kScript = R"(set -e
mv disk0.img six.img
truncate -s 128M blank6.img
many() {
  truncate -s 128M $1.img
  { echo 'label: gpt'; echo "label-id: 20202020-1111-4222-8333-4444555566$2"
    for i in $(seq 0 $(($2 - 1))); do
      echo "start=$((2048 + i * 4096)), size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"
    done; } | sfdisk -q --no-reread --no-tell-kernel $1.img >/dev/null
  for i in $(seq 0 $(($2 - 1))); do
    head -c 100000 /dev/urandom | dd of=$1.img bs=512 seek=$((2048 + i * 4096 + 7)) conv=notrunc status=none
  done
  truncate -s 128M blank$2.img
}
many twenty 20
many forty 40
dd if=/dev/urandom of=six.img bs=512 seek=55296 count=300 conv=notrunc status=none
dd if=/dev/urandom of=six.img bs=512 seek=182272 count=300 conv=notrunc status=none
printf '{"disks": [{"image": "six.img"}, {"image": "blank6.img"}, {"image": "twenty.img"}, {"image": "blank20.img"}, {"image": "forty.img"}, {"image": "blank40.img"}]}\n' > machine.json
)";

class RestoreGptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testsupport::MachineBuild build = testsupport::BuildMachineInto("gpt", folder.path());
    ASSERT_TRUE(build.ok) << build.output;
    int status = -1;
    const std::string made = RunShell(kScript, &status, folder.path(), testsupport::Errors::kMerge);
    ASSERT_EQ(0, status) << made;
    ASSERT_EQ(0u, UseMachineDescription(folder.File("machine.json").c_str()));
  }
  void TearDown() override {
    g_TaskDisplayer = nullptr;
    UseMachineDescription(nullptr);
  }
  testsupport::TempFolder folder{"gpt"};
};

TEST_F(RestoreGptTest, DisksOfManyPartitionsComeBackWhole) {
  const struct {
    DWORD source, destination;
    const char *sourceFile, *destinationFile;
  } cases[] = {{0, 1, "six.img", "blank6.img"}, {2, 3, "twenty.img", "blank20.img"}, {4, 5, "forty.img", "blank40.img"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sourceFile);
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    CreateImageParams backup;
    backup.diskNumber = c.source;
    backup.imagePath = folder.File(std::string(c.sourceFile) + ".hpi");
    ASSERT_EQ(0u, CreateDiskImage(backup)) << WideToUtf8(shown.GetMessageText());
    DiskRestoreParams restore;
    restore.imagePath = backup.imagePath;
    restore.destinationDisk = c.destination;
    restore.sourcePartitionSet = 0x8000FFFF;
    shown.Reset();
    EXPECT_EQ(0u, RestoreImageToDisk(restore)) << WideToUtf8(shown.GetMessageText());
    g_TaskDisplayer = nullptr;
    // Same-sized disks: tables, headers and every partition's bytes agree.
    EXPECT_EQ("", RunShell(std::string("cmp ") + c.sourceFile + " " + c.destinationFile + " 2>&1", nullptr,
                           folder.path()));
    const std::string verified = RunShell(std::string("sgdisk -v ") + c.destinationFile, nullptr, folder.path());
    EXPECT_NE(std::string::npos, verified.find("No problems found")) << verified;
  }
}

// A chosen set selects by each partition's bit modulo 32: asking for
// partition 33 takes partition 1 too.
TEST_F(RestoreGptTest, AChosenSetTakesThePartitionsThatShareItsBits) {
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  CreateImageParams backup;
  backup.diskNumber = 4;
  backup.imagePath = folder.File("chosen.hpi");
  backup.partitions.push_back({33, 0});
  ASSERT_EQ(0u, CreateDiskImage(backup)) << WideToUtf8(shown.GetMessageText());
  g_TaskDisplayer = nullptr;
  // Each partition holds 100,000 bytes of data in 4 KiB units (it is copied
  // whole, unknown to the probes): two partitions of 2 MiB.
  EXPECT_EQ(2u * 4096 * 512, shown.GetTotalBytes());
}

// sgdisk ends the last partition of a GPT disk at the last usable sector,
// which leaves it an odd number of sectors. Grown by a plan, its ext4 file
// system takes the whole blocks that fit and the restore says so.
const char* kOddScript = R"(set -e
truncate -s 48M odd.img
sgdisk -o -U 0dd0dd0d-1111-4222-8333-444455556666 -n 1:2048:+8M -t 1:8300 -n 2:0:0 -t 2:8300 odd.img >/dev/null
first=$(sgdisk -i 2 odd.img | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
size=$(sgdisk -i 2 odd.img | sed -n 's/^Partition size: \([0-9]*\) sectors.*/\1/p')
mkdir files
head -c 300000 /dev/urandom > files/kept.bin
E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -F -t ext4 -d files -E offset=$((first * 512)) odd.img $((size / 2))k
truncate -s 72M blank.img
printf '{"disks": [{"image": "odd.img"}, {"image": "blank.img"}]}\n' > machine.json
)";

struct SfdiskEntry {
  unsigned long long start = 0, size = 0;
};

// The entry of a partition in `sfdisk -d`'s dump ("<disk>2 : start=..., size=...").
SfdiskEntry DumpedEntry(const std::string& dump, const std::string& disk, int partition) {
  SfdiskEntry e;
  const size_t at = dump.find(disk + std::to_string(partition) + " : start=");
  if (at == std::string::npos) return e;
  const size_t start = dump.find("start=", at), size = dump.find("size=", at);
  e.start = std::stoull(dump.substr(start + 6));
  e.size = std::stoull(dump.substr(size + 5));
  return e;
}

// The odd disk made and presented, its image, and the restore of it onto
// the blank disk with the last partition's grow planned.
class RestoreGptOddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    const std::string made = RunShell(kOddScript, &status, folder.path(), testsupport::Errors::kMerge);
    ASSERT_EQ(0, status) << made;
    source = DumpedEntry(RunShell("sfdisk -d odd.img", nullptr, folder.path()), "odd.img", 2);
    ASSERT_EQ(0u, UseMachineDescription(folder.File("machine.json").c_str()));
    SetVolumeRetryDelaysForTest(1, 1);
    g_TaskDisplayer = &shown;
    CreateImageParams backup;
    backup.diskNumber = 0;
    backup.imagePath = folder.File("odd.hpi");
    ASSERT_EQ(0u, CreateDiskImage(backup)) << WideToUtf8(shown.GetMessageText());
    restore.imagePath = backup.imagePath;
    restore.destinationDisk = 1;
    restore.sourcePartitionSet = 0x8000FFFF;
    restore.plannedChanges = {{2, 2, 0, 0, static_cast<long long>(source.size * 512), 0, kGrow}};
    shown.Reset();
  }
  void TearDown() override {
    ClearFaults();
    g_TaskDisplayer = nullptr;
    SetVolumeRetryDelaysForTest(1000, 500);
    UseMachineDescription(nullptr);
  }
  // "" when the restored disk passes sgdisk's check and the ext4 of its
  // partition at `at` (left in part.img) checks clean with its file intact.
  std::string CheckRestored(const SfdiskEntry& at) {
    std::string failed;
    const std::string verified = RunShell("sgdisk -v blank.img", nullptr, folder.path());
    if (verified.find("No problems found") == std::string::npos) failed += verified;
    RunShell("dd if=blank.img of=part.img bs=512 skip=" + std::to_string(at.start) + " count=" +
                 std::to_string(at.size) + " status=none",
             nullptr, folder.path());
    int status = -1;
    const std::string check = RunShell("e2fsck -fn part.img 2>&1", &status, folder.path());
    if (status != 0) failed += check;
    if (RunShell("sha1sum < files/kept.bin", nullptr, folder.path()) !=
        RunShell("debugfs -R 'cat /kept.bin' part.img 2>/dev/null | sha1sum", nullptr, folder.path()))
      failed += "kept.bin differs";
    return failed;
  }
  static constexpr long long kGrow = 16ll << 20;
  testsupport::TempFolder folder{"gpt-odd"};
  SfdiskEntry source;
  DiskRestoreParams restore;
  verifytest::RecordingDisplayer shown;
};

TEST_F(RestoreGptOddTest, TheLastPartitionOfAnOddSizeGrowsAndTheRestoreSucceeds) {
  ASSERT_EQ(1u, source.size % 2) << "sgdisk gave the last partition an even size";
  EXPECT_EQ(0u, RestoreImageToDisk(restore)) << WideToUtf8(shown.GetMessageText());
  EXPECT_EQ(0u, shown.finishResult);

  const SfdiskEntry grown = DumpedEntry(RunShell("sfdisk -d blank.img", nullptr, folder.path()), "blank.img", 2);
  EXPECT_EQ(source.start, grown.start);
  EXPECT_EQ(source.size + kGrow / 512, grown.size);
  EXPECT_EQ("", CheckRestored(grown));
  // The file system fills the grown partition to its last whole block.
  const std::string facts = RunShell("dumpe2fs -h part.img 2>/dev/null", nullptr, folder.path());
  const size_t count = facts.find("Block count:"), size = facts.find("Block size:");
  ASSERT_NE(std::string::npos, count) << facts;
  ASSERT_NE(std::string::npos, size) << facts;
  const unsigned long long blocks = std::stoull(facts.substr(count + 12));
  const unsigned long long blockBytes = std::stoull(facts.substr(size + 11));
  EXPECT_LE(blocks * blockBytes, grown.size * 512);
  EXPECT_GT(blocks * blockBytes + blockBytes, grown.size * 512);
}

// The same restore with the planned grow's table writes failing, one at a
// time: the restore fails, and the fully restored disk keeps the table it
// was restored with and a file system that checks clean at its old size.
TEST_F(RestoreGptOddTest, AGrowWhoseTableWriteFailsLeavesTheRestoredTable) {
  // The grow writes the table through a handle of its own, opened by this
  // name: its writes are the table's alone.
  const std::wstring grower = L"\\\\?\\PhysicalDrive1";
  ArmFaultOnPath(grower, IoFault::Count().Writes());
  ASSERT_EQ(0u, RestoreImageToDisk(restore)) << WideToUtf8(shown.GetMessageText());
  const ULONGLONG writes = PathFaultMatches(grower);
  ClearFaults();
  EXPECT_EQ(2u, writes) << "both copies, each header in one write with its array";
  for (ULONGLONG n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
    RunShell("rm blank.img && truncate -s 72M blank.img", nullptr, folder.path());
    ArmFaultOnPath(grower, IoFault::FailNth(n, 1117).Writes());
    shown.Reset();
    const DWORD rc = RestoreImageToDisk(restore);
    ClearFaults();
    EXPECT_NE(0u, rc) << WideToUtf8(shown.GetMessageText());
    const std::string dump = RunShell("sfdisk -d blank.img", nullptr, folder.path());
    const SfdiskEntry kept = DumpedEntry(dump, "blank.img", 2);
    EXPECT_EQ(source.start, kept.start) << dump;
    EXPECT_EQ(source.size, kept.size) << dump;
    EXPECT_EQ("", CheckRestored(source));
  }
}

// A GPT disk whose used entries are 1, 3 and 5 (sgdisk's numbers, the
// slots), data in each; a blank disk of its size; and a disk of the same
// slots whose third-slot partition is twice as large, kept aside as
// dest.orig for each run. An MBR disk of one partition, and one whose first
// logical drive is twice its size (mbrdest.orig).
const char* kSlotsScript = R"(set -e
truncate -s 64M slots.img
sgdisk -o -U 51515151-1111-4222-8333-444455556666 -n 1:2048:+8M -t 1:8300 -n 3:0:+8M -t 3:8300 \
  -n 5:0:+8M -t 5:8300 slots.img >/dev/null
for first in 2048 18432 34816; do
  head -c 300000 /dev/urandom | dd of=slots.img bs=512 seek=$((first + 11)) conv=notrunc status=none
done
truncate -s 64M blank.img
truncate -s 64M dest.orig
sgdisk -o -n 1:2048:+8M -t 1:8300 -n 3:0:+16M -t 3:8300 -n 5:0:+8M -t 5:8300 dest.orig >/dev/null
for first in 2048 51200; do
  head -c 300000 /dev/urandom | dd of=dest.orig bs=512 seek=$((first + 5)) conv=notrunc status=none
done
cp --sparse=always dest.orig dest.img
truncate -s 40M mbrsrc.img
printf 'label: dos\nstart=2048, size=16384, type=83\n' | sfdisk -q --no-reread --no-tell-kernel mbrsrc.img
head -c 300000 /dev/urandom | dd of=mbrsrc.img bs=512 seek=2059 conv=notrunc status=none
truncate -s 40M mbrdest.orig
sfdisk -q --no-reread --no-tell-kernel mbrdest.orig <<'T'
label: dos
start=2048, size=8192, type=83
start=10240, size=61440, type=5
start=12288, size=32768, type=83
start=47104, size=16384, type=83
T
for first in 2048 47104; do
  head -c 300000 /dev/urandom | dd of=mbrdest.orig bs=512 seek=$((first + 5)) conv=notrunc status=none
done
cp --sparse=always mbrdest.orig mbrdest.img
printf '{"disks": [{"image": "slots.img"}, {"image": "blank.img"}, {"image": "dest.img"}, {"image": "mbrsrc.img"}, {"image": "mbrdest.img"}]}\n' > machine.json
)";

class RestoreGptSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    const std::string made = RunShell(kSlotsScript, &status, folder.path(), testsupport::Errors::kMerge);
    ASSERT_EQ(0, status) << made;
    ASSERT_EQ(0u, UseMachineDescription(folder.File("machine.json").c_str()));
    ClearFaults();
  }
  void TearDown() override {
    ClearFaults();
    SetSystemTimeoutsForTest(SystemTimeouts{});
    ResetCurrentTaskCancel();
    g_TaskDisplayer = nullptr;
    UseMachineDescription(nullptr);
  }
  std::wstring Backup(DWORD disk = 0) {
    CreateImageParams backup;
    backup.diskNumber = disk;
    backup.imagePath = folder.File("disk" + std::to_string(disk) + ".hpi");
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    EXPECT_EQ(0u, CreateDiskImage(backup)) << WideToUtf8(shown.GetMessageText());
    g_TaskDisplayer = nullptr;
    return backup.imagePath;
  }
  std::string Image(const std::string& name) const { return folder / name; }
  // A partition's bytes, as sha1sum gives them.
  std::string Checksum(const std::string& image, const testsupport::SgdiskEntry& e) const {
    return RunShell("dd if=" + image + " bs=512 skip=" + std::to_string(e.first) +
                        " count=" + std::to_string(e.last - e.first + 1) + " status=none | sha1sum",
                    nullptr, folder.path());
  }
  testsupport::TempFolder folder{"gpt-slots"};
};

TEST_F(RestoreGptSlotsTest, ADiskRestoredWithItsLayoutKeepsTheEntrySlots) {
  const std::vector<testsupport::SgdiskEntry> source = testsupport::SgdiskEntries(Image("slots.img"));
  const std::vector<testsupport::SgdiskEntry> made = {{1, 2048, 18431}, {3, 18432, 34815}, {5, 34816, 51199}};
  ASSERT_EQ(source, made);
  DiskRestoreParams restore;
  restore.imagePath = Backup();
  restore.destinationDisk = 1;
  restore.sourcePartitionSet = 0x8000FFFF;
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  EXPECT_EQ(0u, RestoreImageToDisk(restore)) << WideToUtf8(shown.GetMessageText());
  g_TaskDisplayer = nullptr;
  EXPECT_EQ(testsupport::SgdiskEntries(Image("blank.img")), made);
  // Same-sized disks: headers, entry arrays and data agree byte for byte
  // (the protective record is ours, not sgdisk's).
  EXPECT_EQ("", RunShell("cmp -i 512 slots.img blank.img 2>&1", nullptr, folder.path()));
  const std::string verified = RunShell("sgdisk -v blank.img", nullptr, folder.path());
  EXPECT_NE(std::string::npos, verified.find("No problems found")) << verified;
}

// The image's second partition (slot 3) into the destination's second
// (slot 3, twice as large): the destination shrinks to the image's size and
// its entries stay in slots 1, 3 and 5.
TEST_F(RestoreGptSlotsTest, APartitionRestoreThatShrinksKeepsTheEntrySlots) {
  DiskRestoreParams restore;
  restore.imagePath = Backup();
  restore.destinationDisk = 2;
  restore.sourcePartitionSet = 0x2;
  restore.destinationPartitionSet = 0x2;
  const std::vector<testsupport::SgdiskEntry> before = testsupport::SgdiskEntries(Image("dest.img"));
  ASSERT_EQ(before.size(), 3u);
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  EXPECT_EQ(0u, RestoreImageToDisk(restore)) << WideToUtf8(shown.GetMessageText());
  g_TaskDisplayer = nullptr;
  const std::vector<testsupport::SgdiskEntry> shrunk = {before[0], {3, 18432, 34815}, before[2]};
  EXPECT_EQ(testsupport::SgdiskEntries(Image("dest.img")), shrunk);
  EXPECT_EQ(Checksum(Image("slots.img"), shrunk[1]), Checksum(Image("dest.img"), shrunk[1]));
  const std::string verified = RunShell("sgdisk -v dest.img", nullptr, folder.path());
  EXPECT_NE(std::string::npos, verified.find("No problems found")) << verified;
}

// Restores into a larger partition, the GPT one above and an MBR one into
// the first logical drive, with the shrink's table writes failing, stalled
// until the transfer time-out, or stalled until the user's Cancel, at each
// of them: the restore fails and says so, the destination's table is the
// one from before (sgdisk, sfdisk) and its other partitions hold their bytes.
TEST_F(RestoreGptSlotsTest, AFailedShrinkLeavesTheDestinationsTableAsItWas) {
  const struct {
    const char* what;
    DWORD source, destination;
    const char *file, *table;
    ULONGLONG tableWrites;  // both copies, each header with its array; the one extended boot record
    std::vector<testsupport::SgdiskEntry> untouched;
  } cases[] = {
      {"gpt", 0, 2, "dest", "sgdisk -p", 2, {{1, 2048, 18431}, {5, 51200, 67583}}},
      {"mbr", 3, 4, "mbrdest", "sfdisk -d", 1, {{1, 2048, 10239}, {6, 47104, 63487}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring image = Backup(c.source);
    const std::wstring disk = L"\\\\.\\PhysicalDrive" + std::to_wstring(c.destination);
    const std::string file = std::string(c.file) + ".img", table = std::string(c.table) + " " + file;
    const auto restore = [&] {
      DiskRestoreParams params;
      params.imagePath = image;
      params.destinationDisk = c.destination;
      params.sourcePartitionSet = c.source == 0 ? 0x2 : 0x1;
      params.destinationPartitionSet = 0x2;
      return RestoreImageToDisk(params);
    };
    const auto fresh = [&] {
      RunShell("cp --sparse=always " + std::string(c.file) + ".orig " + file, nullptr, folder.path());
    };
    const std::string printed = RunShell(table, nullptr, folder.path());
    std::vector<std::string> sums;
    for (const auto& e : c.untouched) sums.push_back(Checksum(Image(file), e));

    // The shrink's writes are the destination disk's last.
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    ArmFaultOnPath(disk, IoFault::Count().Writes());
    ASSERT_EQ(0u, restore()) << WideToUtf8(shown.GetMessageText());
    const ULONGLONG count = PathFaultMatches(disk);
    ClearFaults();
    ASSERT_GT(count, c.tableWrites);
    EXPECT_NE(RunShell(table, nullptr, folder.path()), printed) << "the restore shrinks the destination";

    enum Kind { FAILS, TIMES_OUT, CANCELLED };
    for (const Kind kind : {FAILS, TIMES_OUT, CANCELLED}) {
      for (ULONGLONG n = count - c.tableWrites + 1; n <= count; ++n) {
        SCOPED_TRACE(std::to_string(kind) + " at write " + std::to_string(n) + " of " + std::to_string(count));
        fresh();
        SystemTimeouts timeouts;
        // A Cancel must end the stall well before the time-out would.
        timeouts.ioTransferMs = kind == TIMES_OUT ? 500 : 120000;
        SetSystemTimeoutsForTest(timeouts);
        ArmFaultOnPath(disk, kind == FAILS ? IoFault::FailNth(n, 1117).Writes() : IoFault::Stall().Nth(n).Writes());
        std::thread cancel;
        if (kind == CANCELLED)
          cancel = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            CancelCurrentTask();
          });
        shown.Reset();
        const auto started = std::chrono::steady_clock::now();
        const DWORD rc = restore();
        if (cancel.joinable()) cancel.join();
        ClearFaults();
        ResetCurrentTaskCancel();
        SetSystemTimeoutsForTest(SystemTimeouts{});
        const std::string message = WideToUtf8(shown.GetMessageText());
        const DWORD expected[] = {1117, ERROR_TIMEOUT, TASK_RESULT_USER_ABORT};
        EXPECT_EQ(expected[kind], rc) << message;
        EXPECT_EQ(rc, shown.finishResult);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        const std::string said =
            "Could not shrink disk " + std::to_string(c.destination) + " partition 2(" + std::to_string(rc) + ")";
        if (kind != CANCELLED) EXPECT_NE(std::string::npos, message.find(said)) << message;
        EXPECT_EQ(RunShell(table, nullptr, folder.path()), printed);
        for (size_t i = 0; i < c.untouched.size(); ++i) EXPECT_EQ(Checksum(Image(file), c.untouched[i]), sums[i]) << i;
      }
    }
    g_TaskDisplayer = nullptr;
  }
}

}  // namespace
