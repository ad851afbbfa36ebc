// The driver on a machine whose description names a disk's faults: the
// restore fails where the fault is, with its code, as the in-process tests'
// armed faults make it fail; a description with a bad fault is refused
// before anything runs, naming the field. (What the failed restore leaves
// and says is the fault matrix's to check.)
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/machine.h"
#include "support/build_trees.h"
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

TEST_F(MachineFaultsDriverTest, ADescriptionWithABadFaultIsRefusedBeforeAnythingRuns) {
  const std::vector<std::uint8_t> before = machine->Bytes(1, 0, 4096);
  Describe("bad.json", R"([{"on": "write", "offset": 1048576}])");
  std::string out;
  EXPECT_EQ(2, Driver("bad.json", "restore-disk mbr.hpi 1 --layout --force", &out)) << out;
  EXPECT_NE(out.find("disks[1].faults[0]: needs \"error\" or \"stall\""), std::string::npos) << out;
  EXPECT_EQ(machine->Bytes(1, 0, 4096), before);
}

}  // namespace
