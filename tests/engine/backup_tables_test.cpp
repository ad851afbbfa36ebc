// Backups of disks whose tables are out of the common run, backed up, checked
// and restored, and compared from outside with sfdisk, sgdisk, cmp, fsck and
// the files put on them: logical drives whose chain is not in disk order, a
// logical drive that runs past its extended partition, tables a restore
// refuses (partitions over each other, a GPT entry past the last usable
// sector or past the disk's end, a GPT's protective entry with no GPT
// behind it) and GPTs with more slots in use than an image records.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/timeouts.h"
#include "storage/partition_mask.h"
#include "support/scripted_disks.h"
#include "support/sfdisk_table.h"
#include "support/test_support.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

enum Disk : DWORD {
  ORDER_SOURCE = 0,    // logical drives in the chain at 60000, 12288 and 36000: ext2, FAT16, ext4
  ORDER_BLANK = 1,
  PAST_SOURCE = 2,     // logical 6 runs 10240 sectors past its extended partition
  PAST_BLANK = 3,
  OVERLAP_SOURCE = 4,  // MBR entries 1 and 2 share sectors 12288 - 18431
  OVERLAP_BLANK = 5,
  GPT_PAST_SOURCE = 6, // GPT entry 2 ends past the last usable sector, CRCs sound
  GPT_PAST_BLANK = 7,
  SLOTS_195 = 8,       // GPT whose highest slot in use is 195
  SLOTS_196 = 9,       // the same with slot 196
  RECORDS_SOURCE = 10, // extended boot records with slots their layout does not list, see kMakeScript
  RECORDS_BLANK = 11,
  GPT_END_SOURCE = 12, // 64 MiB GPT whose entry 2 runs to sector 200000, CRCs sound
  GPT_END_BLANK = 13,
  LONE_EE_SOURCE = 14, // MBR entry 1 of type 0xEE over the disk, no GPT behind it
  LONE_EE_BLANK = 15,
};

const char kMakeScript[] = R"SH(set -eu
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
files() { rm -rf "$1"; mkdir -p "$1/dir"; printf 'hello from %s\n' "$1" > "$1/hello.txt";
          head -c "$2" /dev/urandom > "$1/dir/big.bin"; }
sf() { sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null; }

# The chain lists logical 5 at 60000, then 6 at 12288 and 7 at 36000.
truncate -s 64M disk0.img
sf disk0.img <<'T'
label: dos
label-id: 0x5e570e57
start=2048, size=129024, type=5
start=60000, size=16384, type=83
start=12288, size=16384, type=6
start=36000, size=16384, type=83
T
files p5 3000000; files p6 2500000; files p7 2000000
mke2fs -q -F -t ext2 -b 1024 -E offset=$((60000 * 512)) -L five -d p5 disk0.img 8192
mkfs.vfat -F 16 -s 2 -S 512 -i 00000F16 -n SIX --offset=12288 disk0.img 8192 >/dev/null
mcopy -i disk0.img@@$((12288 * 512)) -s -m p6/hello.txt p6/dir ::/
mke2fs -q -F -t ext4 -b 1024 -E offset=$((36000 * 512)) -L seven -d p7 disk0.img 8192
truncate -s 64M disk1.img

# Logical 6 at 16384 is listed with 6144 sectors, then its record claims
# 16384: it ends at 32767, the extended partition at 22527.
truncate -s 32M disk2.img
sf disk2.img <<'T'
label: dos
label-id: 0x5e570e02
start=2048, size=20480, type=5
start=4096, size=8192, type=83
start=16384, size=6144, type=83
T
files p2a 1000000; files p2b 3000000
mke2fs -q -F -t ext2 -b 1024 -E offset=$((4096 * 512)) -L inside -d p2a disk2.img 4096
mke2fs -q -F -t ext2 -b 1024 -E offset=$((16384 * 512)) -L past -d p2b disk2.img 8192
second=$((2048 + $(u32 disk2.img $((2048 * 512 + 446 + 16 + 8)))))
put disk2.img $((second * 512 + 446 + 12)) "$(le32 16384)"
truncate -s 32M disk3.img

