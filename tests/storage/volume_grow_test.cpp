// A planned grow of an NTFS and an ext4 partition with files on them, made
// with mkntfs and mke2fs inside a disk image: without a fault the partition and
// its file system take the new size; a write of the file system's write-back
// that fails, whether the first, one in the middle or the last, leaves the
// disk as it was: the same table, the same bytes, the file system sound at its
// old size by its own tools and every file unchanged. When the table's
// put-back fails as well, the grown entry holds the old file system whole.
// A write that stalls (the disk stops answering) ends within the transfer
// time-out with 1460 and leaves the disk as a failed one does.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "platform/time.h"
#include "platform/timeouts.h"
#include "storage/volume_utils.h"
#include "support/sfdisk_table.h"
#include "support/test_support.h"

namespace {

using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempFolder;

// Partition 1: NTFS filling 32 MiB, 32 MiB free behind it; partition 2: ext4
// of 4 KiB blocks filling 64 MiB, 128 MiB free behind it.
const char* kMake = R"(set -eu
cd "$1"
truncate -s 260M disk0.img
sfdisk -q --no-reread --no-tell-kernel disk0.img >/dev/null <<'T'
label: dos
label-id: 0x0e7e0d02
start=2048, size=65536, type=7
start=133120, size=131072, type=83
T
mkdir -p files/dir
head -c 3000000 /dev/urandom > files/big.bin
head -c 300000 /dev/urandom > files/small.bin
head -c 70000 /dev/urandom > files/dir/inner.bin
truncate -s 32M ntfs.img
mkntfs -q -F -Q -c 4096 -H 255 -S 63 -p 2048 -L GROW -T ntfs.img >/dev/null 2>&1
for f in big.bin small.bin; do ntfscp -q -f ntfs.img files/$f $f >/dev/null 2>&1; done
dd if=ntfs.img of=disk0.img bs=512 seek=2048 conv=notrunc status=none
truncate -s 64M ext.img
E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -F -t ext4 -b 4096 -d files ext.img
dd if=ext.img of=disk0.img bs=512 seek=133120 conv=notrunc status=none
rm ntfs.img ext.img
echo '{"disks": [{"image": "disk0.img"}]}' > machine.json
)";

struct Grown {
  const char* kind;
  DWORD partition;
  ULONGLONG start, sectors, growSectors;
  const char* files;  // the files put on it, as the file system names them
};
const Grown kNtfs{"ntfs", 1, 2048, 65536, 65536, "big.bin small.bin"};
const Grown kExt{"ext", 2, 133120, 131072, 262144, "big.bin small.bin dir/inner.bin"};

// Which write of the file system's write-back fails: none, the first, one in
// the middle or the last of those a grow without a fault makes.
enum class Failing { None, First, Middle, Last };
// Which write of the table fails: none, the grow's, or the put-back's after
// a failed write-back.
enum class TableFailing { None, Grow, PutBack };

const std::wstring kDisk = L"\\\\.\\PhysicalDrive0";

class VolumeGrowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pristine_ = new testsupport::ScriptedFolder(kMake); }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pristine_->ok()) << pristine_->output(); }
  void TearDown() override {
    ClearFaults();
    SetSystemTimeoutsForTest(SystemTimeouts{});
    UseMachineDescription(nullptr);
  }

  // A fresh copy of the disk in its own folder, described as the machine.
  static bool UseFreshDisk(const TempFolder& folder) {
    int status = 0;
    RunShell("cp --sparse=always " + ShellQuote(*pristine_ / "disk0.img") + " " +
                 ShellQuote(*pristine_ / "machine.json") + " " + ShellQuote(folder.path()),
             &status);
    return status == 0 && UseMachineDescription(folder.File("machine.json").c_str()) == ERROR_SUCCESS;
  }
  static std::string Table(const std::string& disk) { return RunShell("sfdisk -d " + ShellQuote(disk) + " 2>&1"); }
  // One partition's first `sectors` sectors as a file of their own.
  static std::string Extract(const TempFolder& folder, const Grown& g, ULONGLONG sectors) {
    std::string out = folder / (std::string(g.kind) + ".part");
    RunShell("dd if=" + ShellQuote(folder / "disk0.img") + " of=" + ShellQuote(out) + " bs=512 skip=" +
             std::to_string(g.start) + " count=" + std::to_string(sectors) + " status=none");
    return out;
  }
  // "" when the file system in `part` is sound by its own tools, spans
  // `bytes` (to its last whole unit) and holds the files put on it unchanged.
  static std::string CheckFileSystem(const Grown& g, const std::string& part, ULONGLONG bytes) {
    std::string problems;
    int status = 0;
    std::string q = ShellQuote(part);
    if (std::string(g.kind) == "ext") {
      std::string check = RunShell("e2fsck -fn " + q + " 2>&1", &status);
      if (status != 0) problems += "e2fsck: " + check;
      std::string count = RunShell("dumpe2fs -h " + q + " 2>/dev/null | sed -n 's/^Block count: *//p'");
      if (count != std::to_string(bytes / 4096) + "\n") problems += "block count " + count;
    } else {
      std::string fix = RunShell("ntfsfix -n " + q + " 2>&1", &status);
      if (status != 0) problems += "ntfsfix: " + fix;
      std::string info = RunShell("ntfsresize --info --force --no-progress-bar " + q + " 2>&1", &status);
      size_t at = info.find("Current volume size: ");
      if (status != 0 || at == std::string::npos) return problems + "ntfsresize: " + info;
      ULONGLONG size = std::stoull(info.substr(at + 21));
      if (size > bytes || size + 4096 < bytes) problems += "volume size " + std::to_string(size);
    }
    std::string names = g.files;
    for (size_t from = 0; from < names.size();) {
      size_t to = names.find(' ', from);
      if (to == std::string::npos) to = names.size();
      std::string name = names.substr(from, to - from);
      from = to + 1;
      std::string read = std::string(g.kind) == "ext" ? "debugfs -R " + ShellQuote("cat /" + name) + " " + q
                                                      : "ntfscat -f " + q + " " + ShellQuote(name);
      if (RunShell(read + " 2>/dev/null | sha1sum") !=
          RunShell("sha1sum < " + ShellQuote(*pristine_ / ("files/" + name))))
        problems += name + " changed; ";
    }
    return problems;
  }

  static testsupport::ScriptedFolder* pristine_;
};

testsupport::ScriptedFolder* VolumeGrowTest::pristine_ = nullptr;

