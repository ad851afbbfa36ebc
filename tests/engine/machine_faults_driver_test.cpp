// The driver on a machine whose description names a disk's faults: the
// restore fails where the fault is, with its code, as the in-process tests'
// armed faults make it fail; a description with a bad fault is refused
// before anything runs, naming the field. (What the failed restore leaves
// and says is the fault matrix's to check.) A disk that stops answering at
// any write of a partition restore or of a whole-disk restore with a planned
// grow, at a volume's lock or dismount, the grow's table write or the file
// system's extend, or at a question the checks put to it before any write,
// ends the job within the engine's time-out with a message, and the
// destination read back is as it was or complete; a volume's lock refused
// and an extend failing always are reached too.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/fsctl.h"
#include "platform/machine.h"
#include "support/build_trees.h"
#include "support/stalled_driver.h"
#include "support/test_support.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

using testsupport::TestMachine;

class MachineFaultsDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine = new TestMachine("minimal");
    made = machine->ok() && Driver("machine.json", "backup 0 mbr.hpi", nullptr) == 0 &&
           Driver("machine.json", "backup 1 gpt.hpi", nullptr) == 0;
  }
  static void TearDownTestSuite() {
    delete machine;
    machine = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made) << machine->output(); }

  // Runs the driver on a description; its exit status, standard error in `out`.
  static int Driver(const std::string& description, const std::string& arguments, std::string* out) {
    int status = -1;
    const std::string text = testsupport::RunShell(
        "TROVEX_MACHINE=" + testsupport::ShellQuote(*machine / description) + " TROVEX_NO_HOST_DISKS=1 " +
            testsupport::BinaryDir() + "/tests/tools/trovex-driver " + arguments,
        &status, machine->Folder(), testsupport::Errors::kMerge);
    if (out != nullptr) *out = text;
    return status;
  }
  // A description of the machine whose disk 1 has these faults.
  static void Describe(const std::string& name, const std::string& faults) {
    std::ofstream(*machine / name) << R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img", "faults": )"
                                   << faults << "}]}\n";
  }
  static std::vector<std::uint8_t> Sector(int disk, std::uint64_t lba) { return machine->Bytes(disk, lba * 512, 512); }

  static TestMachine* machine;
  static bool made;
};

TestMachine* MachineFaultsDriverTest::machine = nullptr;
bool MachineFaultsDriverTest::made = false;

