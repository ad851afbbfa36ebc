// Volume utilities on a generated machine: volumes found by device, letters
// by device, free letters, mounting, layouts and growing a partition, and the
// restored-system marker.
#include "storage/volume_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/src/kernel_object.h"
#include "platform/strings.h"
#include "platform/volumes.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Checks the volume utilities by asking the platform layer the same thing another way: names,
// devices and letters from the Win32 calls are compared with what the utilities return. The tests
// on this fixture share one static machine, made once for the suite and reloaded before each test.
// The others bring their own input: letter masks, a disk with a scripted reply, or a temporary
// folder presented as drive Q:. Results are read back through a second path where there is one,
// such as a partition's length from the disk layout after a grow or a refused resize.
class VolumeUtilsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new testsupport::TestMachine("filesystems"); }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so the tests use machine_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(machine_->ok());
    ASSERT_TRUE(machine_->Reload());
  }

  // Every volume's name with its NT device.
  static std::vector<std::pair<std::wstring, std::wstring>> Volumes() {
    std::vector<std::pair<std::wstring, std::wstring>> volumes;
    WCHAR name[MAX_PATH];
    HANDLE find = FindFirstVolumeW(name, MAX_PATH);
    // Failure gives an empty list. The caller must check the size before it takes front().
    if (find == INVALID_HANDLE_VALUE) return volumes;
    do {
      // QueryDosDeviceW wants the bare name: "\\?\Volume{...}\" loses its first four characters
      // and its closing backslash and becomes "Volume{...}". The list keeps the full form.
      std::wstring dos(name + 4);
      dos.pop_back();
      WCHAR device[MAX_PATH] = {};
      EXPECT_NE(QueryDosDeviceW(dos.c_str(), device, MAX_PATH), 0u);
      volumes.emplace_back(name, device);
    } while (FindNextVolumeW(find, name, MAX_PATH));
    FindVolumeClose(find);
    return volumes;
  }
  // Takes a DOS name without a backslash, such as "C:". The query can return several strings, and
  // the conversion stops at the first null, so the result is the current mapping. A failed query
  // is recorded and gives an empty string, since ASSERT cannot be used in a function that returns
  // a value.
  static std::wstring DeviceOf(const WCHAR* dosName) {
    WCHAR device[MAX_PATH] = {};
    EXPECT_NE(QueryDosDeviceW(dosName, device, MAX_PATH), 0u) << WideToUtf8(dosName);
    return device;
  }
  // The mount point must end in a backslash, and so does the name returned; tests that need the
  // bare form cut the last character themselves.
  static std::wstring VolumeOf(const WCHAR* mountPoint) {
    WCHAR name[MAX_PATH] = {};
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(mountPoint, name, MAX_PATH)) << WideToUtf8(mountPoint);
    return name;
  }

  // Static because gtest makes a new fixture object for each test, while the machine has to last
  // from one to the next.
  static testsupport::TestMachine* machine_;
};
testsupport::TestMachine* VolumeUtilsTest::machine_ = nullptr;

TEST_F(VolumeUtilsTest, EveryVolumeIsFoundByItsDevice) {
  const auto volumes = Volumes();
  ASSERT_GE(volumes.size(), 6u);
  for (const auto& [name, device] : volumes) {
    SCOPED_TRACE(WideToUtf8(name));
    WCHAR found[MAX_PATH] = {};
    ASSERT_EQ(FindVolumeNameForDevice(device.c_str(), found), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(found), name);
    WCHAR id[MAX_PATH] = {};
    ASSERT_EQ(FindVolumeIdForDevice(device.c_str(), id), ERROR_SUCCESS);
    // The id is the volume name without its four-character prefix and its closing backslash.
    EXPECT_EQ(L"\\\\?\\" + std::wstring(id) + L"\\", name);
    EXPECT_EQ(std::wstring(id).rfind(L"Volume{", 0), 0u);
  }
  WCHAR found[MAX_PATH] = L"untouched";
  EXPECT_EQ(FindVolumeNameForDevice(L"\\Device\\HarddiskVolume999", found), ERROR_FILE_NOT_FOUND);
  // The two lookups report a miss with different codes, so a caller cannot test both against one
  // value.
  EXPECT_EQ(FindVolumeIdForDevice(L"\\Device\\HarddiskVolume999", found), 4312u);
  // Prefixes of a device are not the device.
  const std::wstring device = volumes.front().second;
  // A comparison by prefix would also confuse HarddiskVolume1 with HarddiskVolume10.
  EXPECT_EQ(FindVolumeNameForDevice(device.substr(0, device.size() - 1).c_str(), found), ERROR_FILE_NOT_FOUND);
}

