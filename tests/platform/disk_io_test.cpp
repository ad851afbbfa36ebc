// Physical drives under the layer's own I/O machinery: completion routines,
// overlapped controls, fault injection and share modes work for them as for
// files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "support/machine_fixture.h"
#include "support/test_support.h"

namespace {

using testsupport::TestMachine;

// Each test gets its own machine, whose description is installed for the whole process, so that
// PhysicalDrive0 leads to that machine's image. TearDown takes the description out again before
// the machine member is destroyed.
class DiskIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine.ok());
    std::string path = machine.Description();
    ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str()), ERROR_SUCCESS);
    // Unbuffered transfers need aligned memory, which VirtualAlloc gives and a plain array might
    // not. The 65536 bytes are well above the largest transfer here, 4096.
    page = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 1 << 16, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  void TearDown() override {
    // Fault rules are not tied to the fixture object, so one left armed would fire in a later test
    // on the same drive name.
    ClearFaults();
    VirtualFree(page, 0, MEM_RELEASE);
    UseMachineDescription(nullptr);
  }
  TestMachine machine{"mbr"};
  std::uint8_t* page = nullptr;
};

struct Done {
  // The error starts at a value the tests never expect from a completion, so a waiting loop can
  // tell "not called yet" from any real result, 0 included.
  DWORD error = 0xFFFFFFFF, bytes = 0;
};

// Runs on the thread that submitted the read, while that thread waits alertably, so the plain
// fields of Done need no lock.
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
  // TRUE means only that the read was accepted; its result comes through OnReadDone. The record's
  // offset is zero, so the read starts at the first sector.
  ASSERT_TRUE(ReadFileEx(h, page, 4096, &o, OnReadDone));
  // The routine can run only inside an alertable wait, hence the TRUE. At most 100 waits of 100 ms
  // bound the loop to about ten seconds; if the routine never runs, the start value stays and the
  // checks below fail.
  for (int i = 0; i < 100 && done.error == 0xFFFFFFFF; ++i) SleepEx(100, TRUE);
  EXPECT_EQ(done.error, 0u);
  EXPECT_EQ(done.bytes, 4096u);
  // 0x55 0xAA is the signature that ends a master boot record, so these two bytes show that the
  // data is the drive's first sector.
  EXPECT_EQ(page[510], 0x55);
  EXPECT_EQ(page[511], 0xAA);
  // Overlapped controls complete through the record's event.
  std::vector<std::uint8_t> layout(4096);
  // A second record is needed because the first one's hEvent holds a pointer to Done, not an
  // event.
  OVERLAPPED c{};
  c.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(), 4096, &returned, &c);
  // The control may finish at once or be left pending, and both are right. When pending,
  // GetOverlappedResult waits and fills in the byte count, so the check below holds on either
  // path.
  if (!ok) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h, &c, &returned, TRUE));
  }
  // A master boot record has four primary slots, so the answer is sized for four entries.
  EXPECT_EQ(returned, DriveLayoutSize(4));
  CloseHandle(c.hEvent);
  CloseHandle(h);
}

TEST_F(DiskIoTest, FaultsArmedOnTheDrivePathApply) {
  // Armed before the drive is opened, so the rule has to be found by name at the open.
  ArmFaultOnPath(L"\\\\.\\PhysicalDrive0", IoFault::FailAt(1 << 20, ERROR_CRC));
  HANDLE h = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD read = 0;
  // This read covers bytes 0 to 511 and misses the armed offset, 1048576. The later one starts
  // exactly on it.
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
  // The writer itself shares everything; it is refused because the first handle does not share
  // writing.
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE reader = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // Allowed in both directions: the first handle shares reading, and this one shares the reading
  // that the first handle does.
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  CloseHandle(first);
  // Both earlier handles are closed by now, so sharing cannot be the cause of the refusal. What
  // differs from the opens that worked is the share mode of 0 and CREATE_ALWAYS, which asks for a
  // new file.
  HANDLE none = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);
}

