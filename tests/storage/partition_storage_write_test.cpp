// Taking a partition for a restore: a volume in use is dismounted and then
// opened exclusively and locked; the lock keeps every other open out until
// Close gives the volume back. Also mounting a volume that has no file system
// mounted at a free letter, and a dismount that deletes the drive letter.
#include "storage/partition_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/volumes.h"
#include "storage/disk_storage.h"
#include "partition_test_disk.h"
#include "support/disk_machine.h"

namespace {

class PartitionWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        MakePartitionedDisk(m, "32M",
                            "printf 'label: dos\\nstart=2048, size=8192, type=6\\nstart=10240, size=8192, type=6\\n"
                            "start=18432, size=8192, type=6\\n' | sfdisk -q $IMG && "
                            "for s in 2048 10240 18432; do mkfs.vfat -F 16 -s 1 --offset=$s $IMG 4096 >/dev/null; done",
                            "\"partitions\": [{\"number\": 1, \"volume\": true, \"inUse\": true}, "
                            "{\"number\": 2, \"volume\": true, \"mounted\": false}, "
                            "{\"number\": 3, \"volume\": true, \"letters\": [\"G:\"]}]",
                            L"Target", 3, &disk));
  }
  HANDLE OpenVolume(CPartitionStorage* p) {
    return CreateFileW(p->volumeName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }
  DiskMachine m;
  std::unique_ptr<CDiskStorage> disk;
};

TEST_F(PartitionWriteTest, AVolumeInUseIsDismountedThenLockedExclusively) {
  LogCapture log(m.folder.path());
  CPartitionStorage* p = disk->GetPartition(1);
  ASSERT_EQ(p->OpenForWrite(0), 0u);
  EXPECT_EQ(p->locked, 1);
  EXPECT_NE(p->volumeHandle, INVALID_HANDLE_VALUE);
  // Locked, the volume admits no other open.
  EXPECT_EQ(OpenVolume(p), INVALID_HANDLE_VALUE);
  p->Close();
  EXPECT_EQ(p->locked, 0);
  HANDLE again = OpenVolume(p);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);

  const std::string text = log.Text();
  const std::string name = "Target, partition 1, N/A, FAT16";
  // The order matters: the failed lock, the dismount, then the lock of the
  // next (exclusive) open.
  size_t failed = text.find("|N| [ImageLib] Could not lock " + name + " for exclusive write(5), force dismount...");
  size_t dismounted = text.find("|I| [ImageLib] " + name + " dismounted", failed);
  size_t lockedLine = text.find("|N| [ImageLib] Lock " + name + " for exclusive write successfully", dismounted);
  EXPECT_NE(failed, std::string::npos) << text;
  EXPECT_NE(dismounted, std::string::npos) << text;
  EXPECT_NE(lockedLine, std::string::npos) << text;
  EXPECT_NE(text.find("|I| [ImageLib] " + name + " unlocked", lockedLine), std::string::npos) << text;
}

TEST_F(PartitionWriteTest, MountGivesAFreeLetterAndDismountTakesTheLetterAway) {
  LogCapture log(m.folder.path());
  CPartitionStorage* unmounted = disk->GetPartition(2);
  EXPECT_EQ(unmounted->driveText[0], 0);
  EXPECT_EQ(unmounted->Mount(), 0u);
  EXPECT_EQ(unmounted->mountedByUs, 1);
  ASSERT_NE(unmounted->driveText[0], 0);
  EXPECT_EQ(unmounted->driveText[1], L':');
  const std::string letter = WideToUtf8(unmounted->driveText);
  EXPECT_NE((GetLogicalDrives() >> (unmounted->driveText[0] - L'A')) & 1, 0u);
  EXPECT_NE(log.Text().find("Mount volume on " + WideToUtf8(unmounted->volumeName) + " to " + letter + "\\"),
            std::string::npos)
      << log.Text();
  unmounted->Close();

  CPartitionStorage* lettered = disk->GetPartition(3);
  EXPECT_EQ(WideToUtf8(lettered->driveText), "G:");
  ASSERT_EQ(lettered->Dismount(1, 0), 0u);
  EXPECT_EQ(lettered->driveText[0], 0);
  EXPECT_EQ(lettered->useVolumeHandle, 0);
  EXPECT_EQ(lettered->volumeHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ((GetLogicalDrives() >> ('G' - 'A')) & 1, 0u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("|N| [ImageLib] Mount point G:\\ is deleted"), std::string::npos) << text;
  EXPECT_NE(text.find("|N| [ImageLib] Target, partition 3, G:, FAT16 is dismounted"), std::string::npos) << text;
}

}  // namespace
