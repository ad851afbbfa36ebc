// Whole-disk restores that the destination cannot take are refused before a
// byte of it is written, with words that name the sizes or the partitions,
// and those it can take come back whole: a last partition that ends inside
// a 4 KiB unit (the image keeps that unit whole) restored onto a disk that
// just holds every partition, and one sector short of that.
#include <gtest/gtest.h>

#include <string>

#include "engine/create_image.h"
#include "engine/restore_image.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/fsctl.h"
#include "platform/machine.h"
#include "storage/volume_utils.h"
#include "support/restore_machine.h"
#include "support/build_trees.h"
#include "support/test_support.h"
#include "support/verify_images.h"

namespace {

using testsupport::RunShell;

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

// The last partition of each source ends one sector into a 4 KiB unit, and
// its last sectors hold data (the partition has no file system the probes
// know, so it is copied whole). GPT: partitions end at sector 59393, a disk
// holding them with its backup array and header has 59393 + 33 sectors.
// MBR: partitions end at sector 30721, the disk of exactly that size.
// Every destination starts with a table of its own over random bytes, as a
// used disk does.
const char* kScript = R"(set -e
truncate -s 64M gpt.img
sgdisk -o -U 4e5e0000-1111-4222-8333-444455556666 -n 1:2048:18431 -t 1:0700 -n 2:18432:59392 -t 2:8300 gpt.img >/dev/null
truncate -s 40M mbr.img
printf 'label: dos\nlabel-id: 0x4e5e0001\nstart=2048, size=8192, type=83\nstart=10240, size=20481, type=83\n' |
  sfdisk -q --no-reread --no-tell-kernel mbr.img >/dev/null
# Data in both partitions, the last sectors of the last one included.
dd if=/dev/urandom of=gpt.img bs=512 seek=4096 count=64 conv=notrunc status=none
dd if=/dev/urandom of=gpt.img bs=512 seek=59385 count=8 conv=notrunc status=none
dd if=/dev/urandom of=mbr.img bs=512 seek=4096 count=64 conv=notrunc status=none
dd if=/dev/urandom of=mbr.img bs=512 seek=30713 count=8 conv=notrunc status=none
used() { # FILE SECTORS
  head -c $(($2 * 512)) /dev/urandom > $1
  printf 'label: dos\nstart=2048, size=4096, type=c\n' | sfdisk -q --no-reread --no-tell-kernel $1 >/dev/null
}
used gptfit.img $((59393 + 33))
used gptshort.img $((59393 + 32))
used mbrfit.img 30721
used mbrshort.img 30720
used other.img 81920
# A small FAT volume in use on the other disk: its lock is refused, and only
# a dismount would get the restore in.
mkfs.vfat -F 12 -n INUSE --offset=2048 other.img 2048 >/dev/null
head -c $((40 * 1048576)) /dev/urandom > mbrpart.img
sfdisk -d mbr.img | sfdisk -q --no-reread --no-tell-kernel mbrpart.img >/dev/null
printf '{"disks": [{"image": "gpt.img"}, {"image": "gptfit.img"}, {"image": "gptshort.img"}, {"image": "mbr.img"}, {"image": "mbrfit.img"}, {"image": "mbrshort.img"}, {"image": "other.img", "partitions": [{"number": 1, "volume": true, "inUse": true}]}, {"image": "mbrpart.img"}]}\n' > machine.json
)";

enum : DWORD { GPT = 0, GPT_FIT = 1, GPT_SHORT = 2, MBR = 3, MBR_FIT = 4, MBR_SHORT = 5, OTHER = 6, MBR_PART = 7 };

class RestoreRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    const std::string made = RunShell(kScript, &status, folder.path(), testsupport::Errors::kMerge);
    ASSERT_EQ(0, status) << made;
    ASSERT_EQ(0u, UseMachineDescription(folder.File("machine.json").c_str()));
  }
  void TearDown() override {
    g_TaskDisplayer = nullptr;
    UseMachineDescription(nullptr);
  }

  std::wstring Backup(DWORD disk, const std::vector<PartitionEntry>& partitions, const std::string& name) {
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    CreateImageParams params;
    params.diskNumber = disk;
    params.partitions = partitions;
    params.imagePath = folder.File(name);
    const DWORD rc = CreateDiskImage(params);
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(0u, rc) << WideToUtf8(shown.GetMessageText());
    return params.imagePath;
  }

  // A whole-disk restore with the layout over a used disk; the job's message in `said`.
  DWORD RestoreWhole(const std::wstring& image, DWORD disk, std::string* said) {
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = disk;
    params.sourcePartitionSet = 0x8000FFFF;
    params.force = 1;
    const DWORD rc = RestoreImageToDisk(params);
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(rc, shown.finishResult);
    *said = WideToUtf8(shown.GetMessageText());
    return rc;
  }

  // Whether the volume of the disk's partition still has the files open
  // that it was described with: its lock is then refused. A dismount
  // closes them for good, after it the lock is granted.
  bool StillInUse(DWORD disk, DWORD partition) {
    WCHAR name[MAX_PATH] = {};
    if (FindVolumeNameForPartition(disk, partition, name) != 0) return false;
    std::wstring path = name;
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL locked = DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    const DWORD why = GetLastError();
    if (locked) DeviceIoControl(h, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    return !locked && why == ERROR_ACCESS_DENIED;
  }

  std::string Sum(const std::string& file) { return RunShell("sha1sum < " + file, nullptr, folder.path()); }
  std::string Cmp(const std::string& a, const std::string& b, const std::string& sectors) {
    return RunShell("cmp -n " + std::to_string(std::stoull(sectors) * 512) + " " + a + " " + b + " 2>&1", nullptr,
                    folder.path());
  }

  testsupport::TempFolder folder{"refusal"};
};

