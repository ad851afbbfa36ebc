// The volume namespace of a generated machine: device names, GUID paths,
// letters and mount folders, the volume walk, mount-point edits, file-system
// names, free space against the file systems' own tools, and names that
// survive a layout rewrite.
#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <set>
#include <vector>

#include "platform/devices.h"
#include "platform/fsctl.h"
#include "platform/volumes.h"
#include "volume_machine.h"

namespace {

using testsupport::RunShell;
using testsupport::ShellQuote;

// One machine serves the whole suite, but SetUp loads its description anew before each test, so a
// letter or mount folder that one test adds or deletes is not seen by the next. The helpers wrap
// the calls under test and hand a failure back as a value, such as L"error 2", so one EXPECT_EQ
// can check either a name or the error in its place. They read GetLastError straight after the
// failed call, before another call can change it.
class VolumeTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new VolumeMachine; }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  // An assertion that fails inside Use() leaves only Use(), but GoogleTest skips the test body
  // after a fatal failure in SetUp, so no test runs on a machine that did not load.
  void SetUp() override {
    ASSERT_TRUE(machine_->ok());
    machine_->Use();
  }
  void TearDown() override { UseMachineDescription(nullptr); }

  // The first name comes from FindFirstVolumeW itself, hence the do-while: a plain while would
  // lose it. An empty result means that the walk could not start. The end of the walk is checked
  // by its error code before FindVolumeClose, which could replace that code.
  static std::vector<std::wstring> Volumes() {
    std::vector<std::wstring> out;
    WCHAR name[64];
    HANDLE find = FindFirstVolumeW(name, 64);
    if (find == INVALID_HANDLE_VALUE) return out;
    do out.push_back(name);
    while (FindNextVolumeW(find, name, 64));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindVolumeClose(find));
    return out;
  }
  static std::wstring NameOf(const wchar_t* mountPoint) {
    WCHAR name[64] = {};
    if (!GetVolumeNameForVolumeMountPointW(mountPoint, name, 64)) return L"error " + std::to_wstring(GetLastError());
    return name;
  }
  // Takes a device name without prefix or closing backslash: "C:", or the 44 characters
  // "Volume{...}" cut from a GUID root. The call fills a list of strings, and the conversion to
  // wstring keeps the first one.
  static std::wstring Dos(const std::wstring& name) {
    WCHAR target[128] = {};
    if (QueryDosDeviceW(name.c_str(), target, 128) == 0) return L"error " + std::to_wstring(GetLastError());
    return target;
  }
  // The answer is a run of zero-terminated strings closed by an empty one, so each step skips a
  // string and its zero. A volume without paths gives an empty vector, while a failed call gives
  // the single entry "error", so the two can't be confused.
  static std::vector<std::wstring> Paths(const std::wstring& volume) {
    WCHAR list[256];
    DWORD needed = 0;
    std::vector<std::wstring> out;
    if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), list, 256, &needed)) return {L"error"};
    for (const WCHAR* p = list; *p; p += wcslen(p) + 1) out.push_back(p);
    return out;
  }

  static VolumeMachine* machine_;
};

VolumeMachine* VolumeTableTest::machine_ = nullptr;

