// What a job may not destroy beside itself, judged from outside through the
// driver: a backup whose image path is one of the machine's disks is refused
// and leaves every disk as it was; two jobs on one disk at once never both
// write it (one of them is refused in words, the disk is the winner's); a
// backup removes the temporary files that a killed backup to its path left,
// and nothing else.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "support/build_trees.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

// Disk 0: MBR with a FAT16 holding files; disk 1: GPT with an ext4 holding
// the same files; disk 2: blank. Files of some megabytes, so a restore runs
// long enough for a second job started with it to meet it.
const char kMachine[] = R"SH(set -eu
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
mkdir -p files
head -c 4000000 /dev/urandom > files/a.bin
head -c 3000000 /dev/urandom > files/b.bin
printf 'hello from trovex\n' > files/hello.txt
truncate -s 64M disk0.img disk1.img
sfdisk -q --no-reread --no-tell-kernel disk0.img >/dev/null <<'T'
label: dos
label-id: 0x0ba5e0a1
start=2048, size=65536, type=6
T
mkfs.vfat -F 16 -n TRXMBR --offset=2048 disk0.img 32768 >/dev/null 2>&1
mcopy -i disk0.img@@$((2048 * 512)) files/a.bin files/b.bin files/hello.txt ::/
sfdisk -q --no-reread --no-tell-kernel disk1.img >/dev/null <<'T'
label: gpt
label-id: 0BA5E0A1-0000-4000-8000-000000000001
start=2048, size=65536, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=0BA5E0A1-0001-4000-8000-000000000001
T
mke2fs -q -F -t ext4 -b 1024 -E offset=$((2048 * 512)) -d files disk1.img 32768
truncate -s 64M disk2.img
printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}, {"image": "disk2.img"}]}\n' > machine.json
)SH";

class JobGuardDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new testsupport::TempFolder("jobguard");
    std::ofstream(*folder / "make.sh") << kMachine;
    int status = -1;
    log = testsupport::RunShell("sh make.sh", &status, folder->path(), testsupport::Errors::kMerge);
    made = status == 0 && Shell("cp --sparse=always disk2.img blank.img").empty() &&
           Driver("backup 0 mbr.hpi", &log) == 0 && Driver("backup 1 gpt.hpi", &log) == 0;
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made) << log; }

  static std::string DriverCommand(const std::string& arguments) {
    return "TROVEX_MACHINE=" + testsupport::ShellQuote(*folder / "machine.json") + " TROVEX_NO_HOST_DISKS=1 " +
           testsupport::BinaryDir() + "/tests/tools/trovex-driver " + arguments;
  }
  static int Driver(const std::string& arguments, std::string* out) {
    int status = -1;
    const std::string text =
        testsupport::RunShell(DriverCommand(arguments), &status, folder->path(), testsupport::Errors::kMerge);
    if (out != nullptr) *out = text;
    return status;
  }
  static std::string Shell(const std::string& command, int* status = nullptr) {
    return testsupport::RunShell(command, status, folder->path(), testsupport::Errors::kMerge);
  }
  static std::string Sum(const std::string& file) { return Shell("sha256sum < " + testsupport::ShellQuote(file)); }
  // Each disk's checksum, in disk order.
  static std::vector<std::string> DiskSums() {
    return {Sum("disk0.img"), Sum("disk1.img"), Sum("disk2.img")};
  }
  // The table sfdisk reads, without the file's name.
  static std::string Table(const std::string& disk) {
    return Shell("sfdisk -d " + disk + " | sed 's/^[^ ]* : /: /' | grep -v '^device:'");
  }

  // Runs the two jobs at the same instant; their outputs and exit codes.
  struct Pair {
    std::string out[2];
    int status[2] = {-1, -1};
  };
  static Pair Together(const std::string& first, const std::string& second) {
    Shell("rm -f out0 out1 rc0 rc1");
    const std::string script = "(" + DriverCommand(first) + " > out0 2>&1; echo $? > rc0) & (" +
                               DriverCommand(second) + " > out1 2>&1; echo $? > rc1) & wait";
    Shell(script);
    Pair p;
    for (int i = 0; i < 2; ++i) {
      p.out[i] = Shell("cat out" + std::to_string(i));
      p.status[i] = std::stoi("0" + Shell("cat rc" + std::to_string(i)));
    }
    return p;
  }
  static bool Succeeded(const std::string& out) { return out.find("result: 0x00000000 Success") != std::string::npos; }

  static testsupport::TempFolder* folder;
  static bool made;
  static std::string log;
};

