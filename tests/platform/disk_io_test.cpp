// Physical drives under the layer's own I/O machinery: completion routines,
// overlapped controls, fault injection and share modes work for them as for
// files.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "support/machine_fixture.h"
#include "support/test_support.h"

namespace {

using testsupport::TestMachine;

class DiskIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine.ok());
    std::string path = machine.Description();
    ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str()), ERROR_SUCCESS);
    page = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 1 << 16, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  void TearDown() override {
    ClearFaults();
    VirtualFree(page, 0, MEM_RELEASE);
    UseMachineDescription(nullptr);
  }
  TestMachine machine{"mbr"};
  std::uint8_t* page = nullptr;
};

struct Done {
  DWORD error = 0xFFFFFFFF, bytes = 0;
};

void OnReadDone(DWORD error, DWORD bytes, LPOVERLAPPED o) {
  auto* d = static_cast<Done*>(o->hEvent);  // the record is free for the caller's use here
  d->error = error;
  d->bytes = bytes;
}

TEST_F(DiskIoTest, CompletionRoutineRunsOnTheSubmitterDuringItsAlertableWait) {
  HANDLE h = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Done done;
  OVERLAPPED o{};
  o.hEvent = &done;
  ASSERT_TRUE(ReadFileEx(h, page, 4096, &o, OnReadDone));
  for (int i = 0; i < 100 && done.error == 0xFFFFFFFF; ++i) SleepEx(100, TRUE);
  EXPECT_EQ(done.error, 0u);
  EXPECT_EQ(done.bytes, 4096u);
  EXPECT_EQ(page[510], 0x55);
  EXPECT_EQ(page[511], 0xAA);
  // Overlapped controls complete through the record's event.
  std::vector<std::uint8_t> layout(4096);
  OVERLAPPED c{};
  c.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(), 4096, &returned, &c);
  if (!ok) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h, &c, &returned, TRUE));
  }
  EXPECT_EQ(returned, DriveLayoutSize(4));
  CloseHandle(c.hEvent);
  CloseHandle(h);
}

TEST_F(DiskIoTest, FaultsArmedOnTheDrivePathApply) {
  ArmFaultOnPath(L"\\\\.\\PhysicalDrive0", IoFault::FailAt(1 << 20, ERROR_CRC));
  HANDLE h = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(h, page, 512, &read, nullptr));
  LARGE_INTEGER at;
  at.QuadPart = 1 << 20;
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_FALSE(ReadFile(h, page, 512, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CRC);
  CloseHandle(h);
}

TEST_F(DiskIoTest, ShareModesHoldBetweenOpensOfOneDrive) {
  HANDLE first = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // The same drive by its other name is the same device.
  HANDLE writer = CreateFileW(L"\\\\?\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE reader = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  CloseHandle(first);
  HANDLE none = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);
}

TEST_F(DiskIoTest, WritesReachTheImageAndStopAtTheEnd) {
  HANDLE h = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::memset(page, 0xA5, 1024);
  LARGE_INTEGER at;
  at.QuadPart = 4096;
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, page, 1024, &written, nullptr));
  EXPECT_EQ(written, 1024u);
  ImageFileDisk image(machine.Image(0), 512);
  std::uint8_t check[1024];
  ASSERT_EQ(image.ReadAt(4096, check, sizeof check), 0u);
  EXPECT_EQ(std::memcmp(check, page, sizeof check), 0);
  // A write that starts past the last sector.
  at.QuadPart = 64ll << 20;
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_FALSE(WriteFile(h, page, 512, &written, nullptr));
  EXPECT_EQ(written, 0u);
  CloseHandle(h);
}

}  // namespace
