// This computer's volumes without touching it: mountinfo text, a made-up /sys
// tree and the letters and mount folders they give, and the exclusive claim
// that stands for a lock, on a plain file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/src/host_volumes.h"
#include "support/test_support.h"

namespace {

using testsupport::TempFolder;

// A container's view: the root is an overlay, the host's disks show below it.
const char* kMountInfo =
    "21 1 0:19 / / rw,relatime - overlay overlay rw,lowerdir=/l\n"
    "22 21 8:2 / /mnt/data rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 8:1 / /mnt/data/efi rw - vfat /dev/sda1 rw\n"
    "24 21 8:2 /home/me /srv/bind rw - ext4 /dev/sda2 rw\n"
    "25 21 259:3 / /mnt/with\\040space rw master:7 - ntfs3 /dev/nvme0n1p3 rw\n"
    "26 21 0:5 / /dev rw - devtmpfs udev rw\n"
    "garbage line\n"
    "27 21 x:y / /bad rw - ext4 /dev/x rw\n";

// Six of the eight lines survive: the one without fields and the one whose device number is x:y
// are dropped, and the good lines keep their order. The text holds a backslash and the digits 040,
// an octal escape that must come back as a space.
TEST(HostMountInfoTest, ParsesFieldsAndEscapesAndSkipsBadLines) {
  std::vector<HostMount> m = ParseMountInfo(kMountInfo);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[1].major, 8u);
  EXPECT_EQ(m[1].minor, 2u);
  EXPECT_EQ(m[1].mountPoint, "/mnt/data");
  // This line has one optional field, shared:1, and others have none, so the type can't be read at
  // a fixed position. It is the first field after the lone dash.
  EXPECT_EQ(m[1].fsType, "ext4");  // found after the optional fields
  EXPECT_EQ(m[1].source, "/dev/sda2");
  EXPECT_EQ(m[3].root, "/home/me");
  EXPECT_EQ(m[4].major, 259u);
  EXPECT_EQ(m[4].mountPoint, "/mnt/with space");
  EXPECT_TRUE(ParseMountInfo("").empty());
  EXPECT_TRUE(ParseMountInfo("1 2 8:1 / /x rw\n").empty());  // no separator
}

// Offset and length stay at their defaults, since these tests match volumes to mounts by device
// number or, for FUSE, by path.
HostPartitionDevice Dev(unsigned major, unsigned minor, const std::string& path = "") {
  HostPartitionDevice d;
  d.major = major;
  d.minor = minor;
  d.devicePath = path;
  return d;
}

