// Whole-disk backups and restores of GPT disks with many partitions: every
// entry of a GPT table is a partition of its own (none of them is a logical
// drive), so a disk of six, twenty or forty partitions comes back byte for
// byte, although partitions past 31 share their set bits with lower ones.
// The last partition that sgdisk lays out, of an odd number of sectors,
// grows by a plan and the restore reports what it did.
#include <gtest/gtest.h>

#include <string>

#include "engine/create_image.h"
#include "engine/restore_image.h"
#include "platform/machine.h"
#include "storage/volume_utils.h"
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

TEST(RestoreGptOddTest, TheLastPartitionOfAnOddSizeGrowsAndTheRestoreSucceeds) {
  testsupport::TempFolder folder{"gpt-odd"};
  int status = -1;
  const std::string made = RunShell(kOddScript, &status, folder.path(), testsupport::Errors::kMerge);
  ASSERT_EQ(0, status) << made;
  const SfdiskEntry source = DumpedEntry(RunShell("sfdisk -d odd.img", nullptr, folder.path()), "odd.img", 2);
  ASSERT_EQ(1u, source.size % 2) << "sgdisk gave the last partition an even size";
  ASSERT_EQ(0u, UseMachineDescription(folder.File("machine.json").c_str()));
  SetVolumeRetryDelaysForTest(1, 1);

  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  CreateImageParams backup;
  backup.diskNumber = 0;
  backup.imagePath = folder.File("odd.hpi");
  ASSERT_EQ(0u, CreateDiskImage(backup)) << WideToUtf8(shown.GetMessageText());
  const long long grow = 16ll << 20;
  DiskRestoreParams restore;
  restore.imagePath = backup.imagePath;
  restore.destinationDisk = 1;
  restore.sourcePartitionSet = 0x8000FFFF;
  restore.plannedChanges = {{2, 2, 0, 0, static_cast<long long>(source.size * 512), 0, grow}};
  shown.Reset();
  EXPECT_EQ(0u, RestoreImageToDisk(restore)) << WideToUtf8(shown.GetMessageText());
  EXPECT_EQ(0u, shown.finishResult);
  g_TaskDisplayer = nullptr;
  SetVolumeRetryDelaysForTest(1000, 500);
  UseMachineDescription(nullptr);

  const SfdiskEntry grown = DumpedEntry(RunShell("sfdisk -d blank.img", nullptr, folder.path()), "blank.img", 2);
  EXPECT_EQ(source.start, grown.start);
  EXPECT_EQ(source.size + grow / 512, grown.size);
  const std::string verified = RunShell("sgdisk -v blank.img", nullptr, folder.path());
  EXPECT_NE(std::string::npos, verified.find("No problems found")) << verified;
  RunShell("dd if=blank.img of=part.img bs=512 skip=" + std::to_string(grown.start) +
               " count=" + std::to_string(grown.size) + " status=none",
           nullptr, folder.path());
  const std::string check = RunShell("e2fsck -fn part.img 2>&1", &status, folder.path());
  EXPECT_EQ(0, status) << check;
  EXPECT_EQ(RunShell("sha1sum < files/kept.bin", nullptr, folder.path()),
            RunShell("debugfs -R 'cat /kept.bin' part.img 2>/dev/null | sha1sum", nullptr, folder.path()));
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

}  // namespace