TEST_F(VolumeUtilsTest, DriveLettersAreFoundByDevice) {
  WCHAR strings[128] = {};
  const DWORD length = GetLogicalDriveStringsW(128, strings);
  ASSERT_GT(length, 0u);
  // When the buffer is too small the call returns the size it needs, so a value above 128 would
  // mean that the list was not written.
  ASSERT_LE(length, 128u);
  WCHAR letter = L'?';
  ASSERT_EQ(FindDriveLetterForDevice(DeviceOf(L"D:").c_str(), &letter, length, strings), ERROR_SUCCESS);
  EXPECT_EQ(letter, L'D');
  ASSERT_EQ(FindDriveLetterForDevice(DeviceOf(L"C:").c_str(), &letter, length, strings), ERROR_SUCCESS);
  EXPECT_EQ(letter, L'C');
  EXPECT_EQ(FindDriveLetterForDevice(L"\\Device\\HarddiskVolume999", &letter, length, strings), ERROR_FILE_NOT_FOUND);
  // A miss overwrites the C left by the lookup before; callers do not keep an old letter.
  EXPECT_EQ(letter, 0);
  // The list is read no further than its length says.
  EXPECT_EQ(FindDriveLetterForDevice(DeviceOf(L"D:").c_str(), &letter, 0, strings), ERROR_FILE_NOT_FOUND);
  std::vector<WCHAR> big(200, 0);
  // The buffer really holds 200 characters, so it is the stated length of 129 that is refused, not
  // a shortage of memory behind it.
  EXPECT_EQ(FindDriveLetterForDevice(DeviceOf(L"D:").c_str(), &letter, 129, big.data()), ERROR_INSUFFICIENT_BUFFER);
  // Entries that are not "X:\" are passed over.
  const WCHAR odd[] = L"\\\\server\\share\0D:\\\0";
  // sizeof counts all 20 characters, both closing nulls included. A string length would stop after
  // the 14 of the share name and hide the D: entry.
  ASSERT_EQ(FindDriveLetterForDevice(DeviceOf(L"D:").c_str(), &letter, sizeof(odd) / sizeof(WCHAR), odd),
            ERROR_SUCCESS);
  EXPECT_EQ(letter, L'D');
}

