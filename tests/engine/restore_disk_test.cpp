// Backup, check and restore of generated disks: whole disks with their
// layout to blank disks of the same and of a larger size, planned moves and
// grows, one partition into a larger one, and the faults that must leave
// the destination without a boot record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/create_image.h"
#include "engine/current_task.h"
#include "engine/restore_image.h"
#include "engine/verify_image.h"
#include "platform/devices.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "platform/timeouts.h"
#include "storage/volume_utils.h"
#include "support/build_trees.h"
#include "support/restore_machine.h"
#include "support/sfdisk_table.h"
#include "support/verify_images.h"

namespace {

using namespace restoretest;

const bool kHostDisksForbidden = (ForbidHostDisks(), true);
constexpr unsigned long long kMiB = 1ull << 20;

class RestoreDiskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine = new RestoreMachine;
    made = machine->Make();
  }
  static void TearDownTestSuite() {
    delete machine;
    machine = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made) << machine->log;
    ClearFaults();
  }
  void TearDown() override {
    ClearFaults();
    SetSystemTimeoutsForTest(SystemTimeouts{});
    g_TaskDisplayer = nullptr;
  }

  // A backup of the whole disk; empty on failure.
  static std::wstring Backup(DWORD disk, DWORD codec, const char* key, const std::string& name) {
    CreateImageParams params;
    params.diskNumber = disk;
    params.compressionId = codec;
    params.encryptAlgorithm = key ? 1 : 0;
    if (key) CopyKeyText(params.key, key);
    params.imagePath = machine->Wide(name);
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    const DWORD rc = CreateDiskImage(params);
    g_TaskDisplayer = nullptr;
    return rc == 0 ? params.imagePath : std::wstring();
  }

  static DWORD Restore(DiskRestoreParams& params, verifytest::RecordingDisplayer& shown) {
    g_TaskDisplayer = &shown;
    const DWORD rc = RestoreImageToDisk(params);
    g_TaskDisplayer = nullptr;
    return rc;
  }

  static DiskRestoreParams WholeDisk(const std::wstring& image, DWORD disk, const char* key) {
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = disk;
    params.sourcePartitionSet = 0x8000FFFF;
    if (key) CopyKeyText(params.key, key);
    return params;
  }

  static bool SectorZeroBlank(DWORD disk) {
    const std::vector<unsigned char> sector = ReadDisk(*machine, disk, 0, 512);
    return sector.size() == 512 && std::all_of(sector.begin(), sector.end(), [](unsigned char b) { return b == 0; });
  }

  static RestoreMachine* machine;
  static bool made;
};

RestoreMachine* RestoreDiskTest::machine = nullptr;
bool RestoreDiskTest::made = false;

struct FileSystemAt {
  const char* kind;
  unsigned long long start, sectors;
};
const std::vector<FileSystemAt> kMbrFileSystems = {{"fat", 2048, 16384}, {"ext", 18432, 16384}, {"ntfs", 36864, 16384}};
const std::vector<FileSystemAt> kGptFileSystems = {{"fat", 2048, 16384}, {"ntfs", 18432, 16384}, {"ext", 34816, 16384}};

