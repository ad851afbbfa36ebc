// FSCTL_EXTEND_VOLUME on the volumes of a disk image: NTFS and ext grow into
// the rest of their partitions and stay sound by their own tools' checks;
// sizes the file system cannot take, FAT and short requests are refused and
// leave the volume as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fsctl.h"
#include "platform/volumes.h"
#include "support/test_support.h"
#include "volume_machine.h"

namespace {

using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempFolder;

constexpr ULONGLONG kNtfsStart = 2048, kNtfsSectors = 40960;  // 20 MiB partition, 12 MiB file system
constexpr ULONGLONG kFatStart = 43008, kFatSectors = 16384;
constexpr ULONGLONG kExtStart = 59392, kExtSectors = 16384;  // 8 MiB, filled by its file system, free space behind

const char* kMake = R"(set -eu
cd "$1"
truncate -s 64M disk0.img
sfdisk -q --no-reread --no-tell-kernel disk0.img >/dev/null <<'T'
label: dos
label-id: 0x0e7e0d01
start=2048, size=40960, type=7
start=43008, size=16384, type=6
start=59392, size=16384, type=83
T
truncate -s 12M ntfs.img
mkntfs -q -F -Q -c 4096 -H 255 -S 63 -p 2048 -L GROW -T ntfs.img >/dev/null 2>&1
head -c 300000 /dev/urandom > kept.bin
ntfscp -q -f ntfs.img kept.bin kept.bin >/dev/null 2>&1
dd if=ntfs.img of=disk0.img bs=512 seek=2048 conv=notrunc status=none
rm ntfs.img
mkfs.vfat -F 16 -s 2 -n SMALL --offset=43008 disk0.img 8192 >/dev/null 2>&1
E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -F -t ext2 -b 1024 -E offset=$((59392 * 512)) disk0.img 8192
cat > machine.json <<'J'
{"disks": [{"image": "disk0.img", "partitions": [
  {"number": 1, "letters": ["G:"]}, {"number": 2, "letters": ["H:"]}, {"number": 3, "volume": true}]}]}
J
)";