// Both disks come back whole: every partition's bytes to its last sector,
// and the table as the source has it (GPT: checked by sgdisk on the
// smaller disk, whose backup header and array lie at its own end).
TEST_F(RestoreRefusalTest, ALastPartitionEndingInsideAUnitRestoresOntoADiskThatJustHoldsIt) {
  const struct {
    DWORD source, destination;
    const char *sourceFile, *destinationFile;
    bool gpt;
  } cases[] = {{GPT, GPT_FIT, "gpt.img", "gptfit.img", true}, {MBR, MBR_FIT, "mbr.img", "mbrfit.img", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sourceFile);
    const std::wstring image = Backup(c.source, {}, std::string(c.sourceFile) + ".hpi");
    std::string said;
    EXPECT_EQ(0u, RestoreWhole(image, c.destination, &said)) << said;
    if (c.gpt) {
      // Partitions 1 and 2, sector for sector.
      EXPECT_EQ("", RunShell("cmp -i 1048576 -n $((57345 * 512)) gpt.img gptfit.img 2>&1", nullptr, folder.path()));
      const std::string verified = RunShell("sgdisk -v gptfit.img 2>&1", nullptr, folder.path());
      EXPECT_NE(std::string::npos, verified.find("No problems found")) << verified;
      const std::string printed = RunShell("sgdisk -p gptfit.img 2>&1 | sed -n '/^Number/,$p'", nullptr, folder.path());
      EXPECT_EQ(RunShell("sgdisk -p gpt.img 2>&1 | sed -n '/^Number/,$p'", nullptr, folder.path()), printed);
    } else {
      EXPECT_EQ("", Cmp(c.sourceFile, c.destinationFile, "30721"));
    }
  }
}

// A partition restore of that last partition into one of its size writes
// the partition to its last sector and nothing after it.
TEST_F(RestoreRefusalTest, ALastPartitionEndingInsideAUnitRestoresIntoAPartitionOfItsSize) {
  const std::wstring image = Backup(MBR, {}, "mbr.hpi");
  RunShell("dd if=mbrpart.img of=after.bin bs=512 skip=30721 status=none", nullptr, folder.path());
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  DiskRestoreParams params;
  params.imagePath = image;
  params.destinationDisk = MBR_PART;
  params.sourcePartitions = {{2, 0}};
  params.destinationPartitions = {{2, 0}};
  EXPECT_EQ(0u, RestoreImageToDisk(params)) << WideToUtf8(shown.GetMessageText());
  g_TaskDisplayer = nullptr;
  EXPECT_EQ("", RunShell("cmp -i $((10240 * 512)) -n $((20481 * 512)) mbr.img mbrpart.img 2>&1", nullptr,
                         folder.path()));
  EXPECT_EQ("", RunShell("dd if=mbrpart.img bs=512 skip=30721 status=none | cmp - after.bin 2>&1", nullptr,
                         folder.path()));
}

// One sector short: refused before the disk is cleaned, the message names
// the disk's size and what the layout needs, and the disk is unchanged.
TEST_F(RestoreRefusalTest, ADiskOneSectorShortIsRefusedAndLeftAsItWas) {
  const struct {
    DWORD source, destination;
    const char *sourceFile, *destinationFile;
    const char* needed;  // bytes the layout needs, from the fixture's sectors
    const char* size;    // the destination's bytes
  } cases[] = {
      {GPT, GPT_SHORT, "gpt.img", "gptshort.img", "30426112", "30425600"},
      {MBR, MBR_SHORT, "mbr.img", "mbrshort.img", "15729152", "15728640"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sourceFile);
    const std::wstring image = Backup(c.source, {}, std::string(c.sourceFile) + ".hpi");
    const std::string before = Sum(c.destinationFile);
    std::string said;
    EXPECT_NE(0u, RestoreWhole(image, c.destination, &said));
    EXPECT_EQ(before, Sum(c.destinationFile));
    EXPECT_NE(std::string::npos, said.find(c.needed)) << said;
    EXPECT_NE(std::string::npos, said.find(c.size)) << said;
    EXPECT_NE(std::string::npos, said.find("not changed")) << said;
  }
}