TEST_F(VolumeTableTest, ListsTheVolumesWithTheirDevicesAndNames) {
  std::vector<std::wstring> volumes = Volumes();
  // NTFS, FAT16, ESP, raw, offline; the ext2 and nothing else stays without a volume.
  ASSERT_EQ(volumes.size(), 5u);
  std::set<std::wstring> devices;
  for (const std::wstring& v : volumes) {
    // A GUID root has 4 characters of prefix, 6 of "Volume", 38 of braced GUID and the closing
    // backslash: 4 + 6 + 38 + 1 = 49. Taking 44 characters from position 4 therefore leaves
    // "Volume{...}", the form that QueryDosDeviceW knows.
    ASSERT_EQ(v.size(), 49u) << std::wstring(v);
    EXPECT_EQ(v.substr(0, 11), L"\\\\?\\Volume{");
    EXPECT_EQ(v.back(), L'\\');
    std::wstring device = Dos(v.substr(4, 44));
    EXPECT_EQ(device.substr(0, 22), L"\\Device\\HarddiskVolume");
    devices.insert(device);
  }
  // The set drops duplicates, so five entries prove that no two volumes share a device.
  EXPECT_EQ(devices.size(), 5u);
  EXPECT_EQ(Dos(L"C:"), L"\\Device\\HarddiskVolume1");
  EXPECT_EQ(Dos(L"D:"), L"\\Device\\HarddiskVolume2");
  EXPECT_EQ(Dos(L"PhysicalDrive1"), L"\\Device\\Harddisk1\\DR1");
  EXPECT_EQ(Dos(L"Q:"), L"error 2");
  // Both buffers are too short, 8 characters for a device name of 23 and 20 for a GUID root of 49,
  // yet the two calls report it with different errors.
  WCHAR tiny[8];
  EXPECT_EQ(QueryDosDeviceW(L"C:", tiny, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  WCHAR small[20];
  EXPECT_EQ(FindFirstVolumeW(small, 20), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(VolumeTableTest, MountPointsLettersAndFoldersFollowTheDescription) {
  std::wstring c = NameOf(L"C:\\"), d = NameOf(L"D:\\"), e = NameOf(L"E:\\"), raw = NameOf(L"C:\\mnt\\raw\\");
  EXPECT_EQ(c.substr(0, 11), L"\\\\?\\Volume{");
  EXPECT_NE(c, d);
  EXPECT_NE(raw, c);
  // A GUID root is itself accepted as a mount point and gives its own name back.
  EXPECT_EQ(NameOf(c.c_str()), c);
  EXPECT_EQ(NameOf(L"C:"), L"error 87");  // a mount point ends with a backslash
  EXPECT_EQ(NameOf(L"Z:\\"), L"error 2");
  EXPECT_EQ(Paths(c), std::vector<std::wstring>{L"C:\\"});
  EXPECT_EQ(Paths(raw), std::vector<std::wstring>{L"C:\\mnt\\raw\\"});
  // Bit 0 stands for A:, so C:, D: and E: are bits 2, 3 and 4. The volume on C:\mnt\raw has no
  // letter and adds no bit.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
  WCHAR strings[64];
  DWORD n = GetLogicalDriveStringsW(64, strings);
  // Three roots of 3 characters, each with its zero, make 12; the closing zero is not counted on
  // success. A short buffer gets the size it needs instead, closing zero included, which is why
  // the call with 4 characters returns 13.
  EXPECT_EQ(n, 12u);
  // The length is given on both sides because the text holds zeros; without it the comparison
  // would stop after the first root.
  EXPECT_EQ(std::wstring(strings, n), std::wstring(L"C:\\\0D:\\\0E:\\\0", 12));
  EXPECT_EQ(GetLogicalDriveStringsW(4, strings), 13u);
  EXPECT_EQ(GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(L"E:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeW(L"Q:\\"), DRIVE_NO_ROOT_DIR);
  WCHAR folder[64];
  // The same rule as for the drive strings: 19 characters without the zero when the folder fits,
  // 20 with it when the buffer is short.
  EXPECT_EQ(GetSystemDirectoryW(folder, 64), 19u);
  EXPECT_STREQ(folder, L"C:\\Windows\\system32");
  EXPECT_EQ(GetSystemDirectoryW(folder, 5), 20u);
  // The path list of a volume: 234 with the size when short.
  WCHAR one[3];
  DWORD needed = 0;
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(raw.c_str(), one, 3, &needed));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 13u);  // the folder, its zero and the closing zero
}

TEST_F(VolumeTableTest, SetAndDeleteMountPointsEditTheTableOnly) {
  std::wstring raw = NameOf(L"C:\\mnt\\raw\\");
  ASSERT_TRUE(SetVolumeMountPointW(L"G:\\", raw.c_str()));
  EXPECT_EQ(NameOf(L"G:\\"), raw);
  // The new letter and the volume's GUID name must lead to one device, so the letter is a second
  // name for the volume and not a new volume.
  EXPECT_EQ(Dos(L"G:"), Dos(raw.substr(4, 44)));
  EXPECT_TRUE(GetLogicalDrives() & (1u << 6));
  EXPECT_FALSE(SetVolumeMountPointW(L"C:\\", raw.c_str()));  // taken
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(SetVolumeMountPointW(L"H:\\", raw.substr(0, 48).c_str()));  // no trailing backslash
  EXPECT_FALSE(SetVolumeMountPointW(L"H:\\", L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Deleting G: takes away that one name. The volume keeps its mount folder until the folder is
  // deleted as well, and only then is its path list empty. A second delete of G: fails because
  // nothing is left to remove.
  ASSERT_TRUE(DeleteVolumeMountPointW(L"G:\\"));
  EXPECT_EQ(NameOf(L"G:\\"), L"error 2");
  EXPECT_FALSE(DeleteVolumeMountPointW(L"G:\\"));
  ASSERT_TRUE(DeleteVolumeMountPointW(L"C:\\mnt\\raw\\"));
  EXPECT_EQ(Paths(raw), std::vector<std::wstring>{});
  // A new load of the machine starts from its description again.
  machine_->Use();
  EXPECT_EQ(NameOf(L"C:\\mnt\\raw\\"), raw);
}

TEST_F(VolumeTableTest, FileSystemNamesComeFromTheBootSectors) {
  // A serial of 0 in a row means that the serial is not compared. The failing rows each expect a
  // different error, which keeps apart a volume with no known file system, one that is not ready,
  // a letter without a volume and a root without its closing backslash.
  struct Case {
    const wchar_t* root;
    BOOL ok;
    DWORD error;
    const wchar_t* fileSystem;
    const wchar_t* label;
    DWORD serial;
  } cases[] = {
      {L"C:\\", TRUE, 0, L"NTFS", L"SYSTEM", 0},
      {L"D:\\", TRUE, 0, L"FAT", L"DATA16", 0x0DA7A016},
      {L"C:\\mnt\\raw\\", FALSE, ERROR_UNRECOGNIZED_VOLUME, L"", L"", 0},
      {L"E:\\", FALSE, ERROR_NOT_READY, L"", L"", 0},
      {L"Q:\\", FALSE, ERROR_PATH_NOT_FOUND, L"", L"", 0},
      {L"D:", FALSE, 123, L"", L"", 0},
  };
  for (const Case& c : cases) {
    WCHAR label[64] = {}, fs[16] = {};
    DWORD serial = 0, component = 0, flags = 0;
    BOOL ok = GetVolumeInformationW(c.root, label, 64, &serial, &component, &flags, fs, 16);
    EXPECT_EQ(ok, c.ok) << c.root;
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.root;
      continue;
    }
    EXPECT_STREQ(fs, c.fileSystem) << c.root;
    EXPECT_STREQ(label, c.label) << c.root;
    if (c.serial != 0) { EXPECT_EQ(serial, c.serial) << c.root; }
  }
  // The GUID root of a volume without a letter answers as well.
  std::vector<std::wstring> volumes = Volumes();
  int fat = 0;
  for (const std::wstring& v : volumes) {
    WCHAR fs[16] = {};
    // Label, serial and flags are optional and passed as null here. Volumes that give no file
    // system fail the call and are passed over, so only the FAT ones are counted.
    if (GetVolumeInformationW(v.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, 16) && std::wstring(fs) == L"FAT")
      ++fat;
  }
  EXPECT_EQ(fat, 2);  // D: and the ESP; E: is not mounted
}

TEST_F(VolumeTableTest, FreeSpaceAgreesWithTheFileSystemsTools) {
  ULARGE_INTEGER free{}, total{}, totalFree{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &free, &total, &totalFree));
  std::string info = RunShell("ntfscluster -f -i " + ShellQuote(machine_->Ntfs()) + " 2>/dev/null");
  size_t at = info.find("bytes of free space");
  ASSERT_NE(at, std::string::npos);
  // The number follows the first colon after the matched words; stoull skips the blanks before it
  // and stops at the first character that is not a digit.
  EXPECT_EQ(totalFree.QuadPart, std::stoull(info.substr(info.find(':', at) + 1)));
  EXPECT_EQ(total.QuadPart, 6143ull * 4096);
  // FAT: mtools counts the free clusters of the same table.
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"D:\\", &free, &total, &totalFree));
  // In mtools, @@ gives the byte offset of the file system inside the image, here 51200 * 512 =
  // 26214400, so mdir reads the partition straight from the whole disk's image.
  std::string dir = RunShell("MTOOLS_SKIP_CHECK=1 mdir -i " + ShellQuote(machine_->Image(0)) + "@@" +
                             std::to_string(51200 * 512) + " :: 2>/dev/null");
  size_t bytes = dir.find("bytes free");
  ASSERT_NE(bytes, std::string::npos) << dir;
  // The digits may be grouped by single spaces, so the number starts after the last pair of
  // spaces, and the loop below keeps digits only. "   1 234 567 bytes free" becomes 1234567. The
  // search starts two characters before "bytes", on the last digit, to leave out the space between
  // them.
  size_t begin = dir.rfind("  ", bytes - 2);
  std::string number;
  for (char ch : dir.substr(begin, bytes - begin))
    if (ch >= '0' && ch <= '9') number += ch;
  EXPECT_EQ(totalFree.QuadPart, std::stoull(number));
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"E:\\", &free, &total, &totalFree));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

TEST_F(VolumeTableTest, NoNetworkDrives) {
  // The outputs start with values that the call must replace: a non-null pointer and counts of 5.
  // If it succeeded without writing them, the checks below would fail. The null buffer it leaves
  // may still be passed to NetApiBufferFree.
  LPBYTE buffer = reinterpret_cast<LPBYTE>(1);
  DWORD read = 5, total = 5;
  EXPECT_EQ(NetUseEnum(nullptr, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
}

TEST(VolumeLayoutTest, NamesSurviveALayoutRewrite) {
  VolumeMachine m;
  ASSERT_TRUE(m.ok());
  m.Use();
  WCHAR before[64], after[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"D:\\", before, 64));
  // Both device buffers start as 128 zeros and are compared at full length, not just up to the
  // first zero.
  std::wstring deviceBefore(128, 0);
  ASSERT_NE(QueryDosDeviceW(L"D:", deviceBefore.data(), 128), 0u);
  // Read the layout, drop the ext2 partition, write it back.
  HANDLE disk = OpenShared(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> layout(DriveLayoutSize(8));
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(),
                              static_cast<DWORD>(layout.size()), &returned, nullptr));
  auto* head = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  // Guards the use of entry 2, the third one, in the next lines.
  ASSERT_GE(head->PartitionCount, 3u);
  // On an MBR disk an entry of type 0 is unused. The entry stays in the array with its length
  // cleared, so the entries around it keep their positions and the count is unchanged.
  head->PartitionEntry[2].PartitionLength.QuadPart = 0;
  head->PartitionEntry[2].Mbr.PartitionType = 0;
  // RewritePartition marks an entry as one to be written. The set call then gets exactly the bytes
  // that the get call returned, not the whole buffer.
  for (DWORD i = 0; i < head->PartitionCount; ++i) head->PartitionEntry[i].RewritePartition = 1;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(), returned, nullptr, 0, &returned,
                              nullptr))
      << GetLastError();
  CloseHandle(disk);
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"D:\\", after, 64));
  EXPECT_STREQ(before, after);
  std::wstring deviceAfter(128, 0);
  ASSERT_NE(QueryDosDeviceW(L"D:", deviceAfter.data(), 128), 0u);
  EXPECT_EQ(deviceBefore, deviceAfter);
  UseMachineDescription(nullptr);
}