class VolumeExtendTest : public ::testing::Test {
 protected:
  // The images are made once; every test works on its own copy of them.
  static void SetUpTestSuite() { pristine_ = new testsupport::ScriptedFolder(kMake); }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pristine_->ok()) << pristine_->output();
    int status = 0;
    RunShell("cp " + ShellQuote(*pristine_ / "kept.bin") + " " + ShellQuote(*pristine_ / "machine.json") + " " +
                 ShellQuote(folder_.path()),
             &status);
    ASSERT_EQ(status, 0);
    Fresh();
  }
  void TearDown() override { UseMachineDescription(nullptr); }

  // The volume of a partition, by walking the volumes for its extent.
  static std::wstring VolumeAt(ULONGLONG startSector) {
    WCHAR name[64];
    HANDLE find = FindFirstVolumeW(name, 64);
    std::wstring found;
    if (find == INVALID_HANDLE_VALUE) return found;
    do {
      std::wstring path(name);
      path.pop_back();
      HANDLE v = OpenShared(path);
      VOLUME_DISK_EXTENTS e{};
      DWORD returned = 0;
      if (v != INVALID_HANDLE_VALUE &&
          DeviceIoControl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &e, sizeof e, &returned, nullptr) &&
          e.Extents[0].StartingOffset.QuadPart == static_cast<LONGLONG>(startSector * 512))
        found = path;
      if (v != INVALID_HANDLE_VALUE) CloseHandle(v);
    } while (found.empty() && FindNextVolumeW(find, name, 64));
    FindVolumeClose(find);
    return found;
  }
  static DWORD Extend(const std::wstring& volume, void* in, DWORD inSize) {
    HANDLE v = OpenShared(volume);  // read access, as the resize code opens it
    if (v == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD returned = 0;
    DWORD rc = DeviceIoControl(v, FSCTL_EXTEND_VOLUME, in, inSize, nullptr, 0, &returned, nullptr) ? 0 : GetLastError();
    CloseHandle(v);
    return rc;
  }
  static DWORD Extend(const std::wstring& volume, LONGLONG sectors) { return Extend(volume, &sectors, sizeof sectors); }
  // One partition's bytes, for the file systems' own tools.
  std::string Extract(ULONGLONG start, ULONGLONG sectors, const std::string& name) {
    std::string out = folder_ / name;
    RunShell("dd if=" + ShellQuote(folder_ / "disk0.img") + " of=" + ShellQuote(out) + " bs=512 skip=" +
               std::to_string(start) + " count=" + std::to_string(sectors) + " status=none");
    return out;
  }
  std::string Disk() const { return folder_ / "disk0.img"; }
  // The resize code's first step: the ext partition grows by its own size
  // through the disk.
  static bool GrowExtPartition(ULONGLONG sectors = kExtSectors) {
    HANDLE disk = OpenShared(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE);
    if (disk == INVALID_HANDLE_VALUE) return false;
    DISK_GROW_PARTITION grow{};
    grow.PartitionNumber = 3;
    grow.BytesToGrow.QuadPart = static_cast<LONGLONG>(sectors * 512);
    DWORD returned = 0;
    const bool grown = DeviceIoControl(disk, IOCTL_DISK_GROW_PARTITION, &grow, sizeof grow, nullptr, 0, &returned,
                                       nullptr);
    CloseHandle(disk);
    return grown;
  }
  // The grown ext file system checks clean and fills the grown partition.
  void ExpectExtFillsTwiceItsSize() {
    std::string part = Extract(kExtStart, 2 * kExtSectors, "ext.part");
    int status = 0;
    std::string check = RunShell("e2fsck -fn " + ShellQuote(part) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_NE(RunShell("dumpe2fs -h " + ShellQuote(part) + " 2>/dev/null").find("Block count:              16384"),
              std::string::npos);
  }
  // The size of the grown NTFS volume in a partition's bytes as ntfsresize's
  // check gives it (0 when it finds none), with the file put on it unchanged.
  ULONGLONG CheckedNtfsSize(const std::string& part) {
    EXPECT_EQ(RunShell("ntfscat -f " + ShellQuote(part) + " kept.bin 2>/dev/null | sha1sum"),
              RunShell("sha1sum < " + ShellQuote(folder_ / "kept.bin")));
    int status = 0;
    std::string info = RunShell("ntfsresize --info --force --no-progress-bar " + ShellQuote(part) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << info;
    size_t at = info.find("Current volume size: ");
    EXPECT_NE(at, std::string::npos) << info;
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + 21));
  }
  // The disk as it was made.
  bool Untouched() const {
    int status = 0;
    RunShell("cmp -s " + ShellQuote(Disk()) + " " + ShellQuote(*pristine_ / "disk0.img"), &status);
    return status == 0;
  }

  // `sectors` sectors from `start` hold what they held when the disk was made.
  bool SameAsMade(ULONGLONG start, ULONGLONG sectors) const {
    int status = 0;
    RunShell("cmp -i " + std::to_string(start * 512) + " -n " + std::to_string(sectors * 512) + " " +
                 ShellQuote(Disk()) + " " + ShellQuote(*pristine_ / "disk0.img"),
             &status);
    return status == 0;
  }
  // The disk as it was made, described as the machine (again, for the next
  // case of a table).
  void Fresh() {
    int status = 0;
    RunShell("cp --sparse=always " + ShellQuote(*pristine_ / "disk0.img") + " " + ShellQuote(Disk()), &status);
    ASSERT_EQ(status, 0);
    std::string path = folder_ / "machine.json";
    ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str()), ERROR_SUCCESS);
  }

  TempFolder folder_;
  static testsupport::ScriptedFolder* pristine_;
};

testsupport::ScriptedFolder* VolumeExtendTest::pristine_ = nullptr;