TEST_F(RestoreDiskTest, WholeDisksComeBackEqualWithEveryCodecAndKey) {
  const struct {
    DWORD source, destination;
    DWORD codec;
    const char* key;
    bool gpt, sameSize;
  } cases[] = {
      {MBR_SOURCE, MBR_SAME, 0, nullptr, false, true},
      {MBR_SOURCE, MBR_LARGER, 2, "mbr key", false, false},
      {GPT_SOURCE, GPT_SAME, 4, "a key longer than sixteen", true, true},
      {GPT_SOURCE, GPT_LARGER, 0, nullptr, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const std::wstring image = Backup(c.source, c.codec, c.key, "whole" + std::to_string(n++) + ".hpi");
    ASSERT_FALSE(image.empty());
    VerifyImageParams verify;
    verify.imagePath = image;
    if (c.key) CopyKeyText(verify.key, c.key);
    EXPECT_EQ(0u, VerifyImage(verify));

    DiskRestoreParams params = WholeDisk(image, c.destination, c.key);
    verifytest::RecordingDisplayer shown;
    ASSERT_EQ(0u, Restore(params, shown)) << std::string(shown.GetMessageText().begin(), shown.GetMessageText().end());
    EXPECT_EQ(1, shown.finishCalls);
    // The boot sector and a GPT's own sectors are written by the layout
    // update, and counted with it.
    EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes());
    EXPECT_EQ(0x8000FFFFu, params.destinationPartitionSet);
    EXPECT_EQ(0, params.key[0]) << "the key stays in the record after the restore";
    EXPECT_EQ("", CompareRestoredDisk(*machine, c.source, c.destination, c.gpt, c.sameSize));
    for (const FileSystemAt& fs : c.gpt ? kGptFileSystems : kMbrFileSystems)
      EXPECT_EQ("", CheckFileSystem(*machine, c.destination, fs.kind, fs.start, fs.sectors)) << fs.kind;
  }
  // A second whole-disk restore meets partitions: refused unless forced.
  const std::wstring image = Backup(MBR_SOURCE, 0, nullptr, "again.hpi");
  DiskRestoreParams params = WholeDisk(image, MBR_SAME, nullptr);
  verifytest::RecordingDisplayer shown;
  EXPECT_EQ(0x70000041u, Restore(params, shown));
  EXPECT_EQ(0x70000041u, shown.finishResult);
  params = WholeDisk(image, MBR_SAME, nullptr);
  params.force = 1;
  EXPECT_EQ(0u, Restore(params, shown));
}

TEST_F(RestoreDiskTest, PlannedMovesAndGrowsAreReplayedAndBadPlansRefused) {
  const std::wstring image = Backup(GPT_SOURCE, 2, nullptr, "planned.hpi");
  ASSERT_FALSE(image.empty());
  machine->Blank(SPARE);
  // Refused plans leave the blank disk blank: a shrunk partition whose space
  // another one moves into, and a move past the end of the disk.
  const std::vector<std::vector<ResizeOperation>> refused = {
      {{1, 1, 0, 0, 8 * (long long)kMiB, 0, -4 * (long long)kMiB}, {2, 2, 0, 0, 8 * (long long)kMiB, -4 * (long long)kMiB, 0}},
      {{3, 3, 0, 0, 8 * (long long)kMiB, 32 * (long long)kMiB, 0}},
  };
  for (const auto& plan : refused) {
    DiskRestoreParams params = WholeDisk(image, SPARE, nullptr);
    params.plannedChanges = plan;
    verifytest::RecordingDisplayer shown;
    EXPECT_NE(0u, Restore(params, shown));
    EXPECT_TRUE(SectorZeroBlank(SPARE));
  }
  machine->Blank(GPT_LARGER);
  DiskRestoreParams params = WholeDisk(image, GPT_LARGER, nullptr);
  // The ext4 partition moves 16 MiB up; the NTFS one grows into the space.
  params.plannedChanges = {{3, 3, 0, 0, 8 * (long long)kMiB, 16 * (long long)kMiB, 0},
                           {2, 2, 0, 0, 8 * (long long)kMiB, 0, 4 * (long long)kMiB}};
  verifytest::RecordingDisplayer shown;
  ASSERT_EQ(0u, Restore(params, shown));
  std::string table;
  machine->Run("sfdisk -d disk5.img", &table);
  EXPECT_NE(std::string::npos, table.find("start=       18432, size=       24576")) << table;
  EXPECT_NE(std::string::npos, table.find("start=       67584, size=       16384")) << table;
  EXPECT_EQ("", CheckFileSystem(*machine, GPT_LARGER, "fat", 2048, 16384));
  EXPECT_EQ("", CheckFileSystem(*machine, GPT_LARGER, "ntfs", 18432, 24576));
  EXPECT_EQ("", CheckFileSystem(*machine, GPT_LARGER, "ext", 67584, 16384));
}