TEST(VolumeLayoutTest, ACopiedDiskGetsVolumesOfItsOwn) {
  // A restored copy of a GPT disk carries the source's partition GUIDs.
  VolumeMachine m;
  ASSERT_TRUE(m.ok());
  int status = 0;
  RunShell("cp --sparse=always " + ShellQuote(m.Image(1)) + " " + ShellQuote(m.Folder() + "/disk2.img"), &status);
  ASSERT_EQ(status, 0);
  std::string path = m.Folder() + "/twins.json";
  // Only the two twins are listed, so disk1.img becomes disk 0 and its copy disk 1. No letters are
  // given, and the volumes are reached by their GUID names.
  std::ofstream(path) << R"({"disks": [{"image": "disk1.img"}, {"image": "disk2.img"}]})";
  ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str()), ERROR_SUCCESS);
  std::set<std::wstring> devices, names;
  std::vector<HANDLE> locked;
  std::vector<DWORD> disks;
  WCHAR name[64];
  HANDLE find = FindFirstVolumeW(name, 64);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    std::wstring guidPath(name);
    // With the closing backslash the path would name the volume's root folder; without it
    // CreateFileW opens the volume itself, which the extent and lock requests need.
    guidPath.pop_back();
    names.insert(guidPath);
    WCHAR device[128] = {};
    ASSERT_NE(QueryDosDeviceW(guidPath.substr(4).c_str(), device, 128), 0u);
    devices.insert(device);
    HANDLE h = OpenShared(guidPath, GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The structure has room for one extent, so the request succeeds only for a volume that lies
    // in one piece.
    VOLUME_DISK_EXTENTS e{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &e, sizeof e, &returned, nullptr));
    disks.push_back(e.Extents[0].DiskNumber);
    // Each twin locks on its own.
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) << GetLastError();
    // A lock ends when its handle is closed, so the handles stay open until the walk is over. All
    // the locks are then held together, and twins that shared one lock would fail on the second.
    locked.push_back(h);
  } while (FindNextVolumeW(find, name, 64));
  FindVolumeClose(find);
  for (HANDLE h : locked) CloseHandle(h);
  // The walk gives the volumes in disk order, two on each disk. Four different names and devices
  // show that equal partition GUIDs on the twins were not merged.
  EXPECT_EQ(disks, (std::vector<DWORD>{0, 0, 1, 1}));
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(devices.size(), 4u);
  UseMachineDescription(nullptr);
}

}  // namespace

