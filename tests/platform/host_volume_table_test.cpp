// The volume table as it is on this computer, played on a generated machine:
// its disks stand for host disks through a made-up /sys tree, partition files
// and mountinfo text. Letters and mount folders come from the host's mount
// points, a lock is an exclusive claim that a volume in use refuses, a volume
// the host holds is never dismounted, and only the lock holder writes.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/devices.h"
#include "platform/fsctl.h"
#include "platform/src/host_volumes.h"
#include "platform/volumes.h"
#include "support/test_support.h"
#include "volume_machine.h"

namespace {

using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempFolder;

namespace fs = std::filesystem;

struct Part {
  int number;
  ULONGLONG start, sectors;
};
// disk0 of the "volumes" machine (tools/make-machine.sh): NTFS, FAT16, ext2.
const Part kParts[] = {{1, 2048, 49152}, {2, 51200, 32768}, {3, 83968, 16384}};

class HostVolumeTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new VolumeMachine;
    sys_ = new TempFolder;
    dev_ = new TempFolder;
    fs::path block = fs::path(sys_->path()) / "block" / "disk0.img";
    for (const Part& p : kParts) {
      std::string name = "disk0.img" + std::to_string(p.number);
      Put(block / name / "partition", std::to_string(p.number));
      Put(block / name / "start", std::to_string(p.start));
      Put(block / name / "size", std::to_string(p.sectors));
      Put(block / name / "dev", "7:" + std::to_string(p.number));
      RunShell("dd if=" + ShellQuote(machine_->Image(0)) + " of=" + ShellQuote(dev_->path() + "/" + name) +
                 " bs=512 skip=" + std::to_string(p.start) + " count=" + std::to_string(p.sectors) + " status=none");
    }
  }
  static void TearDownTestSuite() {
    delete machine_;
    delete sys_;
    delete dev_;
  }
  void SetUp() override {
    ASSERT_TRUE(machine_->ok());
    HostVolumeSources sources;
    sources.sysRoot = sys_->path();
    sources.devRoot = dev_->path();
    sources.descriptionDisks = true;
    sources.mountInfo = [] {
      return std::string(
          "20 1 7:1 / / rw - ntfs3 /dev/disk0.img1 rw\n"
          "21 20 0:5 / /dev rw - devtmpfs udev rw\n"
          "22 20 7:2 / /data rw - vfat /dev/disk0.img2 rw\n");
    };
    std::string held = DevFile(1);
    sources.inUse = [held](const std::string& device) { return device == held; };
    SetHostVolumeSourcesForTest(sources);
    machine_->Use();
  }
  void TearDown() override {
    SetHostVolumeSourcesForTest(HostVolumeSources{});
    UseMachineDescription(nullptr);
  }

  static void Put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  static std::wstring NameOf(const wchar_t* mountPoint) {
    WCHAR name[64] = {};
    if (!GetVolumeNameForVolumeMountPointW(mountPoint, name, 64)) return L"error " + std::to_wstring(GetLastError());
    std::wstring n(name);
    n.pop_back();  // the device path, without the root's backslash
    return n;
  }
  static std::vector<std::wstring> Paths(const std::wstring& volume) {
    WCHAR list[256];
    DWORD needed = 0;
    std::vector<std::wstring> out;
    if (!GetVolumePathNamesForVolumeNameW((volume + L"\\").c_str(), list, 256, &needed)) return {L"error"};
    for (const WCHAR* p = list; *p; p += wcslen(p) + 1) out.push_back(p);
    return out;
  }
  static DWORD Control(HANDLE h, DWORD code) {
    DWORD returned = 0;
    return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr) ? 0 : GetLastError();
  }
  static std::string DevFile(int n) { return dev_->path() + "/disk0.img" + std::to_string(n); }

  static VolumeMachine* machine_;
  static TempFolder *sys_, *dev_;
};

VolumeMachine* HostVolumeTableTest::machine_ = nullptr;
TempFolder* HostVolumeTableTest::sys_ = nullptr;
TempFolder* HostVolumeTableTest::dev_ = nullptr;

