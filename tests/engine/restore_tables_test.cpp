// Whole-disk restores write every table sector their image records and
// nothing of the destination's old tables stays, compared from outside
// with sfdisk, sgdisk, wipefs, cmp and fsck: the chain of extended boot
// records whatever partitions the image holds, a GPT's head area (boot
// code, hybrid entries, the gap before the first partition), no old GPT
// under an MBR or a disk without a table, the first sector's unlisted
// slots across a planned grow and a partition restore's table write, and
// areas that do not fit a smaller disk refused before anything is written.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/restore_image.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "support/scripted_disks.h"
#include "support/test_support.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

enum Disk : DWORD {
  EMPTY_EXTENDED = 0,  // partition 1 and an extended partition without logical drives
  LOGICALS = 1,        // partition 1 and logical drives 5 and 6, each ext2
  USED = 2,            // an older disk: logical drives 5, 6 and 7 elsewhere, with data of their own
  BLANK = 3,           // 64 MiB of zeros
  EMPTY_GPT = 4,       // 64 MiB with an empty GPT
  RAW = 5,             // 4 MiB of random data, no table
  RAW_ON_GPT = 6,      // 8 MiB with an empty GPT
  SLOTS = 7,           // ext2 partition 1, boot code, a bootable type-0 placeholder in slot 4
  SLOTS_LARGER = 8,    // 48 MiB of zeros
  SLOTS_PARTITION = 9, // a larger FAT-typed partition 1 and the same placeholder in slot 4
  PAST_END = 10,       // 64 MiB: an entry from 48 MiB runs 16 MiB past the disk's end
  SMALLER = 11,        // 48 MiB of zeros
  GPT_HEAD = 12,       // GPT: boot code in LBA 0, a loader in LBA 34-2047 of its head area, ext2 partitions 1 and 2
  GPT_HYBRID = 13,     // the same with a hybrid MBR of partition 1
  GPT_BLANK = 14,      // 64 MiB of zeros
  GPT_LARGER = 15,     // 96 MiB of zeros
  GPT_PLAIN = 16,      // GPT with its entry array at sector 2: boot code, random bytes in LBA 34-2047, ext2 partition 1
  GPT_FAR = 17,        // the same, its primary header naming a copy of the array at sector 100000, past its first usable
};

const char kMakeScript[] = R"SH(set -eu
export E2FSPROGS_FAKE_TIME=1700000000
rm -rf files; mkdir -p files/dir
printf 'hello from trovex\n' > files/hello.txt
head -c 200000 /dev/urandom > files/dir/big.bin
table() { sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null; }
ext() { mke2fs -q -F -t ext2 -b 1024 -E offset=$(($2 * 512)) -L "$3" -d files "$1" $(($4 / 2)); } # DISK START LABEL SECTORS
gpt() { sgdisk "$@" >/dev/null 2>&1; }
for d in 0 1 2 3 4 10 12 13 14 16; do truncate -s 64M disk$d.img; done

table disk0.img <<'T'
label: dos
label-id: 0x5e570e00
start=2048, size=8192, type=83
start=12288, size=118784, type=5
T
ext disk0.img 2048 one 8192

table disk1.img <<'T'
label: dos
label-id: 0x5e570e01
start=2048, size=8192, type=83
start=12288, size=118784, type=5
start=14336, size=8192, type=83
start=24576, size=8192, type=83
T
ext disk1.img 2048 one 8192; ext disk1.img 14336 five 8192; ext disk1.img 24576 six 8192

table disk2.img <<'T'
label: dos
label-id: 0x5e570e02
start=2048, size=8192, type=83
start=12288, size=118784, type=5
start=18432, size=8192, type=83
start=30720, size=8192, type=83
start=43008, size=8192, type=83
T
ext disk2.img 2048 old1 8192; ext disk2.img 18432 old5 8192; ext disk2.img 30720 old6 8192
ext disk2.img 43008 old7 8192
cp disk2.img used.img

gpt -o disk4.img
cp disk4.img empty-gpt.img

dd if=/dev/urandom of=disk5.img bs=1M count=4 status=none
put disk5.img 510 0000
truncate -s 8M disk6.img
gpt -o disk6.img

