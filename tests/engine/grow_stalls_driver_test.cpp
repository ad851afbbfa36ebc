// A planned grow on a disk that stops answering: the grow's requests are
// found by failing each read and control of a whole-disk restore in turn
// (those whose failure the grow reports), then each of them is held in turn.
// Every run ends by itself within the engine's time-out, with the grow's own
// words, and the disk read back holds its partition and file system both at
// the old size or both grown, never between. An ext4 partition on a GPT disk
// grows on its bytes, an NTFS one on an MBR disk through its volume. A stall
// elsewhere in a restore is told in the same words and code as a grow's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_trees.h"
#include "support/stalled_driver.h"
#include "support/test_support.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

// Disk 0 a GPT source with ext4 (4 MiB), disk 1 its blank destination; disk
// 2 an MBR source with NTFS (8 MiB), disk 3 its blank destination, whose
// partition is a volume. The plans grow each by half.
const char kGrowScript[] = R"SH(set -eu
export E2FSPROGS_FAKE_TIME=1700000000
mkdir -p files
printf 'hello from trovex\n' > files/hello.txt
head -c 1000000 /dev/urandom > files/big.bin
table() { sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null; }
truncate -s 12M disk0.img disk1.img
truncate -s 24M disk2.img disk3.img
table disk0.img <<'T'
label: gpt
label-id: 0FA17065-1111-4222-8333-444455556666
start=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=0FA17065-0002-4000-8000-000000000002
T
mke2fs -q -F -t ext4 -b 1024 -E offset=$((2048 * 512)) -d files disk0.img 4096
table disk2.img <<'T'
label: dos
label-id: 0x65000000
start=2048, size=16384, type=7
T
truncate -s 8M ntfs.img
mkntfs -q -F -Q -c 4096 -H 255 -S 63 -p 2048 -L GROW -T ntfs.img >/dev/null 2>&1
ntfscp -q -f ntfs.img files/big.bin big.bin
dd if=ntfs.img of=disk2.img bs=512 seek=2048 conv=notrunc status=none
rm ntfs.img
printf '[{"partition": 1, "lengthBefore": 4194304, "sizeChange": 2097152}]\n' > ext4.plan
printf '[{"partition": 1, "lengthBefore": 8388608, "sizeChange": 4194304}]\n' > ntfs.plan
for d in 1 3; do cp --sparse=always disk$d.img before$d.img; done
)SH";

using stalltest::kHangGuardSeconds;
// More requests of one kind than either restore makes.
constexpr int kMostRequests = 80;

struct Grow {
  const char* name;
  int source, destination;
  const char* plan;
  const char* kind;  // "ext" or "ntfs"
  int start, oldSectors, newSectors;
};
const Grow kExt4Gpt{"ext4", 0, 1, "ext4.plan", "ext", 2048, 8192, 12288};
const Grow kNtfsMbr{"ntfs", 2, 3, "ntfs.plan", "ntfs", 2048, 16384, 24576};

class GrowStallsDriverTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    folder = new testsupport::TempFolder("growstalls");
    std::ofstream(*folder / "make.sh") << kGrowScript;
    int status = -1;
    log = testsupport::RunShell("sh make.sh", &status, folder->path(), testsupport::Errors::kMerge);
    made = status == 0;
    Describe(-1, "[]");
    for (const Grow* g : {&kExt4Gpt, &kNtfsMbr}) {
      std::string out;
      made = made && Run("backup " + std::to_string(g->source) + " " + g->name + ".hpi", &out) == 0;
      if (!made) log += out;
    }
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made) << log; }

  // machine.json with these faults on disk `faulty`.
  static void Describe(int faulty, const std::string& faults) {
    std::ofstream out(*folder / "machine.json");
    out << R"({"disks": [)";
    for (int d = 0; d < 4; ++d) {
      out << (d ? ", " : "") << R"({"image": "disk)" << d << R"(.img")";
      if (d == 3) out << R"(, "partitions": [{"number": 1, "volume": true}])";
      if (d == faulty) out << R"(, "faults": )" << faults;
      out << "}";
    }
    out << "]}\n";
  }
  static int Run(const std::string& arguments, std::string* out) {
    return stalltest::RunDriver(folder->path(), *folder / "machine.json", arguments, out);
  }
  static std::string Shell(const std::string& command) {
    return testsupport::RunShell(command, nullptr, folder->path(), testsupport::Errors::kMerge);
  }
  static std::string RestoreArguments(const Grow& g) {
    return std::string("restore-disk ") + g.name + ".hpi " + std::to_string(g.destination) + " --layout --force --plan " +
           g.plan;
  }
  // The destination as it was, then the restore under these faults.
  static int RestoreUnder(const Grow& g, const std::string& faults, std::string* out) {
    Shell("cp --sparse=always before" + std::to_string(g.destination) + ".img disk" + std::to_string(g.destination) +
          ".img");
    Describe(g.destination, faults);
    return Run(RestoreArguments(g), out);
  }

  // The partition's size in sectors as sfdisk reads the table; 0 without one.
  static long PartitionSectors(const Grow& g) {
    const std::string size = Shell("sfdisk -d disk" + std::to_string(g.destination) +
                                   ".img 2>/dev/null | sed -n 's/.*start= *" + std::to_string(g.start) +
                                   ", size= *\\([0-9]*\\).*/\\1/p'");
    return size.empty() ? 0 : std::stol(size);
  }
  // The sectors its file system spans by its own record (ext's block count,
  // NTFS's boot sector count and the copy of it after them), or -1 when the
  // check tool finds it not clean at `sectors`.
  static long FileSystemAt(const Grow& g, long sectors) {
    Shell("dd if=disk" + std::to_string(g.destination) + ".img of=part bs=512 skip=" + std::to_string(g.start) +
          " count=" + std::to_string(sectors) + " status=none");
    int status = -1;
    const bool ext = std::string(g.kind) == "ext";
    const std::string check = testsupport::RunShell(ext ? "e2fsck -fn part" : "ntfsfix -n part", &status,
                                                    folder->path(), testsupport::Errors::kMerge);
    if (status != 0) {
      ADD_FAILURE() << check;
      return -1;
    }
    return std::stol("0" + Shell(ext ? "dumpe2fs -h part 2>/dev/null | awk '/^Block count:/ {c=$3} /^Block size:/ {s=$3} "
                       "END {print c * s / 512}'"
                     : "od -An -j 40 -N 8 -tu8 part | awk '{print $1 + 1}'"));
  }

  static testsupport::TempFolder* folder;
  static bool made;
  static std::string log;
};

