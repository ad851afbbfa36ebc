// DeviceIoControlEx: the overlapped form gives the same outcome as the plain
// call, leaves the last error at 0 on success and at the error otherwise,
// and logs a control that fails at once.
#include "storage/device_io_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Checks the return value, last error, byte count and output of DeviceIoControlEx in both of its
// modes, which the final argument selects. The expected results come from an invalid handle, from
// a plain DeviceIoControl call on the same file, and from a disk described to the platform layer.
// The fixture gives each test its own folder with a 4096-byte file; the log test also captures
// into that folder, and the disk test puts its image and machine.json there. The disk test must
// install its description before it opens PhysicalDrive0.
class DeviceIoControlTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    // The temporary stream closes at the end of this statement, so all 4096 bytes are written
    // before a test opens the file through path_.
    std::ofstream(dir_ / "file.bin", std::ios::binary) << std::string(4096, 'x');
    path_ = (dir_ / "file.bin").wstring();
  }
  testsupport::TempFolder folder_{"ioctl"};
  fs::path dir_;
  std::wstring path_;
};

TEST_F(DeviceIoControlTest, InvalidHandleFailsInBothModes) {
  for (int overlapped : {0, 1}) {
    SCOPED_TRACE(overlapped);
    GET_LENGTH_INFORMATION info{};
    DWORD bytes = 77;
    // Clearing the error in each round proves that this call set ERROR_INVALID_HANDLE, not the
    // round before it.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControlEx(INVALID_HANDLE_VALUE, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info,
                                   &bytes, overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST_F(DeviceIoControlTest, OverlappedFormAgreesWithThePlainCall) {
  // Overlapped mode is fixed when a handle is opened, so comparing the two forms takes two handles
  // on one file.
  HANDLE plain = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
  HANDLE async = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  ASSERT_NE(async, INVALID_HANDLE_VALUE);
  const DWORD codes[] = {IOCTL_DISK_GET_LENGTH_INFO, IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_STORAGE_GET_DEVICE_NUMBER};
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    unsigned char out1[256] = {}, out2[256] = {};
    DWORD bytes1 = 0, bytes2 = 0;
    BOOL ok1 = DeviceIoControl(plain, code, nullptr, 0, out1, sizeof out1, &bytes1, nullptr);
    // After a successful plain call the last error means nothing, so it counts as 0 here. The
    // wrapper's error is read without that condition, because it has to be 0 on success by itself.
    DWORD error1 = ok1 ? 0 : GetLastError();
    BOOL ok2 = DeviceIoControlEx(async, code, nullptr, 0, out2, sizeof out2, &bytes2, 1);
    DWORD error2 = GetLastError();
    EXPECT_EQ(!!ok1, !!ok2);
    EXPECT_EQ(error1, error2);
    if (ok2) {
      EXPECT_EQ(bytes1, bytes2);
      EXPECT_EQ(0, memcmp(out1, out2, bytes2));
    } else {
      EXPECT_NE(error2, 0u);
    }
    // The third call uses the wrapper's plain mode on the plain handle. It reuses out2 and bytes2,
    // so it must stay after the comparisons above.
    BOOL ok3 = DeviceIoControlEx(plain, code, nullptr, 0, out2, sizeof out2, &bytes2, 0);
    EXPECT_EQ(!!ok1, !!ok3);
    EXPECT_EQ(GetLastError(), error1);
  }
  CloseHandle(plain);
  CloseHandle(async);
}

TEST_F(DeviceIoControlTest, FailuresAreLoggedByWhereTheyHappened) {
  HANDLE async = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(async, INVALID_HANDLE_VALUE);
  std::string log;
  DWORD pendingError = 0;
  {
    LogCapture capture(dir_);
    unsigned char out[64];
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControlEx(INVALID_HANDLE_VALUE, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, out, sizeof out,
                                   &bytes, 1));
    // A plain file takes the control as pending and then refuses it.
    EXPECT_FALSE(DeviceIoControlEx(async, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, out, sizeof out, &bytes, 1));
    // Read straight after the second call, before another call can change it; the expected log
    // text is built from this number.
    pendingError = GetLastError();
    log = capture.Text();
  }
  CloseHandle(async);
  // 6 is ERROR_INVALID_HANDLE, from the call that failed at once. The refusal that came after
  // pending has different wording, so each message shows which path was taken.
  EXPECT_NE(log.find("[HbUtil] DeviceIoControlEx, error: 6"), std::string::npos) << log;
  EXPECT_NE(log.find("DeviceIoControlEx, operation failed(" + std::to_string(pendingError) + ")"), std::string::npos)
      << log;
}

TEST_F(DeviceIoControlTest, DiskControlSucceedsInBothModesAndClearsTheLastError) {
  // A one-disk machine whose disk is a 1 MiB image in the test's folder.
  {
    std::ofstream image(dir_ / "disk0.img", std::ios::binary);
    // Seeking to offset 1048575 and writing one byte gives a file of exactly 1048576 bytes. The
    // block closes the stream before the image is used.
    image.seekp((1 << 20) - 1);
    image.put('\0');
  }
  std::ofstream(dir_ / "machine.json") << R"({"disks": [{"image": "disk0.img"}]})";
  std::wstring error;
  ASSERT_EQ(UseMachineDescription((dir_ / "machine.json").wstring().c_str(), &error), 0u) << std::string(error.begin(), error.end());
  for (int overlapped : {0, 1}) {
    SCOPED_TRACE(overlapped);
    HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    GET_LENGTH_INFORMATION info{};
    DWORD bytes = 0;
    // Starting from a nonzero error makes the 0 expected below prove that success clears it.
    SetLastError(ERROR_INVALID_DATA);
    EXPECT_TRUE(DeviceIoControlEx(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &bytes,
                                  overlapped));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(bytes, sizeof info);
    EXPECT_EQ(info.Length.QuadPart, 1 << 20);
    CloseHandle(disk);
  }
  UseMachineDescription(nullptr);
}

}  // namespace