truncate -s 32M disk7.img
table disk7.img <<'T'
label: dos
label-id: 0x5e570e07
start=2048, size=8192, type=83
T
ext disk7.img 2048 boot 8192
printf 'boot code of the image' | dd of=disk7.img conv=notrunc status=none
put disk7.img $((446 + 48)) 80000000000000000000000000000000
truncate -s 48M disk8.img
truncate -s 32M disk9.img
table disk9.img <<'T'
label: dos
label-id: 0x5e570e09
start=2048, size=16384, type=6
T
put disk9.img $((446 + 48)) 80000000000000000000000000000000
cp disk9.img slots-partition.img

# An entry past the disk's end: its on-disk part is copied as an area.
table disk10.img <<'T'
label: dos
label-id: 0x5e570e10
start=2048, size=8192, type=83
T
ext disk10.img 2048 one 8192
put disk10.img $((446 + 16)) 00fe3f0183fe3f02$(le32 98304)$(le32 65536)
dd if=/dev/urandom of=disk10.img bs=1M seek=48 count=1 conv=notrunc status=none
truncate -s 48M disk11.img

# The entry array at sector 2048: the head area runs to sector 2080.
gpt -o disk12.img
gpt -j 2048 disk12.img
gpt -n 1:4096:+4M -t 1:8300 -u 1:5E570E12-0001-4000-8000-000000000001 \
    -n 2:14336:+4M -t 2:8300 -u 2:5E570E12-0002-4000-8000-000000000002 -U 5E570E12-1111-4222-8333-444455556666 disk12.img
ext disk12.img 4096 gpt1 8192; ext disk12.img 14336 gpt2 8192
head -c 440 /dev/urandom | dd of=disk12.img conv=notrunc status=none
dd if=/dev/urandom of=disk12.img bs=512 seek=34 count=2014 conv=notrunc status=none
# Where a table at sector 2 would lie, bytes of the disk's own.
dd if=/dev/urandom of=disk12.img bs=512 seek=2 count=32 conv=notrunc status=none
cp disk12.img disk13.img
gpt -h 1 disk13.img
truncate -s 96M disk15.img

gpt -o disk16.img
gpt -n 1:2048:+4M -t 1:8300 -u 1:5E570E16-0001-4000-8000-000000000001 -U 5E570E16-1111-4222-8333-444455556666 disk16.img
ext disk16.img 2048 plain 8192
head -c 440 /dev/urandom | dd of=disk16.img conv=notrunc status=none
dd if=/dev/urandom of=disk16.img bs=512 seek=34 count=2014 conv=notrunc status=none
cp disk16.img disk17.img
python3 - disk17.img <<'PY'
import struct, sys, zlib
f = open(sys.argv[1], 'r+b')
f.seek(512); h = bytearray(f.read(92))
f.seek(2 * 512); a = f.read(32 * 512)
f.seek(100000 * 512); f.write(a)
struct.pack_into('<Q', h, 72, 100000)
struct.pack_into('<I', h, 16, 0)
struct.pack_into('<I', h, 16, zlib.crc32(h) & 0xffffffff)
f.seek(512); f.write(h)
PY

machine_json 18
)SH";

class RestoreTablesTest : public ScriptedDisksTest {
 protected:
  static void SetUpTestSuite() { MakeDisks("tables", kMakeScript); }
  static void TearDownTestSuite() { DropDisks(); }

  // A disk put back to a saved copy, and the layer told of it.
  static void PutBack(DWORD disk, const std::string& copy) {
    Output("cp " + copy + " " + Name(disk));
    ASSERT_EQ(0u, UseMachineDescription(folder->File("machine.json").c_str()));
  }
  static void Blank(DWORD disk) {
    Output("s=$(stat -c %s " + Name(disk) + "); rm " + Name(disk) + "; truncate -s $s " + Name(disk));
    ASSERT_EQ(0u, UseMachineDescription(folder->File("machine.json").c_str()));
  }

  static DWORD Backup(DWORD disk, const std::string& name, DWORD set = 0x8000FFFF) {
    verifytest::RecordingDisplayer shown;
    const DWORD rc = ScriptedDisksTest::Backup(disk, name, shown, set);
    said = Text(shown.GetMessageText());
    return rc;
  }
  // The image restored with its layout onto the disk (forced over its partitions).
  static DWORD Restore(const std::string& name, DWORD disk, const std::vector<ResizeOperation>& plan = {}) {
    DiskRestoreParams params;
    params.imagePath = folder->File(name);
    params.destinationDisk = disk;
    params.sourcePartitionSet = 0x8000FFFF;
    params.force = 1;
    params.plannedChanges = plan;
    return RestoreWith(params);
  }
  static DWORD RestoreWith(DiskRestoreParams& params) {
    verifytest::RecordingDisplayer shown;
    const DWORD rc = ScriptedDisksTest::Restore(params, shown);
    said = Text(shown.GetMessageText());
    EXPECT_TRUE(rc != 0 || shown.GetTotalBytes() == shown.GetProcessedBytes()) << said;
    return rc;
  }

