// CDiskStorage over generated machines: geometry, the layout walk that makes
// one object per partition (order, containers, GPT, the boot-sector
// probes), the bus type, the GPT usable area and the refusals.
#include "storage/disk_storage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.h"
#include "platform/errors.h"
#include "storage/partition_storage.h"
#include "support/disk_machine.h"

namespace {

// Builds disk images with partitioning tools, presents them as a machine, and checks what
// CDiskStorage reads back from them. Each test calls AddDisk for its disks, then Use, and only
// then creates storage objects, whose first argument is the disk's position in the order of
// adding. Initialize fills a flat partition list, which GetPartition indexes from 1, while
// topLevel and children point to the same objects as a tree. Some tests skip Initialize and call a
// single query directly. The helper here keeps only the low byte of each character, which is
// enough for the ASCII texts compared.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

// A 64 MiB MBR disk whose partitions are listed out of disk order.
const char* kOutOfOrder =
    "printf 'label: dos\\nlabel-id: 0x11223344\\n"
    "disk0.img1 : start=40960, size=20480, type=83\\n"
    "disk0.img2 : start=2048, size=20480, type=da\\n' | sfdisk -q $IMG";

// Table entry 1 starts at sector 40960 and entry 2 at 2048, so GetPartition(1) must return the
// object made from entry 2.
TEST(DiskStorageTest, PrimariesListedOutOfOrderAreIndexedByStart) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("64M", kOutOfOrder, "\"friendlyName\": \"Out Of Order\"")) << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Out Of Order", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  EXPECT_EQ(disk.initialized, 1);
  // Initialize leaves no handle open behind it.
  EXPECT_EQ(disk.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(disk.length, 64LL << 20);
  EXPECT_EQ(disk.geometry.BytesPerSector, 512u);
  EXPECT_EQ(disk.partitionStyle, PARTITION_STYLE_MBR);
  EXPECT_EQ(disk.firstSector[510], 0x55);
  EXPECT_EQ(disk.firstSector[511], 0xAA);
  ASSERT_EQ(disk.partitions.size(), 2u);
  CPartitionStorage* first = disk.GetPartition(1);
  CPartitionStorage* second = disk.GetPartition(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Start(), 2048u * 512);
  EXPECT_EQ(second->Start(), 40960u * 512);
  // FindPartition takes a partition's own number, while GetPartition takes its place in the list.
  // The two can differ once a container is present.
  EXPECT_EQ(disk.FindPartition(first->PartitionNumber()), first);
  // The second partition covers sectors 40960 to 61439. This range begins 8 sectors into it and is
  // 16 sectors long, so it lies wholly inside.
  EXPECT_EQ(disk.FindPartitionByRange(40960u * 512 + 4096, 8192), second);
  // This range covers sectors 40959 and 40960, one before the partition and one in it. Overlap is
  // not enough: the whole range has to fit.
  EXPECT_EQ(disk.FindPartitionByRange(40960u * 512 - 512, 1024), nullptr);
  EXPECT_EQ(disk.GetFirstPartitionOffset(), 2048u * 512);
  EXPECT_EQ(Narrow(first->shortName), "Partition 1, N/A, Unknown");
  EXPECT_EQ(Narrow(first->name), "Out Of Order, partition 1, N/A, Unknown");
  EXPECT_EQ(disk.HasPartitions(), 1);
  // The 7 is a marker: finding 0 afterwards shows that the output is written even when the answer
  // is no.
  int system = 7;
  EXPECT_EQ(disk.HasSystemPartition(&system), 0);
  EXPECT_EQ(system, 0);
}