TEST(FirstFreeDriveLetter, SkipsLogicalAndNetworkLettersAndNeverGivesAOrB) {
  auto bit = [](WCHAR c) { return 1u << (c - L'A'); };
  // Bit 0 is A, so 0x3FFFFFF stands for all 26 letters, and an expected letter of 0 means that
  // none is left. The fourth case leaves A and B clear and still expects 0, because the search
  // starts at C. The last two differ only in who holds Z.
  struct Case {
    DWORD logical, network;
    WCHAR letter;
  } cases[] = {
      {0, 0, L'C'},
      {bit(L'C') | bit(L'D'), 0, L'E'},
      {bit(L'C') | bit(L'D'), bit(L'E'), L'F'},  // a disconnected network drive still holds E:
      {0x3FFFFFFu & ~bit(L'A') & ~bit(L'B'), 0, 0},
      {0x3FFFFFFu & ~bit(L'Z'), 0, L'Z'},
      {0x3FFFFFFu & ~bit(L'Z'), bit(L'Z'), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstFreeDriveLetter(c.logical, c.network), c.letter);
}

TEST_F(VolumeUtilsTest, AVolumeWithoutALetterIsMountedAtTheFirstFreeOne) {
  EXPECT_EQ(GetNetworkDriveLetters(), 0u);  // this machine has no network connections
  const std::wstring name = VolumeOf(L"C:\\mnt\\fat32\\");
  const WCHAR expected = FirstFreeDriveLetter(GetLogicalDrives(), 0);
  ASSERT_NE(expected, 0);
  WCHAR letter = 0;
  // The first mount passes the name without its closing backslash and the second with it, so both
  // forms must be accepted.
  std::wstring bare = name.substr(0, name.size() - 1);
  ASSERT_EQ(MountVolumeAtFreeLetter(bare.c_str(), &letter), ERROR_SUCCESS);
  EXPECT_EQ(letter, expected);
  const WCHAR root[4] = {letter, L':', L'\\', 0};
  EXPECT_EQ(VolumeOf(root), name);
  EXPECT_NE(GetLogicalDrives() & (1u << (letter - L'A')), 0u);
  // The same volume mounted again takes the next letter.
  WCHAR second = 0;
  ASSERT_EQ(MountVolumeAtFreeLetter(name.c_str(), &second), ERROR_SUCCESS);
  EXPECT_EQ(second, expected + 1);
  EXPECT_TRUE(DeleteVolumeMountPointW(root));
}

// A disk whose layout reply is scripted, for replies that do not add up.
class ScriptedLayoutDisk : public FileObject {
 public:
  // Keeps a pointer to the test's vector, not a copy: the test changes the reply between calls on
  // one open handle. The vector must outlive the disk.
  explicit ScriptedLayoutDisk(std::vector<BYTE>* reply) : reply_(reply) {}
  DWORD ReadAt(ULONGLONG, void*, DWORD, DWORD& moved) override {
    moved = 0;
    return ERROR_SUCCESS;
  }
  DWORD DeviceControl(DWORD code, const void*, DWORD, void* out, DWORD outSize, DWORD& returned) override {
    if (code != IOCTL_DISK_GET_DRIVE_LAYOUT_EX) return ERROR_INVALID_FUNCTION;
    // Recorded before the size check, so that refused attempts show in the list too.
    sizes.push_back(outSize);
    if (reply_->size() > outSize) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, reply_->data(), reply_->size());
    returned = static_cast<DWORD>(reply_->size());
    return ERROR_SUCCESS;
  }
  std::vector<DWORD> sizes;

 private:
  std::vector<BYTE>* reply_;
};

