// The driver's differential backup: a version takes its chain's codec and
// cipher from the base image, and a first version that fails leaves no
// ".hdi" behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

// One finished run of the driver. The output merges both streams, so a test can search for a
// message without knowing which stream carried it.
struct DriverRun {
  int status;
  std::string output;
};

class DifferentialDriverTest : public ::testing::Test {
 protected:
  // Going through env sets TROVEX_MACHINE for the child process only. Arguments stay separate
  // elements, which keeps names and keys with spaces whole. Each call is a new process, so runs
  // share state only through the machine's files.
  DriverRun Driver(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"env", "TROVEX_MACHINE=" + machine.Description(),
                                  testsupport::BinaryDir() + "/tests/tools/trovex-driver"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const testsupport::CommandResult r = testsupport::RunProgram(argv, testsupport::Errors::kMerge);
    return {r.status, r.output};
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(machine / name); }
  // Built anew for each test, so images do not carry over between tests. Check ok() before the
  // first Driver call.
  testsupport::TestMachine machine{"minimal"};
};

TEST_F(DifferentialDriverTest, AVersionTakesTheBasesCodecAndCipher) {
  ASSERT_TRUE(machine.ok()) << machine.output();
  // The compressed case gives its version no codec option, so the codec has to come from the base.
  // The key is passed again for each version and for the check.
  const struct {
    const char* name;
    std::vector<std::string> fullOptions;
    std::vector<std::string> versionOptions;
  } cases[] = {
      {"plain", {}, {}},
      {"compressed", {"--compress", "2"}, {}},
      {"compressed and encrypted", {"--compress", "4", "--key", "chain key"}, {"--key", "chain key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name goes into the file name, which keeps the three chains apart in one machine
    // folder.
    const std::string base = machine / (std::string(c.name) + ".hpi");
    std::vector<std::string> full{"backup", "0", base};
    full.insert(full.end(), c.fullOptions.begin(), c.fullOptions.end());
    DriverRun made = Driver(full);
    ASSERT_EQ(0, made.status) << made.output;
    std::vector<std::string> version{"backup", "0", "--differential", base};
    version.insert(version.end(), c.versionOptions.begin(), c.versionOptions.end());
    // The first pass starts the .hdi and the second adds to it. Versions count from 0, so the
    // check of version 1 below reads the second one.
    for (int i = 0; i < 2; ++i) {
      DriverRun added = Driver(version);
      EXPECT_EQ(0, added.status) << added.output;
    }
    std::vector<std::string> verify{"verify", machine / (std::string(c.name) + ".hdi"), "--version", "1"};
    verify.insert(verify.end(), c.versionOptions.begin(), c.versionOptions.end());
    DriverRun checked = Driver(verify);
    EXPECT_EQ(0, checked.status) << checked.output;
  }
}

TEST_F(DifferentialDriverTest, AFailedFirstVersionLeavesNoDifferentialImage) {
  ASSERT_TRUE(machine.ok()) << machine.output();
  const std::string base = machine / "locked.hpi";
  DriverRun made = Driver({"backup", "0", base, "--key", "right key"});
  ASSERT_EQ(0, made.status) << made.output;
  // No version exists yet, so this run would be the one to start the .hdi, and its failure must
  // not leave that file behind.
  DriverRun failed = Driver({"backup", "0", "--differential", base, "--key", "wrong key"});
  EXPECT_EQ(1, failed.status) << failed.output;
  EXPECT_EQ(std::string::npos, failed.output.find("wrong key")) << "the key is never echoed";
  EXPECT_FALSE(Exists("locked.hdi"));
  // A chain that has a version keeps its file when a later one fails.
  DriverRun added = Driver({"backup", "0", "--differential", base, "--key", "right key"});
  ASSERT_EQ(0, added.status) << added.output;
  failed = Driver({"backup", "0", "--differential", base, "--key", "wrong key"});
  EXPECT_EQ(1, failed.status) << failed.output;
  EXPECT_TRUE(Exists("locked.hdi"));
  // The file's presence alone would not show that the failed run left it usable, so the version
  // made before it is checked as well.
  DriverRun checked = Driver({"verify", machine / "locked.hdi", "--version", "0", "--key", "right key"});
  EXPECT_EQ(0, checked.status) << checked.output;
}

TEST_F(DifferentialDriverTest, AWrongOrMissingBaseIsNamedWithTheFileItNeeds) {
  ASSERT_TRUE(machine.ok()) << machine.output();
  const std::string base = machine / "chain.hpi", chain = machine / "chain.hdi";
  ASSERT_EQ(0, Driver({"backup", "0", base}).status);
  // The chain now records this base's identity, which the swap below relies on: the file name
  // stays the same and only the image behind it differs.
  ASSERT_EQ(0, Driver({"backup", "0", "--differential", base}).status);
  // Another backup of the same disk under the base's name: a full image of
  // its own, not the one the chain was made on.
  std::filesystem::rename(base, machine / "kept.hpi");
  ASSERT_EQ(0, Driver({"backup", "0", base}).status);
  // The text stops at the opening brace because the id after it belongs to the image made in this
  // run.
  const std::string wrong = "chain.hpi is not the base of this differential image; it expects chain.hpi of image id {";
  DriverRun checked = Driver({"verify", chain, "--version", "0"});
  EXPECT_NE(0, checked.status);
  EXPECT_NE(std::string::npos, checked.output.find(wrong)) << checked.output;
  // Adding a version has to refuse the wrong base just as checking does, or the chain would mix
  // changes measured against two different full images.
  DriverRun added = Driver({"backup", "0", "--differential", base});
  EXPECT_NE(0, added.status);
  EXPECT_NE(std::string::npos, added.output.find(wrong)) << added.output;
  // Removing the impostor leaves no file under the base's name, which must give the message for a
  // missing base instead of a wrong one.
  std::filesystem::remove(base);
  checked = Driver({"verify", chain, "--version", "0"});
  EXPECT_NE(0, checked.status);
  EXPECT_NE(std::string::npos, checked.output.find("The base image is missing; it expects chain.hpi of image id {"))
      << checked.output;
  // The right base back beside the chain: the same chain verifies.
  std::filesystem::rename(machine / "kept.hpi", base);
  // Success here also shows that the refused backup and the failed checks left the existing
  // version intact.
  checked = Driver({"verify", chain, "--version", "0"});
  EXPECT_EQ(0, checked.status) << checked.output;
}

}  // namespace