testsupport::TempFolder* JobGuardDriverTest::folder = nullptr;
bool JobGuardDriverTest::made = false;
std::string JobGuardDriverTest::log;

TEST_F(JobGuardDriverTest, ABackupToAFileThatIsADiskIsRefusedAndChangesNoDisk) {
  Shell("rm -rf via && mkdir via && ln -s .. via/up && ln -f disk1.img hard.hpi");
  const struct {
    const char* path;
    int disk;  // the disk the refusal names
  } cases[] = {
      {"disk0.img", 0},         // the backed-up disk's own file
      {"disk2.img", 2},         // another disk's file
      {"hard.hpi", 1},          // a second name of a disk's file
      {"via/up/disk2.img", 2},  // through a linked folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::string> before = DiskSums();
    std::string out;
    EXPECT_EQ(1, Driver(std::string("backup 0 ") + c.path, &out)) << out;
    // The driver names the image by its whole path.
    EXPECT_NE(out.find(std::string("/") + c.path + " is disk " + std::to_string(c.disk) + " itself; no image was made"),
              std::string::npos)
        << out;
    EXPECT_EQ(before, DiskSums()) << "a disk changed";
    EXPECT_EQ("", Shell("ls | grep trovex- || true")) << "a temporary file is left";
  }
  // A link whose own name the image takes: the link is replaced, its target
  // stays.
  const std::string disk1 = Sum("disk1.img");
  Shell("rm -f link.hpi && ln -s disk1.img link.hpi");
  std::string out;
  EXPECT_EQ(0, Driver("backup 0 link.hpi", &out)) << out;
  EXPECT_EQ(disk1, Sum("disk1.img"));
  EXPECT_EQ("regular file\n", Shell("stat -c %F link.hpi"));
  EXPECT_EQ(0, Driver("verify link.hpi", &out)) << out;
}

// Two jobs started at one instant meet in nearly every round; one that
// finished before the other took the disk leaves both successful, and then
// the disk is still whole. At least one round must have met.
TEST_F(JobGuardDriverTest, TwoRestoresOntoOneDiskAtOnceWriteItOnceAndTheOtherSaysSo) {
  const std::string source[2] = {"disk0.img", "disk1.img"}, image[2] = {"mbr.hpi", "gpt.hpi"};
  int met = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Shell("cp --sparse=always blank.img disk2.img");
    // Each round the other image is started first.
    const int first = round % 2, second = 1 - first;
    const Pair p = Together("restore-disk " + image[first] + " 2 --layout --force",
                            "restore-disk " + image[second] + " 2 --layout --force");
    const bool won[2] = {Succeeded(p.out[0]), Succeeded(p.out[1])};
    ASSERT_TRUE(won[0] || won[1]) << p.out[0] << "\n----\n" << p.out[1];
    if (won[0] && won[1]) {
      // One after the other: the disk is one of the two, whole.
      EXPECT_TRUE(Shell("cmp " + source[0] + " disk2.img").empty() || Shell("cmp " + source[1] + " disk2.img").empty())
          << "both restores wrote the disk";
      continue;
    }
    ++met;
    const int winner = won[0] ? 0 : 1, loser = 1 - winner;
    EXPECT_EQ(0, p.status[winner]);
    EXPECT_EQ(1, p.status[loser]);
    EXPECT_NE(p.out[loser].find("Disk 2 is in use by another job; it was not changed"), std::string::npos)
        << p.out[loser];
    // The disk is the winner's source, whole.
    const std::string& from = source[winner == 0 ? first : second];
    EXPECT_EQ(Table(from), Table("disk2.img"));
    EXPECT_EQ("", Shell("cmp " + from + " disk2.img"));
  }
  EXPECT_GT(met, 0) << "no two restores met";
}

