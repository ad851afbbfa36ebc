// CSystemStorage's volumes over generated machines: one object per volume
// device with the class of its file system, lookups by GUID root, the marks
// of the system, boot-manager and page-file volumes, the boot manager's
// partition, and a machine with a disk that cannot be read.
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "../support/test_support.h"
#include "log_capture.h"
#include "system_storage_manager.h"
#include "platform/errors.h"
#include "platform/volumes.h"
#include "storage/disk_storage.h"
#include "storage/system_storage.h"
#include "storage/volume_storage.h"

namespace {

using testsupport::TestMachine;

using Manager = SystemStorageForTest;

// Checks how the manager turns the volumes of a generated machine into objects, and how those
// objects are looked up and marked. Expected GUID roots are not written into the tests but asked
// of the platform layer through this helper, which gives an empty string when the mount point is
// unknown. Most tests share a fixture that presents the machine first; they then create a manager,
// call Refresh and inspect its maps. A test that alters the description or an image does so before
// that Refresh.
std::wstring GuidRootOf(const WCHAR* mountPoint) {
  WCHAR root[MAX_PATH] = {};
  if (!GetVolumeNameForVolumeMountPointW(mountPoint, root, MAX_PATH)) return L"";
  return root;
}

// Rewrites machine.json's boot-manager volume; an empty reference removes it.
void SetBootManagerVolume(const TestMachine& machine, const std::string& reference) {
  // The text is read in full and the file closed before it is opened again for writing, which
  // truncates it.
  std::ifstream in(machine.Description());
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  const std::string replacement = reference.empty() ? "" : "\"bootManagerVolume\": " + reference + ",";
  // The pattern ends at the first closing brace, so the member's value must hold no nested object,
  // and it must be followed by a comma. Without a match the text stays as it was; once an empty
  // reference has removed the member, a later call cannot put it back.
  const std::string edited =
      std::regex_replace(text.str(), std::regex("\"bootManagerVolume\": \\{[^}]*\\},"), replacement);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller presents the machine again.
  std::ofstream(machine.Description(), std::ios::trunc) << edited;
}

class SystemStorageVolumesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The test framework builds a new fixture
  // object for each test, so changes one test makes to its machine do not reach the next.
  void SetUp() override {
    ASSERT_TRUE(machine_.ok()) << machine_.output();
    ASSERT_EQ(machine_.Present(), 0u);
  }
  TestMachine machine_{"filesystems"};
};