// The system folder is always answered: on the system volume's letter, else
// on its mount folder (a system volume without a letter is still the
// system's), else (no system volume named) on the first letter from C: that
// no volume of the machine holds, so no data volume passes for the system.
TEST(SystemDirectoryTest, OnTheSystemVolumeElseOnALetterNoVolumeHolds) {
  const struct {
    const char* kind;
    const char* systemVolume;  // replaces the description's, "" removes it
    const wchar_t* folder;
  } cases[] = {
      {"filesystems", nullptr, L"C:\\Windows\\system32"},                          // partition 2 holds C:
      {"filesystems", R"("systemVolume": {"disk": 0, "partition": 4},)", L"D:\\Windows\\system32"},
      {"filesystems", "", L"G:\\Windows\\system32"},                               // C:, D:, E:, F: are taken
      {"filesystems", R"("systemVolume": {"disk": 0, "partition": 3},)",
       L"C:\\mnt\\fat32\\Windows\\system32"},  // no letter: its mount folder
      {"minimal", nullptr, L"C:\\Windows\\system32"},                              // no volume has a letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << (c.systemVolume ? c.systemVolume : "as made"));
    testsupport::TestMachine m(c.kind);
    ASSERT_TRUE(m.ok());
    // Null keeps the description as made. The replaced text ends with its comma, so an empty
    // replacement removes the whole entry and leaves valid JSON, and the other replacements bring
    // a comma of their own.
    if (c.systemVolume != nullptr)
      ASSERT_TRUE(testsupport::ReplaceInFile(m.Description(), R"("systemVolume": {"disk": 0, "partition": 2},)",
                                             c.systemVolume));
    ASSERT_TRUE(m.Reload());
    WCHAR folder[64] = {};
    SetLastError(ERROR_SUCCESS);
    // The folder's length comes back without its zero, and with it when the buffer is too short.
    // The mount folder case gives 29 and then 30, the plain letters 19 and then 20.
    EXPECT_EQ(GetSystemDirectoryW(folder, 64), std::wcslen(c.folder));
    EXPECT_STREQ(folder, c.folder);
    EXPECT_EQ(GetSystemDirectoryW(folder, 3), std::wcslen(c.folder) + 1);
  }
  UseMachineDescription(nullptr);
}
