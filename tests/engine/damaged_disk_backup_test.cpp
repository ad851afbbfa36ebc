// Whole-disk backups of disks made with the standard tools and damaged in
// one field, restored to a blank disk of the same size: every block that the
// undamaged file system uses, and every sector of a partition the layout does
// not list, comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ext_damage.h"
#include "support/ntfs_damage.h"
#include "support/shell_bytes.h"
#include "support/test_support.h"

namespace {

using testsupport::ShellQuote;

constexpr unsigned long long kPartitionStart = 2048;  // sectors

// A source disk0.img made by a script, a blank disk1.img of the same size,
// and the driver run on them.
class DamagedDisk {
 public:
  // `source` adds to the description of disk 0 (its partitions' volumes).
  bool Make(const std::string& script, const std::string& source = "") {
    const std::string all = "set -eu\nexport E2FSPROGS_FAKE_TIME=1700000000\n" + script +
                            "\ntruncate -s $(stat -c %s disk0.img) disk1.img\n"
                            "printf '{\"disks\": [{\"image\": \"disk0.img\"" + (source.empty() ? "" : ", " + source) +
                            "}, {\"image\": \"disk1.img\"}]}\\n' > machine.json\n";
    std::ofstream(folder / "make.sh") << all;
    int status = -1;
    output = Shell("sh make.sh", &status);
    return status == 0;
  }
  std::string Shell(const std::string& command, int* status = nullptr) const {
    return testsupport::RunShell(command, status, folder.path(), testsupport::Errors::kMerge);
  }
  int Driver(const std::string& arguments, std::string* out) const {
    int status = -1;
    // A generous bound: a driver that hangs on a damaged disk fails the test.
    *out = Shell("TROVEX_MACHINE=" + ShellQuote(folder / "machine.json") + " TROVEX_NO_HOST_DISKS=1 timeout 300 " +
                     ShellQuote(testsupport::BinaryDir() + "/tests/tools/trovex-driver") + " " + arguments,
                 &status);
    return status;
  }
  // Backs disk 0 up whole and restores it, layout and all, to disk 1.
  testing::AssertionResult BackUpAndRestore() const {
    std::string out;
    if (Driver("backup 0 whole.hpi", &out) != 0) return testing::AssertionFailure() << "backup: " << out;
    if (Driver("verify whole.hpi", &out) != 0) return testing::AssertionFailure() << "verify: " << out;
    if (Driver("restore-disk whole.hpi 1 --layout --force", &out) != 0)
      return testing::AssertionFailure() << "restore: " << out;
    return testing::AssertionSuccess();
  }
  std::vector<unsigned char> Bytes(const std::string& image, unsigned long long offset, size_t count) const {
    std::ifstream in(folder / image, std::ios::binary);
    std::vector<unsigned char> bytes(count);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }

  testsupport::TempFolder folder{"damaged"};
  std::string output;
};

// Numbers of the blocks debugfs reports in use, from a `testb` listing.
std::set<unsigned long long> UsedBlocks(const std::string& listing) {
  std::set<unsigned long long> used;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    unsigned long long block = 0;
    char rest[32] = {};
    if (std::sscanf(line.c_str(), "Block %llu marked in %31s", &block, rest) == 2 && std::string(rest) == "use")
      used.insert(block);
  }
  return used;
}

// An ext4 of 8 MiB in 1 KiB blocks and four groups at sector 2048 of a
// 16 MiB disk, with files, and its undamaged copy fs0.img; `damage` then
// changes one field of the disk's file system (fs at $FS bytes into disk0.img).
std::string ExtScript(const std::string& features, const std::string& damage) {
  return "rm -rf files; mkdir -p files/dir\n"
         "printf 'hello from trovex\\n' > files/hello.txt\n"
         "head -c 600000 /dev/urandom > files/dir/big.bin\n"
         "head -c 200000 /dev/urandom > files/dir/more.bin\n"
         "truncate -s 16M disk0.img\n"
         "printf 'label: dos\\nstart=2048, size=16384, type=83\\n' | sfdisk -q disk0.img >/dev/null\n"
         "FS=$((2048 * 512))\n"
         "mke2fs -q -F -t ext4 -b 1024 -g 2048 " +
         features +
         " -E offset=$FS -d files disk0.img 8192\n"
         "dd if=disk0.img of=fs0.img bs=1024 skip=1024 count=8192 status=none\n"
         // put OFFSET BYTE writes to disk0.img
         + testsupport::ShellPutBytes("disk0.img") +
         "get() { od -An -tu1 -j \"$1\" -N1 disk0.img | tr -d ' '; }\n" +
         damage +
         "\ndd if=disk0.img of=fs1.img bs=1024 skip=1024 count=8192 status=none\n";
}