  // The table as sfdisk dumps it, the file's name left out.
  static std::string Table(DWORD disk) {
    return Output("sfdisk -d " + Name(disk) + " 2>&1 | grep -v '^device:' | sed 's/^" + Name(disk) + "/P/'");
  }
  // "" when the ext2 file system at the sectors checks clean and holds the fixture's files.
  static std::string CheckExt(DWORD disk, unsigned long long start, unsigned long long sectors) {
    const std::string part = "part-" + std::to_string(disk) + "-" + std::to_string(start);
    Output("dd if=" + Name(disk) + " of=" + part + " bs=512 skip=" + std::to_string(start) + " count=" +
           std::to_string(sectors) + " status=none");
    std::string check;
    const int status = Run("e2fsck -fn " + part, &check);
    const std::string text = Output("debugfs -R 'cat /hello.txt' " + part + " 2>/dev/null && debugfs -R 'dump /dir/big.bin " +
                                    part + ".big' " + part + " 2>/dev/null && cmp " + part + ".big files/dir/big.bin && echo same");
    Output("rm -f " + part + " " + part + ".big");
    if (status != 0) return "ext2 at " + std::to_string(start) + " does not check clean: " + check;
    if (text != "hello from trovex\nsame\n") return "ext2 at " + std::to_string(start) + " lost its files: " + text;
    return "";
  }
  static std::string Checksum(DWORD disk, unsigned long long start, unsigned long long sectors) {
    return Output("dd if=" + Name(disk) + " bs=512 skip=" + std::to_string(start) + " count=" +
                  std::to_string(sectors) + " status=none | sha256sum");
  }

  static std::string said;
};

std::string RestoreTablesTest::said;

