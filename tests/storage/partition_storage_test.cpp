// Partitions of a machine with volumes: names with and without a drive
// letter, reading through the volume or the disk, used bytes, writing
// under a lock, dismounting, and the classes without a file system.
#include "storage/partition_storage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "log_capture.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "storage/disk_storage.h"
#include "storage/unknown_partition.h"
#include "partition_test_disk.h"
#include "support/disk_machine.h"

namespace {

// Each unit is cast down to one char, so only ASCII text survives; the names compared in this test
// contain nothing else. The text must end in a null.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

// SetUp builds a fresh machine and disk for every test, so a test may dismount a volume, overwrite
// a volume name or clean the disk without affecting the next one.
class PartitionStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    // sfdisk counts in 512-byte sectors and mkfs.vfat takes its size in KiB: 32768 sectors are
    // 16384 KiB, and 16384 sectors are 8192 KiB. The offsets are sectors again and must equal the
    // partition starts. The third partition gets neither a file system nor a volume.
    ASSERT_TRUE(MakePartitionedDisk(
        m, "64M",
        "printf 'label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, size=16384, type=c\\n"
        "start=51200, size=8192, type=da\\n' | sfdisk -q $IMG && "
        "mkfs.vfat -F 16 -s 1 -n LETTERED --offset=2048 $IMG 16384 >/dev/null && "
        "mkfs.vfat -F 32 -s 1 -n NOLETTER --offset=34816 $IMG 8192 >/dev/null",
        "\"friendlyName\": \"Vol Disk\", \"partitions\": [{\"number\": 1, \"volume\": true, "
        "\"letters\": [\"F:\"]}, {\"number\": 2, \"volume\": true}, {\"number\": 3, \"volume\": false}]",
        L"Vol Disk", 3, &disk));
  }
  // Declared before disk, so the disk object is destroyed first, while the machine it was opened
  // on still exists.
  DiskMachine m;
  std::unique_ptr<CDiskStorage> disk;
};

TEST_F(PartitionStorageTest, NamesAndVolumes) {
  CPartitionStorage* lettered = disk->GetPartition(1);
  CPartitionStorage* plain = disk->GetPartition(2);
  CPartitionStorage* hidden = disk->GetPartition(3);
  // The short name joins number, letter and file system; the full name puts the disk's name in
  // front. "N/A" fills the place of a missing letter, whether or not there is a volume.
  EXPECT_EQ(Narrow(lettered->shortName), "Partition 1, F:, FAT16");
  EXPECT_EQ(Narrow(lettered->name), "Vol Disk, partition 1, F:, FAT16");
  EXPECT_EQ(Narrow(plain->shortName), "Partition 2, N/A, FAT32");
  EXPECT_EQ(Narrow(plain->name), "Vol Disk, partition 2, N/A, FAT32");
  EXPECT_EQ(Narrow(hidden->shortName), "Partition 3, N/A, Unknown");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(Narrow(lettered->volumeName).rfind("\\\\?\\Volume{", 0), 0u) << Narrow(lettered->volumeName);
  EXPECT_EQ(Narrow(plain->volumeName).rfind("\\\\?\\Volume{", 0), 0u);
  EXPECT_EQ(hidden->volumeName[0], 0);
  EXPECT_EQ(disk->FindPartitionByVolumeName(plain->volumeName), plain);
  // Initialization leaves every volume closed again.
  EXPECT_EQ(lettered->volumeHandle, INVALID_HANDLE_VALUE);
  // The volume's free space gives the used bytes; a partition without a volume has none.
  EXPECT_GT(lettered->usedBytes, 0u);
  EXPECT_LT(lettered->usedBytes, lettered->Length());
  EXPECT_EQ(hidden->usedBytes, hidden->Length());  // unknown partitions are used whole
  int number = 9;
  EXPECT_EQ(disk->HasSystemPartition(&number), 0);
}

TEST_F(PartitionStorageTest, ReadsThroughTheVolumeOrTheDisk) {
  // Initialization left the volumes closed, so the disk is opened before the handles are used
  // below.
  ASSERT_EQ(disk->Open(1, 0), 0u);
  BYTE* viaPartition = AllocateDiskPage(4096);
  BYTE* viaDisk = AllocateDiskPage(4096);
  for (DWORD i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    CPartitionStorage* p = disk->GetPartition(i);
    // Partitions 1 and 2 have a volume and read through it; partition 3 has none and reads through
    // the disk.
    EXPECT_EQ(p->useVolumeHandle, i < 3 ? 1 : 0);
    // Sector 0 counts from the partition's start, while the disk read needs the absolute byte
    // offset p->Start(). Eight sectors are the same 4096 bytes.
    ASSERT_EQ(p->ReadSectors(0, viaPartition, 8), 0u);
    ASSERT_EQ(disk->Read(p->Start(), viaDisk, 4096), 0u);
    EXPECT_EQ(std::memcmp(viaPartition, viaDisk, 4096), 0);
    // Read takes a byte offset within the partition, so 512 must match the second sector of the
    // page just read from the disk.
    ASSERT_EQ(p->Read(p->volumeHandle, 512, viaPartition, 512), 0u);
    EXPECT_EQ(std::memcmp(viaPartition, viaDisk + 512, 512), 0);
  }
  // A read past the partition's volume fails rather than coming back short.
  CPartitionStorage* plain = disk->GetPartition(2);
  // The read starts 512 bytes before the end and asks for 1024, so its second half lies outside.
  EXPECT_NE(plain->Read(plain->volumeHandle, plain->Length() - 512, viaPartition, 1024), 0u);
  FreeDiskPage(viaPartition);
  FreeDiskPage(viaDisk);
}

