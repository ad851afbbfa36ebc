// A restore killed (SIGKILL) while one of its writes is held, each write in
// turn: a partition or a volume is then its old file system, the image's
// whole, or no file system its own checker takes; a GPT written with its
// layout shows at every instant only whole copies of a table, the old, an
// empty or the image's. A layout restore of some partitions wipes the ones
// it makes without data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "storage/volume_utils.h"
#include "support/restore_machine.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

// Disk 0 an MBR source (FAT16, an ext4 of two block groups), disk 1 the same
// table over older file systems of the same kinds made the same way, with
// other files; disk 2 a GPT source of the same two, disk 3 an older GPT of
// one partition elsewhere.
const char kKilledScript[] = R"SH(set -eu
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
mkdir -p new old
printf 'hello from trovex\n' > new/hello.txt
head -c 600000 /dev/urandom > new/big.bin
head -c 400000 /dev/urandom > new/other.bin
printf 'an older hello\n' > old/hello.txt
head -c 600000 /dev/urandom > old/big.bin
head -c 400000 /dev/urandom > old/other.bin
table() { sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null; }
truncate -s 32M disk0.img disk1.img
truncate -s 16M disk2.img disk3.img
for d in 0 1; do table disk$d.img <<'T'
label: dos
label-id: 0x4b111ed0
start=2048, size=6144, type=6
start=8192, size=20480, type=83
T
done
fill() { # DISK FILES
  mkfs.vfat -F 16 -s 1 -n TRXFAT --offset=2048 $1 3072 >/dev/null 2>&1
  mcopy -i $1@@$((2048 * 512)) $2/hello.txt $2/big.bin $2/other.bin ::/
  mke2fs -q -F -t ext4 -b 1024 -E offset=$((8192 * 512)) -d $2 $1 10240
}
fill disk0.img new
fill disk1.img old
table disk2.img <<'T'
label: gpt
label-id: 4B111ED0-1111-4222-8333-444455556666
start=2048, size=6144, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=4B111ED0-0002-4000-8000-000000000001
start=8192, size=20480, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=4B111ED0-0002-4000-8000-000000000002
T
fill disk2.img new
table disk3.img <<'T'
label: gpt
label-id: 4B111ED0-9999-4222-8333-444455556666
start=4096, size=20000, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
T
for d in 1 3; do cp --sparse=always disk$d.img before$d.img; done
printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}, {"image": "disk2.img"}, {"image": "disk3.img"}]}\n' > machine.json
printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img", "partitions": [{"number": 1, "volume": true, "letters": ["F:"]}]}, {"image": "disk2.img"}, {"image": "disk3.img"}]}\n' > volumes.json
# Runs the driver with write N of disk D stalled, and kills it once it has
# stopped working (the held write keeps it waiting): "killed" or "ended".
cat > killat.sh <<'K'
n=$1; d=$2; machine=$3; shift 3
sed "s/\"image\": \"disk$d.img\"/\"image\": \"disk$d.img\", \"faults\": [{\"on\": \"write\", \"nth\": $n, \"stall\": true}]/" $machine > held.json
TROVEX_MACHINE=held.json TROVEX_NO_HOST_DISKS=1 TROVEX_IO_TIMEOUT_MS=600000 "$DRIVER" "$@" > held.out 2>&1 &
pid=$!
last=""; same=0
while kill -0 $pid 2>/dev/null; do
  sleep 0.2
  t=$(awk '{print $14 + $15}' /proc/$pid/stat 2>/dev/null)
  if [ "$t" = "$last" ]; then same=$((same + 1)); else same=0; fi
  last=$t
  if [ $same -ge 3 ]; then kill -9 $pid; wait $pid 2>/dev/null; echo killed; exit 0; fi
done
wait $pid; echo ended
K
)SH";

class KilledRestoreTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    folder = new testsupport::TempFolder("killed");
    std::ofstream(*folder / "make.sh") << kKilledScript;
    int status = -1;
    log = Shell("sh make.sh", &status);
    made = status == 0;
    for (const char* backup : {"0 mbr.hpi", "0 part2.hpi --set 2147483650", "2 gpt.hpi"}) {
      std::string out;
      made = made && Driver(std::string("backup ") + backup, &out) == 0;
      if (!made) log += out;
    }
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made) << log; }

  static std::string Shell(const std::string& command, int* status = nullptr) {
    return testsupport::RunShell(command, status, folder->path(), testsupport::Errors::kMerge);
  }
  static int Driver(const std::string& arguments, std::string* out) {
    int status = -1;
    *out = Shell("TROVEX_MACHINE=machine.json TROVEX_NO_HOST_DISKS=1 " + testsupport::BinaryDir() +
                     "/tests/tools/trovex-driver " + arguments,
                 &status);
    return status;
  }
  // The run with write n of the disk held until the kill: whether it was
  // killed (else it ended by itself).
  static bool KillAt(int n, int disk, const std::string& machine, const std::string& arguments) {
    const std::string said = Shell("DRIVER=" + testsupport::BinaryDir() + "/tests/tools/trovex-driver sh killat.sh " +
                                   std::to_string(n) + " " + std::to_string(disk) + " " + machine + " " + arguments);
    return said.find("killed") != std::string::npos;
  }
  static void PutBack(int disk) {
    Shell("cp --sparse=always before" + std::to_string(disk) + ".img disk" + std::to_string(disk) + ".img");
  }
  static std::string Sectors(int disk, unsigned start, unsigned count) {
    return Shell("dd if=disk" + std::to_string(disk) + ".img bs=512 skip=" + std::to_string(start) +
                 " count=" + std::to_string(count) + " status=none | sha256sum");
  }

  // What the partition at [start, +count) of the disk is, read by the
  // kind's own tools: "old" or "new" when it checks clean and holds that
  // folder's files, "none" when no checker takes it for a file system, else
  // what was found.
  static std::string StateOf(int disk, const std::string& kind, unsigned start, unsigned count) {
    Shell("dd if=disk" + std::to_string(disk) + ".img of=part.img bs=512 skip=" + std::to_string(start) +
          " count=" + std::to_string(count) + " status=none");
    int status = -1;
    // e2fsck falls back on a backup superblock by itself, as a user's check would.
    const std::string check = Shell(kind == "ext" ? "e2fsck -fn part.img" : "fsck.fat -n part.img", &status);
    const std::string type = Shell("blkid -p -o value -s TYPE part.img");
    if (status != 0) return type.empty() ? "none" : "checks badly but looks like " + type + ": " + check;
    for (const char* which : {"old", "new"}) {
      bool same = true;
      for (const char* name : {"hello.txt", "big.bin", "other.bin"}) {
        const std::string read = kind == "ext" ? "debugfs -R 'cat /" + std::string(name) + "' part.img 2>/dev/null"
                                               : "MTOOLS_SKIP_CHECK=1 mtype -i part.img ::/" + std::string(name);
        same = same && Shell(read + " | sha256sum") == Shell(std::string("sha256sum < ") + which + "/" + name);
      }
      if (same) return which;
    }
    return "checks clean with files of neither: " + check;
  }

  static testsupport::TempFolder* folder;
  static bool made;
  static std::string log;
};

testsupport::TempFolder* KilledRestoreTest::folder = nullptr;
bool KilledRestoreTest::made = false;
std::string KilledRestoreTest::log;

// The writes of a restore held in turn until one is not reached: each kill
// leaves `judge` a result to read back. Returns the kills made.
int KillEachWrite(int disk, const std::string& machine, const std::string& arguments,
                  const std::function<void(int)>& judge) {
  int kills = 0;
  for (int n = 1; n <= 60; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    KilledRestoreTest::PutBack(disk);
    const bool killed = KilledRestoreTest::KillAt(n, disk, machine, arguments);
    judge(n);
    if (!killed) break;
    ++kills;
  }
  return kills;
}

TEST_F(KilledRestoreTest, APartitionKilledAtAnyWriteIsItsOldFileSystemTheImagesOrNone) {
  const struct {
    const char* kind;
    unsigned number, start, count;
  } partitions[] = {{"fat", 1, 2048, 6144}, {"ext", 2, 8192, 20480}};
  for (const auto& p : partitions) {
    SCOPED_TRACE(p.kind);
    const auto& other = partitions[p.number == 1 ? 1 : 0];
    PutBack(1);
    const std::string beside = Sectors(1, other.start, other.count);
    const std::string table = Shell("sfdisk -d disk1.img");
    const std::string set = std::to_string(1u << (p.number - 1));
    bool cleared = false;
    std::string last;
    const int kills = KillEachWrite(1, "machine.json", "restore-disk mbr.hpi 1 --source-set " + set + " --dest-set " + set,
                                    [&](int) {
                                      last = StateOf(1, p.kind, p.start, p.count);
                                      EXPECT_TRUE(last == "old" || last == "new" || last == "none") << last;
                                      cleared = cleared || last == "none";
                                      EXPECT_EQ(Sectors(1, other.start, other.count), beside);
                                      EXPECT_EQ(Shell("sfdisk -d disk1.img"), table);
                                    });
    EXPECT_GT(kills, 1);
    EXPECT_TRUE(cleared) << "no kill met the partition half written";
    EXPECT_EQ("new", last) << "the restore that was not killed";
  }
}