TEST_F(MachineFaultsDriverTest, ARestoreFailsAtTheDescribedFault) {
  // The MBR disk's FAT boot sector lies at sector 2048 on both disks.
  const std::vector<std::uint8_t> boot = Sector(0, 2048);
  ASSERT_EQ(boot[510], 0x55);
  const struct {
    const char* what;
    std::string image, faults;
    const char* result;
  } cases[] = {
      {"a write failing at a byte", "mbr.hpi", R"([{"on": "write", "offset": 1048576, "error": 112}])",
       "result: 0x00000070"},
      // The clean, the new GPT and its layout are one table control each.
      {"the layout's table write failing", "gpt.hpi",
       R"([{"on": "control", "code": )" + std::to_string(IOCTL_DISK_SET_DRIVE_LAYOUT_EX) +
           R"(, "nth": 1, "error": 1117}])",
       "result: 0x0000045D"},
      {"the clean failing", "gpt.hpi",
       R"([{"on": "control", "code": )" + std::to_string(IOCTL_DISK_DELETE_DRIVE_LAYOUT) + R"(, "error": 1117}])",
       "result: 0x0000045D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    // Without the fault the same restore goes through.
    ASSERT_EQ(0, Driver("machine.json", "restore-disk " + c.image + " 1 --layout --force", &out)) << out;
    Describe("faulty.json", c.faults);
    EXPECT_EQ(1, Driver("faulty.json", "restore-disk " + c.image + " 1 --layout --force", &out)) << out;
    EXPECT_NE(out.find(c.result), std::string::npos) << out;
  }
  // The failed write did not land: the FAT boot sector is not on disk 1.
  std::string out;
  int status = -1;
  testsupport::RunShell("dd if=/dev/zero of=disk1.img bs=512 seek=2048 count=1 conv=notrunc status=none", &status,
                        machine->Folder());
  ASSERT_EQ(0, status);
  Describe("faulty.json", R"([{"on": "write", "offset": 1048576, "error": 112}])");
  EXPECT_EQ(1, Driver("faulty.json", "restore-disk mbr.hpi 1 --layout --force", &out)) << out;
  EXPECT_NE(Sector(1, 2048), boot);
}

// A disk that fails its controls or its first read while the job looks at
// it is not taken for an empty disk: the job ends with what failed, in
// words, and the code, before anything is written.
TEST_F(MachineFaultsDriverTest, ADiskThatDoesNotAnswerIsSaidToFailInWords) {
  const std::string geometry = std::to_string(IOCTL_DISK_GET_DRIVE_GEOMETRY);
  const std::string length = std::to_string(IOCTL_DISK_GET_LENGTH_INFO);
  const std::string number = std::to_string(IOCTL_STORAGE_GET_DEVICE_NUMBER);
  const struct {
    const char* what;
    std::string faults, arguments;
    const char* words;
    const char* result;
  } cases[] = {
      {"restore, the geometry control failing", R"([{"on": "control", "code": )" + geometry + R"(, "error": 1117}])",
       "restore-disk mbr.hpi 1 --layout --force", "Disk 1 could not be read: an I/O error(1117); disk 1 was not changed",
       "result: 0x0000045D"},
      {"restore, the length control failing", R"([{"on": "control", "code": )" + length + R"(, "error": 21}])",
       "restore-disk mbr.hpi 1 --layout --force", "Disk 1 could not be read: the disk is not ready(21)",
       "result: 0x00000015"},
      {"backup, the first read denied", R"([{"on": "read", "nth": 1, "error": 5}])", "backup 1 denied.hpi",
       "Disk 1 could not be read: access is denied(5)", "result: 0x00000005"},
      // Without its number the disk is not listed, yet it is there.
      {"restore, the device number failing", R"([{"on": "control", "code": )" + number + R"(, "error": 1117}])",
       "restore-disk mbr.hpi 1 --layout --force", "Disk 1 could not be read: an I/O error(1117); disk 1 was not changed",
       "result: 0x0000045D"},
      {"backup, the device number failing", R"([{"on": "control", "code": )" + number + R"(, "error": 1117}])",
       "backup 1 denied.hpi", "Disk 1 could not be read: an I/O error(1117)", "result: 0x0000045D"},
      // A disk the machine does not have stays one that is not found.
      {"restore to a disk that is not there", R"([{"on": "control", "code": )" + number + R"(, "error": 1117}])",
       "restore-disk mbr.hpi 5 --layout --force", "Disk 5 is not found", "result: 0x00000002"},
  };
  const std::vector<std::uint8_t> before = machine->Bytes(1, 0, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Describe("faulty.json", c.faults);
    std::string out;
    EXPECT_EQ(1, Driver("faulty.json", c.arguments, &out)) << out;
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    EXPECT_NE(out.find(c.result), std::string::npos) << out;
    EXPECT_EQ(machine->Bytes(1, 0, 1 << 20), before);
    EXPECT_FALSE(machine->Exists("denied.hpi"));
  }
}


TEST_F(MachineFaultsDriverTest, ADescriptionWithABadFaultIsRefusedBeforeAnythingRuns) {
  const std::vector<std::uint8_t> before = machine->Bytes(1, 0, 4096);
  Describe("bad.json", R"([{"on": "write", "offset": 1048576}])");
  std::string out;
  EXPECT_EQ(2, Driver("bad.json", "restore-disk mbr.hpi 1 --layout --force", &out)) << out;
  EXPECT_NE(out.find("disks[1].faults[0]: needs \"error\" or \"stall\""), std::string::npos) << out;
  EXPECT_EQ(machine->Bytes(1, 0, 4096), before);
}

// The stalls' machine: disk 0 an MBR source (FAT16, ext4), disk 1 the same
// table with another FAT file system as volume F:, the partition restore's
// destination; disk 2 a GPT source with ext4 and disk 3 its blank
// destination for a planned grow; disk 4 a GPT source with NTFS and disk 5
// its blank destination, whose partition is a volume, for an NTFS grow.
const char kStallsScript[] = R"SH(set -eu
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
mkdir -p files
printf 'hello from trovex\n' > files/hello.txt
head -c 2000000 /dev/urandom > files/big.bin
table() { sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null; }
for d in 0 1 2 3; do truncate -s 12M disk$d.img; done
truncate -s 24M disk4.img disk5.img
table disk0.img <<'T'
label: dos
label-id: 0x58000000
start=2048, size=6144, type=6
start=8192, size=8192, type=83
T
mkfs.vfat -F 16 -s 1 -i 00000F58 -n TRXFAT --offset=2048 disk0.img 3072 >/dev/null 2>&1
mcopy -i disk0.img@@$((2048 * 512)) files/hello.txt files/big.bin ::/
mke2fs -q -F -t ext4 -b 1024 -E offset=$((8192 * 512)) -d files disk0.img 4096
sfdisk -d disk0.img | table disk1.img
mkfs.vfat -F 16 -s 1 -i 00000F59 -n OLDFAT --offset=2048 disk1.img 3072 >/dev/null 2>&1
mke2fs -q -F -t ext2 -b 1024 -E offset=$((8192 * 512)) disk1.img 4096
table disk2.img <<'T'
label: gpt
label-id: 0FA17058-1111-4222-8333-444455556666
start=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=0FA17058-0002-4000-8000-000000000002
T
mke2fs -q -F -t ext4 -b 1024 -E offset=$((2048 * 512)) -d files disk2.img 4096
table disk4.img <<'T'
label: gpt
label-id: 0FA17058-1111-4222-8333-444455556667
start=2048, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0FA17058-0003-4000-8000-000000000003
T
truncate -s 8M ntfs.img
mkntfs -q -F -Q -c 4096 -H 255 -S 63 -p 2048 -L GROW -T ntfs.img >/dev/null 2>&1
ntfscp -q -f ntfs.img files/hello.txt hello.txt
dd if=ntfs.img of=disk4.img bs=512 seek=2048 conv=notrunc status=none
rm ntfs.img
printf '[{"partition": 1, "lengthBefore": 4194304, "sizeChange": 2097152}]\n' > ext4.plan
printf '[{"partition": 1, "lengthBefore": 8388608, "sizeChange": 4194304}]\n' > ntfs.plan
for d in 1 3 5; do cp --sparse=always disk$d.img before$d.img; done
)SH";

