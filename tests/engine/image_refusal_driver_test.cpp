// An image that cannot give what a check or restore asks of it: a version
// it does not hold, a file cut short, a block whose bytes were changed. The
// driver's check and restores say so in words that name the image and the
// state of the destination, and a destination refused before the first
// write is read back from outside byte for byte as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/support/verify_images.h"
#include "platform/machine.h"
#include "platform/volumes.h"
#include "support/test_support.h"

namespace {

using testsupport::RunShell;

// Disk 0: a FAT16 partition holding a short text, 6 MiB of random bytes (so
// an image of it is larger than 3,000,000 bytes) and 2 MiB of text (so a
// compressed image holds compressed blocks); disk 1 a copy of it,
// its partition a volume with the letter F:.
const char* kScript = R"(set -e
truncate -s 32M disk0.img
printf 'label: dos\nlabel-id: 0x5eed0001\nstart=2048, size=63488, type=6\n' |
  sfdisk -q --no-reread --no-tell-kernel disk0.img >/dev/null
mkfs.vfat -F 16 -n WORDS --offset=2048 disk0.img 31744 >/dev/null
printf 'first words\n' > one.txt
head -c 6291456 /dev/urandom > noise.bin
yes 'words that compress well' | head -c 2097152 > words.txt
MTOOLS_SKIP_CHECK=1 mcopy -i disk0.img@@1M one.txt noise.bin words.txt ::
rm one.txt noise.bin words.txt
cp disk0.img disk1.img
printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img", "partitions": [{"number": 1, "volume": true, "letters": ["F:"]}]}]}\n' > machine.json
)";

struct DriverRun {
  int status;
  std::string output;
};

class ImageRefusalDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    const std::string made = RunShell(kScript, &status, folder.path(), testsupport::Errors::kMerge);
    ASSERT_EQ(0, status) << made;
    DriverRun run = Driver({"backup", "0", Path("a.hpi")});
    ASSERT_EQ(0, run.status) << run.output;
    // Two versions in the differential image beside it.
    for (int i = 0; i < 2; ++i) {
      run = Driver({"backup", "0", "--differential", Path("a.hpi")});
      ASSERT_EQ(0, run.status) << run.output;
    }
    ASSERT_EQ(0, Shell("cp disk1.img before.img && sfdisk -d disk1.img > before.table").status);
    // The name the driver's volume restore takes: disk 1's volume, by its letter.
    ASSERT_EQ(0u, UseMachineDescription(folder.File("machine.json").c_str()));
    WCHAR name[MAX_PATH] = {};
    const bool found = GetVolumeNameForVolumeMountPointW(L"F:\\", name, MAX_PATH);
    UseMachineDescription(nullptr);
    ASSERT_TRUE(found);
    volume = WideToUtf8(name);
  }

  std::string Path(const std::string& name) const { return folder / name; }

  DriverRun Driver(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"env", "TROVEX_MACHINE=" + Path("machine.json"),
                                  testsupport::BinaryDir() + "/tests/tools/trovex-driver"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const testsupport::CommandResult r = testsupport::RunProgram(argv, testsupport::Errors::kMerge);
    return {r.status, r.output};
  }

  DriverRun Shell(const std::string& command) {
    int status = -1;
    const std::string output = RunShell(command, &status, folder.path(), testsupport::Errors::kMerge);
    return {status, output};
  }

  // Disk 1 read back from outside: every byte and its table as they were.
  void ExpectDiskOneUnchanged() {
    const DriverRun same = Shell("cmp disk1.img before.img && sfdisk -d disk1.img | cmp - before.table");
    EXPECT_EQ(0, same.status) << "disk 1 was changed: " << same.output;
  }

  // The message line the driver printed.
  static std::string Message(const std::string& output) {
    const size_t at = output.find("message: ");
    if (at == std::string::npos) return "";
    const size_t end = output.find('\n', at);
    return output.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
  }

  testsupport::TempFolder folder{"refusal"};
  std::string volume;  // "\\?\Volume{...}\"
};

