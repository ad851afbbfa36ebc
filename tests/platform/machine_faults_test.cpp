// Faults named in the machine description: a disk's rules meet every handle
// opened on the disk (its volumes' handles at the bytes they land on), share
// one count, and stay with the machine when a test clears its own rules.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/fsctl.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/threads.h"
#include "support/test_support.h"

namespace {

using testsupport::TestMachine;

// The "mbr" machine's first slot (sector 40960) is an unformatted partition;
// it is made a volume here so its handle can be opened by letter.
constexpr ULONGLONG kVolumeStart = 40960ull * 512;
constexpr ULONGLONG kDiskFailAt = 1ull << 20;
constexpr ULONGLONG kVolumeFailAt = kVolumeStart + 8192;

class MachineFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine.ok()) << machine.output();
    std::ofstream(machine.Description()) << R"({"disks": [{"image": "disk0.img",
      "partitions": [{"number": 1, "volume": true, "letters": ["E:"]}],
      "faults": [
        {"on": "write", "offset": )" << kDiskFailAt << R"(, "error": 112},
        {"on": "write", "offset": )" << kVolumeFailAt << R"(, "error": 1117, "times": "always"},
        {"on": "control", "code": )" << IOCTL_DISK_GET_LENGTH_INFO << R"(, "nth": 2, "error": 1117},
        {"on": "read", "offset": 4096, "stall": true}]}]})";
    ASSERT_TRUE(machine.Reload());
    page = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 1 << 16, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  void TearDown() override {
    ClearFaults();
    VirtualFree(page, 0, MEM_RELEASE);
  }

  static HANDLE Open(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_NO_BUFFERING, nullptr);
  }
  // 0 or the write's error.
  DWORD WriteAt(HANDLE h, ULONGLONG offset, DWORD length = 4096) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    return WriteFile(h, page, length, &done, &o) ? 0 : GetLastError();
  }
  DWORD ReadAt(HANDLE h, ULONGLONG offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    DWORD done = 0;
    return ReadFile(h, page, 4096, &done, &o) ? 0 : GetLastError();
  }
  static DWORD Length(HANDLE h) {
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr)
               ? 0
               : GetLastError();
  }

  TestMachine machine{"mbr"};
  std::uint8_t* page = nullptr;
};

