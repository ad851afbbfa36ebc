// The boot manager's device on Windows: the store as the system has it (Wine
// has none, and the manager then has no boot-manager volume), and device
// paths the lookup is made to answer with.
#include "storage/boot_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "platform/strings.h"
#include "platform/sysinfo.h"
#include "support/temp_folder.h"

namespace {

class BootManagerWindows : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }
  void TearDown() override { SetBootManagerDevicePathForTest(nullptr); }
  std::filesystem::path Dir() const { return std::filesystem::path(folder_.path()); }

  testsupport::TempFolder folder_{"bootmgr"};
};

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

TEST_F(BootManagerWindows, TheSystemsStoreGivesAPathOrACleanFailure) {
  LogCapture log(Dir());
  WCHAR path[kBootManagerPathChars] = L"stale";
  const DWORD result = QueryBootManagerDevice(path);
  const std::string text = log.Text();
  if (result == ERROR_SUCCESS && path[0] != 0) {
    EXPECT_EQ(std::wstring(path).rfind(L"\\Device\\", 0), 0u) << WideToUtf8(path);
    EXPECT_NE(text.find("|I| [ImageLib] Bootmgr device path: " + WideToUtf8(path)), std::string::npos) << text;
  } else if (result == ERROR_SUCCESS) {
    // A store without the boot manager's object or device.
    EXPECT_TRUE(text.find("|E| [ImageLib] Could not get object of boot manager(0x") != std::string::npos ||
                text.find("|E| [ImageLib] Could not get device path of boot manager(0x") != std::string::npos)
        << text;
  } else {
    // No store at all (Wine): the manager keeps no boot-manager device.
    EXPECT_EQ(path[0], L'\0');
    EXPECT_NE(text.find("|E| [ImageLib] Could not open BCD store(" + Hex(result) + ")"), std::string::npos) << text;
  }
}

TEST_F(BootManagerWindows, TheDevicePathIsTakenUpToItsRoom) {
  const struct {
    size_t length;
    DWORD result;
    const char* logged;
  } cases[] = {
      {23, ERROR_SUCCESS, "|I| [ImageLib] Bootmgr device path: \\Device\\HarddiskVolume2"},
      {259, ERROR_SUCCESS, "|I| [ImageLib] Bootmgr device path: \\Device\\HarddiskVolume2"},
      {260, 111, "|W| [ImageLib] Bootmgr device path size: 260 > buffer size: 260"},
      {300, 111, "|W| [ImageLib] Bootmgr device path size: 300 > buffer size: 260"},
  };
  for (const auto& c : cases) {
    std::wstring device = L"\\Device\\HarddiskVolume2";
    device.resize(c.length, L'7');
    SetBootManagerDevicePathForTest(device.c_str());
    std::string text;
    WCHAR path[kBootManagerPathChars] = L"stale";
    {
      LogCapture log(Dir());
      EXPECT_EQ(QueryBootManagerDevice(path), c.result) << c.length;
      text = log.Text();
    }
    EXPECT_NE(text.find(c.logged), std::string::npos) << c.length << "\n" << text;
    EXPECT_EQ(std::wstring(path), c.result == ERROR_SUCCESS ? device : std::wstring()) << c.length;
  }
}

}  // namespace