// The differential image holds the two versions made in SetUp, 0 and 1.
TEST_F(ImageRefusalDriverTest, AVersionTheImageDoesNotHoldIsRefusedBeforeTheFirstWrite) {
  const std::string hdi = Path("a.hdi");
  const std::string held = "Image " + hdi + " holds versions 0 to 1; version ";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {"a layout restore", {"restore-disk", hdi, "1", "--layout", "--force", "--version", "5"},
       held + "5 is not in it; disk 1 was not changed"},
      {"a layout restore one past the newest", {"restore-disk", hdi, "1", "--layout", "--force", "--version", "2"},
       held + "2 is not in it; disk 1 was not changed"},
      {"a partition restore", {"restore-disk", hdi, "1", "--version", "7"}, held + "7 is not in it; disk 1 was not changed"},
      {"a volume restore", {"restore-volume", hdi, volume, "--version", "5"},
       held + "5 is not in it; volume " + volume + "(" + volume + ") was not changed"},
      {"a check", {"verify", hdi, "--version", "5"}, held + "5 is not in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DriverRun run = Driver(c.arguments);
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_EQ(c.message, Message(run.output)) << run.output;
    // Nothing was counted of data the image does not hold.
    EXPECT_EQ(std::string::npos, run.output.find("18446744073709551615")) << run.output;
    ExpectDiskOneUnchanged();
  }
}

TEST_F(ImageRefusalDriverTest, ANegativeVersionIsRefusedInWords) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"restore-disk", Path("a.hdi"), "1", "--layout", "--force", "--version", "-1"},
        std::vector<std::string>{"restore-volume", Path("a.hdi"), volume, "--version", "-2"},
        std::vector<std::string>{"verify", Path("a.hdi"), "--version", "-1"}}) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    const DriverRun run = Driver(arguments);
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("--version " + arguments.back() + " is no version")) << run.output;
    ExpectDiskOneUnchanged();
  }
}

// info and --version count alike: info's entry N + 1 is version N, and the
// newest entry restores.
TEST_F(ImageRefusalDriverTest, InfoNamesTheVersionThatPicksEachEntry) {
  const DriverRun info = Driver({"info", Path("a.hdi")});
  ASSERT_EQ(0, info.status) << info.output;
  EXPECT_NE(std::string::npos, info.output.find("{\"kind\": 0, \"version\": null")) << info.output;
  EXPECT_NE(std::string::npos, info.output.find("{\"kind\": 1, \"version\": 0")) << info.output;
  EXPECT_NE(std::string::npos, info.output.find("{\"kind\": 1, \"version\": 1")) << info.output;
  EXPECT_EQ(std::string::npos, info.output.find("\"version\": 2")) << info.output;
  const DriverRun full = Driver({"info", Path("a.hpi")});
  EXPECT_NE(std::string::npos, full.output.find("{\"kind\": 0, \"version\": 0")) << full.output;
  const DriverRun restored = Driver({"restore-disk", Path("a.hdi"), "1", "--layout", "--force", "--version", "1"});
  EXPECT_EQ(0, restored.status) << restored.output;
  const DriverRun same = Shell("cmp disk0.img disk1.img");
  EXPECT_EQ(0, same.status) << same.output;
}

// An image cut to 3,000,000 bytes is found cut short as it is opened: the
// check and both restores name it and the size its header gives (the file's
// own size less the header's tail copy), and the disk is as it was.
TEST_F(ImageRefusalDriverTest, AnImageCutShortIsSaidToBeSoAndTheDiskIsUnchanged) {
  const std::string cut = Path("cut.hpi");
  const uint64_t whole = std::filesystem::file_size(Path("a.hpi"));
  ASSERT_GT(whole, 3000000u);
  ASSERT_EQ(0, Shell("cp a.hpi cut.hpi && truncate -s 3000000 cut.hpi").status);
  const std::string said = "Image " + cut + " is cut short: the file holds 3000000 bytes, its header names " +
                           std::to_string(whole - 0x10000);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string state;
  } cases[] = {
      {"a layout restore", {"restore-disk", cut, "1", "--layout", "--force"}, "; disk 1 was not changed"},
      {"a partition restore", {"restore-disk", cut, "1"}, "; disk 1 was not changed"},
      {"a check", {"verify", cut}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DriverRun run = Driver(c.arguments);
    EXPECT_EQ(1, run.status) << run.output;
    const std::string message = Message(run.output);
    EXPECT_NE(std::string::npos, message.find(said)) << run.output;
    EXPECT_TRUE(message.size() >= c.state.size() && message.compare(message.size() - c.state.size(), c.state.size(),
                                                                    c.state) == 0)
        << run.output;
    ExpectDiskOneUnchanged();
  }
}