TEST_F(HostVolumeTableTest, LettersAndFoldersComeFromTheHostsMountPoints) {
  std::wstring ntfs = NameOf(L"C:\\");
  std::wstring fat = NameOf(L"C:\\data\\");
  ASSERT_EQ(ntfs.rfind(L"\\\\?\\Volume{", 0), 0u) << ntfs;
  ASSERT_EQ(fat.rfind(L"\\\\?\\Volume{", 0), 0u) << fat;
  EXPECT_EQ(Paths(ntfs), std::vector<std::wstring>{L"C:\\"});
  EXPECT_EQ(Paths(fat), std::vector<std::wstring>{L"C:\\data\\"});
  // The description's own letters give way to the host's.
  EXPECT_EQ(NameOf(L"D:\\"), L"error 2");
  WCHAR fsName[16] = {};
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\data\\", nullptr, 0, nullptr, nullptr, nullptr, fsName, 16));
  EXPECT_STREQ(fsName, L"FAT");
  // The volume the running system lives on is the system volume.
  WCHAR system[64] = {};
  ASSERT_GT(GetSystemDirectoryW(system, 64), 0u);
  EXPECT_EQ(system[0], L'C');
}

TEST_F(HostVolumeTableTest, AVolumeInUseCannotBeLockedDismountedOrWritten) {
  HANDLE h = OpenShared(NameOf(L"C:\\"), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(h, FSCTL_LOCK_VOLUME), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Control(h, FSCTL_DISMOUNT_VOLUME), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Control(h, FSCTL_IS_VOLUME_MOUNTED), ERROR_SUCCESS);
  alignas(512) BYTE sector[512];
  std::memset(sector, 0xA5, sizeof sector);
  DWORD moved = 0;
  EXPECT_FALSE(WriteFile(h, sector, 512, &moved, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Nor is it grown on this computer.
  LONGLONG sectors = 49152;
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_EXTEND_VOLUME, &sectors, sizeof sectors, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(h);
}

TEST_F(HostVolumeTableTest, AFreeVolumeIsLockedWrittenThroughItsDeviceAndDismounted) {
  std::wstring fat = NameOf(L"C:\\data\\");
  HANDLE h = OpenShared(fat, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  alignas(512) BYTE sector[512];
  std::memset(sector, 0x5A, sizeof sector);
  DWORD moved = 0;
  LARGE_INTEGER at{};
  at.QuadPart = 4096 * 512;
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_FALSE(WriteFile(h, sector, 512, &moved, nullptr));  // not before the lock
  ASSERT_EQ(Control(h, FSCTL_LOCK_VOLUME), ERROR_SUCCESS);
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(h, sector, 512, &moved, nullptr));
  EXPECT_EQ(moved, 512u);
  // A second open is refused while the lock holds.
  EXPECT_EQ(OpenShared(fat), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(h, FSCTL_DISMOUNT_VOLUME), ERROR_SUCCESS);
  EXPECT_EQ(Control(h, FSCTL_UNLOCK_VOLUME), ERROR_SUCCESS);
  CloseHandle(h);
  // The bytes went to the partition's own device, not to the whole disk.
  std::ifstream dev(DevFile(2), std::ios::binary);
  dev.seekg(4096 * 512);
  std::vector<char> got(512);
  dev.read(got.data(), 512);
  EXPECT_EQ(got, std::vector<char>(512, 0x5A));

  // A volume the host does not hold may be dismounted without a lock.
  HANDLE again = OpenShared(fat);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Control(again, FSCTL_DISMOUNT_VOLUME), ERROR_SUCCESS);
  CloseHandle(again);
}

TEST_F(HostVolumeTableTest, AReadOnlyDiskKeepsItsPartitionDevicesFromWrites) {
  HANDLE disk = OpenShared(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  SET_DISK_ATTRIBUTES attributes{};
  attributes.Version = sizeof attributes;
  attributes.Attributes = DISK_ATTRIBUTE_READ_ONLY;
  attributes.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, &attributes, sizeof attributes, nullptr, 0,
                              &returned, nullptr));
  CloseHandle(disk);
  HANDLE h = OpenShared(NameOf(L"C:\\data\\"), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(Control(h, FSCTL_LOCK_VOLUME), ERROR_SUCCESS);
  alignas(512) BYTE sector[512] = {};
  DWORD moved = 0;
  EXPECT_FALSE(WriteFile(h, sector, 512, &moved, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  CloseHandle(h);
}

}  // namespace
