// The test machines themselves: the file systems the script makes are what
// blkid says they are, with their fixed identifiers, and hold the files put
// on them; the tables come out the same on every run of the script.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/test_support.h"

namespace {

using testsupport::BuildMachineInto;
using testsupport::Errors;
using testsupport::MachineBuild;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::TestMachine;

// Runs blkid's low-level probe at a byte offset inside the image (sector 2048 becomes 1048576) and
// turns its KEY=value lines into a map. Only the first equals sign splits a line, so a value may
// contain more of them. If blkid finds nothing the map is empty, and a caller's lookup then yields
// an empty string that fails its comparison.
std::map<std::string, std::string> Probe(const std::string& image, std::uint64_t sector) {
  std::map<std::string, std::string> tags;
  std::istringstream in(RunProgram({"blkid", "-p", "-O", std::to_string(sector * 512), "-o", "export", image}).output);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) tags[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return tags;
}

// One expected file system; start counts 512-byte sectors from the beginning of the image. A null
// version means that tag is not checked.
struct FileSystemCase {
  std::uint64_t start;
  const char* type;
  const char* version;
  const char* uuid;
  const char* label;
};

TEST(MachineFixture, FileSystemsAreWhatTheToolsSay) {
  TestMachine m("filesystems");
  ASSERT_TRUE(m.ok());
  const FileSystemCase cases[] = {
      {2048, "vfat", "FAT12", "0000-0F12", "FAT12"},
      {10240, "vfat", "FAT16", "0000-0F16", "FAT16"},
      {75776, "vfat", "FAT32", "0000-0F32", "FAT32"},
      {159744, "ntfs", nullptr, "315346544E585254", "NTFS"},
      {194560, "ext2", nullptr, "0e2e2e2e-0002-4000-8000-000000000002", "ext2"},
      {212992, "ext3", nullptr, "0e2e2e2e-0003-4000-8000-000000000003", "ext3"},
      {247808, "ext4", nullptr, "0e2e2e2e-0004-4000-8000-000000000004", "ext4"},
      {282624, "swap", nullptr, "05a05a05-0000-4000-8000-000000000001", "swap"},
  };
  for (const FileSystemCase& c : cases) {
    auto tags = Probe(m.Image(0), c.start);
    EXPECT_EQ(tags["TYPE"], c.type) << c.start;
    // The null test has to come first, since comparing a std::string with a null pointer is
    // undefined.
    if (c.version) {
      EXPECT_EQ(tags["VERSION"], c.version) << c.start;
    }
    EXPECT_EQ(tags["UUID"], c.uuid) << c.start;
    EXPECT_EQ(tags["LABEL"], c.label) << c.start;
  }
  // ext2 with 1 KiB blocks, as the bitmap code expects of it.
  std::string stats =
      RunProgram({"dumpe2fs", "-h", m.Image(0) + "?offset=" + std::to_string(194560 * 512)}, Errors::kDiscard).output;
  // The padding inside the searched text is dumpe2fs's own column layout, so the match depends on
  // it exactly.
  EXPECT_NE(stats.find("Block size:               1024"), std::string::npos) << stats;
  EXPECT_EQ(Probe(m.Image(1), 55296)["TYPE"], "vfat");
}

TEST(MachineFixture, FilesArePutOnEveryFileSystem) {
  TestMachine m("filesystems");
  ASSERT_TRUE(m.ok());
  const std::string image = m.Image(0);
  const std::string hello = "hello from trovex\n";
  // mtools takes the partition's place as a byte offset after @@, so sector 75776 becomes
  // 38797312.
  for (std::uint64_t fat : {2048u, 10240u, 75776u})
    EXPECT_EQ(RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", image + "@@" + std::to_string(fat * 512),
                          "::/hello.txt"})
                  .output,
              hello)
        << fat;
  // Only the size is compared. With the 1 KiB blocks of the ext2 system, 70000 bytes take 69
  // blocks, more than the 12 direct ones an inode holds, so indirect blocks are read too.
  for (std::uint64_t ext : {194560u, 212992u, 247808u})
    EXPECT_EQ(RunProgram({"debugfs", "-R", "cat /dir/big.bin", image + "?offset=" + std::to_string(ext * 512)},
                         Errors::kDiscard)
                  .output.size(),
              70000u)
        << ext;
  const std::string ntfs = m / "ntfs.part";
  // ntfscat is given the partition as a file of its own: 32768 sectors, 16 MiB, cut out from
  // sector 159744. The copy's result is not looked at here; a failed one shows up as missing text
  // in the next check.
  RunProgram({"dd", "if=" + image, "of=" + ntfs, "bs=512", "skip=159744", "count=32768", "status=none"});
  EXPECT_EQ(RunProgram({"ntfscat", ntfs, "hello.txt"}, Errors::kDiscard).output, hello);
}

TEST(MachineFixture, TablesAreTheSameOnEveryRun) {
  for (const char* kind : {"extended", "gpt", "filesystems"}) {
    // Two runs of the script itself: the shared machine is built only once.
    TempFolder folderA, folderB;
    MachineBuild a = BuildMachineInto(kind, folderA.path()), b = BuildMachineInto(kind, folderB.path());
    ASSERT_TRUE(a.ok && b.ok) << a.output << b.output;
    // The "filesystems" machine has two disks compared, the other kinds one.
    for (int disk = 0; disk < (std::string(kind) == "filesystems" ? 2 : 1); ++disk) {
      // An sfdisk dump carries the disk and partition identifiers as well as the layout, so a
      // randomly chosen identifier would make the two builds differ.
      auto dump = [&](const MachineBuild& m) {
        // Relative names, so the folders' own names do not show.
        return RunProgram({"sfdisk", "-d", "disk" + std::to_string(disk) + ".img"}, Errors::kInherit, m.folder).output;
      };
      EXPECT_EQ(dump(a), dump(b)) << kind << " disk " << disk;
    }
  }
}

}  // namespace