// A planned grow is made or the restore fails: an ext file system grows with
// its partition (on the partition's bytes, there is no volume for it), and
// a file system nothing can grow here (FAT) fails the restore with the error
// before a byte of the disk is written. A grow whose write-back fails leaves
// the restored partition at its old size, sound, and the job says so.
TEST_F(RestoreDiskTest, PlannedGrowsOfExtAreMadeAndOthersFailTheRestore) {
  SetVolumeRetryDelaysForTest(1, 1);
  const std::wstring image = Backup(GPT_SOURCE, 0, nullptr, "grow.hpi");
  ASSERT_FALSE(image.empty());
  const struct {
    DWORD partition;
    bool failingWrite;
    DWORD expected;
  } cases[] = {{3, false, 0}, {3, true, ERROR_IO_DEVICE}, {1, false, ERROR_NOT_SUPPORTED}};
  // A byte the grow writes past the partition's old end: its first backup
  // superblock, where the grown file system puts it.
  unsigned long long backupSuperblock = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.partition) + (c.failingWrite ? " failing" : ""));
    machine->Blank(GPT_LARGER);
    DiskRestoreParams params = WholeDisk(image, GPT_LARGER, nullptr);
    params.plannedChanges = {{c.partition, c.partition, 0, 0, 8 * (long long)kMiB, 0, 8 * (long long)kMiB}};
    if (c.failingWrite) {
      ASSERT_GT(backupSuperblock, 8 * kMiB);
      ArmFaultOnPath(L"\\\\.\\PhysicalDrive5", IoFault::FailAt(34816 * 512ull + backupSuperblock, ERROR_IO_DEVICE).Writes());
    }
    verifytest::RecordingDisplayer shown;
    EXPECT_EQ(c.expected, Restore(params, shown));
    ClearFaults();
    EXPECT_EQ(c.expected, shown.finishResult);
    std::string out;
    if (c.failingWrite) {
      machine->Run("sfdisk -d disk5.img", &out);
      EXPECT_NE(std::string::npos, out.find("start=       34816, size=       16384")) << out;
      EXPECT_EQ("", CheckFileSystem(*machine, GPT_LARGER, "ext", 34816, 16384));
      const std::wstring& message = shown.GetMessageText();
      EXPECT_EQ(std::string(message.begin(), message.end()),
                "Partition 3 of disk 5 was not resized: it and its file system are at their old size of 8388608 bytes");
      continue;
    }
    if (c.expected != 0) {
      EXPECT_TRUE(SectorZeroBlank(GPT_LARGER)) << "refused after the disk was written";
      continue;
    }
    machine->Run("sfdisk -d disk5.img", &out);
    EXPECT_NE(std::string::npos, out.find("start=       34816, size=       32768")) << out;
    EXPECT_EQ("", CheckFileSystem(*machine, GPT_LARGER, "ext", 34816, 32768));
    // The file system fills the grown partition.
    out.clear();
    machine->Run("dd if=disk5.img of=grown.img bs=512 skip=34816 count=32768 status=none && "
                 "dumpe2fs -h grown.img 2>/dev/null | grep -E '^Block (count|size):' | tr -s ' '; rm -f grown.img",
                 &out);
    EXPECT_EQ("Block count: 16384\nBlock size: 1024\n", out);
    out.clear();
    machine->Run("dd if=disk5.img of=grown.img bs=512 skip=34816 count=32768 status=none && "
                 "dumpe2fs grown.img 2>/dev/null | sed -n 's/^ *Backup superblock at \\([0-9]*\\).*/\\1/p' | head -1; "
                 "rm -f grown.img",
                 &out);
    backupSuperblock = std::stoull("0" + out) * 1024;
  }
  SetVolumeRetryDelaysForTest(1000, 500);
}

