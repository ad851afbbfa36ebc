// Image paths as a user hands them to the driver: paths longer than the 260
// characters of a fixed buffer are taken whole (an image whose path begins
// with another image's path is never checked as that other one), relative
// paths are taken from the working folder, and a restore the destination
// cannot take says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/support/verify_images.h"
#include "support/test_support.h"

namespace {

struct DriverRun {
  int status;
  std::string output;
};

class ImagePathDriverTest : public ::testing::Test {
 protected:
  // The driver in workingFolder (the machine's folder when empty).
  DriverRun Driver(const std::vector<std::string>& arguments, const std::string& workingFolder = "") {
    std::vector<std::string> argv{"env", "-C", workingFolder.empty() ? machine.Folder() : workingFolder,
                                  "TROVEX_MACHINE=" + machine.Description(),
                                  testsupport::BinaryDir() + "/tests/tools/trovex-driver"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const testsupport::CommandResult r = testsupport::RunProgram(argv, testsupport::Errors::kMerge);
    return {r.status, r.output};
  }

  // A path of exactly length characters in the machine's folder, ending in
  // tail; its folders are made.
  std::string PathOfLength(size_t length, const std::string& tail) {
    std::string path = machine.Folder();
    constexpr size_t kFolder = 100, kLeastName = 10;
    while (path.size() + 1 + kFolder + 1 + kLeastName + tail.size() <= length) path += "/" + std::string(kFolder, 'd');
    std::filesystem::create_directories(path);
    path += "/" + std::string(length - path.size() - 1 - tail.size(), 'n') + tail;
    EXPECT_EQ(length, path.size());
    return path;
  }

  // A blank disk 2 beside the machine's two.
  void AddBlankDisk() {
    std::ofstream(machine / "disk2.img", std::ios::trunc).close();
    std::filesystem::resize_file(machine / "disk2.img", 32ull << 20);
    std::ofstream(machine.Description())
        << R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}, {"image": "disk2.img"}]})" << "\n";
  }

  testsupport::TestMachine machine{"minimal"};
};

TEST_F(ImagePathDriverTest, ADamagedImageWhosePathBeginsWithAnothersIsCheckedItself) {
  ASSERT_TRUE(machine.ok()) << machine.output();
  const std::string made = machine / "made.hpi";
  DriverRun backup = Driver({"backup", "0", made});
  ASSERT_EQ(0, backup.status) << backup.output;
  // A sound image at 259 characters, and a damaged copy whose path is that
  // path and more.
  const std::string sound = PathOfLength(259, ".hpi");
  const std::string damaged = sound + "_copy.hpi";
  std::filesystem::copy_file(made, sound);
  std::vector<uint8_t> bytes = verifytest::ReadFileBytes(made);
  const std::vector<verifytest::StoredExtent> extents = verifytest::ListStoredExtents(bytes);
  ASSERT_FALSE(extents.empty());
  bytes[extents.front().filePosition + extents.front().storedCount / 2] ^= 0x5A;
  verifytest::WriteFileBytes(damaged, bytes);

  DriverRun checked = Driver({"verify", sound});
  EXPECT_EQ(0, checked.status) << checked.output;
  checked = Driver({"verify", damaged});
  EXPECT_EQ(1, checked.status) << "the damaged copy passed its check: " << checked.output;
}