# Entry 2 starts inside entry 1; both hold an ext2 file system.
truncate -s 32M disk4.img
sf disk4.img <<'T'
label: dos
label-id: 0x5e570e04
start=2048, size=16384, type=83
start=20480, size=20480, type=83
T
files p4a 2000000; files p4b 2000000
mke2fs -q -F -t ext2 -b 1024 -E offset=$((2048 * 512)) -d p4a disk4.img 8192
mke2fs -q -F -t ext2 -b 1024 -E offset=$((20480 * 512)) -d p4b disk4.img 8192
put disk4.img $((446 + 16 + 8)) "$(le32 12288)"
put disk4.img $((446 + 16 + 12)) "$(le32 28672)"
truncate -s 32M disk5.img

# GPT entry 2 moved to end at 65530, past the last usable sector 65502 (into
# the backup entry array), in both arrays, with every CRC made anew; data in
# its last usable sectors.
truncate -s 32M disk6.img
sgdisk -o -n 1:2048:+8M -n 2:0:0 disk6.img >/dev/null
files p6a 2000000
mke2fs -q -F -t ext2 -b 1024 -E offset=$((2048 * 512)) -d p6a disk6.img 8192
head -c $((100 * 512)) /dev/urandom | dd of=disk6.img bs=512 seek=65400 conv=notrunc status=none
gpt_end disk6.img 2 65530
truncate -s 32M disk7.img

# 256 slots of which only slot 195 (or 196) is in use.
for d in 8 9; do
  truncate -s 8M disk$d.img
  sgdisk -o --resize-table=256 -n $((187 + d)):2048:+2M disk$d.img >/dev/null
done

# Three logical drives, the first with ext2; in slot 3 of each record: a
# bootable type-0 placeholder (and boot code in the record), an entry past
# the disk's end (sector 70000), an entry over primary 3 (54272 - 55295).
truncate -s 32M disk10.img
sf disk10.img <<'T'
label: dos
label-id: 0x5e570e10
start=2048, size=8192, type=83
start=10240, size=40960, type=5
start=53248, size=12288, type=83
start=12288, size=8192, type=83
start=24576, size=8192, type=83
start=36864, size=8192, type=83
T
files p10 1000000
mke2fs -q -F -t ext2 -b 1024 -E offset=$((12288 * 512)) -L records -d p10 disk10.img 4096
second=$((10240 + $(u32 disk10.img $((10240 * 512 + 446 + 16 + 8)))))
third=$((10240 + $(u32 disk10.img $((second * 512 + 446 + 16 + 8)))))
printf 'boot code of a record' | dd of=disk10.img bs=1 seek=$((10240 * 512)) conv=notrunc status=none
put disk10.img $((10240 * 512 + 446 + 32)) 80
put disk10.img $((second * 512 + 446 + 32 + 4)) 83
put disk10.img $((second * 512 + 446 + 32 + 8)) "$(le32 $((70000 - second)))"
put disk10.img $((second * 512 + 446 + 32 + 12)) "$(le32 100)"
put disk10.img $((third * 512 + 446 + 32 + 4)) 83
put disk10.img $((third * 512 + 446 + 32 + 8)) "$(le32 $((54272 - third)))"
put disk10.img $((third * 512 + 446 + 32 + 12)) "$(le32 1024)"
truncate -s 32M disk11.img

# A disk image cut shorter than its GPT: entry 2 (45056 - 200000) runs past
# the disk's 131072 sectors, in both arrays, every CRC made anew; data in
# the part of it that is on the disk.
truncate -s 64M disk12.img
sgdisk -o -n 1:2048:+8M -n 2:45056:0 disk12.img >/dev/null
files p12 2000000
mke2fs -q -F -t ext2 -b 1024 -E offset=$((2048 * 512)) -d p12 disk12.img 8192
head -c $((200 * 512)) /dev/urandom | dd of=disk12.img bs=512 seek=100000 conv=notrunc status=none
gpt_end disk12.img 2 200000
truncate -s 64M disk13.img