TEST_F(SystemStorageVolumesTest, EveryVolumeIsFoundByItsGuidRootWithItsFileSystemClass) {
  LogCapture log(machine_.Folder());
  Manager m;
  ASSERT_EQ(m.storage->Refresh(), 0u) << log.Text();
  struct Case {
    const WCHAR* letter;
    int fileSystemCode;
    bool ntfs, fat;
  };
  const Case cases[] = {
      {L"F:\\", FS_FAT, false, true},    // FAT12 is named "FAT"
      {L"C:\\", FS_FAT, false, true},    // FAT16
      {L"D:\\", FS_NTFS, true, false},   // NTFS in a logical drive
      {L"E:\\", FS_FAT32, false, true},  // on the GPT disk
  };
  for (const Case& c : cases) {
    const std::wstring root = GuidRootOf(c.letter);
    ASSERT_FALSE(root.empty());
    CVolumeStorage* v = m.storage->FindVolume(root.c_str());
    ASSERT_NE(v, nullptr) << WideToUtf8(c.letter);
    EXPECT_EQ(std::wstring(v->guidRoot), root);
    EXPECT_EQ(std::wstring(v->guidPath) + L"\\", root);
    EXPECT_EQ(std::wstring(v->driveRoot), c.letter);
    EXPECT_EQ(std::wstring(v->deviceName).rfind(L"\\Device\\HarddiskVolume", 0), 0u);
    // The map is keyed by device name, and the object stored there must be the same one that the
    // GUID root finds.
    EXPECT_EQ(m.storage->volumes.at(v->deviceName), v);
    EXPECT_NE(v->uniqueId[0], 0);
    EXPECT_EQ(v->initialized, 1) << WideToUtf8(c.letter);
    EXPECT_EQ(v->fileSystemCode, c.fileSystemCode) << WideToUtf8(c.letter);
    // Both class tests run for each volume, so one of the wrong class fails twice: it lacks the
    // class it should have and has one it should not.
    EXPECT_EQ(dynamic_cast<CNtfsVolume*>(v) != nullptr, c.ntfs) << WideToUtf8(c.letter);
    EXPECT_EQ(dynamic_cast<CFatVolume*>(v) != nullptr, c.fat) << WideToUtf8(c.letter);
    EXPECT_GT(v->length, 0);
    EXPECT_EQ(v->extents.size(), 1u);
  }
  // Volumes without a letter are listed too, by their GUID root only.
  int withoutLetter = 0;
  for (auto& [device, v] : m.storage->volumes) {
    if (v->driveRoot[0] != 0) continue;
    ++withoutLetter;
    EXPECT_EQ(m.storage->FindVolume(v->guidRoot), v);
  }
  EXPECT_GE(withoutLetter, 2);
  // The root is matched exactly: no trailing backslash or another case is the same volume.
  CVolumeStorage* c = m.storage->FindVolume(GuidRootOf(L"C:\\").c_str());
  ASSERT_NE(c, nullptr);
  // guidPath is the root without its closing backslash, and the lookup must not make up for the
  // difference.
  EXPECT_EQ(m.storage->FindVolume(c->guidPath), nullptr);
  std::wstring upper = c->guidRoot;
  for (WCHAR& ch : upper) ch = static_cast<WCHAR>(std::towupper(ch));
  if (upper != c->guidRoot) { EXPECT_EQ(m.storage->FindVolume(upper.c_str()), nullptr); }
  const std::string text = log.Text();
  EXPECT_NE(text.find("ProbeVolumes(), new volume device: "), std::string::npos) << text;
  EXPECT_NE(text.find("initialized successfully"), std::string::npos) << text;

  // A second refresh rebuilds the same volumes.
  const size_t count = m.storage->volumes.size();
  ASSERT_EQ(m.storage->Refresh(), 0u);
  EXPECT_EQ(m.storage->volumes.size(), count);
}

TEST_F(SystemStorageVolumesTest, SystemBootManagerAndPageFileVolumesAreMarked) {
  LogCapture log(machine_.Folder());
  Manager m;
  ASSERT_EQ(m.storage->Refresh(), 0u);
  CVolumeStorage* system = m.storage->FindVolume(GuidRootOf(L"C:\\").c_str());
  ASSERT_NE(system, nullptr);
  // C: holds the system directory and the page file.
  EXPECT_EQ(system->flags, 3);
  EXPECT_TRUE(system->IsSystem());
  ASSERT_NE(m.storage->bootManagerDevice[0], 0);
  // at throws if the recorded device is not among the volumes, which fails the test instead of
  // handing back a null pointer.
  CVolumeStorage* boot = m.storage->volumes.at(m.storage->bootManagerDevice);
  EXPECT_EQ(boot->flags, 1);
  EXPECT_TRUE(boot->IsSystem());
  for (const WCHAR* letter : {L"F:\\", L"D:\\", L"E:\\"}) {
    CVolumeStorage* v = m.storage->FindVolume(GuidRootOf(letter).c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->flags, 0) << WideToUtf8(letter);
    EXPECT_FALSE(v->IsSystem()) << WideToUtf8(letter);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("Found volume of operation system: "), std::string::npos) << text;
  EXPECT_NE(text.find("Found volume of system device: "), std::string::npos) << text;
  EXPECT_NE(text.find("has page file on"), std::string::npos) << text;
}