// An image of chosen partitions has no layout or boot record to lay a disk
// out with: a whole-disk restore of it is refused, the message names the
// partitions the image holds, and the disk keeps its table and bytes.
TEST_F(RestoreRefusalTest, AWholeDiskRestoreOfChosenPartitionsIsRefusedAndNamesThem) {
  const struct {
    DWORD source;
    const char* what;
  } cases[] = {{MBR, "mbr"}, {GPT, "gpt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring image = Backup(c.source, {{1, 0}, {2, 0}}, std::string(c.what) + "-chosen.hpi");
    const std::string before = Sum("other.img");
    std::string said;
    EXPECT_NE(0u, RestoreWhole(image, OTHER, &said));
    EXPECT_EQ(before, Sum("other.img"));
    EXPECT_NE(std::string::npos, said.find("partitions 1, 2")) << said;
    EXPECT_NE(std::string::npos, said.find("not changed")) << said;
  }
}

// The same from the command line: an image of partitions 1 and 2 of the MBR
// disk (set 3), restored with its layout by force.
TEST_F(RestoreRefusalTest, TheDriverRefusesAWholeDiskRestoreOfChosenPartitions) {
  const std::string driver = testsupport::BinaryDir() + "/tests/tools/trovex-driver ";
  const std::string machine = "TROVEX_MACHINE=machine.json TROVEX_NO_HOST_DISKS=1 ";
  int status = -1;
  std::string out = RunShell(machine + driver + "backup 3 chosen.hpi --set 3", &status, folder.path(),
                             testsupport::Errors::kMerge);
  ASSERT_EQ(0, status) << out;
  const std::string before = Sum("other.img");
  out = RunShell(machine + driver + "restore-disk chosen.hpi 6 --layout --force", &status, folder.path(),
                 testsupport::Errors::kMerge);
  EXPECT_NE(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("holds partitions 1, 2 only")) << out;
  EXPECT_NE(std::string::npos, out.find("Disk 6 was not changed")) << out;
  EXPECT_EQ(std::string::npos, out.find("Success")) << out;
  EXPECT_EQ(before, Sum("other.img"));
}

// A destination that is refused keeps its volume as it was, its files open:
// the refusal comes before the volume is opened for write, whose refused
// lock would end in a forced dismount. A partition restore into a partition
// too small, and a volume restore of an image larger than the volume.
TEST_F(RestoreRefusalTest, ARefusedDestinationOfAPartitionRestoreIsNeitherLockedNorDismounted) {
  ASSERT_TRUE(StillInUse(OTHER, 1));
  const std::wstring image = Backup(MBR, {}, "mbr.hpi");
  const std::string before = Sum("other.img");
  {
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    DiskRestoreParams params;
    params.imagePath = image;
    params.destinationDisk = OTHER;
    params.sourcePartitions = {{2, 0}};
    params.destinationPartitions = {{1, 0}};
    EXPECT_NE(0u, RestoreImageToDisk(params));
    g_TaskDisplayer = nullptr;
    const std::string said = WideToUtf8(shown.GetMessageText());
    // The sizes from the fixture: 20481 sectors into 4096.
    EXPECT_NE(std::string::npos, said.find("10486272")) << said;
    EXPECT_NE(std::string::npos, said.find("2097152")) << said;
    EXPECT_NE(std::string::npos, said.find("disk 6 was not changed")) << said;
  }
  EXPECT_TRUE(StillInUse(OTHER, 1)) << "the refused partition restore dismounted its destination";
  EXPECT_EQ(before, Sum("other.img"));
}

TEST_F(RestoreRefusalTest, ARefusedDestinationOfAVolumeRestoreIsNeitherLockedNorDismounted) {
  ASSERT_TRUE(StillInUse(OTHER, 1));
  const std::string before = Sum("other.img");
  const std::wstring volumeImage = folder.File("fat.hpi");
  ASSERT_EQ(0u, restoretest::WriteVolumeImage(folder / "mbr.img", 2048 * 512, 8192 * 512, volumeImage));
  WCHAR volume[MAX_PATH] = {};
  ASSERT_EQ(0u, FindVolumeNameForPartition(OTHER, 1, volume));
  VolumeRestoreParams params;
  params.imagePath = volumeImage;
  SetVolumeRestoreNames(params, volume, L"the small volume");
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  EXPECT_EQ(0x70000041u, RestoreImageToVolume(params));
  g_TaskDisplayer = nullptr;
  const std::string said = WideToUtf8(shown.GetMessageText());
  EXPECT_NE(std::string::npos, said.find("4194304")) << said;
  EXPECT_NE(std::string::npos, said.find("was not changed")) << said;
  EXPECT_TRUE(StillInUse(OTHER, 1)) << "the refused volume restore dismounted its destination";
  EXPECT_EQ(before, Sum("other.img"));
}

}  // namespace