TEST_F(VolumeExtendTest, NtfsGrowsIntoItsPartitionAndKeepsItsFiles) {
  std::wstring ntfs = VolumeAt(kNtfsStart);
  ASSERT_FALSE(ntfs.empty());
  ULARGE_INTEGER freeBefore{}, totalBefore{}, freeAfter{}, totalAfter{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"G:\\", &freeBefore, &totalBefore, nullptr));

  // Refusals first: none may touch the disk.
  LONGLONG tooBig = kNtfsSectors + 1, shrink = 12 * 2048 - 100, zero = 0;
  int small = 5;
  EXPECT_EQ(Extend(ntfs, &tooBig, sizeof tooBig), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Extend(ntfs, &shrink, sizeof shrink), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Extend(ntfs, &zero, sizeof zero), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Extend(ntfs, &small, sizeof small), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Extend(ntfs, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Untouched());

  ASSERT_EQ(Extend(ntfs, kNtfsSectors), ERROR_SUCCESS);
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"G:\\", &freeAfter, &totalAfter, nullptr));
  EXPECT_GT(totalAfter.QuadPart, totalBefore.QuadPart + 7ull * 1024 * 1024);
  EXPECT_LE(totalAfter.QuadPart, kNtfsSectors * 512);
  EXPECT_GT(freeAfter.QuadPart, freeBefore.QuadPart);

  std::string part = Extract(kNtfsStart, kNtfsSectors, "ntfs.part");
  // The volume now ends within one cluster of the partition's end.
  ULONGLONG size = CheckedNtfsSize(part);
  EXPECT_GE(size + 4096, kNtfsSectors * 512);
  // The layer's own NTFS answers see the grown volume too.
  HANDLE v = OpenShared(ntfs);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  NTFS_VOLUME_DATA_BUFFER data{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(v, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof data, &returned, nullptr));
  CloseHandle(v);
  EXPECT_EQ(static_cast<ULONGLONG>(data.TotalClusters.QuadPart), size / 4096);
  // Asking again for the size it has is no change.
  EXPECT_EQ(Extend(ntfs, kNtfsSectors), ERROR_SUCCESS);
}

TEST_F(VolumeExtendTest, ExtGrowsAfterItsPartitionGrows) {
  std::wstring ext = VolumeAt(kExtStart);
  ASSERT_FALSE(ext.empty());
  EXPECT_EQ(Extend(ext, kExtSectors + 1), ERROR_INVALID_PARAMETER);  // past the partition
  EXPECT_EQ(Extend(ext, kExtSectors), ERROR_SUCCESS);                // the size it has
  // The resize code's order: the partition grows through the disk, then the volume.
  ASSERT_TRUE(GrowExtPartition());
  ASSERT_EQ(Extend(ext, 2 * kExtSectors), ERROR_SUCCESS);

  ExpectExtFillsTwiceItsSize();
}

// Windows gives an ext partition no volume: its file system is grown through
// the disk and partition numbers, on the partition's bytes.
TEST_F(VolumeExtendTest, ExtGrowsByItsPartitionNumberWithoutAVolume) {
  EXPECT_EQ(ExtendPartitionFileSystem(0, 2, kFatSectors * 512), ERROR_NOT_SUPPORTED);    // FAT
  EXPECT_EQ(ExtendPartitionFileSystem(0, 9, kExtSectors * 512), ERROR_NOT_FOUND);        // no such partition
  EXPECT_EQ(ExtendPartitionFileSystem(0, 3, kExtSectors * 512 + 512), ERROR_INVALID_PARAMETER);  // past it
  EXPECT_TRUE(Untouched());
  ASSERT_TRUE(GrowExtPartition());
  ASSERT_EQ(ExtendPartitionFileSystem(0, 3, 2 * kExtSectors * 512), ERROR_SUCCESS);
  ExpectExtFillsTwiceItsSize();
}

// A partition of an odd number of sectors, as sgdisk gives the last one of a
// GPT disk: the file system takes the whole units that fit, and what it holds
// is written back in full.
TEST_F(VolumeExtendTest, ExtGrowsIntoAPartitionOfAnOddNumberOfSectors) {
  ASSERT_TRUE(GrowExtPartition(kExtSectors + 1));
  const std::string table = RunShell("sfdisk -d " + ShellQuote(Disk()) + " 2>&1");
  ASSERT_NE(table.find("start=       59392, size=       32769"), std::string::npos) << table;
  ASSERT_EQ(ExtendPartitionFileSystem(0, 3, (2 * kExtSectors + 1) * 512), ERROR_SUCCESS);
  // 32769 sectors hold 16384 blocks of 1 KiB.
  ExpectExtFillsTwiceItsSize();
}