// A block of the image's data damaged: one byte changed (its checksum
// fails as it is read), or the compressed bytes of a block of a compressed
// image overwritten with their checksums made to agree (it fails as it is
// decoded). The check says so; a restore meets it as it reads the image for
// the disk and says that the image is damaged (not that the disk had an I/O
// error) and the state the disk is left in, which the disk read back from
// outside shows. Whether a write landed before the damaged block was read
// depends on the reads in flight; the words say which, and the disk agrees.
TEST_F(ImageRefusalDriverTest, ADamagedBlockMetDuringTheRestoreIsTheImagesFault) {
  DriverRun made = Driver({"backup", "0", Path("packed.hpi"), "--compress", "4"});
  ASSERT_EQ(0, made.status) << made.output;
  std::vector<uint8_t> bytes = verifytest::ReadFileBytes(Path("a.hpi"));
  const std::vector<verifytest::StoredExtent> extents = verifytest::ListStoredExtents(bytes);
  ASSERT_GT(extents.size(), 4u);
  const verifytest::StoredExtent& middle = extents[extents.size() / 2];
  bytes[middle.filePosition + middle.storedCount / 2] ^= 0x5A;
  verifytest::WriteFileBytes(Path("flipped.hpi"), bytes);
  bytes = verifytest::ReadFileBytes(Path("packed.hpi"));
  std::vector<verifytest::StoredExtent> compressed;
  for (const verifytest::StoredExtent& e : verifytest::ListStoredExtents(bytes))
    if (e.storedCount < e.sourceBytes) compressed.push_back(e);
  ASSERT_GE(compressed.size(), 2u);
  std::memset(bytes.data() + compressed.back().filePosition, 0xFF, 9);  // a block header that fits nothing
  verifytest::ResealExtent(bytes, compressed.back());
  verifytest::WriteFileBytes(Path("undecodable.hpi"), bytes);

  const struct {
    const char* name;
    std::string image;
    std::string damaged;
  } images[] = {
      {"a checksum that fails", Path("flipped.hpi"),
       "Image " + Path("flipped.hpi") + " is damaged: a block of its data does not match its checksum(23)"},
      {"a block that cannot be decoded", Path("undecodable.hpi"),
       "Image " + Path("undecodable.hpi") + " is damaged: a block of its data could not be decoded(1879048206)"},
  };
  for (const auto& i : images) {
    SCOPED_TRACE(i.name);
    const DriverRun checked = Driver({"verify", i.image});
    EXPECT_EQ(1, checked.status) << checked.output;
    EXPECT_EQ(i.damaged, Message(checked.output)) << checked.output;
    const struct {
      const char* name;
      std::vector<std::string> arguments;
      std::string written;  // the state once the disk was written
    } restores[] = {
        {"a layout restore", {"restore-disk", i.image, "1", "--layout", "--force"}, "disk 1 has no partition table"},
        {"a partition restore", {"restore-disk", i.image, "1"}, "disk 1 partition 1 is incomplete"},
    };
    for (const auto& c : restores) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(0, Shell("cp before.img disk1.img").status);
      const DriverRun run = Driver(c.arguments);
      EXPECT_EQ(1, run.status) << run.output;
      EXPECT_EQ(std::string::npos, run.output.find("an I/O error")) << run.output;
      const std::string message = Message(run.output);
      ASSERT_EQ(0u, message.rfind(i.damaged + "; ", 0)) << run.output;
      const std::string state = message.substr(i.damaged.size() + 2);
      if (state == "disk 1 was not changed") {
        ExpectDiskOneUnchanged();
      } else if (state == "disk 1 has no partition table") {
        EXPECT_EQ(c.written, state);
        EXPECT_NE(0, Shell("sfdisk -d disk1.img").status) << "a partitioning tool still reads a table";
      } else {
        // The partition is named incomplete (and may still look like a file
        // system); the table around it stays.
        EXPECT_EQ(0u, state.rfind(c.written, 0)) << run.output;
        const DriverRun table = Shell("sfdisk -d disk1.img | cmp - before.table");
        EXPECT_EQ(0, table.status) << "the table was changed: " << table.output;
      }
    }
  }
}

}  // namespace