TEST(HostMountInfoTest, LettersAndFoldersFollowWhereTheHostMounts) {
  // Expected results stand in the order of volumes, not of the mount lines. Each lists the
  // letters, the mount folders, whether the volume is mounted, and whether it holds the root.
  struct Case {
    const char* name;
    std::string mountInfo;
    std::vector<HostPartitionDevice> volumes;
    std::vector<HostVolumePoints> expected;
  };
  const std::vector<Case> cases = {
      {"container: no presented root, nested folder, bind ignored",
       kMountInfo,
       {Dev(8, 1), Dev(8, 2), Dev(259, 3), Dev(8, 9)},
       {{{}, {L"C:\\efi\\"}, true, false},
        {{L"C:"}, {}, true, false},
        {{L"D:"}, {}, true, false},
        {{}, {}, false, false}}},
      {"root volume is C:, others fold in as mount folders, a FUSE mount found by its source",
       "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
       "2 1 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
       "3 1 0:30 / /mnt rw - tmpfs tmpfs rw\n"
       "4 3 0:45 / /mnt/win rw - fuseblk /dev/sdb1 rw\n",
       {Dev(8, 1), Dev(8, 2), Dev(8, 17, "/dev/sdb1")},
       {{{}, {L"C:\\boot\\efi\\"}, true, false}, {{L"C:"}, {}, true, true}, {{L"D:"}, {}, true, false}}},
      {"an over-mounted point shows only the last mount, the hidden one stays in use",
       "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
       "2 1 8:1 / /mnt rw - vfat /dev/sda1 rw\n"
       "3 1 8:3 / /mnt rw - vfat /dev/sda3 rw\n",
       {Dev(8, 1), Dev(8, 3)},
       {{{}, {}, true, false}, {{L"C:"}, {}, true, false}}},
      {"only a bind of a sub-folder: in use, no name",
       "1 0 8:1 /sub /x rw - ext4 /dev/sda1 rw\n",
       {Dev(8, 1)},
       {{{}, {}, true, false}}},
      {"one volume mounted twice",
       "1 0 8:1 / /a rw - vfat /dev/sda1 rw\n"
       "2 0 8:1 / /b rw - vfat /dev/sda1 rw\n",
       {Dev(8, 1)},
       {{{L"C:", L"D:"}, {}, true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HostVolumePoints> got = AssignHostMountPoints(c.volumes, ParseMountInfo(c.mountInfo));
    // Must stop here on a mismatch, because the loop indexes both lists by the same number.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].letters, c.expected[i].letters);
      EXPECT_EQ(got[i].folders, c.expected[i].folders);
      EXPECT_EQ(got[i].mounted, c.expected[i].mounted);
      EXPECT_EQ(got[i].holdsRoot, c.expected[i].holdsRoot);
    }
  }
}

// C to Z makes 24 letters, so of 30 separate mounts index 23 gets Z: and index 24 gets none. A
// volume left without a letter must still count as mounted, or it would look unused.
TEST(HostMountInfoTest, LettersRunOutAfterZ) {
  std::string text;
  std::vector<HostPartitionDevice> volumes;
  for (unsigned i = 0; i < 30; ++i) {
    // Starting at 100 gives every mount point the same length, so sorting them as text or as
    // numbers gives the same order.
    text += "1 0 8:" + std::to_string(i) + " / /m" + std::to_string(100 + i) + " rw - vfat x rw\n";
    volumes.push_back(Dev(8, i));
  }
  std::vector<HostVolumePoints> got = AssignHostMountPoints(volumes, ParseMountInfo(text));
  EXPECT_EQ(got[0].letters, std::vector<std::wstring>{L"C:"});
  EXPECT_EQ(got[23].letters, std::vector<std::wstring>{L"Z:"});
  EXPECT_TRUE(got[24].letters.empty());
  EXPECT_TRUE(got[24].mounted);
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read at once. The added newline means readers have to cope with one after the value.
void Put(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// The second partition is written first, yet the list must begin with sda1. Start and size count
// 512-byte units even though the disk reports 4096-byte logical blocks: sda1 starts at 2048 * 512
// = 1048576 bytes.
TEST(HostPartitionsTest, ListsAndMatchesPartitionsOfAFakeSysTree) {
  TempFolder sys;
  namespace fs = std::filesystem;
  fs::path block = fs::path(sys.path()) / "block" / "sda";
  Put(block / "size", "2097152");
  Put(block / "sda2" / "partition", "2");
  Put(block / "sda2" / "start", "1050624");
  Put(block / "sda2" / "size", "1046528");
  Put(block / "sda2" / "dev", "8:2");
  Put(block / "sda1" / "partition", "1");
  Put(block / "sda1" / "start", "2048");
  Put(block / "sda1" / "size", "1048576");
  Put(block / "sda1" / "dev", "8:1");
  Put(block / "queue" / "logical_block_size", "4096");  // not a partition
  Put(block / "sda3" / "partition", "3");                // unreadable numbers are left out
  Put(block / "sda3" / "start", "abc");
  Put(block / "sda3" / "size", "10");
  Put(block / "sda3" / "dev", "8:3");

  std::vector<HostPartitionDevice> parts = ListHostPartitions(sys.path(), "/dev", "sda");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].devicePath, "/dev/sda1");
  EXPECT_EQ(parts[0].offset, 2048ull * 512);
  EXPECT_EQ(parts[0].length, 1048576ull * 512);
  EXPECT_EQ(parts[1].major, 8u);
  EXPECT_EQ(parts[1].minor, 2u);

  // Both start and length have to agree. The second partition begins at unit 2048 + 1048576 =
  // 1050624, exactly where the first one ends.
  const HostPartitionDevice* hit = MatchHostPartition(parts, 1050624ull * 512, 1046528ull * 512);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->devicePath, "/dev/sda2");
  EXPECT_EQ(MatchHostPartition(parts, 2048ull * 512, 1048575ull * 512), nullptr);  // same start, other size
  EXPECT_TRUE(ListHostPartitions(sys.path(), "/dev", "sdz").empty());
  // Taken from the block folder, this name leads back to the very sda listed above, so an empty
  // result means the name itself was refused.
  EXPECT_TRUE(ListHostPartitions(sys.path(), "/dev", "../block/sda").empty());
}

TEST(HostDeviceClaimTest, ClaimsReleasesAndMapsInUseToAccessDenied) {
  TempFolder folder;
  std::string file = folder.path() + "/device";
  Put(file, "bytes");
  HostVolumeSources sources;
  // Replaces the real mount table, so the outcome does not depend on what the computer running the
  // test has mounted.
  sources.mountInfo = [] { return std::string(); };  // nothing mounted
  SetHostVolumeSourcesForTest(sources);
  HostDeviceClaim claim;
  EXPECT_EQ(claim.Claim(file), ERROR_SUCCESS);
  EXPECT_TRUE(claim.held());
  // Claiming again while held succeeds and does not collide with the claim's own hold.
  EXPECT_EQ(claim.Claim(file), ERROR_SUCCESS);  // held already
  claim.Release();
  EXPECT_FALSE(claim.held());
  EXPECT_EQ(claim.Claim(folder.path() + "/missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(claim.held());
  // A device the host's mount table names is refused before any open.
  sources.mountInfo = [file] { return "5 1 0:45 / /mnt/win rw - fuseblk " + file + " rw\n"; };
  SetHostVolumeSourcesForTest(sources);
  // The device number 0:45 says nothing about the file, so the refusal rests on the source path in
  // the mount line. The same file could be claimed a moment ago, which leaves the mount table as
  // the only difference.
  EXPECT_EQ(claim.Claim(file), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(claim.held());
  // The replaced sources outlast this test, so a default set is put in their place before other
  // tests run.
  SetHostVolumeSourcesForTest(HostVolumeSources{});
  // A mounted block device answers EBUSY: a lock of a volume in use.
  EXPECT_EQ(HostClaimError(EBUSY), ERROR_ACCESS_DENIED);
  // Lack of permission gives the same code as a volume in use, so callers cannot tell the two
  // apart by it.
  EXPECT_EQ(HostClaimError(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(HostClaimError(ENOENT), ERROR_FILE_NOT_FOUND);
}

// A program that ran gives its own exit status, as with 0 and 1 here. One that could not be
// started gives -1, which no normal exit status can equal.
TEST(HostProgramTest, RunsWithAnArgumentVectorAndNoShell) {
  EXPECT_EQ(RunHostProgram({"true"}), 0);
  EXPECT_EQ(RunHostProgram({"false"}), 1);
  // Shell text is one argument, never interpreted.
  TempFolder folder;
  std::string marker = folder.path() + "/made";
  // The test program looks for a file with this whole odd name and fails. A shell would have split
  // the text at the semicolon and created the marker, which is why its absence is checked next.
  EXPECT_NE(RunHostProgram({"test", "-e", "x;touch " + marker}), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(RunHostProgram({"no-such-trovex-tool"}), -1);
  EXPECT_EQ(RunHostProgram({"/bin/true"}), -1);  // only the system folders are searched
  // An empty vector names no program, so it is reported like one that was not found.
  EXPECT_EQ(RunHostProgram({}), -1);
}

}  // namespace