TEST_F(VolumeExtendTest, NtfsGrowsToAnOddNumberOfSectors) {
  std::wstring ntfs = VolumeAt(kNtfsStart);
  ASSERT_FALSE(ntfs.empty());
  const ULONGLONG sectors = kNtfsSectors - 1;
  ASSERT_EQ(Extend(ntfs, static_cast<LONGLONG>(sectors)), ERROR_SUCCESS);
  std::string part = Extract(kNtfsStart, sectors, "ntfs.part");
  ULONGLONG size = CheckedNtfsSize(part);
  EXPECT_LE(size, sectors * 512);
  EXPECT_GE(size + 4096, sectors * 512);
  int status = 0;
  std::string fix = RunShell("ntfsfix -n " + ShellQuote(part) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
}

// A write-back that fails puts back what it wrote: the commit (ext's
// superblock, NTFS's boot sector, written last) cut short leaves the old file
// system byte for byte; a commit whose put-back fails as well is reported as
// possible damage, 1393.
TEST_F(VolumeExtendTest, AFailedWriteBackLeavesTheOldFileSystem) {
  enum class Fault { None, LastCutShort, CommitAlwaysFails };
  const struct {
    bool ext;
    Fault fault;
    DWORD expected;
  } cases[] = {
      {true, Fault::None, ERROR_SUCCESS},  {true, Fault::LastCutShort, ERROR_WRITE_FAULT},
      {true, Fault::CommitAlwaysFails, ERROR_DISK_CORRUPT},
      {false, Fault::None, ERROR_SUCCESS}, {false, Fault::LastCutShort, ERROR_WRITE_FAULT},
      {false, Fault::CommitAlwaysFails, ERROR_DISK_CORRUPT},
  };
  const std::wstring disk = L"\\\\.\\PhysicalDrive0";
  ULONGLONG writes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext ? "ext" : "ntfs") + " fault " + std::to_string(static_cast<int>(c.fault)));
    Fresh();
    const ULONGLONG start = c.ext ? kExtStart : kNtfsStart;
    const ULONGLONG sectors = c.ext ? 2 * kExtSectors : kNtfsSectors;
    if (c.ext) ASSERT_TRUE(GrowExtPartition());
    const std::wstring volume = c.ext ? std::wstring() : VolumeAt(kNtfsStart);
    // The old size as ntfsresize sees it, for the check after a failure.
    const ULONGLONG ntfsBefore = c.ext ? 0 : CheckedNtfsSize(Extract(kNtfsStart, kNtfsSectors, "before.part"));
    if (c.fault == Fault::None) ArmFaultOnPath(disk, IoFault::Count().Writes());
    if (c.fault == Fault::LastCutShort) ArmFaultOnPath(disk, IoFault::CutShort(256).Nth(writes).Writes());
    // The superblock's first byte, the boot sector's: the commit's own.
    if (c.fault == Fault::CommitAlwaysFails)
      ArmFaultOnPath(disk, IoFault::FailAt(start * 512 + (c.ext ? 1024 : 0), ERROR_IO_DEVICE).Writes().Always());
    const DWORD rc = c.ext ? ExtendPartitionFileSystem(0, 3, sectors * 512) : Extend(volume, sectors);
    const ULONGLONG matched = PathFaultMatches(disk);
    ClearFaults();
    EXPECT_EQ(rc, c.expected);
    if (c.fault == Fault::None) {
      writes = matched;
      if (c.ext) ExpectExtFillsTwiceItsSize();
      else EXPECT_GE(CheckedNtfsSize(Extract(kNtfsStart, kNtfsSectors, "ntfs.part")) + 4096, kNtfsSectors * 512);
      continue;
    }
    EXPECT_TRUE(SameAsMade(start, sectors));
    if (c.ext) {
      int status = 0;
      std::string check = RunShell("e2fsck -fn " + ShellQuote(Extract(start, kExtSectors, "ext.part")) + " 2>&1", &status);
      EXPECT_EQ(status, 0) << check;
    } else {
      EXPECT_EQ(CheckedNtfsSize(Extract(kNtfsStart, kNtfsSectors, "ntfs.part")), ntfsBefore);
    }
  }
}

TEST_F(VolumeExtendTest, AReadOnlyDiskRefusesTheGrowthAndKeepsItsBytes) {
  std::string path = folder_ / "readonly.json";
  std::ofstream(path) << R"({"disks": [{"image": "disk0.img", "readOnly": true}]})";
  ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str()), ERROR_SUCCESS);
  std::wstring ntfs = VolumeAt(kNtfsStart);
  ASSERT_FALSE(ntfs.empty());
  EXPECT_EQ(Extend(ntfs, kNtfsSectors), ERROR_WRITE_PROTECT);
  EXPECT_TRUE(Untouched());
}

TEST_F(VolumeExtendTest, FatCannotBeGrownHere) {
  std::wstring fat = VolumeAt(kFatStart);
  ASSERT_FALSE(fat.empty());
  EXPECT_EQ(Extend(fat, kFatSectors), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(Untouched());
}

}  // namespace