using stalltest::kHangGuardSeconds;

class StallsDriverTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    folder = new testsupport::TempFolder("stalls");
    std::ofstream(*folder / "make.sh") << kStallsScript;
    int status = -1;
    log = testsupport::RunShell("sh make.sh", &status, folder->path(), testsupport::Errors::kMerge);
    made = status == 0;
    Describe("machine.json", 0, "[]");
    for (const char* backup : {"0 mbr.hpi", "2 ext4.hpi", "4 ntfs.hpi"}) {
      std::string out;
      made = made && Run("machine.json", std::string("backup ") + backup, &out) == 0;
      if (!made) log += out;
    }
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made) << log; }

  // The machine with these faults on disk `faulty`.
  static void Describe(const std::string& name, int faulty, const std::string& faults) {
    std::ofstream out(*folder / name);
    out << R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img", "partitions": [{"number": 1, "volume": true, "letters": ["F:"]}]}, {"image": "disk2.img"}, {"image": "disk3.img"}, {"image": "disk4.img"}, {"image": "disk5.img", "partitions": [{"number": 1, "volume": true}]}]})";
    out.close();
    if (faults == "[]") return;
    std::string text = testsupport::RunShell("cat " + testsupport::ShellQuote(*folder / name));
    const std::string image = "\"disk" + std::to_string(faulty) + ".img\"";
    const size_t at = text.find(image);
    text.insert(at + image.size(), ", \"faults\": " + faults);
    std::ofstream(*folder / name) << text;
  }
  // The driver with the short time-out; its exit status (124 when the hang
  // guard stopped it), its output in `out`.
  static int Run(const std::string& description, const std::string& arguments, std::string* out) {
    std::string text;
    const int status = stalltest::RunDriver(folder->path(), *folder / description, arguments, &text);
    if (out != nullptr) *out = text;
    return status;
  }
  static std::string Shell(const std::string& command) {
    return testsupport::RunShell(command, nullptr, folder->path(), testsupport::Errors::kMerge);
  }
  static void PutBack(int disk) {
    Shell("cp --sparse=always before" + std::to_string(disk) + ".img disk" + std::to_string(disk) + ".img");
  }
  static std::string Table(int disk) {
    return Shell("sfdisk -d disk" + std::to_string(disk) + ".img 2>/dev/null | grep -v '^device:'");
  }
  static std::string Sectors(int disk, int start, int count) {
    return Shell("dd if=disk" + std::to_string(disk) + ".img bs=512 skip=" + std::to_string(start) + " count=" +
                 std::to_string(count) + " status=none | sha256sum");
  }
  // "" when the partition at `start` checks clean by its own tool.
  static std::string Check(int disk, const char* kind, int start, int count) {
    Shell("dd if=disk" + std::to_string(disk) + ".img of=part bs=512 skip=" + std::to_string(start) + " count=" +
          std::to_string(count) + " status=none");
    int status = -1;
    const std::string check = testsupport::RunShell(
        std::string(kind) == "ext" ? "e2fsck -fn part" : "ntfsfix -n part", &status, folder->path(),
        testsupport::Errors::kMerge);
    return status == 0 ? "" : check;
  }

  static testsupport::TempFolder* folder;
  static bool made;
  static std::string log;
};