testsupport::TempFolder* GrowStallsDriverTest::folder = nullptr;
bool GrowStallsDriverTest::made = false;
std::string GrowStallsDriverTest::log;

std::string Fault(const char* on, int nth, const char* what) {
  return std::string(R"([{"on": ")") + on + R"(", "nth": )" + std::to_string(nth) + ", " + what + "}]";
}

const char kNotResized[] = "was not resized";
const char kStopped[] = "the disk stopped answering";

struct GrowRequests {
  const Grow* grow;
  const char* on;  // "read" or "control"
};

class GrowRequestStalls : public GrowStallsDriverTest, public ::testing::WithParamInterface<GrowRequests> {};

// Each request of the grow of this kind held in turn.
TEST_P(GrowRequestStalls, EndByTheTimeOutWithTheDiskWholeAtEitherSize) {
  const Grow& g = *GetParam().grow;
  const char* on = GetParam().on;
  std::string out;
  ASSERT_EQ(0, RestoreUnder(g, "[]", &out)) << out;
  ASSERT_EQ(g.newSectors, PartitionSectors(g));
  // A grown NTFS ends on its last whole cluster.
  const long grown = FileSystemAt(g, g.newSectors);
  ASSERT_TRUE(grown > g.oldSectors && grown <= g.newSectors) << grown;

  // The grow's requests: from the first whose error the grow reports to the
  // first after it the restore does without (the last length read), or the
  // end of its requests.
  int first = 0, last = 0;
  for (int n = 1; n <= kMostRequests && last == 0; ++n) {
    const int status = RestoreUnder(g, Fault(on, n, R"("error": 1117)"), &out);
    ASSERT_NE(124, status) << "an error hung the job: " << out;
    if (first == 0 && status == 1 && out.find(kNotResized) != std::string::npos) first = n;
    if (first != 0 && status == 0) last = n;
  }
  ASSERT_NE(0, first) << "no " << on << " of the grow was found";
  ASSERT_NE(0, last) << "the restore made more than " << kMostRequests << " " << on << "s";

  std::printf("The %s grow's %ss held in turn: %d to %d\n", g.name, on, first, last);
  for (int n = first; n <= last; ++n) {
    SCOPED_TRACE(std::string(on) + " " + std::to_string(n));
    const auto started = std::chrono::steady_clock::now();
    const int status = RestoreUnder(g, Fault(on, n, R"("stall": true)"), &out);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_NE(124, status) << "the job hangs: " << out;
    ASSERT_TRUE(status == 0 || status == 1) << out;
    EXPECT_LT(seconds, kHangGuardSeconds / 2) << out;
    if (status == 1) { EXPECT_NE(out.find(kNotResized), std::string::npos) << out; }
    const long sectors = PartitionSectors(g);
    EXPECT_TRUE(sectors == g.oldSectors || sectors == g.newSectors) << sectors;
    if (status == 0) { EXPECT_EQ(g.newSectors, sectors); }
    // A file system at its old size in a grown partition is whole too.
    const long spans = FileSystemAt(g, sectors);
    EXPECT_TRUE(spans == g.oldSectors || (sectors == g.newSectors && spans == grown)) << spans;
  }
}

INSTANTIATE_TEST_SUITE_P(Grows, GrowRequestStalls,
                         ::testing::Values(GrowRequests{&kExt4Gpt, "read"}, GrowRequests{&kExt4Gpt, "control"},
                                           GrowRequests{&kNtfsMbr, "read"}, GrowRequests{&kNtfsMbr, "control"}),
                         [](const ::testing::TestParamInfo<GrowRequests>& info) {
                           return std::string(info.param.grow->name) + "_" + info.param.on;
                         });

// A disk that stops answering before the grows, at the checks' reads or at
// the restore's writes, is told with the one code and words of a time-out,
// wherever the transfer was.
TEST_F(GrowStallsDriverTest, AStallIsToldAsOneConditionAtEveryTransfer) {
  const struct {
    const char* on;
    int nth;
  } cases[] = {{"read", 1}, {"read", 2}, {"write", 1}, {"write", 2}, {"write", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.on) + " " + std::to_string(c.nth));
    std::string out;
    EXPECT_EQ(1, RestoreUnder(kExt4Gpt, Fault(c.on, c.nth, R"("stall": true)"), &out)) << out;
    EXPECT_NE(out.find(kStopped), std::string::npos) << out;
    EXPECT_NE(out.find("(1460)"), std::string::npos) << out;
    EXPECT_EQ(out.find("(258)"), std::string::npos) << out;
  }
}

}  // namespace
