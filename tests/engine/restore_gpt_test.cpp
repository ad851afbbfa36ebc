// Whole-disk backups and restores of GPT disks with many partitions: every
// entry of a GPT table is a partition of its own (none of them is a logical
// drive), so a disk of six, twenty or forty partitions comes back byte for
// byte, although partitions past 31 share their set bits with lower ones.
#include <gtest/gtest.h>

#include <string>

#include "engine/create_image.h"
#include "engine/restore_image.h"
#include "platform/machine.h"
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

}  // namespace