TEST_F(PartitionStorageTest, WriteUnderLockAndDismount) {
  CPartitionStorage* plain = disk->GetPartition(2);
  ASSERT_EQ(plain->OpenForWrite(0), 0u);
  EXPECT_EQ(plain->locked, 1);
  plain->Close();
  EXPECT_EQ(plain->locked, 0);
  EXPECT_EQ(plain->volumeHandle, INVALID_HANDLE_VALUE);
  // A snapshot device keeps the volume as it is.
  FormatW(plain->snapshotDevice, PARTITION_PATH_CHARS, L"%s", L"\\\\?\\GLOBALROOT\\Device\\Snapshot1");
  EXPECT_EQ(plain->Dismount(1, 1), 0u);
  // Cleared again, because a set snapshot device would also keep the next call from dismounting.
  plain->snapshotDevice[0] = 0;
  // Without an open handle the volume is opened for the dismount.
  EXPECT_EQ(plain->Dismount(0, 1), 0u);
  EXPECT_EQ(plain->useVolumeHandle, 0);
  EXPECT_EQ(plain->volumeHandle, INVALID_HANDLE_VALUE);
  CPartitionStorage* hidden = disk->GetPartition(3);
  // Without a volume there is nothing to lock, and the caller gets this particular error.
  EXPECT_EQ(hidden->OpenForWrite(0), TRX_ERROR_NO_WRITE_HANDLE);
}

TEST_F(PartitionStorageTest, CleanRefusesWithoutForceAndDismountsWithIt) {
  // The refusal needs no open disk; the forced call below comes after Open.
  EXPECT_EQ(disk->Clean(0), TRX_ERROR_DISK_HAS_PARTITIONS);
  ASSERT_EQ(disk->Open(0, 0), 0u);
  ASSERT_EQ(disk->Clean(1), 0u);
  EXPECT_TRUE(disk->partitions.empty());
}

TEST_F(PartitionStorageTest, UsedBytesOfAVolumeThatIsGoneAreNone) {
  LogCapture log(m.folder.path());
  CPartitionStorage* plain = disk->GetPartition(2);
  FormatW(plain->volumeName, PARTITION_PATH_CHARS, L"%s", L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}");
  // A nonzero start value shows that the failing call itself writes the 0.
  UINT64 used = 7;
  EXPECT_EQ(plain->GetUsedBytes(&used), 0);
  EXPECT_EQ(used, 0u);
  EXPECT_NE(log.Text().find("|W| [ImageLib] Could not get free space for \\\\?\\Volume{00000000-0000-0000-0000-"
                            "000000000000}, rc: 3"),
            std::string::npos)
      << log.Text();
  // An empty name ends in the same result as a failed query: return value 0 and no used bytes.
  plain->volumeName[0] = 0;
  used = 7;
  EXPECT_EQ(plain->GetUsedBytes(&used), 0);
  EXPECT_EQ(used, 0u);
}

TEST(UnknownPartitionTest, BitsCoverTheWholePartition) {
  struct Case {
    UINT64 length;
    uint32_t bits;
  } cases[] = {{10000, 3}, {4096, 1}, {8192, 2}, {512, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = PARTITION_STYLE_MBR;
    e.PartitionLength.QuadPart = static_cast<LONGLONG>(c.length);
    e.PartitionNumber = 1;
    e.Mbr.PartitionType = 0xDA;
    CUnknownPartition p(nullptr, e, 1, nullptr);
    CStorageBitmap bitmap;
    int sectorsPerBit = 0;
    ASSERT_EQ(p.GetUsedBitmap(&bitmap, &sectorsPerBit, 1), 0u);
    EXPECT_EQ(sectorsPerBit, 8);
    EXPECT_EQ(bitmap.bitCount, c.bits);
    // As many set bits as bits means that the whole partition counts as used, including the partly
    // filled last unit.
    EXPECT_EQ(bitmap.CountSetBits(), c.bits);
  }
  // A huge partition keeps its bit count within 32 bits by larger units.
  CStorageBitmap bitmap;
  int sectorsPerBit = 0;
  // 2^45 bytes in 4096-byte units would need 2^33 bits. Units of 16 sectors still need 2^32, one
  // more than 32 bits can hold; 32 sectors (2^14 bytes) bring it to 2^31.
  ASSERT_EQ(AllocateWholePartitionBitmap(1ull << 45, 0, &bitmap, &sectorsPerBit), 0u);
  EXPECT_EQ(sectorsPerBit, 32);
  EXPECT_EQ(bitmap.bitCount, 1u << 31);
}

}  // namespace