TEST(DiskStorageTest, ExtendedContainerHoldsItsLogicalDrives) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("64M",
                        "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=61440, type=5\\n"
                        "start=12288, size=16384, type=83\\nstart=30720, size=16384, type=82\\n"
                        "start=73728, size=8192, type=83\\n' | sfdisk -q $IMG"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  // Primary, container, two logical drives, the primary after the container.
  ASSERT_EQ(disk.partitions.size(), 5u);
  // The container covers sectors 10240 to 71679. The two logical drives inside it appear in the
  // flat list but not at the top level, and the primary at 73728 lies beyond it.
  ASSERT_EQ(disk.topLevel.size(), 3u);
  CPartitionStorage* container = disk.GetPartition(2);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->isContainer, 1);
  // The container takes position 2 in the list but has partition number 0, so the position cannot
  // stand in for the number.
  EXPECT_EQ(container->PartitionNumber(), 0u);
  EXPECT_EQ(Narrow(container->fileSystemName), "Extended");
  EXPECT_EQ(Narrow(container->shortName), "Partition 2, Extended");
  EXPECT_EQ(disk.topLevel[1], container);
  ASSERT_EQ(container->children.size(), 2u);
  // These compare pointers: the container's children are the very objects in the flat list, not
  // copies.
  EXPECT_EQ(container->children[0], disk.GetPartition(3));
  EXPECT_EQ(container->children[1], disk.GetPartition(4));
  EXPECT_EQ(disk.GetPartition(3)->Start(), 12288u * 512);
  EXPECT_EQ(disk.GetPartition(4)->Start(), 30720u * 512);
  EXPECT_EQ(Narrow(disk.GetPartition(4)->fileSystemName), "LINUXSWAP");
  EXPECT_EQ(disk.GetPartition(5)->Start(), 73728u * 512);
  EXPECT_EQ(disk.topLevel[2], disk.GetPartition(5));
}

TEST(DiskStorageTest, GptDiskGetsEveryPartition) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("64M",
                        "printf 'label: gpt\\n"
                        "start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                        "start=6144, size=4096, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n"
                        "start=10240, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
                        "start=14336, size=4096, type=5808C8AA-7E8F-42E0-85D2-E1E90434CFB3\\n"
                        "start=18432, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n"
                        "start=22528, size=4096, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC\\n' | sfdisk -q $IMG"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  std::filesystem::path logDir = m.folder.path();
  // The capture has to begin before Initialize, since the probe messages checked below are logged
  // while it runs.
  LogCapture log(logDir);
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  EXPECT_EQ(disk.partitionStyle, PARTITION_STYLE_GPT);
  ASSERT_EQ(disk.partitions.size(), 6u);
  EXPECT_EQ(Narrow(disk.GetPartition(2)->fileSystemName), "Reserved");
  EXPECT_EQ(Narrow(disk.GetPartition(4)->fileSystemName), "Dynamic");
  EXPECT_EQ(Narrow(disk.GetPartition(5)->fileSystemName), "Unknown");
  // Partitions are 4096 sectors apart; the third, for example, starts at 2048 + 2 * 4096 = 10240.
  for (DWORD i = 1; i <= 6; ++i) EXPECT_EQ(disk.GetPartition(i)->Start(), (2048u + (i - 1) * 4096u) * 512) << i;
  // For this GPT disk the result is the disk's full length, although its first partition starts at
  // sector 2048. The MBR test above gets the real first start.
  EXPECT_EQ(disk.GetFirstPartitionOffset(), static_cast<UINT64>(disk.length));
  // A Linux data partition is probed as ext (this one holds none), not
  // logged as a type nothing probes.
  EXPECT_NE(log.Text().find("Probe EXT2/EXT3 file system, magic not much"), std::string::npos);
  EXPECT_EQ(log.Text().find("Unknown GPT partition type: {0FC63DAF-8483-4772-8E79-3D69D8477DE4}"), std::string::npos);
  UINT64 first = 0, last = 0;
  ASSERT_EQ(disk.GetGptUsableLba(&first, &last), 1);
  EXPECT_EQ(first, 2048u);
  // 64 MiB is 131072 sectors, so the last usable one is 131038. The 33 sectors after it hold the
  // backup entries and the backup header.
  EXPECT_EQ(last, (64u << 11) - 34);
}

