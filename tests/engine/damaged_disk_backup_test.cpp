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

#include "support/ntfs_damage.h"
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
         // put BYTE at byte OFFSET of disk0.img
         "put() { printf \"\\\\$(printf %o \"$2\")\" | dd of=disk0.img bs=1 seek=\"$1\" conv=notrunc status=none; }\n"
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

// The clusters the undamaged NTFS uses: every run ntfscluster lists for its
// records (the boot sector's among them, as $Boot's).
std::set<unsigned long long> NtfsUsedClusters(const DamagedDisk& d, const std::string& image) {
  std::set<unsigned long long> used;
  std::istringstream in(
      d.Shell("for n in $(seq 0 127); do ntfscluster -I $n " + image + " 2>/dev/null; done"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long vcn = 0, lcn = 0, length = 0;
    std::string rest;
    if (!(fields >> vcn >> lcn >> length) || (fields >> rest) || lcn < 0) continue;
    for (long long c = lcn; c < lcn + length; ++c) used.insert(static_cast<unsigned long long>(c));
  }
  return used;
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
    const std::set<unsigned long long> used = NtfsUsedClusters(d, "fs0.img");
    ASSERT_GT(used.size(), 500u);
    ASSERT_TRUE(used.count(0) == 1);
    const std::vector<unsigned char> twin = d.Bytes("fs0.img", 0, testsupport::kNtfsDamageBytes);
    const std::vector<unsigned char> damaged = d.Bytes("fs1.img", 0, testsupport::kNtfsDamageBytes);
    ASSERT_EQ(twin.size(), testsupport::kNtfsDamageBytes);
    ASSERT_EQ(damaged.size(), twin.size());
    ASSERT_NE(twin, damaged) << "the damage is done";

    const testing::AssertionResult done = d.BackUpAndRestore();
    EXPECT_TRUE(done);
    if (!done) continue;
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
        const std::string out =
            d.Shell(std::string("ntfscat -f back.img ") + file + " | cmp - files/" + file, &status);
        EXPECT_EQ(status, 0) << file << ": " << out;
      }
    }
  }
}

}  // namespace
