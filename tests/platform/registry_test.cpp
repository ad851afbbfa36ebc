// The registry of a generated machine: keys by path and prefix, the value
// kinds the callers read, size queries and 234 for short buffers, and that
// nothing opens for writing.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "volume_machine.h"

namespace {

// The tests share one machine, built once for the suite, and each puts it in use for its own
// duration. They only read from it, so their order does not matter.
class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new VolumeMachine; }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here skips the test body, so no test queries a machine that could not be
    // built.
    ASSERT_TRUE(machine_->ok());
    machine_->Use();
  }
  // Runs after each test and so before TearDownTestSuite deletes the machine.
  void TearDown() override { UseMachineDescription(nullptr); }
  static VolumeMachine* machine_;
};

VolumeMachine* RegistryTest::machine_ = nullptr;

const wchar_t* kMemory = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

TEST_F(RegistryTest, OpensKeysOfTheDescriptionAndTheirParents) {
  struct Case {
    // The cases cover a lookup that ignores case, a parent that exists through its subkey, a
    // prefix that ends inside a name and so is no key, and a refused write access.
    const wchar_t* path;
    REGSAM access;
    LSTATUS result;
  } cases[] = {
      {L"SOFTWARE\\Quendle\\Harborix", KEY_READ, ERROR_SUCCESS},
      {L"software\\quendle\\harborix", KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS},
      {L"SOFTWARE\\Quendle", KEY_READ, ERROR_SUCCESS},
      {L"SOFTWARE\\Quend", KEY_READ, ERROR_FILE_NOT_FOUND},
      {L"SOFTWARE\\Other", KEY_READ, ERROR_FILE_NOT_FOUND},
      {L"SOFTWARE\\Quendle\\Harborix", KEY_WRITE, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, c.access, &key), c.result) << std::wstring(c.path);
    // The handle starts as null for each case, so a refused open has nothing to close.
    if (key != nullptr) { EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS); }
  }
  // A key opened below an open key.
  HKEY parent = nullptr, child = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet", 0, KEY_READ, &parent), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(parent, L"Control", 0, KEY_READ, &child), ERROR_SUCCESS);
  WCHAR text[64];
  // The size goes in as the buffer's capacity in bytes, not characters.
  DWORD size = sizeof text, type = 0;
  EXPECT_EQ(RegQueryValueExW(child, L"SystemBootDevice", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(text, L"multi(0)disk(0)rdisk(0)partition(1)");
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
  // The first close ended the handle's life, so closing it again must be reported as an error.
  EXPECT_EQ(RegCloseKey(parent), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, ValuesSizesAndShortBuffers) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMemory, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // The size first, then the data: a multi-string of one text.
  ASSERT_EQ(RegQueryValueExW(key, L"PagingFiles", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  const std::wstring expected = L"C:\\pagefile.sys 0 0";
  // The text has 19 characters. One zero ends it and a second ends the list, making 21 characters
  // in all.
  EXPECT_EQ(size, (expected.size() + 2) * sizeof(WCHAR));
  std::vector<WCHAR> data(size / sizeof(WCHAR));
  // One character short, so that a buffer holding the text but not the list's final zero is still
  // refused.
  DWORD small = size - sizeof(WCHAR);
  EXPECT_EQ(RegQueryValueExW(key, L"PagingFiles", nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &small),
            ERROR_MORE_DATA);
  // The refused call replaces the short size with the needed one, which lets a caller allocate and
  // try again.
  EXPECT_EQ(small, size);
  ASSERT_EQ(RegQueryValueExW(key, L"PagingFiles", nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(data.data()), expected);
  // The last character must be the zero that closes the list.
  EXPECT_EQ(data.back(), 0);
  // Starts at 7 so that the expected 0 can only come from the call.
  DWORD number = 7, numberSize = sizeof number;
  EXPECT_EQ(RegQueryValueExW(key, L"ClearPageFileAtShutdown", nullptr, &type, reinterpret_cast<LPBYTE>(&number),
                             &numberSize),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(RegQueryValueExW(key, L"NoSuchValue", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A data buffer without a size pointer gives the call no capacity to respect, so it is an
  // invalid parameter.
  EXPECT_EQ(RegQueryValueExW(key, L"PagingFiles", nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