TEST_F(ImagePathDriverTest, ImagesAtLongPathsAreWrittenListedAndChecked) {
  ASSERT_TRUE(machine.ok()) << machine.output();
  for (size_t length : {259u, 260u, 269u, 700u}) {
    SCOPED_TRACE(length);
    const std::string image = PathOfLength(length, ".hpi");
    DriverRun backup = Driver({"backup", "0", image});
    ASSERT_EQ(0, backup.status) << backup.output;
    EXPECT_TRUE(std::filesystem::exists(image));
    // No temporary file is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(image).parent_path()))
      EXPECT_NE(".tmp", entry.path().extension()) << entry.path();
    DriverRun info = Driver({"info", image});
    EXPECT_EQ(0, info.status) << info.output;
    EXPECT_NE(std::string::npos, info.output.find("\"kind\": 0")) << info.output;
    DriverRun checked = Driver({"verify", image});
    EXPECT_EQ(0, checked.status) << checked.output;
    // A differential version beside it finds its base by the whole path.
    DriverRun version = Driver({"backup", "0", "--differential", image});
    ASSERT_EQ(0, version.status) << version.output;
    const std::string diff = image.substr(0, image.size() - 3) + "hdi";
    info = Driver({"info", diff});
    EXPECT_EQ(0, info.status) << info.output;
    EXPECT_NE(std::string::npos, info.output.find("\"kind\": 1")) << info.output;
    checked = Driver({"verify", diff, "--version", "0"});
    EXPECT_EQ(0, checked.status) << checked.output;
  }
}

TEST_F(ImagePathDriverTest, RelativeImagePathsAreTakenFromTheWorkingFolder) {
  ASSERT_TRUE(machine.ok()) << machine.output();
  const std::string work = machine / "work";
  std::filesystem::create_directories(work);
  DriverRun backup = Driver({"backup", "0", "here.hpi"}, work);
  ASSERT_EQ(0, backup.status) << backup.output;
  EXPECT_TRUE(std::filesystem::exists(work + "/here.hpi"));
  backup = Driver({"backup", "0", "sub/deeper/there.hpi"}, work);
  EXPECT_EQ(0, backup.status) << backup.output;
  EXPECT_TRUE(std::filesystem::exists(work + "/sub/deeper/there.hpi"));
  backup = Driver({"backup", "0", "--differential", "./here.hpi"}, work);
  EXPECT_EQ(0, backup.status) << backup.output;
  EXPECT_TRUE(std::filesystem::exists(work + "/here.hdi"));
  const std::vector<std::vector<std::string>> commands = {
      {"info", "here.hdi"},
      {"verify", "here.hpi"},
      {"verify", "../work/here.hdi", "--version", "0"},
      {"restore-disk", "here.hpi", "1"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front() + " " + command[1]);
    DriverRun run = Driver(command, work);
    EXPECT_EQ(0, run.status) << run.output;
  }
}

TEST_F(ImagePathDriverTest, ARestoreWithoutLayoutThatNoPartitionCanTakeSaysWhy) {
  ASSERT_TRUE(machine.ok()) << machine.output();
  AddBlankDisk();
  DriverRun backup = Driver({"backup", "0", "whole.hpi"});
  ASSERT_EQ(0, backup.status) << backup.output;
  DriverRun restored = Driver({"restore-disk", "whole.hpi", "2"});
  EXPECT_EQ(1, restored.status) << restored.output;
  EXPECT_NE(std::string::npos, restored.output.find("no destination partition")) << restored.output;
  EXPECT_NE(std::string::npos, restored.output.find("--layout")) << restored.output;
  // With the layout the blank disk takes the image.
  restored = Driver({"restore-disk", "whole.hpi", "2", "--layout"});
  EXPECT_EQ(0, restored.status) << restored.output;
}

TEST_F(ImagePathDriverTest, ARestoreWithoutASetTakesThePartitionsTheImageHolds) {
  ASSERT_TRUE(machine.ok()) << machine.output();
  // Partition 1 alone: the image holds no other partition to restore.
  DriverRun backup = Driver({"backup", "0", "first.hpi", "--set", "1"});
  ASSERT_EQ(0, backup.status) << backup.output;
  DriverRun restored = Driver({"restore-disk", "first.hpi", "1"});
  EXPECT_EQ(0, restored.status) << restored.output;
  EXPECT_NE(std::string::npos, restored.output.find("source set: 0x00000001")) << restored.output;
}

}  // namespace