TEST_F(MachineFaultsTest, AWriteFailsAtTheNamedByteOnceForAllHandles) {
  HANDLE first = Open(L"\\\\.\\PhysicalDrive0");
  HANDLE second = Open(L"\\\\.\\PhysicalDrive0");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteAt(first, kDiskFailAt - 4096), 0u);
  // Any write touching the byte: this one ends on it.
  EXPECT_EQ(WriteAt(second, kDiskFailAt - 3584), static_cast<DWORD>(ERROR_DISK_FULL));
  // The rule fired once, whichever handle comes next.
  EXPECT_EQ(WriteAt(first, kDiskFailAt), 0u);
  // A test clearing its own rules leaves the machine's.
  ClearFaults();
  EXPECT_EQ(WriteAt(first, kVolumeFailAt), static_cast<DWORD>(ERROR_IO_DEVICE));
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(MachineFaultsTest, AVolumeHandleMeetsTheDiskFaultWhereItsWriteLands) {
  HANDLE volume = Open(L"\\\\.\\E:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) << GetLastError();
  EXPECT_EQ(WriteAt(volume, 0), 0u);
  EXPECT_EQ(WriteAt(volume, kVolumeFailAt - kVolumeStart), static_cast<DWORD>(ERROR_IO_DEVICE));
  // A volume's controls are requests to its disk's driver too: the disk's
  // control rule counts them, and its second one fails.
  EXPECT_EQ(Length(volume), 0u);
  EXPECT_EQ(Length(volume), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(Length(volume), 0u);
  CloseHandle(volume);
  HANDLE disk = Open(L"\\\\.\\PhysicalDrive0");
  EXPECT_EQ(WriteAt(disk, kVolumeFailAt), static_cast<DWORD>(ERROR_IO_DEVICE));
  CloseHandle(disk);
}

TEST_F(MachineFaultsTest, TheNthControlOfTheDiskFailsWithItsCode) {
  HANDLE first = Open(L"\\\\.\\PhysicalDrive0");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // Other controls are not counted by a rule that names its code.
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(first, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &returned,
                              nullptr));
  EXPECT_EQ(Length(first), 0u);
  CloseHandle(first);
  // An overlapped handle opened later meets the second one.
  HANDLE second = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  GET_LENGTH_INFORMATION info{};
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = DeviceIoControl(second, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned, &o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(second, &o, &returned, TRUE);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(info.Length.QuadPart, 0) << "a failed control answers nothing";
  ResetEvent(o.hEvent);
  ok = DeviceIoControl(second, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned, &o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(second, &o, &returned, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(info.Length.QuadPart, 64ll << 20);
  CloseHandle(o.hEvent);
  CloseHandle(second);
}

TEST_F(MachineFaultsTest, AStallHoldsTheTransferUntilItIsCancelled) {
  HANDLE h = Open(L"\\\\.\\PhysicalDrive0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::atomic<DWORD> result{0xFFFF};
  std::thread reader([&] { result = ReadAt(h, 4096); });
  Sleep(100);
  EXPECT_EQ(result.load(), 0xFFFFu) << "the read is held";
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  reader.join();
  EXPECT_EQ(result.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(ReadAt(h, 4096), 0u) << "the stall fired once";
  CloseHandle(h);
}

// Rules on controls armed by a test work the same way: a stalled control,
// synchronous or overlapped, ends by the Cancel with 995 and does nothing.
TEST_F(MachineFaultsTest, AStalledControlEndsByTheCancel) {
  ArmFaultOnPath(L"\\\\.\\PhysicalDrive0", IoFault::Stall().Controls().Code(IOCTL_DISK_GET_DRIVE_GEOMETRY).Times(2));
  HANDLE sync = Open(L"\\\\.\\PhysicalDrive0");
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  std::atomic<DWORD> result{0xFFFF};
  std::thread caller([&] {
    DISK_GEOMETRY g{};
    DWORD returned = 0;
    result = DeviceIoControl(sync, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr)
                 ? 0
                 : GetLastError();
  });
  Sleep(100);
  EXPECT_EQ(result.load(), 0xFFFFu) << "the control is held";
  EXPECT_TRUE(CancelIoEx(sync, nullptr));
  caller.join();
  EXPECT_EQ(result.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(sync);

  HANDLE overlapped = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(overlapped, INVALID_HANDLE_VALUE);
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DISK_GEOMETRY g{};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(overlapped, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, &o));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(o.hEvent, 100), WAIT_TIMEOUT);
  EXPECT_TRUE(CancelIoEx(overlapped, &o));
  EXPECT_FALSE(GetOverlappedResult(overlapped, &o, &returned, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(g.BytesPerSector, 0u);
  // Both stalls fired: the next one is answered.
  ResetEvent(o.hEvent);
  BOOL ok = DeviceIoControl(overlapped, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, &o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(overlapped, &o, &returned, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(g.BytesPerSector, 512u);
  CloseHandle(o.hEvent);
  CloseHandle(overlapped);
}

// A volume's write is its disk's second request. The disk's rules meet it
// once (the second write fails, not the first), and a stall of the disk's
// request leaves the volume's overlapped write pending on its submitter,
// as a device does, ended by the volume's cancel; a synchronous one ends
// by the cancel of every transfer on the volume's handle.
TEST_F(MachineFaultsTest, AVolumeWriteMeetsItsDisksRulesOnceAndItsStallIsTheVolumes) {
  std::ofstream(machine.Description()) << R"({"disks": [{"image": "disk0.img",
      "partitions": [{"number": 1, "volume": true, "letters": ["E:"]}],
      "faults": [{"on": "write", "nth": 2, "error": 112}]}]})";
  ASSERT_TRUE(machine.Reload());
  HANDLE volume = Open(L"\\\\.\\E:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) << GetLastError();
  EXPECT_EQ(WriteAt(volume, 0), 0u);
  EXPECT_EQ(WriteAt(volume, 4096), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(WriteAt(volume, 8192), 0u);
  CloseHandle(volume);

  // The disk's own rule, armed on its path: the volume opens the disk by it.
  ArmFaultOnPath(L"\\\\.\\PhysicalDrive0", IoFault::Stall().Writes().Times(2));
  HANDLE overlapped = CreateFileW(L"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(overlapped, INVALID_HANDLE_VALUE) << GetLastError();
  {
    OVERLAPPED lock{};
    lock.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(overlapped, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, &lock);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(overlapped, &lock, &returned, TRUE);
    ASSERT_TRUE(ok) << GetLastError();
    CloseHandle(lock.hEvent);
  }
  std::atomic<bool> submitted{false}, cancelled{false};
  std::atomic<DWORD> result{0xFFFF};
  std::thread writer([&] {
    static std::atomic<DWORD>* done;
    done = &result;
    OVERLAPPED o{};
    o.Offset = 4096;
    WriteFileEx(overlapped, page, 4096, &o, [](DWORD error, DWORD, LPOVERLAPPED) { done->store(error); });
    submitted = true;
    while (result.load() == 0xFFFF) SleepEx(20, TRUE);
  });
  for (int i = 0; i < 100 && !submitted.load(); ++i) Sleep(10);
  EXPECT_TRUE(submitted.load()) << "the submitting thread is held by the disk's stall";
  EXPECT_EQ(result.load(), 0xFFFFu) << "the write is held";
  cancelled = CancelIoEx(overlapped, nullptr);
  writer.join();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(result.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(overlapped);

  volume = Open(L"\\\\.\\E:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) << GetLastError();
  std::thread syncWriter([&] { result = WriteAt(volume, 4096); });
  Sleep(100);
  EXPECT_TRUE(CancelIoEx(volume, nullptr));
  syncWriter.join();
  EXPECT_EQ(result.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(volume);
}

// A description loaded again is a new machine: its rules count from the start.
TEST_F(MachineFaultsTest, LoadingTheDescriptionAgainStartsTheCountsAgain) {
  HANDLE h = Open(L"\\\\.\\PhysicalDrive0");
  EXPECT_EQ(WriteAt(h, kDiskFailAt), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(WriteAt(h, kDiskFailAt), 0u);
  CloseHandle(h);
  ASSERT_TRUE(machine.Reload());
  h = Open(L"\\\\.\\PhysicalDrive0");
  EXPECT_EQ(WriteAt(h, kDiskFailAt), static_cast<DWORD>(ERROR_DISK_FULL));
  CloseHandle(h);
}

}  // namespace
