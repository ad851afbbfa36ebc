// Devices reached through registered openers get the same handle services
// as host files: controls, overlapped I/O, share modes and alignment.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/src/kernel_object.h"
#include "platform/sync.h"

namespace {

constexpr DWORD kReverse = 0x00077000;

// A small memory disk with 4096-byte sectors and one control.
class FakeDisk : public FileObject {
 public:
  // The bytes are borrowed, not owned: they must outlive the object, and writes remain visible to
  // later opens. The share key is the same for each instance, which lets separate opens be checked
  // against each other.
  explicit FakeDisk(std::vector<BYTE>* bytes) : bytes_(bytes) { shareKey = L"fake-disk"; }
  DWORD ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) override {
    // A read across the end is cut short and one past it moves 0 bytes, both with success: at
    // offset 61440 of the 64 KiB disk, a request for 8192 gives 4096.
    moved = offset >= bytes_->size() ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(length, bytes_->size() - offset));
    std::memcpy(buffer, bytes_->data() + offset, moved);
    return ERROR_SUCCESS;
  }
  DWORD WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved) override {
    // Unlike a read, a write that crosses the end is refused whole and leaves the disk unchanged.
    if (offset + length > bytes_->size()) return ERROR_SECTOR_NOT_FOUND_FOR_TEST;
    std::memcpy(bytes_->data() + offset, buffer, length);
    moved = length;
    return ERROR_SUCCESS;
  }
  DWORD GetSize(ULONGLONG& size) override {
    size = bytes_->size();
    return ERROR_SUCCESS;
  }
  DWORD SectorSize() const override { return 4096; }
  bool RequiresAlignment() const override { return true; }  // raw disks always do
  DWORD DeviceControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) override {
    // Codes other than the one known here go to the base class, whose answer the control test
    // expects to be ERROR_INVALID_FUNCTION.
    if (code != kReverse) return FileObject::DeviceControl(code, in, inSize, out, outSize, returned);
    if (outSize < inSize) return ERROR_INSUFFICIENT_BUFFER;
    // Copies from the far end of the input, so the two buffers must not overlap: reversing in
    // place would read bytes already overwritten.
    for (DWORD i = 0; i < inSize; ++i) static_cast<BYTE*>(out)[i] = static_cast<const BYTE*>(in)[inSize - 1 - i];
    returned = inSize;
    return ERROR_SUCCESS;
  }
  static constexpr DWORD ERROR_SECTOR_NOT_FOUND_FOR_TEST = 27;

 private:
  std::vector<BYTE>* bytes_;
};

class DeviceSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    disk.assign(64 * 1024, 0x5A);
    // An opener has three answers: an object, null with error set to refuse the path, or null with
    // error untouched when the path is not its own. The lambda captures the fixture, so it must be
    // unregistered before the fixture goes.
    id = RegisterDeviceOpener([this](const std::wstring& path, DWORD, DWORD, DWORD, DWORD, DWORD& error) -> FileObject* {
      if (path == L"\\\\.\\FakeDisk0") return new FakeDisk(&disk);
      if (path == L"\\\\.\\Refused") error = ERROR_ACCESS_DENIED;
      return nullptr;
    });
  }
  void TearDown() override {
    UnregisterDeviceOpener(id);
    // Armed faults are cleared here so that they do not carry over into the next test.
    ClearFaults();
  }
  HANDLE Open(DWORD access, DWORD share, DWORD flags = 0) {
    return CreateFileW(L"\\\\.\\FakeDisk0", access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  }

  std::vector<BYTE> disk;
  int id = 0;
};

