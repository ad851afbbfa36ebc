// Volume devices of a generated machine: the mount manager's points and its
// short-buffer answers, opening volumes by GUID path, letter and device,
// extents, geometry and length, and lock, dismount and exclusive opens as the
// partition and volume storages use them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/devices.h"
#include "platform/fsctl.h"
#include "platform/strings.h"
#include "platform/volumes.h"
#include "volume_machine.h"

namespace {

class MountManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new VolumeMachine; }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(machine_->ok());
    machine_->Use();
  }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    UseMachineDescription(nullptr);
  }
  HANDLE Open(const std::wstring& path, DWORD access = GENERIC_READ, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  void Close(HANDLE h) {
    std::erase(handles_, h);
    CloseHandle(h);
  }
  static DWORD Control(HANDLE h, DWORD code) {
    DWORD returned = 0;
    return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr) ? 0 : GetLastError();
  }
  static std::wstring GuidPath(const wchar_t* mountPoint) {
    WCHAR name[64] = {};
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(mountPoint, name, 64));
    std::wstring s = name;
    s.pop_back();
    return s;
  }

  static VolumeMachine* machine_;
  std::vector<HANDLE> handles_;
};

VolumeMachine* MountManagerTest::machine_ = nullptr;

std::wstring TextAt(const std::vector<std::uint8_t>& reply, ULONG offset, USHORT length) {
  return Utf16LeToWide(reply.data() + offset, length / 2);
}