// A Cancel while a planned grow waits on a disk that stopped answering (the
// read of the partition's head, the extend's read of the table) ends that
// request and the job as a user abort long before the transfer's time-out;
// the partition and its file system keep their old size.
TEST_F(RestoreDiskTest, ACancelEndsAPlannedGrowThatWaitsOnItsDisk) {
  const std::wstring image = Backup(GPT_SOURCE, 0, nullptr, "cancelgrow.hpi");
  ASSERT_FALSE(image.empty());
  // The grow opens the disk by both of its names.
  const std::wstring destination = L"\\\\*\\PhysicalDrive5";
  const auto restore = [&](verifytest::RecordingDisplayer& shown) {
    machine->Blank(GPT_LARGER);
    DiskRestoreParams params = WholeDisk(image, GPT_LARGER, nullptr);
    params.plannedChanges = {{3, 3, 0, 0, 8 * (long long)kMiB, 0, 8 * (long long)kMiB}};
    return Restore(params, shown);
  };
  // The table reads of a restore with the grow: the last but one is the
  // extend's, the last the length's after it.
  ArmFaultOnPath(destination, IoFault::Count().Controls().Code(IOCTL_DISK_GET_DRIVE_LAYOUT_EX));
  verifytest::RecordingDisplayer counted;
  ASSERT_EQ(0u, restore(counted));
  const ULONGLONG layoutReads = PathFaultMatches(destination);
  ClearFaults();
  ASSERT_GE(layoutReads, 2u);

  SystemTimeouts slow;
  slow.ioTransferMs = 120000;
  SetSystemTimeoutsForTest(slow);
  const IoFault stalls[] = {IoFault::Stall().Reads().At(34816 * 512ull),
                            IoFault::Stall().Controls().Code(IOCTL_DISK_GET_DRIVE_LAYOUT_EX).Nth(layoutReads - 1)};
  for (const IoFault& stall : stalls) {
    SCOPED_TRACE(stall.nth);
    ArmFaultOnPath(destination, stall);
    // Cancelled once the request is held.
    std::thread cancel([&] {
      while (PathFaultMatches(destination) < std::max<ULONGLONG>(stall.nth, 1))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      CancelCurrentTask();
    });
    const auto started = std::chrono::steady_clock::now();
    verifytest::RecordingDisplayer shown;
    EXPECT_EQ(TASK_RESULT_USER_ABORT, restore(shown));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    cancel.join();
    ResetCurrentTaskCancel();
    ClearFaults();
    EXPECT_LT(seconds, 60) << "the Cancel did not end the held request";
    const std::wstring& message = shown.GetMessageText();
    EXPECT_EQ(std::string(message.begin(), message.end()),
              "User abort. Partition 3 of disk 5 was not resized: it and its file system are at their old size of "
              "8388608 bytes");
    std::string out;
    machine->Run("sfdisk -d disk5.img", &out);
    EXPECT_NE(std::string::npos, out.find("start=       34816, size=       16384")) << out;
    EXPECT_EQ("", CheckFileSystem(*machine, GPT_LARGER, "ext", 34816, 16384));
  }
}