TEST(GetDriveLayoutOfDevice, GrowsTheReplyAndRefusesARecordShorterThanItsCount) {
  std::vector<BYTE> reply(DriveLayoutSize(10), 0);
  reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(reply.data())->PartitionCount = 10;
  ScriptedLayoutDisk* disk = nullptr;
  // The test gets only a handle from CreateFileW, so the opener also stores the disk's address,
  // through which the requested sizes are read until the handle is closed.
  const int id = RegisterDeviceOpener([&](const std::wstring& path, DWORD, DWORD, DWORD, DWORD, DWORD&) -> FileObject* {
    if (path != L"\\\\.\\ScriptedLayoutDisk") return nullptr;
    disk = new ScriptedLayoutDisk(&reply);
    return disk;
  });
  HANDLE h = CreateFileW(L"\\\\.\\ScriptedLayoutDisk", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<BYTE> layout;
  ASSERT_EQ(GetDriveLayoutOfDevice(h, layout), ERROR_SUCCESS);
  // Each refusal doubles the buffer: 624 and 1248 bytes are too small for ten entries, 2496 is
  // enough. The result is then cut to the bytes returned.
  EXPECT_EQ(disk->sizes, (std::vector<DWORD>{624, 1248, 2496}));
  EXPECT_EQ(layout.size(), DriveLayoutSize(10));
  // A count beyond the bytes returned.
  reply.resize(DriveLayoutSize(3));
  // The header still says ten entries while the bytes now hold three; trusting the count would
  // read past the end.
  EXPECT_EQ(GetDriveLayoutOfDevice(h, layout), ERROR_INVALID_DATA);
  // The vector still held the ten entries of the earlier success, so a failure has to clear it.
  EXPECT_TRUE(layout.empty());
  // 20 bytes end before the first partition entry begins.
  reply.resize(20);
  EXPECT_EQ(GetDriveLayoutOfDevice(h, layout), ERROR_INVALID_DATA);
  // A disk that always wants more stops at 16 MiB.
  reply.assign(32u * 1024 * 1024, 0);
  EXPECT_EQ(GetDriveLayoutOfDevice(h, layout), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_LE(disk->sizes.back(), 16u * 1024 * 1024);
  // Doubling from 624 reaches 10223616, the last size within 16777216; the next, 20447232, would
  // pass it. The two checks together pin that last step.
  EXPECT_GT(disk->sizes.back() * 2, 16u * 1024 * 1024);
  CloseHandle(h);
  UnregisterDeviceOpener(id);
}

// Reads the length from the disk's own layout, independently of the functions under test. Gives 0
// when no entry has the number.
ULONGLONG PartitionLength(DWORD disk, DWORD number) {
  WCHAR path[64];
  FormatW(path, 64, L"\\\\.\\PhysicalDrive%u", disk);
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<BYTE> layout;
  EXPECT_EQ(GetDriveLayoutOfDevice(h, layout), ERROR_SUCCESS);
  CloseHandle(h);
  const auto* record = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  for (DWORD i = 0; i < record->PartitionCount; ++i)
    if (record->PartitionEntry[i].PartitionNumber == number)
      return static_cast<ULONGLONG>(record->PartitionEntry[i].PartitionLength.QuadPart);
  return 0;
}

TEST_F(VolumeUtilsTest, GrowPartitionReportsTheNewLength) {
  const ULONGLONG before = PartitionLength(1, 3);
  ASSERT_EQ(before, 65536ull * 512);
  ULONGLONG newLength = 0;
  ASSERT_EQ(GrowPartition(1, 3, 1 << 20, &newLength), ERROR_SUCCESS);
  // The third argument is the number of bytes to add, not the new size: 33554432 + 1048576 =
  // 34603008.
  EXPECT_EQ(newLength, before + (1 << 20));
  EXPECT_EQ(PartitionLength(1, 3), newLength);
  // A missing partition on an existing disk and a missing disk are told apart by their codes.
  EXPECT_EQ(GrowPartition(1, 9, 1 << 20, &newLength), ERROR_NOT_FOUND);
  EXPECT_EQ(GrowPartition(7, 1, 1 << 20, &newLength), ERROR_FILE_NOT_FOUND);
  // Past the end of the disk the disk refuses, and the length stays.
  EXPECT_NE(GrowPartition(1, 3, 1ll << 40, &newLength), ERROR_SUCCESS);
  // Compared with the sum and not with newLength, which the failed calls above were also given.
  EXPECT_EQ(PartitionLength(1, 3), before + (1 << 20));
}

TEST_F(VolumeUtilsTest, ExtendVolumeOfAMissingVolumeGivesTheOpenError) {
  EXPECT_EQ(ExtendVolume(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", 0, 1 << 20), ERROR_FILE_NOT_FOUND);
  // The layer cannot grow a file system: the control's answer comes back unchanged.
  std::wstring name = VolumeOf(L"D:\\");
  // With a closing backslash the name would mean the root folder of the volume, not the volume
  // itself.
  name.pop_back();
  const DWORD result = ExtendVolume(name.c_str(), 0, 1 << 20);
  EXPECT_NE(result, ERROR_SUCCESS);
}

TEST_F(VolumeUtilsTest, PartitionLinksNameTheVolumeDevice) {
  ASSERT_EQ(LoadNtApi(), 1);
  WCHAR target[MAX_PATH] = {};
  ASSERT_EQ(QueryPartitionDeviceLink(0, 2, target, MAX_PATH), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(target), DeviceOf(L"C:"));
  WCHAR name[MAX_PATH] = {};
  ASSERT_EQ(FindVolumeNameForPartition(0, 2, name), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), VolumeOf(L"C:\\"));
  EXPECT_EQ(QueryPartitionDeviceLink(0, 77, target, MAX_PATH), ERROR_FILE_NOT_FOUND);
  // Here a missing partition and a missing disk give the same code, unlike in GrowPartition.
  EXPECT_EQ(QueryPartitionDeviceLink(5, 1, target, MAX_PATH), ERROR_FILE_NOT_FOUND);
  // A short output is cut and terminated, never overrun.
  WCHAR small[6];
  std::fill(std::begin(small), std::end(small), L'#');
  // The size passed is one less than the array, so small[5] is a guard. Five characters leave room
  // for "\Dev" and the null, and the cut still counts as success.
  ASSERT_EQ(QueryPartitionDeviceLink(0, 2, small, 5), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(small), DeviceOf(L"C:").substr(0, 4));
  EXPECT_EQ(small[5], L'#');
}

TEST_F(VolumeUtilsTest, ResizeOfAFat32VolumeIsNotSupportedAndChangesNothing) {
  const ULONGLONG before = PartitionLength(0, 3);
  // PartitionLength gives 0 for an unknown number; without this check the comparison at the end
  // could pass as 0 == 0.
  ASSERT_GT(before, 0u);
  EXPECT_EQ(ResizeVolume(0, 3, before, 1 << 20), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(PartitionLength(0, 3), before);
}

TEST_F(VolumeUtilsTest, LookupsOfAVolumeThatNeverComesAreBounded) {
  LogCapture log(machine_->Folder());
  // Short delays, since both calls below wait through all their attempts for a partition that does
  // not exist.
  SetVolumeRetryDelaysForTest(1, 1);
  EXPECT_EQ(ResizeVolume(0, 99, 0, 1 << 20), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(MarkVolumeRestored(0, 99), ERROR_FILE_NOT_FOUND);
  SetVolumeRetryDelaysForTest(1000, 500);
  Trace(L"HbUtil", TRACE_INFO, L"done\n");  // ends the run of equal lines
  const std::string text = log.Text();
  // Ten attempts: the first line, then nine repeats counted.
  EXPECT_NE(text.find("|I| [HbUtil] Volume name for 0:99 not found"), std::string::npos) << text;
  EXPECT_NE(text.find("Last message repeated 9 times"), std::string::npos) << text;
}

TEST_F(VolumeUtilsTest, MarkVolumeRestoredNamesTheVolumeAndReturnsTheTouchResult) {
  LogCapture log(machine_->Folder());
  // The generated volume has no product folder: the touch fails and says so.
  const DWORD result = MarkVolumeRestored(0, 2);
  EXPECT_NE(result, ERROR_SUCCESS);
  const std::string text = log.Text();
  EXPECT_NE(text.find("|I| [HbUtil] 0:2 volume name: " + WideToUtf8(VolumeOf(L"C:\\"))), std::string::npos) << text;
  // The search text stops at the dash because the time that follows changes from run to run.
  EXPECT_NE(text.find("|N| [HbUtil] Could not touch " + WideToUtf8(VolumeOf(L"C:\\")) +
                      "Program Files\\Quendle\\Harborix\\Conf\\SYSTEM_RESTORED-"),
            std::string::npos)
      << text;
}

TEST_F(VolumeUtilsTest, AnUnmountedVolumeIsMountedForTheLookAndTheLetterRemovedAgain) {
  // Partition 3 of disk 1 described as not mounted: its file system cannot be
  // named even with a letter, and the letter given for the look goes again.
  const fs::path description = *machine_ / "machine.json";
  std::string text;
  {
    std::ifstream in(description);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  // Must match the generated machine.json character for character; if the generator's spacing or
  // key order changes, the assertion below stops the test before anything is written.
  const std::string from = "{\"number\": 3, \"volume\": true, \"letters\": [\"E:\"]}";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  std::string changed = text;
  changed.replace(at, from.size(), "{\"number\": 3, \"volume\": true, \"mounted\": false}");
  // The temporary stream is closed at the end of the statement, so Reload reads the complete file.
  std::ofstream(description, std::ios::trunc) << changed;
  ASSERT_TRUE(machine_->Reload());
  // Taken after the reload, since the changed description no longer gives the partition its E:.
  const DWORD lettersBefore = GetLogicalDrives();
  const ULONGLONG before = PartitionLength(1, 3);
  const DWORD result = ResizeVolume(1, 3, before, 1 << 20);
  // Put back before the results are checked: the file outlives this test, and the next SetUp
  // reloads from it.
  std::ofstream(description, std::ios::trunc) << text;
  EXPECT_EQ(result, ERROR_NOT_READY);
  EXPECT_EQ(GetLogicalDrives(), lettersBefore);
  EXPECT_EQ(PartitionLength(1, 3), before);
}

// Needs no generated machine: drive Q: is mapped to a temporary folder, so the marker lands where
// the test can list it with ordinary file calls.
class MarkerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    fs::create_directories(dir_ / "root" / "Program Files" / "Quendle" / "Harborix" / "Conf");
    // A drive root that maps to a folder of the test, as a described host root would.
    translator_ = RegisterPathTranslator([this](const std::wstring& path, std::string& host) {
      const std::wstring root = L"Q:\\";
      // Only paths that begin with the root are translated; false declines the others.
      if (path.rfind(root, 0) != 0) return false;
      std::wstring rest = path.substr(root.size());
      for (WCHAR& c : rest)
        if (c == L'\\') c = L'/';
      // For example, "Q:\Program Files\x" becomes "root/Program Files/x" below the test's folder.
      host = (dir_ / "root").string() + "/" + WideToUtf8(rest);
      return true;
    });
  }
  void TearDown() override {
    // The translator holds this fixture's address, so it must be gone before the fixture is.
    UnregisterPathTranslator(translator_);
  }
  // Lists whatever lies in the folder, not only names with the marker's prefix, so a stray file
  // also breaks the counts.
  std::vector<std::string> Markers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "root" / "Program Files" / "Quendle" / "Harborix" / "Conf"))
      names.push_back(e.path().filename().string());
    return names;
  }
  testsupport::TempFolder folder_{"marker"};
  fs::path dir_;
  int translator_ = 0;
};

TEST_F(MarkerTest, TheMarkerIsANewEmptyFileNamedByTheLocalTime) {
  LogCapture log(dir_);
  const WCHAR* root = L"Q:\\";
  ASSERT_EQ(TouchSystemRestoredMarker(root), ERROR_SUCCESS);
  const auto names = Markers();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("SYSTEM_RESTORED-", 0), 0u);
  // The prefix has 16 characters and the time 14, which makes 30.
  EXPECT_EQ(names[0].size(), std::string("SYSTEM_RESTORED-").size() + 14);
  EXPECT_EQ(fs::file_size(dir_ / "root" / "Program Files" / "Quendle" / "Harborix" / "Conf" / names[0]), 0u);
  EXPECT_NE(log.Text().find("|N| [HbUtil] " + WideToUtf8(root) + "Program Files\\Quendle\\Harborix\\Conf\\" + names[0] +
                            " touched successfully"),
            std::string::npos)
      << log.Text();
}