// The chain comes back as the image's layout records it, onto a blank disk
// and over one whose older chain lies elsewhere, whatever partitions the
// image holds: only its own logical drives, each where it was.
TEST_F(RestoreTablesTest, TheWholeChainOfExtendedBootRecordsIsWritten) {
  const struct {
    const char* what;
    DWORD source, set;
    std::vector<unsigned long long> extStarts;  // the ext2 partitions the image holds
  } cases[] = {
      {"an empty extended partition", EMPTY_EXTENDED, 0x8000FFFF, {2048}},
      {"partitions 1 and 5", LOGICALS, 0x80000003, {2048, 14336}},
      {"the areas and partition 1", LOGICALS, 0x80000001, {2048}},
      {"every partition", LOGICALS, 0x8000FFFF, {2048, 14336, 24576}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = "chain-" + std::to_string(c.source) + "-" + std::to_string(c.set & 0xFF) + ".hpi";
    ASSERT_EQ(0u, Backup(c.source, image, c.set)) << said;
    const std::string expected = Table(c.source);
    for (const bool used : {false, true}) {
      SCOPED_TRACE(used ? "over a used disk" : "onto a blank disk");
      const DWORD destination = used ? USED : BLANK;
      if (used) PutBack(USED, "used.img");
      else Blank(BLANK);
      ASSERT_EQ(0u, Restore(image, destination)) << said;
      EXPECT_EQ(expected, Table(destination));
      for (unsigned long long start : c.extStarts) EXPECT_EQ("", CheckExt(destination, start, 8192));
      // The boot records are the source's, the first sector too.
      EXPECT_EQ(Bytes(c.source, 0, 512), Bytes(destination, 0, 512));
      if (c.source == LOGICALS) {
        for (const unsigned long long ebr : {12288ull, 22528ull})
          EXPECT_EQ(Bytes(c.source, ebr * 512, 512), Bytes(destination, ebr * 512, 512)) << "record at " << ebr;
      }
    }
  }
}

// An MBR and a disk without a table go over an empty GPT: no header of it
// stays at either end.
TEST_F(RestoreTablesTest, NoOldGptStaysUnderAnMbrOrADiskWithoutATable) {
  ASSERT_NE(std::string::npos, Output("wipefs -n " + Name(EMPTY_GPT)).find("gpt"));
  ASSERT_EQ(0u, Backup(EMPTY_EXTENDED, "over-gpt.hpi")) << said;
  PutBack(EMPTY_GPT, "empty-gpt.img");
  ASSERT_EQ(0u, Restore("over-gpt.hpi", EMPTY_GPT)) << said;
  std::string found = Output("wipefs -n " + Name(EMPTY_GPT));
  EXPECT_EQ(std::string::npos, found.find("gpt")) << found;
  EXPECT_EQ(std::string::npos, found.find("PMBR")) << found;
  EXPECT_NE(std::string::npos, found.find("dos")) << found;
  EXPECT_EQ(Table(EMPTY_EXTENDED), Table(EMPTY_GPT));
  EXPECT_EQ("", CheckExt(EMPTY_GPT, 2048, 8192));

  ASSERT_EQ(0u, Backup(RAW, "raw.hpi")) << said;
  ASSERT_EQ(0u, Restore("raw.hpi", RAW_ON_GPT)) << said;
  found = Output("wipefs -n " + Name(RAW_ON_GPT));
  EXPECT_EQ(std::string::npos, found.find("gpt")) << found;
  EXPECT_EQ(std::string::npos, found.find("PMBR")) << found;
  EXPECT_EQ("", Output("cmp -n 4194304 " + Name(RAW) + " " + Name(RAW_ON_GPT)));
}

// A GPT disk's head area comes back: boot code, the disk signature, what
// lies between the table and the first usable sector, a hybrid record's
// entries; the protective entry and both headers are made for the
// destination's size.
TEST_F(RestoreTablesTest, AGptHeadAreaComesBackAroundATableMadeForTheDisk) {
  ASSERT_EQ(0u, Backup(GPT_HEAD, "gpt-head.hpi")) << said;
  ASSERT_EQ(0u, Backup(GPT_HYBRID, "gpt-hybrid.hpi")) << said;
  const struct {
    const char* what;
    DWORD source;
    const char* image;
    DWORD destination;
    unsigned long long sectors;
  } cases[] = {
      {"onto a disk of the same size", GPT_HEAD, "gpt-head.hpi", GPT_BLANK, 131072},
      {"onto a larger disk", GPT_HEAD, "gpt-head.hpi", GPT_LARGER, 196608},
      {"hybrid, onto a disk of the same size", GPT_HYBRID, "gpt-hybrid.hpi", GPT_BLANK, 131072},
      {"hybrid, onto a larger disk", GPT_HYBRID, "gpt-hybrid.hpi", GPT_LARGER, 196608},
  };
  const std::string partitions = Output("sgdisk -p " + Name(GPT_HEAD) + " | sed -n '/^Number/,$p'");
  ASSERT_NE(std::string::npos, partitions.find("14336")) << partitions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blank(c.destination);
    ASSERT_EQ(0u, Restore(c.image, c.destination)) << said;
    const std::string verified = Output("sgdisk -v " + Name(c.destination));
    EXPECT_NE(std::string::npos, verified.find("No problems found")) << verified;
    EXPECT_EQ(partitions, Output("sgdisk -p " + Name(c.destination) + " | sed -n '/^Number/,$p'"));
    EXPECT_EQ("", CheckExt(c.destination, 4096, 8192));
    EXPECT_EQ("", CheckExt(c.destination, 14336, 8192));
    const std::vector<unsigned char> from = Bytes(c.source, 0, 512), to = Bytes(c.destination, 0, 512);
    ASSERT_EQ(512u, to.size());
    EXPECT_TRUE(std::equal(from.begin(), from.begin() + 446, to.begin())) << "boot code and disk signature";
    EXPECT_EQ(Checksum(c.source, 34, 2014), Checksum(c.destination, 34, 2014)) << "the head area after the table";
    if (c.source == GPT_HYBRID) {
      // sgdisk's hybrid entries: the protective one over the sectors
      // before partition 1, then partition 1's.
      EXPECT_EQ(from, to);
      EXPECT_EQ(0x83, to[446 + 16 + 4]);
    } else {
      // The protective entry over the whole destination.
      EXPECT_EQ(0xEE, to[446 + 4]);
      const unsigned long long start = to[454] | to[455] << 8 | to[456] << 16 | static_cast<unsigned long long>(to[457]) << 24;
      const unsigned long long count = to[458] | to[459] << 8 | to[460] << 16 | static_cast<unsigned long long>(to[461]) << 24;
      EXPECT_EQ(1u, start);
      EXPECT_EQ(c.sectors - 1, count);
      EXPECT_EQ(std::vector<unsigned char>(48, 0), std::vector<unsigned char>(to.begin() + 462, to.begin() + 510));
    }
  }
}