TEST_F(MountManagerTest, QueryPointsListsLettersAndVolumeNames) {
  HANDLE mm = Open(L"\\\\.\\MountPointManager");
  ASSERT_NE(mm, INVALID_HANDLE_VALUE);
  MOUNTMGR_MOUNT_POINT all{};
  // The caller's protocol: 4096 bytes doubled while 234; here also a short first try.
  std::vector<std::uint8_t> reply(64);
  DWORD returned = 0;
  int rounds = 0;
  for (;; ++rounds) {
    if (DeviceIoControl(mm, IOCTL_MOUNTMGR_QUERY_POINTS, &all, sizeof all, reply.data(),
                        static_cast<DWORD>(reply.size()), &returned, nullptr))
      break;
    ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
    ULONG size;
    std::memcpy(&size, reply.data(), 4);
    EXPECT_GT(size, reply.size());
    reply.resize(reply.size() * 2);
  }
  EXPECT_GT(rounds, 0);
  ULONG count;
  std::memcpy(&count, reply.data() + 4, 4);
  // Three letters and five volume names.
  ASSERT_EQ(count, 8u);
  std::map<std::wstring, std::wstring> devices;
  std::map<std::wstring, std::vector<std::uint8_t>> ids;
  for (ULONG i = 0; i < count; ++i) {
    MOUNTMGR_MOUNT_POINT p;
    std::memcpy(&p, reply.data() + 8 + 24 * i, sizeof p);
    ASSERT_LE(p.DeviceNameOffset + p.DeviceNameLength, returned);
    std::wstring link = TextAt(reply, p.SymbolicLinkNameOffset, p.SymbolicLinkNameLength);
    devices[link] = TextAt(reply, p.DeviceNameOffset, p.DeviceNameLength);
    ids[link].assign(reply.data() + p.UniqueIdOffset, reply.data() + p.UniqueIdOffset + p.UniqueIdLength);
  }
  EXPECT_EQ(devices[L"\\DosDevices\\C:"], L"\\Device\\HarddiskVolume1");
  std::wstring cName = L"\\??\\" + GuidPath(L"C:\\").substr(4);
  EXPECT_EQ(devices[cName], L"\\Device\\HarddiskVolume1");
  // MBR: the disk signature and the partition's byte offset.
  std::vector<std::uint8_t> mbr = {0xe5, 0x00, 0x01, 0x0f, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0};
  EXPECT_EQ(ids[L"\\DosDevices\\C:"], mbr);
  // GPT: "DMIO:ID:" and the partition GUID.
  std::vector<std::uint8_t> gpt = ids[L"\\DosDevices\\E:"];
  ASSERT_EQ(gpt.size(), 24u);
  EXPECT_EQ(std::string(gpt.begin(), gpt.begin() + 8), "DMIO:ID:");
  EXPECT_EQ(gpt[8], 0x50);
  EXPECT_EQ(gpt[12], 0x03);
  // Smaller than the reply's head: 122, as on Windows.
  EXPECT_FALSE(DeviceIoControl(mm, IOCTL_MOUNTMGR_QUERY_POINTS, &all, sizeof all, reply.data(), 16, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(MountManagerTest, VolumesOpenByEveryName) {
  std::wstring c = GuidPath(L"C:\\");
  for (const std::wstring& path : {c, c + L"\\", std::wstring(L"\\\\.\\C:"), std::wstring(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1")}) {
    HANDLE h = Open(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    STORAGE_DEVICE_NUMBER n{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned, nullptr));
    EXPECT_EQ(n.DeviceNumber, 0u);
    EXPECT_EQ(n.PartitionNumber, 1u);
    Close(h);
  }
  EXPECT_EQ(Open(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(L"\\\\.\\Q:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(MountManagerTest, ExtentsGeometryLengthAndBytes) {
  HANDLE h = Open(GuidPath(L"D:\\"));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buffer(32);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(), 32, &returned,
                              nullptr));
  VOLUME_DISK_EXTENTS e;
  std::memcpy(&e, buffer.data(), sizeof e);
  EXPECT_EQ(e.NumberOfDiskExtents, 1u);
  EXPECT_EQ(e.Extents[0].DiskNumber, 0u);
  EXPECT_EQ(e.Extents[0].StartingOffset.QuadPart, 51200ll * 512);
  EXPECT_EQ(e.Extents[0].ExtentLength.QuadPart, 32768ll * 512);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(), 16, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  GET_LENGTH_INFORMATION length{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr));
  EXPECT_EQ(length.Length.QuadPart, 32768ll * 512);
  DISK_GEOMETRY geometry{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &returned,
                              nullptr));
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  // The first sector read through the volume is the FAT boot sector on the disk.
  alignas(4096) static std::uint8_t sector[512];
  ASSERT_TRUE(ReadFile(h, sector, 512, &returned, nullptr));
  EXPECT_EQ(returned, 512u);
  EXPECT_EQ(std::memcmp(sector + 43, "DATA16", 6), 0);
  // Unaligned transfers are refused, as on a volume handle.
  EXPECT_FALSE(ReadFile(h, sector, 100, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The machine's description with its text edits applied, loaded as the layer's machine.
void UseEditedMachine(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& edits) {
  const std::string path = folder + "/machine-edited.json";
  std::string text = testsupport::ReadTextFile(folder + "/machine.json");
  for (const auto& [from, to] : edits) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::wstring error;
  ASSERT_EQ(UseMachineDescription(Utf8ToWide(path).c_str(), &error), ERROR_SUCCESS) << WideToUtf8(error);
}

constexpr const char* kSystemVolume = R"("systemVolume": {"disk": 0, "partition": 1},)";
constexpr const char* kExistingPageFiles = R"("ExistingPageFiles": {"multi": ["\\??\\C:\\pagefile.sys"]},)";
constexpr const char* kPagingFiles = R"("PagingFiles": {"multi": ["C:\\pagefile.sys 0 0"]},)";

TEST_F(MountManagerTest, LockFailsOnAVolumeInUseUntilItIsDismounted) {
  // C: with files open, but neither the system's volume nor one it pages to.
  UseEditedMachine(machine_->Folder(), {{kSystemVolume, ""}, {kExistingPageFiles, ""}, {kPagingFiles, ""}});
  std::wstring c = GuidPath(L"C:\\");
  HANDLE h = Open(c, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(h, FSCTL_IS_VOLUME_MOUNTED), 0u);
  EXPECT_EQ(Control(h, FSCTL_LOCK_VOLUME), ERROR_ACCESS_DENIED);  // files are open on C:
  alignas(4096) static std::uint8_t sector[512];
  DWORD moved = 0;
  EXPECT_FALSE(WriteFile(h, sector, 512, &moved, nullptr));  // a mounted file system owns its sectors
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Control(h, FSCTL_DISMOUNT_VOLUME), 0u);
  EXPECT_EQ(Control(h, FSCTL_IS_VOLUME_MOUNTED), ERROR_NOT_READY);
  Close(h);
  // The next attempt opens exclusively and locks.
  HANDLE x = Open(c, GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(x, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(x, FSCTL_LOCK_VOLUME), 0u);
  EXPECT_EQ(Open(c), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // a locked volume admits no other open
  EXPECT_EQ(Control(x, FSCTL_UNLOCK_VOLUME), 0u);
  EXPECT_EQ(Control(x, FSCTL_UNLOCK_VOLUME), 158u);  // not locked
  Close(x);
  // Once nobody holds it, the file system is back.
  HANDLE again = Open(c);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(again, FSCTL_IS_VOLUME_MOUNTED), 0u);
}

TEST_F(MountManagerTest, SharingAndLockingBetweenHandles) {
  std::wstring d = GuidPath(L"D:\\");
  HANDLE a = Open(d);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // Exclusive while another handle is open: sharing violation.
  EXPECT_EQ(Open(d, GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE b = Open(d, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(b, FSCTL_LOCK_VOLUME), ERROR_ACCESS_DENIED);  // a is open
  Close(a);
  EXPECT_EQ(Control(b, FSCTL_LOCK_VOLUME), 0u);  // D: has no files open
  EXPECT_EQ(Control(b, FSCTL_LOCK_VOLUME), ERROR_ACCESS_DENIED);
  alignas(4096) static std::uint8_t sector[512];
  DWORD moved = 0;
  OVERLAPPED at{};
  at.Offset = 512 * 100;
  ASSERT_TRUE(ReadFile(b, sector, 512, &moved, &at));
  EXPECT_TRUE(WriteFile(b, sector, 512, &moved, &at));  // the locker may write
  // Closing the locking handle gives the lock up.
  Close(b);
  HANDLE c = Open(d);
  EXPECT_NE(c, INVALID_HANDLE_VALUE);
  // A volume whose file system is not mounted reports so.
  HANDLE e = Open(L"\\\\.\\E:");
  ASSERT_NE(e, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(e, FSCTL_IS_VOLUME_MOUNTED), ERROR_NOT_READY);
}

// Windows never lets the volume it runs from, nor one it pages to, be locked
// or dismounted: both fail with 5 on every handle, and the file system stays
// mounted. The page files are the registry's "ExistingPageFiles", else its
// "PagingFiles" (a path before its size fields); a page file below a mount
// folder holds the volume mounted there, not the letter's.
TEST_F(MountManagerTest, TheSystemAndPageFileVolumesAreNeverLockedOrDismounted) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;
    bool c, d, raw;  // refused
  } cases[] = {
      {"as made: C: holds Windows and the page file", {}, true, false, false},
      {"Windows on D:, no page file",
       {{kSystemVolume, R"("systemVolume": {"disk": 0, "partition": 2},)"}, {kExistingPageFiles, ""}, {kPagingFiles, ""}},
       false, true, false},
      {"no system volume, the page file that runs on D:",
       {{kSystemVolume, ""}, {kExistingPageFiles, R"("ExistingPageFiles": {"multi": ["\\??\\D:\\pagefile.sys"]},)"}},
       false, true, false},
      {"no system volume, PagingFiles alone names D:",
       {{kSystemVolume, ""}, {kExistingPageFiles, ""},
        {kPagingFiles, R"("PagingFiles": {"multi": ["D:\\pagefile.sys 1024 2048"]},)"}},
       false, true, false},
      {"no system volume, the page file below C:'s mount folder",
       {{kSystemVolume, ""}, {kPagingFiles, ""},
        {kExistingPageFiles, R"("ExistingPageFiles": {"multi": ["\\??\\C:\\mnt\\raw\\pagefile.sys"]},)"}},
       false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    UseEditedMachine(machine_->Folder(), k.edits);
    for (const auto& [point, refused] : {std::pair{L"C:\\", k.c}, {L"D:\\", k.d}, {L"C:\\mnt\\raw\\", k.raw}}) {
      SCOPED_TRACE(WideToUtf8(point));
      const std::wstring volume = GuidPath(point);
      const DWORD expected = refused ? ERROR_ACCESS_DENIED : 0u;
      HANDLE h = Open(volume, GENERIC_READ | GENERIC_WRITE);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      const bool mounted = Control(h, FSCTL_IS_VOLUME_MOUNTED) == 0;
      EXPECT_EQ(Control(h, FSCTL_DISMOUNT_VOLUME), expected);
      if (refused) EXPECT_EQ(Control(h, FSCTL_IS_VOLUME_MOUNTED) == 0, mounted);
      Close(h);
      // The only handle, opened exclusively, as a restore retries after a dismount.
      HANDLE x = Open(volume, GENERIC_READ | GENERIC_WRITE, 0);
      ASSERT_NE(x, INVALID_HANDLE_VALUE);
      EXPECT_EQ(Control(x, FSCTL_LOCK_VOLUME), expected);
      if (!refused) EXPECT_EQ(Control(x, FSCTL_UNLOCK_VOLUME), 0u);
      Close(x);
    }
  }
}

TEST_F(MountManagerTest, DriverControlsAreNotSupportedWithoutAResponder) {
  HANDLE h = Open(L"\\\\.\\C:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (DWORD code : {IOCTL_HBFLT_GET_FILE_EXTENTS, IOCTL_HBFLT_GET_META_FILES, IOCTL_HBFLT_GET_VOLUME_BITMAP,
                     IOCTL_HBFLT_BACKUP_DONE})
    EXPECT_EQ(Control(h, code), ERROR_NOT_SUPPORTED) << std::hex << code;
  std::wstring seen;
  SetVolumeDriverResponderForTest([&](LPCWSTR volume, DWORD code, const void*, DWORD, void* out, DWORD outSize,
                                      DWORD& returned) -> DWORD {
    seen = volume;
    if (code != IOCTL_HBFLT_GET_META_FILES) return ERROR_INVALID_FUNCTION;
    if (outSize < 0x8000) return ERROR_INSUFFICIENT_BUFFER;
    std::memset(out, 0, 16);
    returned = 16;
    return 0;
  });
  std::vector<std::uint8_t> reply(0x4000);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_HBFLT_GET_META_FILES, nullptr, 0, reply.data(), 0x4000, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  reply.resize(0x8000);
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_HBFLT_GET_META_FILES, nullptr, 0, reply.data(), 0x8000, &returned, nullptr));
  EXPECT_EQ(seen, GuidPath(L"C:\\"));
  SetVolumeDriverResponderForTest(nullptr);
  EXPECT_EQ(Control(h, IOCTL_HBFLT_GET_META_FILES), ERROR_NOT_SUPPORTED);
}

}  // namespace