TEST_F(DeviceSeam, OpenersDecideAndUnknownDevicesAreNotFound) {
  HANDLE h = Open(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(L"\\\\.\\Refused", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The opener leaves this path alone, so the error comes from the platform's default and not from
  // the fixture.
  EXPECT_EQ(CreateFileW(L"\\\\.\\PhysicalDrive77", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceSeam, ControlsSynchronousAndOverlapped) {
  // No read or write access is requested; the control must work without it.
  HANDLE h = Open(0, FILE_SHARE_READ | FILE_SHARE_WRITE);
  const BYTE in[3] = {1, 2, 3};
  BYTE out[3] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, kReverse, const_cast<BYTE*>(in), 3, out, 3, &returned, nullptr));
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(out[0], 3);
  // Two bytes of output for three of input reach the size check in FakeDisk and fail before
  // anything is written.
  EXPECT_FALSE(DeviceIoControl(h, kReverse, const_cast<BYTE*>(in), 3, out, 2, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(DeviceIoControl(h, 0x1234, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(h);

  h = Open(0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OVERLAPPED);
  OVERLAPPED o{};
  // An auto-reset event that starts unsignalled, so the wait below can succeed only once the
  // request has completed.
  o.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Clears the result of the synchronous call, so the 1 found in out[2] later must come from the
  // overlapped one.
  std::memset(out, 0, 3);
  EXPECT_FALSE(DeviceIoControl(h, kReverse, const_cast<BYTE*>(in), 3, out, 3, &returned, &o));
  // For overlapped I/O, FALSE with this code means the request was accepted and is still running.
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(o.hEvent, 5000), WAIT_OBJECT_0);
  // Asks without waiting, since the event has already reported completion.
  ASSERT_TRUE(GetOverlappedResult(h, &o, &returned, FALSE));
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(out[2], 1);
  CloseHandle(o.hEvent);
  CloseHandle(h);
}

TEST_F(DeviceSeam, ShareKeyAndAlignmentApplyToDevices) {
  HANDLE writer = Open(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The second open would share everything, but the first allows only readers beside it. Each open
  // makes its own FakeDisk, so the clash is found through the share key.
  EXPECT_EQ(Open(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE query = Open(0, 0);  // a control-only open shares with anything
  EXPECT_NE(query, INVALID_HANDLE_VALUE);
  CloseHandle(query);

  // VirtualAlloc returns page-aligned memory, so the short read below fails for its length and not
  // for the buffer's address.
  BYTE* sector = static_cast<BYTE*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE));
  DWORD n;
  EXPECT_FALSE(ReadFile(writer, sector, 512, &n, nullptr));  // less than one 4096-byte sector
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(ReadFile(writer, sector, 4096, &n, nullptr));
  EXPECT_EQ(n, 4096u);
  EXPECT_EQ(sector[100], 0x5A);
  // Faults work on devices as on files.
  ArmFault(writer, IoFault::FailNth(1, ERROR_NOT_READY).Writes());
  // The fault is armed for writes and fails the first one; the size query after it still works.
  EXPECT_FALSE(WriteFile(writer, sector, 4096, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(writer, &size));
  EXPECT_EQ(size.QuadPart, 64 * 1024);
  VirtualFree(sector, 0, MEM_RELEASE);
  CloseHandle(writer);
}

TEST_F(DeviceSeam, PathTranslatorsMapProgramPathsToHostPaths) {
  int t = RegisterPathTranslator([](const std::wstring& path, std::string& host) {
    if (path.rfind(L"Z:\\", 0) != 0) return false;
    // Drops the three characters of "Z:\" and narrows the rest one by one, which suits plain ASCII
    // names.
    host = "/tmp/" + std::string(path.begin() + 3, path.end());
    return true;
  });
  EXPECT_EQ(ToHostPath(L"Z:\\x.hpi"), "/tmp/x.hpi");
  EXPECT_EQ(ToHostPath(L"\\\\?\\\\tmp\\y"), "/tmp/y");
  EXPECT_EQ(ToHostPath(L"\\tmp\\a\\b"), "/tmp/a/b");
  UnregisterPathTranslator(t);
  // A drive letter nothing maps names no host file, not one in the working folder.
  EXPECT_EQ(ToHostPath(L"Z:\\x.hpi"), "");
  // Removing the prefix does not get round the drive check: what remains still names an unmapped
  // drive.
  EXPECT_EQ(ToHostPath(L"\\\\?\\Z:\\x.hpi"), "");
}

}  // namespace