testsupport::TempFolder* StallsDriverTest::folder = nullptr;
bool StallsDriverTest::made = false;
std::string StallsDriverTest::log;

// One run under a fault: it ends by itself within the guard, fails with a
// message unless the fault met nothing it needs, and `check` reads the
// destination back. Returns whether it succeeded; its output in `output`.
bool RunStalled(int disk, const std::string& faults, const std::string& arguments,
                const std::function<void(bool)>& check, std::string* output = nullptr) {
  SCOPED_TRACE(faults);
  StallsDriverTest::Describe("faulty.json", disk, faults);
  std::string local;
  std::string& out = output != nullptr ? *output : local;
  const auto started = std::chrono::steady_clock::now();
  const int status = StallsDriverTest::Run("faulty.json", arguments, &out);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_NE(status, 124) << "the job hangs: " << out;
  EXPECT_TRUE(status == 0 || status == 1) << out;
  // The job's waits are a few time-outs long, never the guard's minute.
  EXPECT_LT(seconds, kHangGuardSeconds / 2) << out;
  if (status == 1) EXPECT_NE(out.find("message: "), std::string::npos) << "failed without a message: " << out;
  check(status == 0);
  return status == 0;
}

std::string Stall(const std::string& on, int nth) {
  return R"([{"on": ")" + on + R"(", "nth": )" + std::to_string(nth) + R"(, "stall": true}])";
}
std::string StallControl(DWORD code) {
  return R"([{"on": "control", "code": )" + std::to_string(code) + R"(, "stall": true}])";
}

// The FAT partition into disk 1's first partition, written through volume
// F:: the table and the ext2 partition beside it stay, every write's stall
// and the volume's lock and dismount stalls end by the time-out.
TEST_F(StallsDriverTest, APartitionRestoreThroughItsVolumeEndsAtEveryStall) {
  const std::string table = Table(1);
  const std::string beside = Sectors(1, 8192, 8192);
  const std::string arguments = "restore-disk mbr.hpi 1 --source-set 1 --dest-set 1";
  const auto check = [&](bool) {
    EXPECT_EQ(Table(1), table);
    EXPECT_EQ(Sectors(1, 8192, 8192), beside) << "the partition beside was written";
  };
  int n = 1;
  for (; n <= 40; ++n) {
    PutBack(1);
    if (RunStalled(1, Stall("write", n), arguments, check)) break;
  }
  EXPECT_GT(n, 1) << "no write was stalled";
  EXPECT_LE(n, 40) << "the restore never ended without a stalled write";
  for (const DWORD code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}) {
    PutBack(1);
    RunStalled(1, StallControl(code), arguments, check);
  }
  // Refused for good: the restore fails before it writes, and says so.
  PutBack(1);
  Describe("faulty.json", 1,
           R"([{"on": "control", "code": )" + std::to_string(FSCTL_LOCK_VOLUME) +
               R"(, "error": 5, "times": "always"}, {"on": "control", "code": )" +
               std::to_string(FSCTL_DISMOUNT_VOLUME) + R"(, "error": 5, "times": "always"}])");
  std::string out;
  EXPECT_EQ(1, Run("faulty.json", arguments, &out)) << out;
  EXPECT_NE(out.find("message: "), std::string::npos) << out;
  EXPECT_EQ("same\n", Shell("cmp disk1.img before1.img && echo same")) << "the refused disk changed";
}