// The dd command zeroes sector 16383, the last one, where the backup header lies. The value 40 can
// then come only from the primary header.
TEST(DiskStorageTest, GptUsableAreaFallsBackToThePrimaryHeader) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("8M",
                        "printf 'label: gpt\\nfirst-lba: 40\\nstart=2048, size=4096\\n' | sfdisk -q $IMG && "
                        "dd if=/dev/zero of=$IMG bs=512 seek=$((16384 - 1)) count=1 conv=notrunc status=none"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  // Initialize is not called here, so the test sets the sector size and length itself: 8 MiB at
  // 512 bytes is 16384 sectors.
  disk.geometry.BytesPerSector = 512;
  disk.length = 8 << 20;
  UINT64 first = 0, last = 0;
  ASSERT_EQ(disk.GetGptUsableLba(&first, &last), 1);
  EXPECT_EQ(first, 40u);
  EXPECT_EQ(last, 16384u - 34);
  // The query worked without a prior Open and leaves the handle closed.
  EXPECT_EQ(disk.handle, INVALID_HANDLE_VALUE);
}

TEST(DiskStorageTest, BootSectorsDecideOverTheTypeByte) {
  DiskMachine m;
  // 0x17 is a hidden NTFS entry; 0x0c says FAT32 but holds NTFS; 0x07 says
  // NTFS but holds FAT16; 0x83 without an ext2 superblock.
  ASSERT_TRUE(m.AddDisk("64M",
                        "printf 'label: dos\\nstart=2048, size=16384, type=17\\nstart=18432, size=16384, type=c\\n"
                        "start=34816, size=16384, type=7\\nstart=51200, size=8192, type=83\\n' | sfdisk -q $IMG && "
                        "for p in 2048 18432; do truncate -s 8M n.img && "
                        "mkntfs -q -F -Q -H 255 -S 63 -p $p n.img >/dev/null && "
                        "dd if=n.img of=$IMG bs=512 seek=$p conv=notrunc,sparse status=none; rm -f n.img; done && "
                        "mkfs.vfat -F 16 -s 1 --offset=34816 $IMG 8192 >/dev/null"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  std::filesystem::path logDir = m.folder.path();
  LogCapture log(logDir);
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.partitions.size(), 4u);
  EXPECT_EQ(Narrow(disk.GetPartition(1)->fileSystemName), "NTFS");
  EXPECT_EQ(disk.GetPartition(1)->IsHidden(), 1);
  EXPECT_EQ(Narrow(disk.GetPartition(2)->fileSystemName), "NTFS");
  EXPECT_EQ(Narrow(disk.GetPartition(3)->fileSystemName), "FAT16");
  EXPECT_EQ(Narrow(disk.GetPartition(4)->fileSystemName), "Unknown");
  std::string text = log.Text();
  // A mismatch is logged only where type byte and contents disagree, as in partitions 2 and 3.
  // Partition 1 is marked hidden but does hold NTFS, so the log must have no such line for it.
  EXPECT_NE(text.find("OS reports the file system of disk 0 partition 2 is FAT(0xC), but it isn't"), std::string::npos);
  EXPECT_NE(text.find("OS reports the file system of disk 0 partition 3 is NTFS(0x7), but it isn't"), std::string::npos);
  EXPECT_EQ(text.find("partition 1 is NTFS"), std::string::npos);
  // Nothing was written into the fourth partition, so its magic reads as 0x0.
  EXPECT_NE(text.find("Probe EXT2/EXT3 file system, magic not much 0x0, expected: 0xEF53"), std::string::npos);
}

TEST(DiskStorageTest, PartitionInTheLastFourKilobytesIsRead) {
  DiskMachine m;
  // Two sectors at the very end of the disk: a 4096-byte read there would
  // run past the end.
  ASSERT_TRUE(m.AddDisk("4M", "printf 'label: dos\\nstart=2048, size=4096\\nstart=8190, size=2, type=83\\n' | "
                              "sfdisk -q $IMG"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.partitions.size(), 2u);
  // The partition is sectors 8190 and 8191 of 8192. A 4096-byte read from its start would end 3072
  // bytes past the disk, so the probe has to manage with these 1024 bytes.
  EXPECT_EQ(disk.GetPartition(2)->Length(), 1024u);
}

TEST(DiskStorageTest, SectorSizesOtherThan512And4096AreRefused) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("8M", "true", "\"sectorSize\": 2048")) << m.lastOutput;
  ASSERT_TRUE(m.AddDisk("8M", "printf 'label: gpt\\nsector-size: 4096\\nstart=256, size=512\\n' > t && "
                              "printf 'I\\nt\\nw\\n' | fdisk -b 4096 $IMG >/dev/null 2>&1",
                        "\"sectorSize\": 4096"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage odd(0, 1, L"Odd", nullptr);
  EXPECT_EQ(odd.Initialize(), 0x7000000Fu);
  // A refused sector size leaves the object uninitialized.
  EXPECT_EQ(odd.initialized, 0);
  CDiskStorage big(1, 1, L"Big", nullptr);
  ASSERT_EQ(big.Initialize(), 0u);
  EXPECT_EQ(big.geometry.BytesPerSector, 4096u);
  ASSERT_EQ(big.partitions.size(), 1u);
  // Starts are scaled by the disk's own sector size: 256 * 4096 is 1 MiB, where 512-byte sectors
  // would give 128 KiB.
  EXPECT_EQ(big.GetPartition(1)->Start(), 256u * 4096);
}

TEST(DiskStorageTest, MissingDiskAndUnopenedOperations) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("1M", "true")) << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  // Only disk 0 exists, so Initialize fails for number 5. The queries after it still answer, with
  // 0 or null for nothing found.
  CDiskStorage missing(5, 1, L"None", nullptr);
  EXPECT_NE(missing.Initialize(), 0u);
  EXPECT_EQ(missing.HasPartitions(), 0);
  EXPECT_EQ(missing.GetFirstPartitionOffset(), 0u);
  EXPECT_EQ(missing.FindPartitionByVolumeName(L"\\\\?\\Volume{x}"), nullptr);
  // A disk without a table: raw, no partitions, still initialized.
  CDiskStorage blank(0, 1, L"Blank", nullptr);
  ASSERT_EQ(blank.Initialize(), 0u);
  EXPECT_EQ(blank.partitionStyle, PARTITION_STYLE_RAW);
  EXPECT_TRUE(blank.partitions.empty());
  EXPECT_EQ(blank.HasPartitions(), 0);
  EXPECT_EQ(Narrow(blank.path), "\\\\.\\PhysicalDrive0");
}

TEST(DiskStorageTest, BusTypeByTable) {
  // Row i becomes disk i, because the disks are added in table order. SAS is grouped with SCSI and
  // both ATA names with IDE, while NVMe falls under other.
  struct Case {
    const char* bus;
    int expected;
  } cases[] = {{"scsi", DISK_BUS_SCSI}, {"sas", DISK_BUS_SCSI}, {"sata", DISK_BUS_IDE},
               {"ata", DISK_BUS_IDE},   {"usb", DISK_BUS_USB},  {"nvme", DISK_BUS_OTHER}};
  DiskMachine m;
  for (const Case& c : cases) {
    ASSERT_TRUE(m.AddDisk("1M", "true", std::string("\"bus\": \"") + c.bus + "\"")) << m.lastOutput;
  }
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].bus);
    CDiskStorage disk(static_cast<DWORD>(i), 1, L"Disk", nullptr);
    // The bus type can be asked for without Initialize, and the handle is closed again afterwards.
    EXPECT_EQ(disk.QueryBusType(), 0u);
    EXPECT_EQ(disk.busType, cases[i].expected);
    EXPECT_EQ(disk.handle, INVALID_HANDLE_VALUE);
  }
}

}  // namespace
