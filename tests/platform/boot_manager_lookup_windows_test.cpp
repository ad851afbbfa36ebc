// The boot manager's device through the object services: whatever the
// system's store holds (Wine has none), the lookup ends cleanly and leaves
// the thread's object services as it found them.
#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>

#include "platform/sysinfo.h"

namespace {

// The lookup's answer on this system: a device path, or a failure at the
// store or after it with the path empty.
void ExpectACleanAnswer() {
  WCHAR path[260];
  std::fill(std::begin(path), std::end(path), L'x');
  DWORD step = 0xFFFF;
  const DWORD result = QueryBootManagerDevicePath(path, 260, &step);
  if (result == ERROR_SUCCESS) {
    EXPECT_EQ(std::wstring(path).rfind(L"\\Device\\", 0), 0u) << path;
    EXPECT_EQ(step, static_cast<DWORD>(BOOT_MANAGER_STEP_NONE));
  } else {
    EXPECT_EQ(path[0], L'\0');
    EXPECT_TRUE(step == BOOT_MANAGER_STEP_STORE || step == BOOT_MANAGER_STEP_OBJECT ||
                step == BOOT_MANAGER_STEP_DEVICE)
        << step << " 0x" << std::hex << result;
  }
}

TEST(BootManagerLookup, AThreadWithoutObjectServicesIsLeftWithout) {
  std::thread([] {
    ExpectACleanAnswer();
    // Nothing was left set up: this thread's first set-up is a new one.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
}

TEST(BootManagerLookup, AThreadInTheOtherModeKeepsIt) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ExpectACleanAnswer();
    // Still in its own mode, and set up once only.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
}

TEST(BootManagerLookup, APathThatDoesNotFitIsRefused) {
  const struct {
    size_t length;
    DWORD capacity;
    DWORD result;
  } cases[] = {{8, 260, ERROR_SUCCESS}, {259, 260, ERROR_SUCCESS}, {260, 260, ERROR_INSUFFICIENT_BUFFER},
               {300, 260, ERROR_INSUFFICIENT_BUFFER}, {300, 301, ERROR_SUCCESS}, {1, 0, ERROR_INSUFFICIENT_BUFFER}};
  for (const auto& c : cases) {
    const std::wstring device = L"\\Device\\" + std::wstring(c.length - std::min<size_t>(c.length, 8), L'v');
    const std::wstring given = device.substr(0, c.length);
    SetBootManagerDevicePathForTest(given.c_str());
    std::wstring path(302, L'x');
    DWORD step = 0xFFFF;
    EXPECT_EQ(QueryBootManagerDevicePath(path.data(), c.capacity, &step), c.result) << c.length;
    EXPECT_EQ(step, static_cast<DWORD>(BOOT_MANAGER_STEP_NONE)) << c.length;
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(std::wstring(path.c_str()), given) << c.length;
    } else if (c.capacity > 0) {
      EXPECT_EQ(path[0], L'\0') << c.length;
    }
  }
  SetBootManagerDevicePathForTest(nullptr);
}

}  // namespace
