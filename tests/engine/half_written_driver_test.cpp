// A partition restore whose data write fails leaves a partition that no tool
// takes for a file system, and says so; the same restore without the fault
// gives the image's bytes. A backup whose read fails says what failed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/machine.h"
#include "support/build_trees.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

// An NTFS, an ext4 and a FAT32 partition with files on disk 0, and disk 1
// with the same table over a different file system in each partition, as a
// used disk has.
const char kThreeFileSystems[] = R"SH(set -eu
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
mkdir -p files
printf 'hello from trovex\n' > files/hello.txt
head -c 300000 /dev/urandom > files/big.bin
head -c 150000 /dev/urandom > files/other.bin
for d in 0 1; do truncate -s 120M disk$d.img; done
for d in 0 1; do
  sfdisk -q --no-reread --no-tell-kernel disk$d.img >/dev/null <<'T'
label: dos
label-id: 0x0fa17058
start=2048, size=32768, type=7
start=34816, size=32768, type=83
start=67584, size=98304, type=c
T
done
ntfs() { # DISK LABEL
  truncate -s 16M ntfs.img
  mkntfs -q -F -Q -L "$2" -p 2048 -H 255 -S 63 ntfs.img >/dev/null 2>&1
  for f in hello.txt big.bin other.bin; do ntfscp -q ntfs.img files/$f $f; done
  dd if=ntfs.img of=$1 bs=512 seek=2048 conv=notrunc status=none; rm -f ntfs.img
}
ntfs disk0.img TRXNTFS
mke2fs -q -F -t ext4 -b 1024 -E offset=$((34816 * 512)) -d files disk0.img 16384
mkfs.vfat -F 32 -s 1 -n TRXFAT32 --offset=67584 disk0.img 49152 >/dev/null 2>&1
mcopy -i disk0.img@@$((67584 * 512)) files/hello.txt files/big.bin files/other.bin ::/
# The destination's own, older file systems.
ntfs disk1.img OLDNTFS
mke2fs -q -F -t ext2 -b 1024 -E offset=$((34816 * 512)) disk1.img 16384
mkfs.vfat -F 32 -s 1 -n OLDFAT32 --offset=67584 disk1.img 49152 >/dev/null 2>&1
cp --sparse=always disk1.img before1.img
printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}]}\n' > machine.json
)SH";

class HalfWrittenPartitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new testsupport::TempFolder("halfwritten");
    std::ofstream(*folder / "make.sh") << kThreeFileSystems;
    int status = -1;
    log = testsupport::RunShell("sh make.sh", &status, folder->path(), testsupport::Errors::kMerge);
    made = status == 0 && Driver("machine.json", "backup 0 three.hpi", &log) == 0;
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made) << log; }

  static int Driver(const std::string& description, const std::string& arguments, std::string* out) {
    int status = -1;
    const std::string text = testsupport::RunShell(
        "TROVEX_MACHINE=" + testsupport::ShellQuote(*folder / description) + " TROVEX_NO_HOST_DISKS=1 " +
            testsupport::BinaryDir() + "/tests/tools/trovex-driver " + arguments,
        &status, folder->path(), testsupport::Errors::kMerge);
    if (out != nullptr) *out = text;
    return status;
  }
  static std::string Shell(const std::string& command, int* status = nullptr) {
    return testsupport::RunShell(command, status, folder->path(), testsupport::Errors::kMerge);
  }
  // The partition's bytes into part.img.
  static void Extract(const std::string& disk, unsigned start, unsigned count) {
    Shell("dd if=" + disk + " of=part.img bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(count) +
          " status=none");
  }
  // A file of part.img, read with the kind's own tools, as a checksum.
  static std::string FileSum(const std::string& kind, const std::string& name) {
    if (kind == "ntfs") return Shell("ntfscat part.img " + name + " | sha256sum");
    if (kind == "ext4") return Shell("debugfs -R 'cat /" + name + "' part.img 2>/dev/null | sha256sum");
    return Shell("MTOOLS_SKIP_CHECK=1 mtype -i part.img ::/" + name + " | sha256sum");
  }
  // What the kind's own tools say of part.img: "" when it is a file system
  // (by its primary boot sector or superblock) that checks clean and holds
  // the fixture's files.
  static std::string CheckPart(const std::string& kind) {
    int status = -1;
    std::string said;
    if (kind == "ntfs") {
      said = Shell("ntfsinfo -m part.img", &status);
    } else if (kind == "ext4") {
      // dumpe2fs reads the primary superblock alone, as a mount does.
      said = Shell("dumpe2fs -h part.img", &status);
      if (status == 0) said = Shell("e2fsck -fn part.img", &status);
    } else {
      said = Shell("fsck.fat -n part.img", &status);
    }
    if (status != 0) return "does not check (" + std::to_string(status) + "): " + said;
    for (const char* name : {"hello.txt", "big.bin", "other.bin"})
      if (FileSum(kind, name) != Shell(std::string("sha256sum < files/") + name)) return std::string("differs: ") + name;
    return "";
  }

  static testsupport::TempFolder* folder;
  static bool made;
  static std::string log;
};