// Group 0's descriptor is the first of the table in block 2: BLOCK_UNINIT
// set in its flags, its checksum left as it was.
const char kUninitGroup0[] = "at=$((FS + 2048 + 0x12)); put $at $(( $(get $at) | 2 ))";
// The byte of a bitmap that holds the bits of big.bin's blocks 16 to 23.
const char kClearBitmapByte[] =
    "b=$(debugfs -R 'bmap /dir/big.bin 16' fs0.img 2>/dev/null)\n"
    "g=$(( (b - 1) / 2048 ))\n"
    "bm=$(dumpe2fs fs0.img 2>/dev/null | sed -n \"/^Group $g:/,/^Group/p\" | sed -n 's/.*Block bitmap at \\([0-9]*\\).*/\\1/p' | head -1)\n"
    "put $((FS + bm * 1024 + ((b - 1) % 2048) / 8)) 0";

TEST(DamagedDiskBackupTest, ExtGroupsWhoseDescriptorOrBitmapFailsItsCheckAreCopiedWhole) {
  const struct {
    const char* what;
    const char* features;
    const char* damage;
  } cases[] = {
      {"metadata_csum, BLOCK_UNINIT on group 0", "-O metadata_csum", kUninitGroup0},
      {"metadata_csum, a bitmap byte cleared", "-O metadata_csum", kClearBitmapByte},
      {"uninit_bg, BLOCK_UNINIT on group 0", "-O ^metadata_csum,uninit_bg", kUninitGroup0},
      {"uninit_bg, a bitmap byte cleared", "-O ^metadata_csum,uninit_bg", kClearBitmapByte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DamagedDisk d;
    ASSERT_TRUE(d.Make(ExtScript(c.features, c.damage))) << d.output;
    // The fixture's own facts: the copy is clean, the damaged one is not.
    int status = -1;
    d.Shell("e2fsck -fn fs0.img", &status);
    ASSERT_EQ(status, 0);
    const std::string complaint = d.Shell("e2fsck -fn fs1.img", &status);
    ASSERT_TRUE(status != 0 || complaint.find("checksum") != std::string::npos) << complaint;
    const std::set<unsigned long long> used = UsedBlocks(d.Shell("debugfs -R 'testb 1 8191' fs0.img"));
    ASSERT_GT(used.size(), 1000u);

    // Every block the undamaged file system uses lies in a used range of
    // the partition's region.
    std::string regions;
    ASSERT_EQ(d.Driver("regions 0", &regions), 0) << regions;
    std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
    std::istringstream lines(regions);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("partition 1 ", 0) != 0) continue;
      std::istringstream words(line.substr(line.find(" used") + 5));
      for (std::string w; words >> w;) ranges.emplace_back(std::stoull(w), std::stoull(w.substr(w.find('-') + 1)));
    }
    ASSERT_FALSE(ranges.empty()) << regions;
    size_t missing = 0;
    for (unsigned long long b : used) {
      bool in = false;
      for (const auto& [from, to] : ranges) in = in || (from <= b * 1024 && (b + 1) * 1024 <= to);
      missing += in ? 0 : 1;
    }
    EXPECT_EQ(missing, 0u) << regions;

    ASSERT_TRUE(d.BackUpAndRestore());
    const unsigned long long fs = kPartitionStart * 512;
    size_t differ = 0;
    for (unsigned long long b : used)
      differ += d.Bytes("disk0.img", fs + b * 1024, 1024) != d.Bytes("disk1.img", fs + b * 1024, 1024);
    EXPECT_EQ(differ, 0u);
    // The files read back alike (checksums off: the damage came along).
    const std::string files = d.Shell(
        "dd if=disk1.img of=back.img bs=1024 skip=1024 count=8192 status=none && mkdir -p out && "
        "for f in hello.txt dir/big.bin dir/more.bin; do debugfs -n -c -R \"dump /$f out/$(basename $f)\" back.img "
        ">/dev/null 2>&1; done; "
        "cd out && sha256sum hello.txt big.bin more.bin && cd ../files && sha256sum hello.txt dir/big.bin dir/more.bin");
    std::istringstream sums(files);
    std::vector<std::string> digests;
    for (std::string line; std::getline(sums, line);)
      if (line.size() > 64) digests.push_back(line.substr(0, 64));
    EXPECT_EQ(digests.size(), 6u) << files;
    for (size_t i = 0; i + 3 < digests.size() && i < 3; ++i) EXPECT_EQ(digests[i], digests[i + 3]) << files;
  }
}