# A protective entry over the whole disk and no GPT header in either place:
# ext2 at 2048 all the same.
truncate -s 32M disk14.img
sf disk14.img <<'T'
label: dos
label-id: 0x5e570e14
start=1, size=65535, type=ee
T
files p14 2000000
mke2fs -q -F -t ext2 -b 1024 -E offset=$((2048 * 512)) -d p14 disk14.img 8192
truncate -s 32M disk15.img

machine_json 16
)SH";

class BackupTablesTest : public ScriptedDisksTest {
 protected:
  static void SetUpTestSuite() { MakeDisks("tables", kMakeScript); }
  static void TearDownTestSuite() { DropDisks(); }

  // A restore of the image's `set` to the same partitions of `disk` (the
  // whole disk with its layout for 0x8000FFFF).
  static DWORD RestoreSet(const std::string& name, DWORD disk, DWORD set, verifytest::RecordingDisplayer& shown) {
    DiskRestoreParams params;
    params.imagePath = folder->File(name);
    params.destinationDisk = disk;
    params.sourcePartitionSet = set;
    if (set != 0x8000FFFF) params.destinationPartitionSet = set;
    return Restore(params, shown);
  }
  // Backup, check and whole-disk restore, each with its figures met.
  static void RoundTrip(DWORD source, DWORD destination, const std::string& name) {
    verifytest::RecordingDisplayer shown;
    ASSERT_EQ(0u, Backup(source, name, shown)) << Text(shown.GetMessageText());
    shown.Reset();
    ASSERT_EQ(0u, Verify(name, shown)) << Text(shown.GetMessageText());
    EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes()) << "check";
    shown.Reset();
    ASSERT_EQ(0u, RestoreSet(name, destination, 0x8000FFFF, shown)) << Text(shown.GetMessageText());
    EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes()) << "restore";
  }
  // "" when the sectors [start, start + count) of both disks are the same.
  static std::string SameSectors(DWORD a, DWORD b, unsigned long long start, unsigned long long count) {
    const std::string skip = std::to_string(start * 512);
    return Output("cmp -i " + skip + ":" + skip + " -n " + std::to_string(count * 512) + " " + Name(a) + " " +
                  Name(b) + " 2>&1");
  }
  // "" when the ext2/3/4 or FAT file system at [start, +count) of the disk
  // checks clean and holds the files of folder `files` as they were made.
  static std::string CheckFiles(DWORD disk, const std::string& kind, unsigned long long start,
                                unsigned long long count, const std::string& files) {
    const std::string part = files + ".part";
    Output("dd if=" + Name(disk) + " of=" + part + " bs=512 skip=" + std::to_string(start) +
           " count=" + std::to_string(count) + " status=none");
    std::string check, text;
    int status = 0;
    if (kind == "ext") {
      status = Run("e2fsck -fn " + part, &check);
      Run("debugfs -R 'dump /hello.txt " + part + ".hello' " + part + " 2>/dev/null; debugfs -R 'dump /dir/big.bin " +
              part + ".big' " + part + " 2>/dev/null; cmp " + part + ".hello " + files + "/hello.txt && cmp " +
              part + ".big " + files + "/dir/big.bin && echo same",
          &text);
    } else {
      status = Run("fsck.fat -n " + part, &check);
      Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + part + " ::/hello.txt " + part + ".hello; MTOOLS_SKIP_CHECK=1 mcopy "
              "-n -i " + part + " ::/dir/big.bin " + part + ".big; cmp " + part + ".hello " + files +
              "/hello.txt && cmp " + part + ".big " + files + "/dir/big.bin && echo same",
          &text);
    }
    Output("rm -f " + part + "*");
    if (status != 0) return kind + " check failed: " + check;
    if (text != "same\n") return kind + " files differ: " + text;
    return "";
  }
  // The disk's bytes [offset, +count) in hex, as od reads them.
  static std::string Hex(DWORD disk, unsigned long long offset, unsigned long long count) {
    return Output("od -An -v -tx1 -j " + std::to_string(offset) + " -N " + std::to_string(count) + " " + Name(disk) +
                  " | tr -d ' \\n'");
  }
  // The sector a record's link (its slot 2) points to, as od reads it.
  static unsigned long long LinkedRecord(DWORD disk, unsigned long long container, unsigned long long record) {
    return container + std::stoull(Output("od -An -tu4 -j " + std::to_string(record * 512 + 446 + 16 + 8) +
                                          " -N4 " + Name(disk) + " | tr -d ' \\n'"));
  }
  // sfdisk's dump without the device's name, which differs between disks.
  static std::string Table(DWORD disk) {
    return Output("sfdisk -d " + Name(disk) + " 2>/dev/null | sed -e 's/^disk[0-9]*.img/disk/' -e '/^device:/d'");
  }
};