TEST_F(MarkerTest, AMissingFolderIsAnErrorAndNothingIsCreatedElsewhere) {
  LogCapture log(dir_);
  fs::remove_all(dir_ / "root" / "Program Files");
  const DWORD error = TouchSystemRestoredMarker(L"Q:\\");
  EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
  // The touch must not create missing parent folders.
  EXPECT_FALSE(fs::exists(dir_ / "root" / "Program Files"));
  EXPECT_NE(log.Text().find("|N| [HbUtil] "), std::string::npos);
  EXPECT_NE(log.Text().find("Could not touch "), std::string::npos);
}

TEST_F(MarkerTest, RootsThatAreNotPlainRootsAreRefused) {
  // A root has to be complete and end in a backslash, with no folder below it and no step upwards.
  // The entry with "/.." is there because a check that splits only at backslashes would take
  // "Volume{x}/.." for a single name.
  const WCHAR* bad[] = {
      L"",
      L"\\\\?\\Volume{0000aaaa-0000-0000-0000-000000000001}",  // no backslash
      L"\\\\?\\..\\",
      L"\\\\?\\Volume{x}\\..\\",
      L"\\\\?\\Volume{x}/..\\",
      L"C:\\Windows\\",
      L"..\\",
      L"C:",
      L"relative\\",
  };
  for (const WCHAR* root : bad) {
    SCOPED_TRACE(WideToUtf8(root));
    EXPECT_EQ(TouchSystemRestoredMarker(root), ERROR_INVALID_NAME);
  }
  EXPECT_TRUE(Markers().empty());
}

}  // namespace