TEST_F(RestoreDiskTest, TheDriverReplaysAPlanFileAndRefusesAMalformedOne) {
  const std::wstring image = Backup(GPT_SOURCE, 0, "driver key", "driver.hpi");
  ASSERT_FALSE(image.empty());
  machine->Blank(GPT_LARGER);
  std::string out;
  const std::string driver = testsupport::BinaryDir() + "/tests/tools/trovex-driver restore-disk driver.hpi 5 --layout ";
  ASSERT_EQ(0, machine->Run("printf '%s' '[{\"partition\": 3, \"ordinal\": 3, \"lengthBefore\": 8388608, "
                            "\"moveOffset\": 16777216}]' > plan.json && printf '[{\"partition\": \"3\"}]' > bad.json",
                            &out));
  EXPECT_EQ(2, machine->Run(driver + "--key 'driver key' --plan bad.json", &out)) << out;
  EXPECT_TRUE(SectorZeroBlank(GPT_LARGER));
  EXPECT_EQ(1, machine->Run(driver + "--key wrong --plan plan.json", &out)) << out;
  EXPECT_EQ(std::string::npos, out.find("wrong")) << "the key is never echoed";
  EXPECT_EQ(0, machine->Run(driver + "--key 'driver key' --plan plan.json", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("result: 0x00000000 Success")) << out;
  std::string table;
  machine->Run("sfdisk -d disk5.img", &table);
  EXPECT_NE(std::string::npos, table.find("start=       67584, size=       16384")) << table;
  EXPECT_EQ("", CheckFileSystem(*machine, GPT_LARGER, "ext", 67584, 16384));
}

TEST_F(RestoreDiskTest, OnePartitionIntoALargerOneShrinksTheDestination) {
  const std::wstring image = Backup(MBR_SOURCE, 4, "k", "single.hpi");
  ASSERT_FALSE(image.empty());
  machine->Blank(SPARE);
  std::string out;
  ASSERT_EQ(0, machine->Run("printf 'label: dos\\nstart=4096, size=32768, type=6\\n' | "
                            "sfdisk -q --no-reread --no-tell-kernel disk6.img",
                            &out))
      << out;
  DiskRestoreParams params;
  params.imagePath = image;
  params.destinationDisk = SPARE;
  params.sourcePartitionSet = 0x1;
  params.destinationPartitionSet = 0x1;
  CopyKeyText(params.key, "k");
  verifytest::RecordingDisplayer shown;
  ASSERT_EQ(0u, Restore(params, shown)) << std::string(shown.GetMessageText().begin(), shown.GetMessageText().end());
  machine->Run("sfdisk -d disk6.img", &out);
  EXPECT_NE(std::string::npos, out.find("start=        4096, size=       16384")) << out;
  EXPECT_EQ("", CheckFileSystem(*machine, SPARE, "fat", 4096, 16384));
}

TEST_F(RestoreDiskTest, FaultsLeaveTheDestinationWithoutABootRecord) {
  const std::wstring image = Backup(MBR_SOURCE, 2, nullptr, "faults.hpi");
  ASSERT_FALSE(image.empty());
  const std::string file(image.begin(), image.end());
  // A flipped stored byte: the image's CRC check stops the restore.
  std::vector<uint8_t> bytes = verifytest::ReadFileBytes(file);
  const std::vector<verifytest::StoredExtent> stored = verifytest::ListStoredExtents(bytes);
  ASSERT_FALSE(stored.empty());
  const verifytest::StoredExtent& last = stored.back();
  bytes[last.filePosition + last.storedCount / 2] ^= 0x40;
  verifytest::WriteFileBytes(file + ".bad.hpi", bytes);

  SystemTimeouts quick;
  quick.ioTransferMs = 1000;
  quick.progressMs = 100;
  SetSystemTimeoutsForTest(quick);
  enum Fault { FLIPPED, LAST_WRITE, ABORT };
  const struct {
    Fault fault;
    DWORD expected;  // 0: any failure
  } cases[] = {{FLIPPED, 23}, {LAST_WRITE, 0}, {ABORT, 0x70000001}};
  for (const auto& c : cases) {
    SCOPED_TRACE("fault " + std::to_string(c.fault));
    machine->Blank(MBR_SAME);
    ClearFaults();
    DiskRestoreParams params = WholeDisk(c.fault == FLIPPED ? machine->Wide("faults.hpi.bad.hpi") : image, MBR_SAME,
                                         nullptr);
    // The NTFS volume is copied whole: its last sector is the last write.
    if (c.fault == LAST_WRITE)
      ArmFaultOnPath(L"\\\\.\\PhysicalDrive1", IoFault::FailAt((36864 + 16384) * 512ull - 512, 1117).Writes());
    if (c.fault == ABORT) ArmFaultOnPath(L"\\\\.\\PhysicalDrive1", IoFault::Stall().Writes().Nth(2));
    std::thread cancel;
    if (c.fault == ABORT)
      cancel = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CancelCurrentTask();
      });
    verifytest::RecordingDisplayer shown;
    const DWORD rc = Restore(params, shown);
    if (cancel.joinable()) cancel.join();
    ResetCurrentTaskCancel();
    if (c.expected != 0) { EXPECT_EQ(c.expected, rc); }
    EXPECT_NE(0u, rc);
    EXPECT_EQ(rc, shown.finishResult);
    EXPECT_TRUE(SectorZeroBlank(MBR_SAME));
  }
}