// The logical drives of the order fixture, as sfdisk lists them (chain
// order), with the file system and files each was made with.
struct Logical {
  int node;
  const char* kind;
  const char* files;
};
const Logical kLogicals[] = {{5, "ext", "p5"}, {6, "fat", "p6"}, {7, "ext", "p7"}};

TEST_F(BackupTablesTest, LogicalDrivesOutOfDiskOrderAreAllCopiedAndRestored) {
  const testsupport::OracleTable table = testsupport::SfdiskTable(*folder / Name(ORDER_SOURCE));
  ASSERT_EQ(table.partitions.size(), 4u);
  // The program's numbers of the logical drives: Windows numbers them in chain order.
  const std::vector<testsupport::OracleRecord> records = testsupport::OracleRecords(table, true);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].children.size(), 3u);
  auto find = [&](int node) {
    for (const testsupport::OraclePartition& p : table.partitions)
      if (p.node == node) return p;
    return testsupport::OraclePartition{};
  };
  const std::string before = Table(ORDER_SOURCE);
  RoundTrip(ORDER_SOURCE, ORDER_BLANK, "order.hpi");
  EXPECT_EQ(before, Table(ORDER_BLANK));
  for (const Logical& l : kLogicals) {
    SCOPED_TRACE(l.node);
    const testsupport::OraclePartition p = find(l.node);
    EXPECT_EQ("", SameSectors(ORDER_SOURCE, ORDER_BLANK, p.start, p.size));
    EXPECT_EQ("", CheckFiles(ORDER_BLANK, l.kind, p.start, p.size, l.files));
  }

  // Logical 6 alone from the whole image, into the restored disk's logical 6
  // wiped first.
  const testsupport::OraclePartition six = find(6);
  const DWORD sixBit = PartitionMaskBit(static_cast<int>(records[0].children[1].number));
  auto wipeSix = [&] {
    Output("dd if=/dev/zero of=" + Name(ORDER_BLANK) + " bs=512 seek=" + std::to_string(six.start) +
           " count=" + std::to_string(six.size) + " conv=notrunc status=none");
  };
  wipeSix();
  verifytest::RecordingDisplayer shown;
  ASSERT_EQ(0u, RestoreSet("order.hpi", ORDER_BLANK, sixBit, shown)) << Text(shown.GetMessageText());
  EXPECT_GT(shown.GetTotalBytes(), 2500000u);
  EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes());
  EXPECT_EQ("", SameSectors(ORDER_SOURCE, ORDER_BLANK, six.start, six.size));

  // A backup of logicals 6 and 7, the two the chain lists behind 5, and
  // each restored from it.
  shown.Reset();
  const DWORD sixAndSeven = sixBit | PartitionMaskBit(static_cast<int>(records[0].children[2].number));
  ASSERT_EQ(0u, Backup(ORDER_SOURCE, "six-seven.hpi", shown, sixAndSeven)) << Text(shown.GetMessageText());
  shown.Reset();
  ASSERT_EQ(0u, Verify("six-seven.hpi", shown)) << Text(shown.GetMessageText());
  const testsupport::OraclePartition seven = find(7);
  wipeSix();
  Output("dd if=/dev/zero of=" + Name(ORDER_BLANK) + " bs=512 seek=" + std::to_string(seven.start) +
         " count=" + std::to_string(seven.size) + " conv=notrunc status=none");
  shown.Reset();
  ASSERT_EQ(0u, RestoreSet("six-seven.hpi", ORDER_BLANK, sixAndSeven, shown)) << Text(shown.GetMessageText());
  EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes());
  EXPECT_EQ("", SameSectors(ORDER_SOURCE, ORDER_BLANK, six.start, six.size));
  EXPECT_EQ("", SameSectors(ORDER_SOURCE, ORDER_BLANK, seven.start, seven.size));
  EXPECT_EQ("", CheckFiles(ORDER_BLANK, "ext", seven.start, seven.size, "p7"));
}