TEST_F(SystemStorageVolumesTest, BootManagerPartitionAndSystemDisk) {
  struct Case {
    const char* what;
    std::string reference;  // machine.json's boot-manager volume
    int bootPartition;      // FindBootManagerPartition
    DWORD bootDisk;
    int systemBoot;  // GetSystemDisk's bootManagerPartition
  };
  // The system partition is partition 2 of disk 0 throughout. A boot manager on disk 1 gives 0
  // from GetSystemDisk, one on the same disk gives its own partition 1, and an unknown one gives
  // the system partition, 2. The unknown case must stay last, because it removes the member that
  // the other cases replace.
  const Case cases[] = {
      {"on another disk", "{\"disk\": 1, \"partition\": 1}", 1, 1, 0},
      {"beside the system partition", "{\"disk\": 0, \"partition\": 1}", 1, 0, 1},
      // Not known: the system partition stands for it.
      {"not known", "", 0, 77, 2},
  };
  for (const Case& c : cases) {
    SetBootManagerVolume(machine_, c.reference);
    ASSERT_EQ(machine_.Present(), 0u) << c.what;
    Manager m;
    ASSERT_EQ(m.storage->Refresh(), 0u) << c.what;
    // Stays 77 when there is no boot-manager volume, which shows that the lookup leaves the output
    // alone.
    DWORD disk = 77;
    EXPECT_EQ(m.storage->FindBootManagerPartition(&disk), c.bootPartition) << c.what;
    EXPECT_EQ(disk, c.bootDisk) << c.what;
    int systemPartition = 0, bootPartition = 55;
    EXPECT_EQ(m.storage->GetSystemDisk(&systemPartition, &bootPartition), 0) << c.what;
    EXPECT_EQ(systemPartition, 2) << c.what;
    EXPECT_EQ(bootPartition, c.systemBoot) << c.what;
  }
}

TEST_F(SystemStorageVolumesTest, VolumeClassFollowsTheFileSystemOfTheLink) {
  const std::wstring guidOfF = GuidRootOf(L"F:\\");
  ASSERT_FALSE(guidOfF.empty());
  // "\\?\Volume{...}\" as the mount manager's "\??\Volume{...}" link.
  std::wstring guidLink = guidOfF.substr(0, guidOfF.size() - 1);
  guidLink[1] = L'?';
  struct Case {
    std::wstring link;
    bool made;
    int kind;  // 1 NTFS, 2 FAT, 3 unknown, 0 none
  };
  const Case cases[] = {
      {L"\\DosDevices\\D:", true, 1},
      {L"\\DosDevices\\C:", true, 2},
      {guidLink, true, 2},
      // Names the layer does not know: its error, and no object.
      {L"\\??\\Volume{00000000-dead-4000-8000-000000000000}", false, 0},
      {L"\\DosDevices\\Q:", false, 0},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value that points to no object, so a failing call has to store null
    // itself. The class tests and the delete below depend on that.
    CVolumeStorage* v = reinterpret_cast<CVolumeStorage*>(1);
    const DWORD result = CreateVolumeStorage(c.link.c_str(), L"\\Device\\HarddiskVolume42", &v);
    const std::string what = WideToUtf8(c.link);
    EXPECT_EQ(result == 0, c.made) << what;
    int kind = v == nullptr ? 0 : dynamic_cast<CNtfsVolume*>(v) ? 1 : dynamic_cast<CFatVolume*>(v) ? 2 : 3;
    EXPECT_EQ(kind, c.kind) << what;
    if (v != nullptr) {
      EXPECT_EQ(std::wstring(v->deviceName), L"\\Device\\HarddiskVolume42");
      // Creation only picks the class and records the device name; the volume is not yet
      // initialized at this point.
      EXPECT_EQ(v->initialized, 0);
    }
    // Deleting null does nothing, so the cases that make no object need no branch of their own.
    delete v;
  }
}

TEST_F(SystemStorageVolumesTest, BootManagerDeviceWithoutAVolumeHasNoPartition) {
  Manager m;
  ASSERT_EQ(m.storage->Refresh(), 0u);
  DWORD disk = 9;
  // No volume is listed under this device name, so the lookup gives 0, the same as for the empty
  // name set next. Neither call may touch disk, which stays 9.
  std::wcscpy(m.storage->bootManagerDevice, L"\\Device\\HarddiskVolume999");
  EXPECT_EQ(m.storage->FindBootManagerPartition(&disk), 0);
  m.storage->bootManagerDevice[0] = 0;
  EXPECT_EQ(m.storage->FindBootManagerPartition(&disk), 0);
  EXPECT_EQ(disk, 9u);
}