// Units (of unitBytes from the partition's start) that differ between the
// damaged source and the restored disk.
size_t DifferingUnits(const DamagedDisk& d, const std::set<unsigned long long>& units, unsigned unitBytes) {
  const unsigned long long fs = kPartitionStart * 512;
  size_t differ = 0;
  for (unsigned long long u : units)
    differ += d.Bytes("disk0.img", fs + u * unitBytes, unitBytes) != d.Bytes("disk1.img", fs + u * unitBytes, unitBytes);
  return differ;
}

// The files' checksums as `readBack` (shell lines run in the folder, which
// leave each file of `names` in out/) gets them, against those recorded in files/.
void ExpectFilesReadBack(const DamagedDisk& d, const std::vector<std::string>& names, const std::string& readBack) {
  std::string list;
  for (const std::string& n : names) list += " " + n;
  const std::string sums = d.Shell("rm -rf out && mkdir -p out && " + readBack + "; for f in" + list +
                                   "; do a=$(sha256sum < out/$(basename $f)); b=$(sha256sum < files/$f); "
                                   "[ \"$a\" = \"$b\" ] || echo \"differs: $f\"; done");
  EXPECT_EQ(sums, "") << readBack;
}

// A 1 KiB-block ext2 (no checksums) of 8191 blocks in four groups of 2048
// at sector 2048 of a 16 MiB disk, filled into its last group, undamaged
// copy fs0.img; `damage` then changes one field of the disk's file system.
std::string Ext2Script(const std::string& damage) {
  return "rm -rf files; mkdir -p files/dir\n"
         "printf 'hello from trovex\\n' > files/hello.txt\n"
         "head -c 600000 /dev/urandom > files/dir/big.bin\n"
         "head -c 200000 /dev/urandom > files/dir/more.bin\n"
         "head -c 5300000 /dev/urandom > files/dir/fill.bin\n"
         // Half of its bits clear: read as a bitmap it passes for one.
         "head -c 65536 /dev/zero | tr '\\0' '\\360' > files/pattern.bin\n"
         "truncate -s 16M disk0.img\n"
         "printf 'label: dos\\nstart=2048, size=16384, type=83\\n' | sfdisk -q disk0.img >/dev/null\n"
         "FS=$((2048 * 512))\n"
         "mke2fs -q -F -t ext2 -b 1024 -g 2048 -E offset=$FS -d files disk0.img 8191\n"
         "dd if=disk0.img of=fs0.img bs=1024 skip=1024 count=8191 status=none\n"
         + testsupport::ShellPutBytes("disk0.img") +
         damage + "\ndd if=disk0.img of=fs1.img bs=1024 skip=1024 count=8191 status=none\n";
}