// Each question the checks put to disk 1 before a write, stalled in turn:
// the job ends by the time-out. One whose answer the job needs ends it with
// the words of a disk that stopped answering and disk 1 as it was; one it
// can do without (the disk's identity, its volume's extents) lets it go on,
// and the table and the partition beside stay. A backup ends the same way
// and leaves no image.
TEST_F(StallsDriverTest, AStallWhileTheChecksLookAtTheDiskEndsTheJobBeforeAnyWrite) {
  const std::string table = Table(1);
  const std::string beside = Sectors(1, 8192, 8192);
  const std::string stopped = "Disk 1 could not be read: the disk stopped answering(1460)";
  const struct {
    const char* what;
    std::string faults;
    bool needed;
  } cases[] = {
      {"the properties' update", StallControl(IOCTL_DISK_UPDATE_PROPERTIES), true},
      {"the device number", StallControl(IOCTL_STORAGE_GET_DEVICE_NUMBER), true},
      {"the geometry", StallControl(IOCTL_DISK_GET_DRIVE_GEOMETRY), true},
      {"the length", StallControl(IOCTL_DISK_GET_LENGTH_INFO), true},
      {"the drive layout", StallControl(IOCTL_DISK_GET_DRIVE_LAYOUT_EX), true},
      {"the first sector's read", Stall("read", 1), true},
      {"the identity's property query", StallControl(IOCTL_STORAGE_QUERY_PROPERTY), false},
      {"the identity's inquiry", StallControl(IOCTL_SCSI_PASS_THROUGH), false},
      {"the volume's extents", StallControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutBack(1);
    std::string out;
    RunStalled(1, c.faults, "restore-disk mbr.hpi 1 --source-set 1 --dest-set 1", [&](bool ok) {
      EXPECT_EQ(Table(1), table);
      EXPECT_EQ(Sectors(1, 8192, 8192), beside) << "the partition beside was written";
      if (!c.needed) return;
      EXPECT_FALSE(ok);
      EXPECT_EQ("same\n", Shell("cmp disk1.img before1.img && echo same")) << "the disk changed";
    }, &out);
    if (c.needed) {
      EXPECT_NE(out.find(stopped + "; disk 1 was not changed"), std::string::npos) << out;
    }
  }
  PutBack(1);
  for (const DWORD code : {IOCTL_STORAGE_GET_DEVICE_NUMBER, IOCTL_DISK_GET_DRIVE_GEOMETRY}) {
    std::string out;
    RunStalled(1, StallControl(code), "backup 1 stalled.hpi", [&](bool ok) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("none\n", Shell("ls stalled* >/dev/null 2>&1 || echo none")) << "an image was left";
    }, &out);
    EXPECT_NE(out.find(stopped), std::string::npos) << out;
  }
  EXPECT_EQ("same\n", Shell("cmp disk1.img before1.img && echo same")) << "a backup changed its disk";
}

// A whole GPT disk with its layout and its ext4 partition grown after: at
// every write (the restore's and the grow's, the grow's table and the file
// system's write-back) the job ends; the disk has no table yet, or its
// partition at the old size or the new one, and its file system checks clean.
TEST_F(StallsDriverTest, AWholeDiskWithAPlannedGrowEndsAtEveryStall) {
  const std::string arguments = "restore-disk ext4.hpi 3 --layout --force --plan ext4.plan";
  const auto check = [&](bool) {
    const std::string table = Table(3);
    if (table.empty()) return;
    const bool old = table.find("size=        8192") != std::string::npos;
    const bool grown = table.find("size=       12288") != std::string::npos;
    EXPECT_TRUE(old || grown) << table;
    EXPECT_EQ("", Check(3, "ext", 2048, grown ? 12288 : 8192));
  };
  int n = 1;
  bool done = false;
  for (; n <= 60 && !done; n += 2) {
    PutBack(3);
    done = RunStalled(3, Stall("write", n), arguments, check);
  }
  EXPECT_TRUE(done) << "the restore never ended without a stalled write";
  PutBack(3);
  RunStalled(3, StallControl(IOCTL_DISK_GROW_PARTITION), arguments, [&](bool ok) {
    EXPECT_FALSE(ok);
    check(ok);
    EXPECT_NE(Table(3).find("size=        8192"), std::string::npos) << "the grow's table stayed";
  });
}

// An NTFS partition grown through its volume: the extend's stall and the
// grow's end by the time-out, an extend that always fails is reached, and
// each leaves the partition and its file system at the old size.
TEST_F(StallsDriverTest, AnNtfsGrowEndsAtItsStallsAndMeetsItsExtendFailure) {
  const std::string arguments = "restore-disk ntfs.hpi 5 --layout --force --plan ntfs.plan";
  const std::string failing = R"([{"on": "control", "code": )" + std::to_string(FSCTL_EXTEND_VOLUME) +
                              R"(, "error": 1117, "times": "always"}])";
  for (const std::string& faults :
       {StallControl(FSCTL_EXTEND_VOLUME), StallControl(IOCTL_DISK_GROW_PARTITION), failing}) {
    PutBack(5);
    RunStalled(5, faults, arguments, [&](bool ok) {
      EXPECT_FALSE(ok);
      EXPECT_NE(Table(5).find("size=       16384"), std::string::npos) << Table(5);
      EXPECT_EQ("", Check(5, "ntfs", 2048, 16384));
    });
  }
}

}  // namespace