TEST_F(SystemStorageVolumesTest, AnUnreadableDiskLeavesTheOthersAndTheirVolumes) {
  // Asked for while the machine is still whole, so the expected root does not depend on how the
  // layer copes with the missing image.
  const std::wstring usbRoot = GuidRootOf(L"E:\\");
  ASSERT_FALSE(usbRoot.empty());
  std::filesystem::remove(machine_.Image(0));
  LogCapture log(machine_.Folder());
  Manager m;
  ASSERT_EQ(m.storage->Refresh(), 0u) << log.Text();
  EXPECT_EQ(m.storage->FindDisk(0), nullptr);
  ASSERT_NE(m.storage->FindDisk(1), nullptr);
  EXPECT_EQ(m.storage->FindDisk(1)->initialized, 1);
  CVolumeStorage* usb = m.storage->FindVolume(usbRoot.c_str());
  ASSERT_NE(usb, nullptr) << log.Text();
  EXPECT_EQ(usb->initialized, 1);
  EXPECT_EQ(usb->fileSystemCode, FS_FAT32);
  // The missing disk's volumes are left out; both of the stick's stay.
  EXPECT_EQ(m.storage->volumes.size(), 2u);
  for (auto& [device, v] : m.storage->volumes) {
    EXPECT_EQ(v->initialized, 1) << WideToUtf8(v->guidRoot);
    // Has to be an ASSERT, since the next line indexes the first extent. That extent must lie on
    // disk 1, the one whose image is still there.
    ASSERT_EQ(v->extents.size(), 1u);
    EXPECT_EQ(v->extents[0].DiskNumber, 1u);
  }
  EXPECT_NE(log.Text().find("Failed to open disk"), std::string::npos) << log.Text();
}

TEST(SystemStorageVolumesOther, AVolumeWithoutGuidNameIsNotFoundByAnEmptyRoot) {
  Manager m;
  // A volume device listed only under a drive letter has no GUID root.
  auto* rootless = new CUnknownVolume(L"\\Device\\HarddiskVolume7");
  std::wcscpy(rootless->driveRoot, L"Z:\\");
  m.storage->volumes[rootless->deviceName] = rootless;
  EXPECT_EQ(m.storage->FindVolume(L""), nullptr);
  EXPECT_EQ(m.storage->FindVolume(nullptr), nullptr);
  EXPECT_EQ(m.storage->FindVolume(L"Z:\\"), nullptr);
}

TEST(SystemStorageVolumesOther, VolumeMachineWithUnformattedAndUnmountedVolumes) {
  testsupport::TestMachine machine("volumes", testsupport::Presented::kYes);
  ASSERT_TRUE(machine.ok()) << machine.output();
  Manager m;
  ASSERT_EQ(m.storage->Refresh(), 0u);
  CVolumeStorage* system = m.storage->FindVolume(GuidRootOf(L"C:\\").c_str());
  ASSERT_NE(system, nullptr);
  EXPECT_NE(dynamic_cast<CNtfsVolume*>(system), nullptr);
  EXPECT_TRUE(system->IsSystem());
  // The unformatted volume under a mount folder is copied whole.
  int unknown = 0;
  for (auto& [device, v] : m.storage->volumes) {
    // Counts only unknown volumes that were initialized, so an object that was merely created does
    // not satisfy the check below.
    if (dynamic_cast<CUnknownVolume*>(v) != nullptr && v->initialized) {
      ++unknown;
      EXPECT_EQ(v->fileSystemCode, FS_NA);
    }
  }
  EXPECT_GE(unknown, 1);
  DWORD disk = 0;
  EXPECT_EQ(m.storage->FindBootManagerPartition(&disk), 1);
  EXPECT_EQ(disk, 1u);
  int systemPartition = 0, bootPartition = 0;
  EXPECT_EQ(m.storage->GetSystemDisk(&systemPartition, &bootPartition), 0);
  EXPECT_EQ(systemPartition, 1);
  // The boot manager was found on disk 1 and the system partition is on disk 0, so there is no
  // boot partition to report beside it.
  EXPECT_EQ(bootPartition, 0);
  // Withdraws the description, which is global, so that it does not stay presented after this
  // test.
  UseMachineDescription(nullptr);
}

}  // namespace