testsupport::TempFolder* HalfWrittenPartitionTest::folder = nullptr;
bool HalfWrittenPartitionTest::made = false;
std::string HalfWrittenPartitionTest::log;

TEST_F(HalfWrittenPartitionTest, AFailedDataWriteLeavesNoFileSystemAndSaysThePartitionIsIncomplete) {
  const struct {
    const char* kind;
    unsigned number, start, count;
    // Where a copy of the boot sector lies, from the partition's start
    // (NTFS: its last sector; FAT32: sector 6), else 0.
    unsigned copyAt;
  } partitions[] = {{"ntfs", 1, 2048, 32768, 32767}, {"ext4", 2, 34816, 32768, 0}, {"fat32", 3, 67584, 98304, 6}};
  for (const auto& p : partitions) {
    SCOPED_TRACE(p.kind);
    const std::string set = " --source-set " + std::to_string(1u << (p.number - 1)) + " --dest-set " +
                            std::to_string(1u << (p.number - 1));
    // Each restore makes at least three writes: the last of them, for the
    // FAT32, is its boot sector's own.
    for (const unsigned nth : {1u, 2u, 3u}) {
      SCOPED_TRACE("write " + std::to_string(nth) + " fails");
      Shell("cp --sparse=always before1.img disk1.img");
      std::ofstream(*folder / "faulty.json")
          << R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img", "faults": [{"on": "write", "nth": )" << nth
          << R"(, "error": 112}]}]})" << "\n";
      std::string out;
      EXPECT_EQ(1, Driver("faulty.json", "restore-disk three.hpi 1" + set, &out)) << out;
      EXPECT_NE(out.find("the disk is full"), std::string::npos) << out;
      EXPECT_NE(out.find("disk 1 partition " + std::to_string(p.number) + " is incomplete"), std::string::npos) << out;
      // The table is the destination's own.
      EXPECT_EQ(Shell("sfdisk -d before1.img | grep start= | cut -d: -f2"),
                Shell("sfdisk -d disk1.img | grep start= | cut -d: -f2"));
      Extract("disk1.img", p.start, p.count);
      EXPECT_EQ("", Shell("blkid -p -o value -s TYPE part.img")) << "the half-written partition looks like a file system";
      EXPECT_NE("", CheckPart(p.kind)) << "the half-written partition checks clean";
      if (p.copyAt != 0) {
        // The copy of the boot sector is no file system's either.
        EXPECT_EQ("0\n", Shell("dd if=part.img bs=512 skip=" + std::to_string(p.copyAt) +
                               " count=1 status=none | tr -d '\\000' | wc -c"))
            << "the boot sector's copy is left";
      }
      // The other partitions are as they were.
      for (const auto& other : partitions) {
        if (other.number == p.number) continue;
        const std::string range = " bs=512 skip=" + std::to_string(other.start) + " count=" +
                                  std::to_string(other.count) + " status=none | sha256sum";
        EXPECT_EQ(Shell("dd if=before1.img" + range), Shell("dd if=disk1.img" + range)) << other.kind;
      }
    }
    // Without the fault: the image's bytes, checking clean.
    Shell("cp --sparse=always before1.img disk1.img");
    std::string out;
    ASSERT_EQ(0, Driver("machine.json", "restore-disk three.hpi 1" + set, &out)) << out;
    Extract("disk1.img", p.start, p.count);
    EXPECT_EQ("", CheckPart(p.kind)) << out;
    // Its boot sector and superblock are the image's, byte for byte.
    const std::string head = " bs=512 skip=" + std::to_string(p.start) + " count=8 status=none | sha256sum";
    EXPECT_EQ(Shell("dd if=disk0.img" + head), Shell("dd if=disk1.img" + head));
  }
}

// A backup whose read fails inside the ext4 partition's metadata ends with
// what failed, in words, and no image.
TEST_F(HalfWrittenPartitionTest, ABackupWhoseReadFailsSaysWhatFailed) {
  const unsigned long long inExt4 = (34816ull + 600) * 512;
  std::ofstream(*folder / "reads.json") << R"({"disks": [{"image": "disk0.img", "faults": [{"on": "read", "offset": )"
                                        << inExt4 << R"(, "error": 1117}]}, {"image": "disk1.img"}]})" << "\n";
  std::string out;
  EXPECT_EQ(1, Driver("reads.json", "backup 0 failed.hpi", &out)) << out;
  EXPECT_NE(out.find("result: 0x0000045D"), std::string::npos) << out;
  EXPECT_NE(out.find("message: "), std::string::npos) << out;
  EXPECT_NE(out.find("an I/O error; no image was made"), std::string::npos) << out;
  EXPECT_EQ("", Shell("ls | grep failed.hpi"));
}

}  // namespace