TEST_F(BackupTablesTest, ALogicalDrivePastItsExtendedPartitionIsCopiedAsAnArea) {
  // The fixture's own facts: sfdisk lists logical 6 to sector 32767, past
  // the extended partition's end at 22527.
  const testsupport::OracleTable table = testsupport::SfdiskTable(*folder / Name(PAST_SOURCE));
  ASSERT_EQ(table.partitions.size(), 3u) << Table(PAST_SOURCE);
  EXPECT_EQ(table.partitions[0].start + table.partitions[0].size, 22528u);
  EXPECT_EQ(table.partitions[2].start, 16384u);
  EXPECT_EQ(table.partitions[2].size, 16384u);
  RoundTrip(PAST_SOURCE, PAST_BLANK, "past.hpi");
  // The entry past its container comes back in its record, its sectors as
  // they were on the disk.
  EXPECT_EQ(Table(PAST_SOURCE), Table(PAST_BLANK));
  EXPECT_EQ("", SameSectors(PAST_SOURCE, PAST_BLANK, 16384, 16384));
  EXPECT_EQ("", CheckFiles(PAST_BLANK, "ext", 16384, 16384, "p2b"));
  EXPECT_EQ("", CheckFiles(PAST_BLANK, "ext", 4096, 8192, "p2a"));
}

