// Whole-disk backups and restores of GPT disks with many partitions: every
// entry of a GPT table is a partition of its own (none of them is a logical
// drive), so a disk of six or twenty partitions comes back byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "engine/create_image.h"
#include "engine/restore_image.h"
#include "platform/machine.h"
#include "support/test_support.h"
#include "support/verify_images.h"

namespace {

using testsupport::RunShell;

// Disk 0: the six-partition GPT disk of tools/make-machine.sh; disk 2 a GPT
// disk of twenty partitions with data in each. Disks 1 and 3 are blank
// destinations of the same sizes.
const char* kScript = R"(set -e
mv disk0.img six.img
truncate -s 128M blank6.img
truncate -s 64M twenty.img
{ echo 'label: gpt'; echo 'label-id: 20202020-1111-4222-8333-444455556666'
  for i in $(seq 0 19); do
    echo "start=$((2048 + i * 4096)), size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"
  done; } | sfdisk -q --no-reread --no-tell-kernel twenty.img >/dev/null
for i in $(seq 0 19); do
  head -c 100000 /dev/urandom | dd of=twenty.img bs=512 seek=$((2048 + i * 4096 + 7)) conv=notrunc status=none
done
dd if=/dev/urandom of=six.img bs=512 seek=55296 count=300 conv=notrunc status=none
dd if=/dev/urandom of=six.img bs=512 seek=182272 count=300 conv=notrunc status=none
truncate -s 64M blank20.img
printf '{"disks": [{"image": "six.img"}, {"image": "blank6.img"}, {"image": "twenty.img"}, {"image": "blank20.img"}]}\n' > machine.json
)";

TEST(RestoreGptTest, DisksOfManyPartitionsComeBackWhole) {
  testsupport::TempFolder folder("gpt");
  const testsupport::MachineBuild build = testsupport::BuildMachineInto("gpt", folder.path());
  ASSERT_TRUE(build.ok) << build.output;
  int status = -1;
  const std::string made = RunShell(kScript, &status, folder.path(), testsupport::Errors::kMerge);
  ASSERT_EQ(0, status) << made;
  ASSERT_EQ(0u, UseMachineDescription(folder.File("machine.json").c_str()));
  const struct {
    DWORD source, destination;
    const char *sourceFile, *destinationFile;
  } cases[] = {{0, 1, "six.img", "blank6.img"}, {2, 3, "twenty.img", "blank20.img"}};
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
  UseMachineDescription(nullptr);
}

}  // namespace