// A primary entry array the image's own header puts at sector 2048 comes
// back there, and the disk's bytes from sector 2 with it; one at sector 2
// stays there; a header naming a place past its first usable sector does
// not move the table made for the disk.
TEST_F(RestoreTablesTest, ThePrimaryEntryArrayComesBackWhereTheImageHasIt) {
  ASSERT_EQ(0u, Backup(GPT_HEAD, "array-head.hpi")) << said;
  ASSERT_EQ(0u, Backup(GPT_HYBRID, "array-hybrid.hpi")) << said;
  ASSERT_EQ(0u, Backup(GPT_PLAIN, "array-plain.hpi")) << said;
  ASSERT_EQ(0u, Backup(GPT_FAR, "array-far.hpi")) << said;
  using Ranges = std::vector<std::pair<unsigned long long, unsigned long long>>;  // first sector, count
  const Ranges moved = {{4096, 8192}, {14336, 8192}}, plain = {{2048, 8192}};
  const struct {
    const char* what;
    DWORD source;
    const char* image;
    DWORD destination;
    const char* table;  // where the fixture's sgdisk put the array, as sgdisk -p says
    unsigned long long firstUsable;
    const Ranges& partitions;
  } cases[] = {
      {"moved, onto a disk of the same size", GPT_HEAD, "array-head.hpi", GPT_BLANK, "2048 and ends at sector 2079", 2080,
       moved},
      {"moved, onto a larger disk", GPT_HEAD, "array-head.hpi", GPT_LARGER, "2048 and ends at sector 2079", 2080, moved},
      {"moved with a hybrid record, onto a larger disk", GPT_HYBRID, "array-hybrid.hpi", GPT_LARGER,
       "2048 and ends at sector 2079", 2080, moved},
      {"at sector 2, onto a disk of the same size", GPT_PLAIN, "array-plain.hpi", GPT_BLANK, "2 and ends at sector 33", 34,
       plain},
      {"at sector 2, onto a larger disk", GPT_PLAIN, "array-plain.hpi", GPT_LARGER, "2 and ends at sector 33", 34, plain},
      {"named past the first usable sector", GPT_FAR, "array-far.hpi", GPT_BLANK, "2 and ends at sector 33", 34, plain},
  };
  ASSERT_NE(std::string::npos, Output("sgdisk -p " + Name(GPT_FAR)).find("begins at sector 100000"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = std::string("Main partition table begins at sector ") + c.table;
    if (c.source != GPT_FAR) {
      ASSERT_NE(std::string::npos, Output("sgdisk -p " + Name(c.source)).find(table));
    }
    Blank(c.destination);
    ASSERT_EQ(0u, Restore(c.image, c.destination)) << said;
    const std::string verified = Output("sgdisk -v " + Name(c.destination));
    EXPECT_NE(std::string::npos, verified.find("No problems found")) << verified;
    const std::string printed = Output("sgdisk -p " + Name(c.destination));
    EXPECT_NE(std::string::npos, printed.find(table)) << printed;
    EXPECT_NE(std::string::npos, printed.find("First usable sector is " + std::to_string(c.firstUsable) + ",")) << printed;
    // The head area after the first sector: on a disk of the source's size
    // the header too, byte for byte; elsewhere from the array on.
    const unsigned long long from = c.destination == GPT_BLANK && c.source != GPT_FAR ? 1 : 2;
    EXPECT_EQ(Checksum(c.source, from, c.firstUsable - from), Checksum(c.destination, from, c.firstUsable - from))
        << "the head area from sector " << from;
    for (const auto& [start, count] : c.partitions) {
      EXPECT_EQ(Checksum(c.source, start, count), Checksum(c.destination, start, count)) << "partition at " << start;
      EXPECT_EQ("", CheckExt(c.destination, start, count));
    }
    if (c.source == GPT_FAR) {
      EXPECT_EQ("", Output("cmp -n 16384 -i 51200000 " + Name(c.destination) + " /dev/zero"));
    }
  }

  // A planned grow of partition 2 by 4 MiB: the tables written for it keep
  // the array there too.
  Blank(GPT_LARGER);
  ASSERT_EQ(0u, Restore("array-head.hpi", GPT_LARGER, {{2, 2, 0, 0, 4ll << 20, 0, 4ll << 20}})) << said;
  const std::string grown = Output("sgdisk -p " + Name(GPT_LARGER));
  EXPECT_NE(std::string::npos, grown.find("Main partition table begins at sector 2048 and ends at sector 2079")) << grown;
  EXPECT_NE(std::string::npos, grown.find("14336           30719")) << grown;
  EXPECT_EQ(Checksum(GPT_HEAD, 2, 2046), Checksum(GPT_LARGER, 2, 2046)) << "the head area before the array after the grow";
  EXPECT_EQ("", CheckExt(GPT_LARGER, 14336, 16384));

  // The array's copy at sector 2048 fails (the head area's own write there
  // comes first): the restore says so and takes the table off the disk.
  Blank(GPT_BLANK);
  ArmFaultOnPath(L"\\\\.\\PhysicalDrive14", IoFault::FailAt(2048 * 512, ERROR_IO_DEVICE).Writes().Nth(2));
  EXPECT_NE(0u, Restore("array-head.hpi", GPT_BLANK));
  ClearFaults();
  EXPECT_NE(std::string::npos, said.find("the entry array could not be put where the image has it")) << said;
  const std::string found = Output("wipefs -n " + Name(GPT_BLANK));
  EXPECT_EQ(std::string::npos, found.find("gpt")) << found;
  EXPECT_EQ(std::string::npos, found.find("PMBR")) << found;
}

// The slots the first table write kept stay through the later ones: a
// planned grow, and a partition restore's entry taking the image's type
// and length.
TEST_F(RestoreTablesTest, UnlistedSlotsStayThroughEveryLaterTableWrite) {
  const std::vector<unsigned char> placeholder = Bytes(SLOTS, 446 + 48, 16);
  ASSERT_EQ(0x80, placeholder[0]);
  ASSERT_EQ(0u, Backup(SLOTS, "slots.hpi")) << said;
  // Partition 1 grows by 4 MiB after the restore.
  ASSERT_EQ(0u, Restore("slots.hpi", SLOTS_LARGER, {{1, 1, 0, 0, 4ll << 20, 0, 4ll << 20}})) << said;
  EXPECT_NE(std::string::npos, Table(SLOTS_LARGER).find("start=        2048, size=       16384, type=83"))
      << Table(SLOTS_LARGER);
  EXPECT_EQ(placeholder, Bytes(SLOTS_LARGER, 446 + 48, 16)) << "slot 4 after the grow";
  EXPECT_EQ(Bytes(SLOTS, 0, 440), Bytes(SLOTS_LARGER, 0, 440)) << "boot code";
  EXPECT_EQ("", CheckExt(SLOTS_LARGER, 2048, 16384));

  // The image's partition into a larger partition of another type.
  PutBack(SLOTS_PARTITION, "slots-partition.img");
  DiskRestoreParams params;
  params.imagePath = folder->File("slots.hpi");
  params.destinationDisk = SLOTS_PARTITION;
  params.sourcePartitionSet = 0x1;
  params.destinationPartitionSet = 0x1;
  ASSERT_EQ(0u, RestoreWith(params)) << said;
  EXPECT_NE(std::string::npos, Table(SLOTS_PARTITION).find("start=        2048, size=        8192, type=83"))
      << Table(SLOTS_PARTITION);
  EXPECT_EQ(placeholder, Bytes(SLOTS_PARTITION, 446 + 48, 16)) << "slot 4 after the partition restore";
  EXPECT_EQ("", CheckExt(SLOTS_PARTITION, 2048, 8192));
}

// An area past a smaller destination's end is refused before the first
// write, naming the sizes; the destination stays all zeros.
TEST_F(RestoreTablesTest, AreasPastASmallerDisksEndAreRefusedBeforeAnyWrite) {
  ASSERT_EQ(0u, Backup(PAST_END, "past-end.hpi")) << said;
  Blank(SMALLER);
  EXPECT_NE(0u, Restore("past-end.hpi", SMALLER));
  EXPECT_NE(std::string::npos, said.find("Disk 11 holds 50331648 bytes")) << said;
  EXPECT_NE(std::string::npos, said.find("need 67108864")) << said;
  EXPECT_EQ("", Output("cmp -n 50331648 " + Name(SMALLER) + " /dev/zero"));
  // Onto a disk as large it comes back, the area's data with it.
  Blank(BLANK);
  ASSERT_EQ(0u, Restore("past-end.hpi", BLANK)) << said;
  EXPECT_EQ(Checksum(PAST_END, 98304, 2048), Checksum(BLANK, 98304, 2048));
  EXPECT_EQ("", CheckExt(BLANK, 2048, 8192));
}

}  // namespace