// A drive's lock is its image file's: another open of the file (as another
// process makes) meets it, and closing the handle lets it go.
TEST_F(DiskIoTest, LocksOfADriveHoldItsImageFileForEveryProcess) {
  const std::string image = machine.Image(0);
  // Tries a lock through a fresh open of the image. A flock lock belongs to the open file, so it
  // conflicts with the layer's own even within this process. LOCK_NB makes a conflict fail instead
  // of wait, and the close drops whatever was gained, so one probe does not disturb the next.
  const auto outsideGets = [&](int how) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool got = fd >= 0 && flock(fd, how | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return got;
  };
  // Shares reading and writing, so the three handles coexist and only locks can come between them.
  const auto open0 = [] {
    return CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  HANDLE first = open0(), second = open0(), third = open0();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_NE(third, INVALID_HANDLE_VALUE);
  // The locked range is one byte at 0x7FFFFFFF00000000, far beyond the data. The probes name no
  // range at all, yet they still have to meet this lock.
  OVERLAPPED place{};
  place.OffsetHigh = 0x7FFFFFFF;
  // The steps build on each other: the two shared locks stay held while the third handle asks for
  // an exclusive one. Its refusal must leave them as they were, so outsiders may still share but
  // not exclude.
  const struct {
    HANDLE handle;
    DWORD flags;
    bool granted;
    bool outsideShared, outsideExclusive;  // what another open may take afterwards
  } steps[] = {
      {first, LOCKFILE_FAIL_IMMEDIATELY, true, true, false},
      {second, LOCKFILE_FAIL_IMMEDIATELY, true, true, false},
      {third, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, false, true, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(step.granted, LockFileEx(step.handle, step.flags, 0, 1, 0, &place) != FALSE);
    if (!step.granted) {
      EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    }
    EXPECT_EQ(step.outsideShared, outsideGets(LOCK_SH));
    EXPECT_EQ(step.outsideExclusive, outsideGets(LOCK_EX));
  }
  // One shared lock is given up by an unlock and the other by closing its handle; the exclusive
  // request is granted only if both ways release.
  EXPECT_TRUE(UnlockFileEx(first, 0, 1, 0, &place));
  CloseHandle(second);
  ASSERT_TRUE(LockFileEx(third, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place));
  EXPECT_FALSE(outsideGets(LOCK_SH));
  EXPECT_FALSE(LockFileEx(first, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  CloseHandle(third);
  // The first handle is still open but holds nothing, since it unlocked and its later request was
  // refused. Closing the third therefore frees the image completely.
  EXPECT_TRUE(outsideGets(LOCK_EX));
  CloseHandle(first);
}

// A drive names its image file: the same volume and index as the file, the
// file's own inode; a link opened as itself is a file of its own.
TEST_F(DiskIoTest, ADriveAnswersWithItsImageFilesIdentity) {
  // Access 0 asks for attributes only, and all sharing is granted, so the query does not get in
  // the way of other opens.
  const auto identity = [](const std::wstring& path, DWORD flags, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, info) != FALSE;
    CloseHandle(h);
    return ok;
  };
  // Joins the two halves into one 64-bit number: high 1 and low 2 give 4294967298.
  const auto index = [](const BY_HANDLE_FILE_INFORMATION& i) {
    return (static_cast<ULONGLONG>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  };
  std::filesystem::create_symlink(machine.Image(0), machine / "link.img");
  struct stat image{}, link{};
  ASSERT_EQ(0, stat(machine.Image(0).c_str(), &image));
  // lstat does not follow the link, so this is the link's own inode, while stat above gives the
  // image's.
  ASSERT_EQ(0, lstat((machine / "link.img").c_str(), &link));
  const std::wstring linkPath = machine.File("link.img");
  // The last two rows open the same link; only the flag decides whether the target or the link
  // itself answers.
  const struct {
    std::wstring path;
    DWORD flags;
    ino_t expected;
  } cases[] = {
      {L"\\\\.\\PhysicalDrive0", 0, image.st_ino},
      {machine.File("disk0.img"), 0, image.st_ino},
      {linkPath, 0, image.st_ino},
      {linkPath, FILE_FLAG_OPEN_REPARSE_POINT, link.st_ino},
  };
  BY_HANDLE_FILE_INFORMATION drive{};
  ASSERT_TRUE(identity(L"\\\\.\\PhysicalDrive0", 0, &drive));
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.path));
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(identity(c.path, c.flags, &info));
    EXPECT_EQ(static_cast<ULONGLONG>(c.expected), index(info));
    EXPECT_EQ(drive.dwVolumeSerialNumber, info.dwVolumeSerialNumber);
  }
  // Another file of the same folder is another file.
  BY_HANDLE_FILE_INFORMATION other{};
  ASSERT_TRUE(identity(Utf8ToWide(machine.Description()), 0, &other));
  // Without this, an index that was the same for everything would go unnoticed in comparisons
  // between handles.
  EXPECT_NE(index(drive), index(other));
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
  // Reads through a separate object while the handle is still open, so the bytes must already be
  // in the image file.
  ImageFileDisk image(machine.Image(0), 512);
  std::uint8_t check[1024];
  ASSERT_EQ(image.ReadAt(4096, check, sizeof check), 0u);
  EXPECT_EQ(std::memcmp(check, page, sizeof check), 0);
  // A write that starts past the last sector.
  at.QuadPart = 64ll << 20;
  // Offset 67108864 is sector 131072 at 512 bytes each. Moving the pointer there succeeds; it is
  // the write that fails.
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_FALSE(WriteFile(h, page, 512, &written, nullptr));
  // The count still held 1024 from the first write, so the failing call must have reset it.
  EXPECT_EQ(written, 0u);
  CloseHandle(h);
}

}  // namespace