TEST_F(JobGuardDriverTest, ARestoreAndABackupOfItsDiskAtOnceNeverMix) {
  int met = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Disk 2 holds the MBR disk; the GPT image is restored over it while it
    // is backed up.
    Shell("cp --sparse=always disk0.img disk2.img && rm -f round.hpi");
    const bool restoreFirst = round % 2 == 0;
    const std::string restore = "restore-disk gpt.hpi 2 --layout --force", backup = "backup 2 round.hpi";
    const Pair p = restoreFirst ? Together(restore, backup) : Together(backup, restore);
    const std::string& restoreOut = p.out[restoreFirst ? 0 : 1];
    const std::string& backupOut = p.out[restoreFirst ? 1 : 0];
    ASSERT_TRUE(Succeeded(restoreOut) || Succeeded(backupOut)) << restoreOut << "\n----\n" << backupOut;
    const bool both = Succeeded(restoreOut) && Succeeded(backupOut);
    if (!both) ++met;
    if (Succeeded(restoreOut)) {
      EXPECT_EQ("", Shell("cmp disk1.img disk2.img"));
      if (!both) {
        EXPECT_NE(backupOut.find("Disk 2 is in use by another job; no image was made"), std::string::npos)
            << backupOut;
        EXPECT_FALSE(std::filesystem::exists(*folder / "round.hpi"));
        continue;
      }
    } else {
      EXPECT_NE(restoreOut.find("Disk 2 is in use by another job; it was not changed"), std::string::npos)
          << restoreOut;
      EXPECT_EQ("", Shell("cmp disk0.img disk2.img"));
    }
    // The image is a whole disk, the one before the restore or the one
    // after it: restored onto a blank disk it gives the same bytes.
    Shell("cp --sparse=always blank.img disk2.img");
    std::string out;
    ASSERT_EQ(0, Driver("restore-disk round.hpi 2 --layout --force", &out)) << out;
    EXPECT_TRUE(Shell("cmp disk0.img disk2.img").empty() || (both && Shell("cmp disk1.img disk2.img").empty()))
        << "the image mixes the two disks";
  }
  EXPECT_GT(met, 0) << "no restore met a backup";
  // Two backups of one disk go on beside each other.
  Shell("rm -f one.hpi two.hpi");
  const Pair p = Together("backup 0 one.hpi", "backup 0 two.hpi");
  EXPECT_TRUE(Succeeded(p.out[0])) << p.out[0];
  EXPECT_TRUE(Succeeded(p.out[1])) << p.out[1];
}

TEST_F(JobGuardDriverTest, ABackupRemovesWhatAKilledBackupToItsPathLeftAndNothingElse) {
  // The backup holds at a read of disk 0 until it is killed.
  std::ofstream(*folder / "stall.json") << R"({"disks": [{"image": "disk0.img", "faults": [{"on": "read", "nth": 30, )"
                                        << R"("stall": true}]}, {"image": "disk1.img"}, {"image": "disk2.img"}]})"
                                        << "\n";
  // An absolute path, and a bare name in the working folder.
  for (const std::string& path : {*folder / "kill/image.hpi", std::string("image.hpi")}) {
    SCOPED_TRACE(path);
    Shell("rm -rf kill && mkdir kill");
    const std::string run = "cd kill && TROVEX_MACHINE=" + testsupport::ShellQuote(*folder / "stall.json") +
                            " TROVEX_NO_HOST_DISKS=1 exec " + testsupport::BinaryDir() +
                            "/tests/tools/trovex-driver backup 0 " + testsupport::ShellQuote(path);
    const pid_t child = fork();
    if (child == 0) {
      if (chdir(folder->path().c_str()) != 0) _exit(126);
      execl("/bin/sh", "sh", "-c", (run + " > /dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until its temporary file is there.
    const std::string listLeft = "ls kill | grep -x 'image.hpi.trovex-[0-9a-f]\\{16\\}.tmp' || true";
    std::string left;
    for (int i = 0; i < 600 && left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = Shell(listLeft);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_NE("", left) << "the killed backup left no temporary file";
    // Names that are not this image's temporary files stay.
    const char* const kept[] = {"image.hpi.trovex-0123456789abcde.tmp", "image.hpi.trovex-0123456789ABCDEF.tmp",
                                "other.hpi.trovex-0123456789abcdef.tmp", "image.hpi.trovex-0123456789abcdef.tmp.1",
                                "ximage.hpi.trovex-0123456789abcdef.tmp"};
    for (const char* name : kept) Shell(std::string("echo keep > kill/") + name);
    const std::string out = Shell("cd kill && " + DriverCommand("backup 0 " + testsupport::ShellQuote(path)));
    EXPECT_TRUE(Succeeded(out)) << out;
    EXPECT_EQ("", Shell(listLeft)) << "a leftover stays";
    for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(*folder / ("kill/" + std::string(name)))) << name;
    EXPECT_EQ(0, Driver("verify kill/image.hpi", nullptr));
  }
}

}  // namespace