// Each extended boot record the image holds comes back over the one the
// table write makes where it says what the layout says: its boot code and
// its slots without a partition with it. One whose other slots claim
// sectors past the disk's end or a listed partition's stays the layout's;
// a failure of that last write, or a stall its time-out ends, says the
// partitions are complete and which entries are missing.
TEST_F(BackupTablesTest, ExtendedBootRecordsComeBackWhereTheyAgreeWithTheLayout) {
  const unsigned long long first = 10240, second = LinkedRecord(RECORDS_SOURCE, first, first),
                           third = LinkedRecord(RECORDS_SOURCE, first, second);
  const struct {
    const char* what;
    unsigned long long record;
    bool comesBack;
  } cases[] = {
      {"boot code and a bootable type-0 placeholder", first, true},
      {"an entry past the disk's end", second, false},
      {"an entry over primary 3", third, false},
  };
  // The fixture's own facts: sfdisk lists what the script made, and slot 3
  // of each record holds what the script put there.
  const std::string table = Table(RECORDS_SOURCE);
  ASSERT_NE(std::string::npos, table.find("start=       36864, size=        8192, type=83")) << table;
  ASSERT_EQ("626f6f7420636f6465", Hex(RECORDS_SOURCE, first * 512, 9));
  ASSERT_EQ("80000000000000000000000000000000", Hex(RECORDS_SOURCE, first * 512 + 446 + 32, 16));
  ASSERT_EQ("83", Hex(RECORDS_SOURCE, second * 512 + 446 + 32 + 4, 1));
  ASSERT_EQ("83", Hex(RECORDS_SOURCE, third * 512 + 446 + 32 + 4, 1));
  RoundTrip(RECORDS_SOURCE, RECORDS_BLANK, "records.hpi");
  EXPECT_EQ(table, Table(RECORDS_BLANK));
  EXPECT_EQ("", CheckFiles(RECORDS_BLANK, "ext", 12288, 8192, "p10"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.comesBack) {
      EXPECT_EQ("", SameSectors(RECORDS_SOURCE, RECORDS_BLANK, c.record, 1));
    } else {
      EXPECT_EQ(std::string(32, '0'), Hex(RECORDS_BLANK, c.record * 512 + 446 + 32, 16));
      EXPECT_EQ("55aa", Hex(RECORDS_BLANK, c.record * 512 + 510, 2));
    }
  }

  // The write of the first record back fails: the last write that touches
  // it, counted on a clean run.
  const std::wstring destination = L"\\\\.\\PhysicalDrive" + std::to_wstring(RECORDS_BLANK);
  const unsigned long long at = first * 512 + 446;
  auto blank = [&] { Output("rm -f " + Name(RECORDS_BLANK) + " && truncate -s 32M " + Name(RECORDS_BLANK)); };
  blank();
  ASSERT_TRUE(ArmFaultOnPath(destination, IoFault::Count().Writes().At(at)));
  verifytest::RecordingDisplayer shown;
  ASSERT_EQ(0u, RestoreSet("records.hpi", RECORDS_BLANK, 0x8000FFFF, shown)) << Text(shown.GetMessageText());
  const ULONGLONG writes = PathFaultMatches(destination);
  ClearFaults();
  ASSERT_GT(writes, 0u);
  blank();
  ASSERT_TRUE(ArmFaultOnPath(destination, IoFault::FailAt(at, ERROR_IO_DEVICE).Writes().Nth(writes)));
  shown.Reset();
  EXPECT_NE(0u, RestoreSet("records.hpi", RECORDS_BLANK, 0x8000FFFF, shown));
  ClearFaults();
  const std::string said = Text(shown.GetMessageText());
  EXPECT_NE(std::string::npos,
            said.find("Disk 11 is restored and its partitions are complete, but the entries of its extended boot "
                      "records that its layout does not list could not be written back"))
      << said;
  EXPECT_EQ(table, Table(RECORDS_BLANK));
  EXPECT_EQ("", CheckFiles(RECORDS_BLANK, "ext", 12288, 8192, "p10"));
  EXPECT_EQ(std::string(32, '0'), Hex(RECORDS_BLANK, first * 512 + 446 + 32, 16));

  // The disk stops answering that write: after the table is written a
  // Cancel is too late, the write's time-out ends it, with the same words.
  blank();
  SystemTimeouts shortWait;
  shortWait.ioTransferMs = 3000;
  SetSystemTimeoutsForTest(shortWait);
  ASSERT_TRUE(ArmFaultOnPath(destination, IoFault::Stall().Writes().At(at).Nth(writes)));
  shown.Reset();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), RestoreSet("records.hpi", RECORDS_BLANK, 0x8000FFFF, shown));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120)) << "the stall holds the restore";
  ClearFaults();
  ResetSystemTimeoutsForTest();
  const std::string told = Text(shown.GetMessageText());
  EXPECT_NE(std::string::npos,
            told.find("Disk 11 is restored and its partitions are complete, but the entries of its extended boot "
                      "records that its layout does not list could not be written back(1460)"))
      << told;
  EXPECT_EQ(table, Table(RECORDS_BLANK));
  EXPECT_EQ("", CheckFiles(RECORDS_BLANK, "ext", 12288, 8192, "p10"));
}

