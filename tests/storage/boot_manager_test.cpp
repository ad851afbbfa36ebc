// The boot manager's device and the OS version code on generated machines:
// the partition the description names, none, and a system before version 6.
#include "storage/boot_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "platform/errors.h"
#include "platform/strings.h"
#include "storage/system_utils.h"
#include "storage/volume_utils.h"
#include "support/test_support.h"

namespace {

using testsupport::Presented;
using testsupport::TestMachine;

// Tests the boot manager look-up and the OS version code against a generated machine that is
// described by a text file. The machine is built once for the suite, and each test starts by
// writing the original description back and reloading it. A test that needs another machine
// replaces one piece of that text and reloads again, so changes do not leak into the next test.
class BootManagerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new TestMachine("filesystems", Presented::kYes); }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(machine_->ok());
    const auto path = machine_->Description();
    // The text is read once, in the first SetUp, before any test has changed the file.
    if (original_.empty()) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      original_ = text.str();
    }
    Describe(original_);
  }
  // Presents the generated machine with one text of its description replaced.
  void Describe(const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before Reload reads it.
    std::ofstream(machine_->Description(), std::ios::trunc) << text;
    ASSERT_TRUE(machine_->Reload());
  }
  // Replaces the first match only. If there is none, the test is marked as failed and the text
  // comes back unchanged, because replace would throw at npos.
  static std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }

  static TestMachine* machine_;
  static std::string original_;
};
TestMachine* BootManagerTest::machine_ = nullptr;
std::string BootManagerTest::original_;

TEST_F(BootManagerTest, TheDescribedPartitionsDeviceIsFound) {
  LogCapture log(machine_->Folder());
  // The old content shows that the call really overwrites the buffer.
  WCHAR path[kBootManagerPathChars] = L"stale";
  ASSERT_EQ(QueryBootManagerDevice(path), ERROR_SUCCESS);
  WCHAR expected[MAX_PATH] = {};
  ASSERT_EQ(QueryPartitionDeviceLink(1, 1, expected, MAX_PATH), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(path), std::wstring(expected));
  EXPECT_NE(log.Text().find("|I| [ImageLib] Bootmgr device path: " + WideToUtf8(expected)), std::string::npos)
      << log.Text();
}

TEST_F(BootManagerTest, AMachineWithoutABootManagerGivesAnEmptyPath) {
  // The trailing comma goes too, so that the description stays valid JSON.
  Describe(Replaced(original_, "\"bootManagerVolume\": {\"disk\": 1, \"partition\": 1},", ""));
  LogCapture log(machine_->Folder());
  WCHAR path[kBootManagerPathChars] = L"stale";
  // A missing boot manager is logged as an error, yet the call succeeds. Callers must test for an
  // empty path as well as for the result.
  EXPECT_EQ(QueryBootManagerDevice(path), ERROR_SUCCESS);
  EXPECT_EQ(path[0], L'\0');
  EXPECT_NE(log.Text().find("|E| [ImageLib] Could not get object of boot manager(0x00000032)"), std::string::npos)
      << log.Text();
}

TEST_F(BootManagerTest, SystemsBeforeVersionSixHaveNoStore) {
  Describe(Replaced(original_, "\"CurrentVersion\": \"6.1\"", "\"CurrentVersion\": \"5.1\""));
  WCHAR path[kBootManagerPathChars] = L"stale";
  EXPECT_EQ(QueryBootManagerDevice(path), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(path[0], L'\0');
  // The 64-bit flag is masked off, leaving the table's code 3 for version 5.1.
  EXPECT_EQ(GetOsVersionCode() & ~kOsVersion64Bit, 3u);
}

TEST_F(BootManagerTest, SixtyFourBitWindowsSevenIsSevenWithTheTopBit) {
  // 0x80000007 is the flag 0x80000000 combined with code 7 for version 6.1.
  EXPECT_EQ(GetOsVersionCode(), 0x80000007u);
  Describe(Replaced(original_, "\"CurrentVersion\": \"6.1\"", "\"CurrentVersion\": \"6.3\""));
  EXPECT_EQ(GetOsVersionCode(), 0u);  // a version the table does not know
}

}  // namespace