TEST_F(KilledRestoreTest, AVolumeKilledAtAnyWriteIsItsOldFileSystemTheImagesOrNone) {
  ASSERT_EQ(0u, restoretest::WriteVolumeImage(*folder / "disk0.img", 2048ull * 512, 6144ull * 512,
                                               folder->File("fat.hpi")));
  ASSERT_EQ(0u, UseMachineDescription(folder->File("volumes.json").c_str()));
  WCHAR volume[MAX_PATH] = {};
  ASSERT_EQ(0u, FindVolumeNameForPartition(1, 1, volume));
  UseMachineDescription(nullptr);
  const std::wstring wide = volume;
  const std::string name(wide.begin(), wide.end());
  const std::string beside = Sectors(1, 8192, 20480);
  bool cleared = false;
  std::string last;
  const int kills =
      KillEachWrite(1, "volumes.json", "restore-volume fat.hpi " + testsupport::ShellQuote(name), [&](int) {
        last = StateOf(1, "fat", 2048, 6144);
        EXPECT_TRUE(last == "old" || last == "new" || last == "none") << last;
        cleared = cleared || last == "none";
        EXPECT_EQ(Sectors(1, 8192, 20480), beside);
      });
  EXPECT_GT(kills, 1);
  EXPECT_TRUE(cleared) << "no kill met the volume half written";
  EXPECT_EQ("new", last) << "the restore that was not killed";
}

// The standard CRC-32 of GPT headers and arrays.
uint32_t Crc32(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}
uint64_t Le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A GPT copy read from the disk file: "absent", "broken", or its entries'
// first and last sectors ("" for none).
std::string GptCopy(const std::vector<unsigned char>& disk, uint64_t lba) {
  const unsigned char* h = disk.data() + lba * 512;
  if (std::string(reinterpret_cast<const char*>(h), 8) != "EFI PART") return "absent";
  const uint32_t size = static_cast<uint32_t>(Le(h + 12, 4));
  if (size < 92 || size > 512) return "broken";
  std::vector<unsigned char> header(h, h + size);
  std::fill(header.begin() + 16, header.begin() + 20, 0);
  const uint64_t entries = Le(h + 72, 8), count = Le(h + 80, 4), entrySize = Le(h + 84, 4);
  if (Crc32(header.data(), size) != Le(h + 16, 4) || entrySize < 128 ||
      (entries + (count * entrySize + 511) / 512) * 512 > disk.size())
    return "broken";
  const unsigned char* array = disk.data() + entries * 512;
  if (Crc32(array, count * entrySize) != Le(h + 88, 4)) return "broken";
  std::string list;
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* e = array + i * entrySize;
    if (std::all_of(e, e + 16, [](unsigned char b) { return b == 0; })) continue;
    list += std::to_string(Le(e + 32, 8)) + "-" + std::to_string(Le(e + 40, 8)) + " ";
  }
  return list;
}

TEST_F(KilledRestoreTest, AGptLayoutRestoreKilledAtAnyWriteShowsOnlyWholeTables) {
  const std::string old = "4096-24095 ", image = "2048-8191 8192-28671 ";
  std::string primary, backup;
  const int kills = KillEachWrite(3, "machine.json", "restore-disk gpt.hpi 3 --layout --force", [&](int) {
    std::ifstream in(*folder / "disk3.img", std::ios::binary);
    const std::vector<unsigned char> disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(disk.size(), 16u << 20);
    primary = GptCopy(disk, 1);
    backup = GptCopy(disk, disk.size() / 512 - 1);
    for (const std::string* copy : {&primary, &backup}) {
      // A header over an array it does not vouch for is taken by no one.
      EXPECT_NE("broken", *copy) << "primary " << primary << ", backup " << backup;
      if (*copy == old) EXPECT_EQ(Sectors(3, 34, 32000), Shell("dd if=before3.img bs=512 skip=34 count=32000 "
                                                               "status=none | sha256sum"))
          << "the old table over changed data";
      EXPECT_TRUE(*copy == "absent" || *copy == "" || *copy == old || *copy == image) << *copy;
    }
    if (primary == image || backup == image) {
      EXPECT_EQ("new", StateOf(3, "fat", 2048, 6144));
      EXPECT_EQ("new", StateOf(3, "ext", 8192, 20480));
    }
  });
  EXPECT_GT(kills, 1);
  EXPECT_EQ(image, primary);
  EXPECT_EQ(image, backup);
  EXPECT_NE(std::string::npos, Shell("sgdisk -v disk3.img").find("No problems found"));
}

// An image of partition 2 with its layout onto disk 1, which held a FAT16
// at partition 1's place: partition 1 comes without data, and without the
// old file system.
TEST_F(KilledRestoreTest, ALayoutRestoreOfSomePartitionsWipesThePartitionsMadeWithoutData) {
  PutBack(1);
  std::string out;
  ASSERT_EQ(0, Driver("restore-disk part2.hpi 1 --layout --force", &out)) << out;
  EXPECT_EQ(Shell("sfdisk -d disk0.img | grep start= | cut -d: -f2"), Shell("sfdisk -d disk1.img | grep start= | cut -d: -f2"));
  EXPECT_EQ("none", StateOf(1, "fat", 2048, 6144)) << "the old FAT16 is still there";
  EXPECT_EQ("new", StateOf(1, "ext", 8192, 20480));
}

}  // namespace