// A table the restore would refuse: a backup of the whole disk copies every
// sector as a disk without a table and comes back byte for byte; a backup of
// chosen partitions is refused before an image is written, naming the entries.
TEST_F(BackupTablesTest, TablesARestoreRefusesAreCopiedWholeOrRefusedNamingTheEntries) {
  const struct {
    DWORD source, blank;
    const char* named;  // the entries the refusal names
    const char* files;  // those of the ext2 at sector 2048
  } cases[] = {
      {OVERLAP_SOURCE, OVERLAP_BLANK,
       "MBR entry 2 (partition 2, type 0x83, sectors 12288 - 40959) overlaps another partition: MBR entry 1 "
       "(partition 1, type 0x83, sectors 2048 - 18431)",
       "p4a"},
      {GPT_PAST_SOURCE, GPT_PAST_BLANK,
       "GPT entry 2 (partition 2, sectors 18432 - 65530) lies outside the usable area of the disk", "p6a"},
      {GPT_END_SOURCE, GPT_END_BLANK, "GPT entry 2 (sectors 45056 - 200000) runs past the disk's end at sector 131071",
       "p12"},
      {LONE_EE_SOURCE, LONE_EE_BLANK,
       "MBR entry 1 (type 0xEE, sectors 1 - 65535) is a GPT's protective entry, but no sound GPT lies behind it",
       "p14"},
  };
  // The fixtures' own facts: the tools see the tables as made.
  ASSERT_NE(std::string::npos, Table(OVERLAP_SOURCE).find("start=       12288, size=       28672, type=83"));
  ASSERT_NE(std::string::npos, Output("sgdisk -p " + Name(GPT_PAST_SOURCE)).find("   2           18432           65530"));
  const std::string verified = Output("sgdisk -v " + Name(GPT_PAST_SOURCE));
  ASSERT_NE(std::string::npos, verified.find("Secondary partition table overlaps the last partition")) << verified;
  ASSERT_EQ(std::string::npos, verified.find("CRC")) << verified;
  const std::string cut = Output("sgdisk -p " + Name(GPT_END_SOURCE) + " 2>&1");
  ASSERT_NE(std::string::npos, cut.find("   2           45056          200000")) << cut;
  ASSERT_EQ(std::string::npos, Output("sgdisk -v " + Name(GPT_END_SOURCE) + " 2>&1").find("CRC"));
  ASSERT_NE(std::string::npos, Table(LONE_EE_SOURCE).find("start=           1, size=       65535, type=ee"));
  ASSERT_EQ("", Output("blkid -p -o value -s PTTYPE " + Name(LONE_EE_SOURCE) + " | grep gpt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string image = "whole" + std::to_string(c.source) + ".hpi";
    verifytest::RecordingDisplayer shown;
    ASSERT_EQ(0u, Backup(c.source, image, shown)) << Text(shown.GetMessageText());
    // The backup succeeds, and its message says so before its note.
    EXPECT_EQ("Success\nDisk " + std::to_string(c.source) +
                  " was copied whole, every sector, as a disk without a partition table, because a restore could not "
                  "use its table: " + c.named,
              Text(shown.GetMessageText()));
    shown.Reset();
    ASSERT_EQ(0u, Verify(image, shown)) << Text(shown.GetMessageText());
    shown.Reset();
    ASSERT_EQ(0u, RestoreSet(image, c.blank, 0x8000FFFF, shown)) << Text(shown.GetMessageText());
    EXPECT_EQ("", Output("cmp " + Name(c.source) + " " + Name(c.blank) + " 2>&1"));
    EXPECT_EQ("", CheckFiles(c.blank, "ext", 2048, 16384, c.files));

    shown.Reset();
    const std::string chosen = "chosen" + std::to_string(c.source) + ".hpi";
    EXPECT_NE(0u, Backup(c.source, chosen, shown, 0x1));
    const std::string refused = Text(shown.GetMessageText());
    EXPECT_NE(std::string::npos, refused.find("cannot be backed up by partitions: " + std::string(c.named)))
        << refused;
    EXPECT_EQ("", Output("ls " + chosen + "* 2>/dev/null"));
  }
}

TEST_F(BackupTablesTest, GptSlotsBeyondWhatAnImageRecordsAreRefusedInWords) {
  // The fixtures' own facts: one partition each, in slot 195 and 196.
  ASSERT_NE(std::string::npos, Output("sgdisk -p " + Name(SLOTS_195)).find(" 195            2048"));
  ASSERT_NE(std::string::npos, Output("sgdisk -p " + Name(SLOTS_196)).find(" 196            2048"));
  verifytest::RecordingDisplayer shown;
  ASSERT_EQ(0u, Backup(SLOTS_195, "slots195.hpi", shown)) << Text(shown.GetMessageText());
  shown.Reset();
  EXPECT_EQ(0u, Verify("slots195.hpi", shown)) << Text(shown.GetMessageText());
  for (DWORD set : {0x8000FFFFu, 0x1u}) {
    SCOPED_TRACE(set);
    shown.Reset();
    EXPECT_NE(0u, Backup(SLOTS_196, "slots196.hpi", shown, set));
    const std::string said = Text(shown.GetMessageText());
    EXPECT_NE(std::string::npos,
              said.find("Disk 9 cannot be backed up: its partition table has 196 slots up to the last one in use, "
                        "and an image records at most 195"))
        << said;
    EXPECT_EQ("", Output("ls slots196.hpi* 2>/dev/null"));
  }
}

}  // namespace