// Partitions restored to a disk of the source's layout: each image partition
// needs a destination partition of its own, checked before a byte is
// written; several go each to the partition at the same place, a logical
// drive too. The numbers are sfdisk's, Windows' way.
TEST_F(RestoreDiskTest, EachImagePartitionNeedsADestinationOfItsOwn) {
  const std::wstring image = Backup(MBR_SOURCE, 0, nullptr, "pairs.hpi");
  ASSERT_FALSE(image.empty());
  std::map<int, DWORD> bit;  // sfdisk's node -> the partition's bit
  const testsupport::OracleTable table = testsupport::SfdiskTable(machine->Image(MBR_SOURCE));
  DWORD number = 0;
  for (const auto& p : table.partitions)
    if (!testsupport::IsExtendedType(p.type)) bit[p.node] = 1u << number++;
  ASSERT_EQ(3u, bit.size());
  const DWORD fat = bit[1], ext = bit[2], ntfs = bit[5];
  const auto sameLayout = [] {
    machine->Blank(MBR_SAME);
    std::string out;
    ASSERT_EQ(0, machine->Run("sfdisk -d disk0.img | sfdisk -q --no-reread --no-tell-kernel disk1.img", &out)) << out;
  };
  const auto checksum = [] {
    std::string out;
    machine->Run("sha256sum < disk1.img", &out);
    return out;
  };
  const struct {
    const char* what;
    DWORD sources, destinations;
  } refused[] = {
      {"two image partitions into one destination", fat | ext, ext},
      {"an image partition whose place is not chosen", fat | ext, fat | ntfs},
      {"a destination too small", fat, 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    sameLayout();
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = MBR_SAME;
    params.sourcePartitionSet = c.sources;
    params.destinationPartitionSet = c.destinations;
    if (c.destinations == 0) {
      // The FAT partition into a partition of 4 MiB.
      std::string out;
      ASSERT_EQ(0, machine->Run("printf 'label: dos\\nstart=2048, size=8192, type=6\\n' | "
                                "sfdisk -q --no-reread --no-tell-kernel disk1.img",
                                &out))
          << out;
      params.destinationPartitionSet = 1;
    }
    const std::string before = checksum();
    verifytest::RecordingDisplayer shown;
    EXPECT_EQ(87u, Restore(params, shown));
    EXPECT_EQ(before, checksum());
  }

  sameLayout();
  DiskRestoreParams params;
  params.imagePath = image;
  params.destinationDisk = MBR_SAME;
  params.sourcePartitionSet = fat | ntfs;
  params.destinationPartitionSet = fat | ntfs;
  verifytest::RecordingDisplayer shown;
  ASSERT_EQ(0u, Restore(params, shown)) << std::string(shown.GetMessageText().begin(), shown.GetMessageText().end());
  EXPECT_EQ("", CheckFileSystem(*machine, MBR_SAME, "fat", 2048, 16384));
  EXPECT_EQ("", CheckFileSystem(*machine, MBR_SAME, "ntfs", 36864, 16384));
  // The ext partition was not asked for: it stays as blank as it was.
  const std::vector<unsigned char> ext2 = ReadDisk(*machine, MBR_SAME, 18432ull * 512, 16384ull * 512);
  EXPECT_TRUE(std::all_of(ext2.begin(), ext2.end(), [](unsigned char b) { return b == 0; }));
}

TEST_F(RestoreDiskTest, RefusalsComeBeforeAnyWrite) {
  const std::wstring image = Backup(MBR_SOURCE, 0, nullptr, "refuse.hpi");
  ASSERT_FALSE(image.empty());
  machine->Blank(SPARE);
  const struct {
    const char* what;
    std::vector<PartitionEntry> sources, destinations;
    DWORD disk;
    DWORD expected;
  } cases[] = {
      {"missing disk", {}, {}, 9, 2},
      {"source number the image does not list", {{7, 0}}, {}, SPARE, 87},
      {"the extended partition as a source", {{3, 0}}, {}, SPARE, 0x7000000F},
      {"destination partition missing", {{1, 0}}, {{1, 0}}, SPARE, 0x70000041},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = c.disk;
    params.sourcePartitions = c.sources;
    params.destinationPartitions = c.destinations;
    verifytest::RecordingDisplayer shown;
    EXPECT_EQ(c.expected, Restore(params, shown));
    EXPECT_EQ(c.expected, shown.finishResult);
    EXPECT_EQ(1, shown.finishCalls);
    EXPECT_TRUE(SectorZeroBlank(SPARE));
  }
  // A wrong key writes nothing either.
  DiskRestoreParams keyed = WholeDisk(Backup(MBR_SOURCE, 0, "right", "keyed.hpi"), SPARE, "wrong");
  verifytest::RecordingDisplayer shown;
  EXPECT_EQ(0x70000013u, Restore(keyed, shown));
  EXPECT_TRUE(SectorZeroBlank(SPARE));
}

}  // namespace