TEST_F(VolumeGrowTest, AGrowIsMadeWholeOrTheDiskStaysAsItWas) {
  const struct {
    const Grown* fs;
    Failing failing;
    TableFailing table;
    bool stalls = false;  // the failing write stalls instead of failing
  } cases[] = {
      // The run without a fault comes first: it counts the writes.
      {&kNtfs, Failing::None, TableFailing::None},   {&kNtfs, Failing::First, TableFailing::None},
      {&kNtfs, Failing::Middle, TableFailing::None}, {&kNtfs, Failing::Last, TableFailing::None},
      {&kNtfs, Failing::Middle, TableFailing::None, true}, {&kNtfs, Failing::None, TableFailing::Grow, true},
      {&kExt, Failing::None, TableFailing::None},    {&kExt, Failing::First, TableFailing::None},
      {&kExt, Failing::Middle, TableFailing::None},  {&kExt, Failing::Last, TableFailing::None},
      {&kExt, Failing::None, TableFailing::Grow},    {&kExt, Failing::Middle, TableFailing::PutBack},
      {&kExt, Failing::Middle, TableFailing::None, true}, {&kExt, Failing::None, TableFailing::Grow, true},
  };
  // A stall ends by the time-out alone; a clean grow's requests take far less.
  constexpr DWORD kTimeOutMs = 1000;
  ULONGLONG writes = 0;
  for (const auto& c : cases) {
    const Grown& g = *c.fs;
    SCOPED_TRACE(std::string(g.kind) + " failing " + std::to_string(static_cast<int>(c.failing)) +
                 " table failing " + std::to_string(static_cast<int>(c.table)) + (c.stalls ? " by a stall" : ""));
    SystemTimeouts timeouts;
    if (c.stalls) timeouts.ioTransferMs = kTimeOutMs;
    SetSystemTimeoutsForTest(timeouts);
    TempFolder folder;
    ASSERT_TRUE(UseFreshDisk(folder));
    const std::string disk = folder / "disk0.img";
    const std::string tableBefore = Table(disk);
    ULONGLONG nth = 0;
    if (c.failing == Failing::None) {
      ArmFaultOnPath(kDisk, IoFault::Count().Writes());
    } else {
      ASSERT_GE(writes, 3u) << "too few writes for a first, a middle and a last one";
      nth = c.failing == Failing::First ? 1 : c.failing == Failing::Middle ? (writes + 1) / 2 : writes;
      ArmFaultOnPath(kDisk, c.stalls ? IoFault::Stall().Writes().Nth(nth) : IoFault::FailNth(nth, ERROR_IO_DEVICE).Writes());
    }
    // The table's writes go through the disk opened by that name: the grow's
    // boot record first, the put-back's second.
    if (c.table != TableFailing::None) {
      const ULONGLONG n = c.table == TableFailing::Grow ? 1 : 2;
      ArmFaultOnPath(L"\\\\?\\PhysicalDrive0",
                     c.stalls ? IoFault::Stall().Writes().Nth(n) : IoFault::FailNth(n, ERROR_IO_DEVICE).Writes());
    }
    ULONGLONG lengthAfter = 0;
    const ULONGLONG started = GetTickCount64();
    const DWORD rc =
        ResizeVolume(0, g.partition, g.sectors * 512, static_cast<LONGLONG>(g.growSectors * 512), &lengthAfter);
    // Generous: the grow's tools run too, but a stall that waited for more
    // than its time-out would show.
    if (c.stalls) EXPECT_LT(GetTickCount64() - started, 20ull * kTimeOutMs);
    const ULONGLONG matched = PathFaultMatches(kDisk);
    ClearFaults();
    UseMachineDescription(nullptr);

    const bool fails = c.failing != Failing::None || c.table != TableFailing::None;
    const bool grown = c.table == TableFailing::PutBack || !fails;
    const ULONGLONG sectors = grown ? g.sectors + g.growSectors : g.sectors;
    const testsupport::OracleTable table = testsupport::SfdiskTable(disk);
    ASSERT_GE(table.partitions.size(), g.partition);
    EXPECT_EQ(table.partitions[g.partition - 1].start, g.start);
    EXPECT_EQ(table.partitions[g.partition - 1].size, sectors);
    EXPECT_EQ(lengthAfter, sectors * 512);
    if (!fails) {
      ASSERT_EQ(rc, ERROR_SUCCESS);
      writes = matched;
      EXPECT_EQ("", CheckFileSystem(g, Extract(folder, g, sectors), sectors * 512));
      continue;
    }
    EXPECT_GE(matched, nth) << "the failing write was not reached";
    EXPECT_EQ(rc, c.stalls ? static_cast<DWORD>(ERROR_TIMEOUT) : static_cast<DWORD>(ERROR_IO_DEVICE));
    if (!grown) EXPECT_EQ(Table(disk), tableBefore);
    // Every byte as it was, but the boot record's grown entry when it stays.
    int status = 0;
    std::string differs = RunShell("cmp " + std::string(grown ? "-i 512 " : "") + ShellQuote(disk) + " " +
                                       ShellQuote(*pristine_ / "disk0.img") + " 2>&1",
                                   &status);
    EXPECT_EQ(status, 0) << differs;
    // The file system at its old size, in the partition as the table has it.
    EXPECT_EQ("", CheckFileSystem(g, Extract(folder, g, sectors), g.sectors * 512));
  }
}

}  // namespace