TEST(DamagedDiskBackupTest, Ext2SuperblocksAndDescriptorsThatContradictTheFileSystemAreCopiedMore) {
  const struct {
    const char* what;
    const char* damage;
  } cases[] = {
      {"s_blocks_count 8191 -> 4095, one bit", "put $((FS + 1024 + 5)) 15"},
      {"s_blocks_count 8191 -> 6148, still four groups", "put32 $((FS + 1024 + 4)) 6148"},
      {"s_blocks_per_group 2048 -> 1024", "put $((FS + 1024 + 33)) 4"},
      {"group 3's block bitmap pointed at file data",
       "put32 $((FS + 2048 + 3 * 32)) $(debugfs -R 'bmap /pattern.bin 0' fs0.img 2>/dev/null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DamagedDisk d;
    ASSERT_TRUE(d.Make(Ext2Script(c.damage))) << d.output;
    // The fixture's own facts: the copy is clean, the damaged one is not, and
    // group 1's backup superblock still reads every file.
    int status = -1;
    d.Shell("e2fsck -fn fs0.img", &status);
    ASSERT_EQ(status, 0);
    const std::string complaint = d.Shell("e2fsck -fn fs1.img", &status);
    ASSERT_TRUE(status != 0 || complaint.find("trying backup blocks") != std::string::npos) << complaint;
    const std::set<unsigned long long> used = UsedBlocks(d.Shell("debugfs -R 'testb 1 8190' fs0.img"));
    ASSERT_GT(used.size(), 6500u);

    ASSERT_TRUE(d.BackUpAndRestore());
    EXPECT_EQ(DifferingUnits(d, used, 1024), 0u);
    ExpectFilesReadBack(d, {"hello.txt", "dir/big.bin", "dir/more.bin", "dir/fill.bin", "pattern.bin"},
                        "dd if=disk1.img of=back.img bs=1024 skip=1024 count=8191 status=none && "
                        "for f in hello.txt dir/big.bin dir/more.bin dir/fill.bin pattern.bin; do "
                        "debugfs -s 2049 -b 1024 -R \"dump /$f out/$(basename $f)\" back.img >/dev/null 2>&1; done");
  }
}

// The sectors a FAT file system uses, read here from its boot sector and
// first table: the boot area, tables and root directory, and every cluster
// whose entry is neither free nor bad.
std::set<unsigned long long> FatUsedSectors(const std::vector<unsigned char>& fs) {
  auto le = [&](size_t at, int bytes) {
    unsigned long long v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | fs[at + static_cast<size_t>(i)];
    return v;
  };
  const unsigned long long spc = fs[13], reserved = le(14, 2), fats = fs[16], root = le(17, 2);
  const unsigned long long total = le(19, 2) != 0 ? le(19, 2) : le(32, 4);
  const bool wide = le(22, 2) == 0;
  const unsigned long long fatSectors = wide ? le(36, 4) : le(22, 2);
  const unsigned long long first = reserved + fats * fatSectors + (root * 32 + 511) / 512;
  std::set<unsigned long long> used;
  for (unsigned long long sector = 0; sector < first; ++sector) used.insert(sector);
  for (unsigned long long n = 2; n < 2 + (total - first) / spc; ++n) {
    unsigned long long v = le(reserved * 512 + n * (wide ? 4 : 2), wide ? 4 : 2);
    if (wide) v &= 0x0FFFFFFF;
    if (v == 0 || v == (wide ? 0x0FFFFFF7ull : 0xFFF7ull)) continue;
    for (unsigned long long k = 0; k < spc; ++k) used.insert(first + (n - 2) * spc + k);
  }
  return used;
}

// A FAT made by `mkfs` in a partition of `mib` MiB at sector 2048, with 40
// files, undamaged copy fs0.img; `damage` then changes the disk's file system
// ($FS its first byte, $R its reserved sectors, $N the sectors of one table).
std::string FatScript(const std::string& mkfs, const std::string& type, int mib, const std::string& damage) {
  return "rm -rf files; mkdir -p files\n"
         "for k in $(seq 0 39); do head -c $(( (k * 7919 % 97 + 1) * 1021 )) /dev/urandom > files/f$k; done\n"
         "truncate -s " + std::to_string(mib + 2) + "M disk0.img\n"
         "printf 'label: dos\\nstart=2048, size=" + std::to_string(mib * 2048) + ", type=" + type +
         "\\n' | sfdisk -q disk0.img >/dev/null\n" + mkfs + " -n DAMAGED --offset=2048 disk0.img " +
         std::to_string(mib * 1024) + " >/dev/null\n"
         "mcopy -i disk0.img@@1048576 files/* ::\n"
         "FS=$((2048 * 512))\n"
         "dd if=disk0.img of=fs0.img bs=512 skip=2048 count=" + std::to_string(mib * 2048) + " status=none\n"
         "u16() { echo $(( $(od -An -tu2 -j $1 -N2 fs0.img) )); }\n"
         "u32() { echo $(( $(od -An -tu4 -j $1 -N4 fs0.img) )); }\n"
         "R=$(u16 14); N=$(u16 22); [ $N -ne 0 ] || N=$(u32 36)\n"
         "echo $R $N > geometry\n"
         + testsupport::ShellPutBytes("disk0.img") +
         damage + "\ndd if=disk0.img of=fs1.img bs=512 skip=2048 count=" + std::to_string(mib * 2048) +
         " status=none\n";
}

TEST(DamagedDiskBackupTest, FatTablesThatDisagreeWithTheirBootSectorOrEachOtherAreCopiedMore) {
  const char* kFat16 = "mkfs.vfat -F 16 -s 4";
  const char* kFat32 = "mkfs.vfat -F 32 -s 1";
  // Shell lines that make back.img, the restored file system, readable
  // again from what the damage left: the second table or the backup boot sector.
  const char* kSecondFat = "dd if=back.img of=back.img bs=512 skip=$((R + N)) seek=$R count=$N conv=notrunc status=none";
  const char* kBackupBoot = "dd if=back.img of=back.img bs=512 skip=6 count=1 conv=notrunc status=none";
  const struct {
    const char* what;
    const char* mkfs;
    const char* type;
    int mib;
    const char* damage;
    const char* fsck;  // what fsck.fat says of the damaged copy
    const char* undo;
  } cases[] = {
      {"FAT16, FAT 1 sectors 1-16 zeroed", kFat16, "6", 16,
       "dd if=/dev/zero of=disk0.img bs=512 seek=$((2048 + R + 1)) count=16 conv=notrunc status=none", "FATs differ",
       kSecondFat},
      {"FAT32, FAT 1 sectors 1-16 zeroed", kFat32, "c", 40,
       "dd if=/dev/zero of=disk0.img bs=512 seek=$((2048 + R + 1)) count=16 conv=notrunc status=none", "FATs differ",
       kSecondFat},
      {"FAT32, sectors per FAT halved", kFat32, "c", 40, "put32 $((FS + 36)) $((N / 2))", "", kBackupBoot},
      {"FAT16, sectors per FAT (byte 22) halved", kFat16, "6", 16, "put $((FS + 22)) $((N / 2))", "",
       "printf \"\\\\$(printf %o $N)\" | dd of=back.img bs=1 seek=22 conv=notrunc status=none"},
      {"FAT32, sectors per cluster 1 -> 3", kFat32, "c", 40, "put $((FS + 13)) 3", "", kBackupBoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DamagedDisk d;
    ASSERT_TRUE(d.Make(FatScript(c.mkfs, c.type, c.mib, c.damage))) << d.output;
    // The fixture's own facts: fsck.fat finds the copy clean and the damaged one not.
    int status = -1;
    const std::string clean = d.Shell("fsck.fat -n fs0.img", &status);
    ASSERT_EQ(status, 0) << clean;
    const std::string complaint = d.Shell("fsck.fat -n fs1.img", &status);
    ASSERT_NE(status, 0) << complaint;
    ASSERT_NE(complaint.find(c.fsck), std::string::npos) << complaint;
    const std::set<unsigned long long> used =
        FatUsedSectors(d.Bytes("fs0.img", 0, static_cast<size_t>(c.mib) << 20));
    ASSERT_GT(used.size(), 4000u);

    ASSERT_TRUE(d.BackUpAndRestore());
    EXPECT_EQ(DifferingUnits(d, used, 512), 0u);
    std::vector<std::string> names;
    for (int k = 0; k < 40; ++k) names.push_back("f" + std::to_string(k));
    ExpectFilesReadBack(d, names,
                        std::string("read R N < geometry && dd if=disk1.img of=back.img bs=512 skip=2048 count=") +
                            std::to_string(c.mib * 2048) + " status=none && " + c.undo +
                            " && mcopy -n -i back.img '::f*' out/");
  }
}

TEST(DamagedDiskBackupTest, AnMbrEntryPastTheDiskEndIsCopiedAsAnAreaAndRestored) {
  DamagedDisk d;
  // Entry 2 covers sectors 12288 to the disk's end (32767) with data of its
  // own, then its length is patched to reach past the end.
  ASSERT_TRUE(d.Make("truncate -s 16M disk0.img\n"
                     "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=12288, size=20480, type=83\\n' | "
                     "sfdisk -q disk0.img >/dev/null\n"
                     "head -c $((20480 * 512)) /dev/urandom | dd of=disk0.img bs=512 seek=12288 conv=notrunc status=none\n"
                     "printf '\\000\\000\\001\\000' | dd of=disk0.img bs=1 seek=$((446 + 16 + 12)) conv=notrunc status=none"))
      << d.output;
  // The fixture's own fact: the table says 65536 sectors from 12288, on a
  // disk of 32768.
  const std::string dump = d.Shell("sfdisk -d disk0.img");
  ASSERT_NE(dump.find("start=       12288, size=       65536"), std::string::npos) << dump;

  std::string regions;
  ASSERT_EQ(d.Driver("regions 0", &regions), 0) << regions;
  ASSERT_TRUE(d.BackUpAndRestore());
  // Every sector after the table's comes back; sector 0 is written from the
  // layout, which does not list the entry.
  int status = -1;
  const std::string compared = d.Shell("cmp -i 512 disk0.img disk1.img", &status);
  EXPECT_EQ(status, 0) << compared << regions;
}

// A 32 MiB ext file system in 1 KiB blocks and four groups of 8192 made by
// mke2fs with `mkfs`, filled by debugfs in order (fill.bin and big.bin, 6 MB
// each, the second mostly in group 1; tail.bin reaches into group 3), at
// sector 2048 of a 34 MiB disk whose entry 1 has `entry` sectors; `more`
// adds sfdisk lines. Undamaged copy fs0.img; `damage` then changes fs.img
// before it goes on the disk, and `after` the disk.
std::string ExtFilledScript(const std::string& mkfs, const std::string& damage, int entry = 65536,
                            const std::string& more = "", const std::string& after = "") {
  return "rm -rf files; mkdir -p files\n"
         "head -c 40960 /dev/urandom > files/small.bin\n"
         "head -c 409600 /dev/urandom > files/mid.bin\n"
         "head -c 6000000 /dev/urandom > files/fill.bin\n"
         "head -c 6000000 /dev/urandom > files/big.bin\n"
         "head -c 13000000 /dev/urandom > files/tail.bin\n"
         "truncate -s 34M disk0.img\n"
         "printf 'label: dos\\nstart=2048, size=" + std::to_string(entry) + ", type=83\\n" + more +
         "' | sfdisk -q disk0.img >/dev/null\n"
         "truncate -s 32M fs.img\n"
         "mke2fs -q -F " + mkfs + " -b 1024 -g 8192 fs.img 32768\n"
         "for f in small.bin mid.bin fill.bin big.bin tail.bin; do "
         "debugfs -w -R \"write files/$f $f\" fs.img >/dev/null 2>&1; done\n"
         "cp fs.img fs0.img\n" +
         testsupport::kShellExtDamage + damage +
         "\ndd if=fs.img of=disk0.img bs=1M seek=1 conv=notrunc status=none\n" + after;
}

// The filled file system's files after `e2fsck -fy` on the damaged source
// (disk0) and on the restored disk (disk1), each side's 32 MiB from sector
// 2048: a line for each that differs from files/ ("disk1: big.bin") and for
// each that differs between the sides ("sides: big.bin").
std::string ExtFilesAfterRepair(const DamagedDisk& d) {
  return d.Shell(
      "for side in disk0 disk1; do dd if=$side.img of=$side.fs bs=1M skip=1 count=32 status=none; "
      "e2fsck -fy $side.fs >/dev/null 2>&1; rm -rf out-$side; mkdir out-$side; "
      "for f in small.bin mid.bin fill.bin big.bin tail.bin; do "
      "debugfs -R \"dump /$f out-$side/$f\" $side.fs >/dev/null 2>&1; "
      "cmp -s files/$f out-$side/$f || echo \"$side: $f\"; done; done; "
      "for f in small.bin mid.bin fill.bin big.bin tail.bin; do cmp -s out-disk0/$f out-disk1/$f || echo \"sides: $f\"; "
      "done");
}

// Bitmaps that call a file's blocks free, with the counts and checksums made
// to agree, and a group flagged as never used under a file's data: the
// backup takes the blocks the inodes claim, and the files come back.
TEST(DamagedDiskBackupTest, ExtBitmapsThatCallFileBlocksFreeAreCheckedAgainstTheInodes) {
  const char* kFreeFiles = "free_file fs.img /small.bin; free_file fs.img /mid.bin";
  const struct {
    const char* what;
    const char* mkfs;
    const char* damage;
  } cases[] = {
      {"ext2, small.bin and mid.bin freed", "-t ext2", kFreeFiles},
      {"ext3, small.bin and mid.bin freed", "-t ext3", kFreeFiles},
      {"ext4 without checksums, small.bin and mid.bin freed", "-t ext4 -O ^metadata_csum", kFreeFiles},
      {"ext4 with metadata_csum, small.bin and mid.bin freed", "-t ext4 -O metadata_csum", kFreeFiles},
      {"ext4 with metadata_csum, group 1 BLOCK_UNINIT under big.bin", "-t ext4 -O metadata_csum",
       "uninit_group fs.img 1"},
      {"ext4 with uninit_bg, group 1 BLOCK_UNINIT under big.bin", "-t ext4 -O ^metadata_csum,uninit_bg",
       "uninit_group fs.img 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DamagedDisk d;
    ASSERT_TRUE(d.Make(ExtFilledScript(c.mkfs, c.damage))) << d.output;
    // The fixture's own facts: the copy is clean; the damaged one's bitmaps
    // disagree with its inodes, and nothing else is amiss.
    int status = -1;
    d.Shell("e2fsck -fn fs0.img", &status);
    ASSERT_EQ(status, 0);
    const std::string complaint = d.Shell("e2fsck -fn fs.img");
    ASSERT_NE(complaint.find("Block bitmap differences"), std::string::npos) << complaint;
    ASSERT_EQ(complaint.find("checksum"), std::string::npos) << complaint;
    // Where group 1 is flagged, it holds most of big.bin.
    if (std::string(c.damage).find("uninit_group") != std::string::npos)
      ASSERT_EQ(d.Shell("debugfs -R 'blocks /big.bin' fs.img 2>/dev/null | tr ' ' '\\n' | "
                        "awk '$1 > 8192 && $1 <= 16384 { n++ } END { print (n > 5000) }'"),
                "1\n");

    ASSERT_TRUE(d.BackUpAndRestore());
    EXPECT_EQ(ExtFilesAfterRepair(d), "");
  }
}

// A file system whose entry was cut short: behind the entry in unpartitioned
// space its tail is copied as an area and restored; where another partition
// lies there, the backup says what it does not keep.
TEST(DamagedDiskBackupTest, AFileSystemPastItsEntryIsKeptWhereNoPartitionLiesBehindIt) {
  {
    SCOPED_TRACE("ext2 of 32 MiB in an entry of 24 MiB");
    DamagedDisk d;
    ASSERT_TRUE(d.Make(ExtFilledScript("-t ext2", "", 49152))) << d.output;
    // The fixture's own fact: tail.bin has blocks past the entry's 24 MiB.
    ASSERT_EQ(d.Shell("debugfs -R 'blocks /tail.bin' fs0.img 2>/dev/null | tr ' ' '\\n' | "
                      "awk '$1 >= 24576 { n++ } END { print (n > 1000) }'"),
              "1\n");
    std::string out;
    ASSERT_EQ(d.Driver("backup 0 whole.hpi", &out), 0) << out;
    EXPECT_EQ(out.find("not kept"), std::string::npos) << out;
    ASSERT_TRUE(d.BackUpAndRestore());
    EXPECT_EQ(ExtFilesAfterRepair(d), "");
  }
  {
    SCOPED_TRACE("ext2 of 32 MiB in an entry of 24 MiB, partition 2 from 28 MiB in");
    DamagedDisk d;
    ASSERT_TRUE(d.Make(ExtFilledScript("-t ext2", "", 49152, "start=59392, size=8192, type=83\\n",
                                       "head -c 4194304 /dev/urandom | dd of=disk0.img bs=512 seek=59392 "
                                       "conv=notrunc status=none\n")))
        << d.output;
    std::string out;
    ASSERT_EQ(d.Driver("backup 0 whole.hpi", &out), 0) << out;
    EXPECT_NE(out.find("message: Success\nPartition 1's file system runs 8388608 bytes past its entry; the 4194304 "
                       "bytes of it from partition 2 on are not kept"),
              std::string::npos)
        << out;
    ASSERT_TRUE(d.BackUpAndRestore());
    // What lay between the entry and partition 2 came back: the sides agree.
    const std::string files = ExtFilesAfterRepair(d);
    EXPECT_EQ(files.find("sides:"), std::string::npos) << files;
    int status = -1;
    d.Shell("cmp -i 512 disk0.img disk1.img", &status);
    EXPECT_EQ(status, 0);
  }
  {
    SCOPED_TRACE("NTFS of 32 MiB in an entry 12 MiB shorter");
    DamagedDisk d;
    ASSERT_TRUE(d.Make("rm -rf files; mkdir -p files\n"
                       "for k in 1 2 3 4 5; do head -c 5000000 /dev/urandom > files/f$k.bin; done\n"
                       "truncate -s 34M disk0.img\n"
                       "printf 'label: dos\\nstart=2048, size=40960, type=7\\n' | sfdisk -q disk0.img >/dev/null\n"
                       "truncate -s 32M fs0.img\n"
                       "mkntfs -q -F -Q -H 255 -S 63 -p 2048 -c 4096 fs0.img >/dev/null 2>&1\n"
                       "for f in files/*; do ntfscp -q -f fs0.img $f ${f#files/} >/dev/null 2>&1; done\n"
                       "dd if=fs0.img of=disk0.img bs=1M seek=1 conv=notrunc status=none\n"))
        << d.output;
    // The fixture's own fact: data lies past the entry's 20 MiB.
    ASSERT_NE(d.Shell("ntfscluster -c 5120-8191 fs0.img 2>/dev/null").find(".bin/$DATA"), std::string::npos);
    ASSERT_TRUE(d.BackUpAndRestore());
    const std::string files = d.Shell(
        "dd if=disk1.img of=back.img bs=1M skip=1 count=32 status=none; "
        "for k in 1 2 3 4 5; do ntfscat -f back.img f$k.bin | cmp -s - files/f$k.bin || echo \"f$k.bin\"; done");
    EXPECT_EQ(files, "");
  }
}

// The clusters the undamaged NTFS uses: every run ntfscluster lists for its
// records (the boot sector's among them, as $Boot's).
std::set<unsigned long long> NtfsUsedClusters(const DamagedDisk& d) {
  return testsupport::NtfsListedClusters(d.Shell(testsupport::kNtfsListTwinRuns));
}

// Every cluster the twin uses comes back on both partitions of disk 1, with
// the damaged bytes set back as the twin has them, and every file reads
// back through ntfscat.
void ExpectNtfsRestoredAsTwin(const DamagedDisk& d) {
  const std::set<unsigned long long> used = NtfsUsedClusters(d);
  ASSERT_GT(used.size(), 500u);
  ASSERT_TRUE(used.count(0) == 1);
  const std::vector<unsigned char> twin = d.Bytes("fs0.img", 0, testsupport::kNtfsDamageBytes);
  const std::vector<unsigned char> damaged = d.Bytes("fs1.img", 0, testsupport::kNtfsDamageBytes);
  ASSERT_EQ(twin.size(), testsupport::kNtfsDamageBytes);
  ASSERT_EQ(damaged.size(), twin.size());
  ASSERT_NE(twin, damaged) << "the damage is done";

  const testing::AssertionResult done = d.BackUpAndRestore();
  ASSERT_TRUE(done);
  for (unsigned long long first : testsupport::kNtfsDamagePartitions) {
    SCOPED_TRACE(first);
    std::vector<unsigned char> back = d.Bytes("disk1.img", first * 512, testsupport::kNtfsDamageBytes);
    ASSERT_EQ(back.size(), twin.size());
    for (size_t i = 0; i < twin.size(); ++i) {
      if (twin[i] != damaged[i]) back[i] = twin[i];
    }
    size_t differ = 0;
    for (unsigned long long cluster : used)
      differ += !std::equal(back.begin() + cluster * 4096, back.begin() + (cluster + 1) * 4096,
                            twin.begin() + cluster * 4096);
    EXPECT_EQ(differ, 0u) << "of " << used.size() << " clusters";
    std::ofstream(d.folder / "back.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(back.data()), static_cast<std::streamsize>(back.size()));
    for (const char* file : testsupport::kNtfsDamageFiles) {
      int status = -1;
      const std::string out = d.Shell(std::string("ntfscat -f back.img ") + file + " | cmp - files/" + file, &status);
      EXPECT_EQ(status, 0) << file << ": " << out;
    }
  }
}

// Each damage that leaves the NTFS's own structures at odds is copied whole,
// on the volume's partition and on the hidden one: restored, with the one
// damaged field set back as the twin has it, every cluster the twin uses is
// the twin's and every file reads back.
TEST(DamagedDiskBackupTest, NtfsWhoseStructuresDisagreeIsCopiedWholeAndRestored) {
  for (const testsupport::NtfsDamage& c : testsupport::kNtfsDamages) {
    SCOPED_TRACE(c.what);
    DamagedDisk d;
    ASSERT_TRUE(d.Make("IMG=disk0.img\n" + testsupport::NtfsDamageScript(c.damage), testsupport::kNtfsDamageVolumes))
        << d.output;
    ExpectNtfsRestoredAsTwin(d);
  }
}

// A $Bitmap whose bits under files' data are cleared, every metadata
// cluster still marked: the backup takes those clusters from the records,
// and the restored files are the twin's, on both partitions.
TEST(DamagedDiskBackupTest, NtfsBitmapThatLeavesFileDataFreeIsBackedUpFromTheRecords) {
  for (const testsupport::NtfsClearedFiles& c : testsupport::kNtfsClearedFiles) {
    SCOPED_TRACE(c.what);
    DamagedDisk d;
    ASSERT_TRUE(d.Make("IMG=disk0.img\n" + testsupport::NtfsDamageScript(testsupport::NtfsClearFileBits(c.files)),
                       testsupport::kNtfsDamageVolumes))
        << d.output;
    ExpectNtfsRestoredAsTwin(d);
  }
}

}  // namespace
