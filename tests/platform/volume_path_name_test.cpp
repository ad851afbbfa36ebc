// The volume that holds a path, on the file-system machine: Windows paths by
// letter, mount folder and GUID root; host paths by the host folder that
// backs a volume, by the device of their host file system, or on none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/src/host_volumes.h"
#include "platform/volumes.h"
#include "support/test_support.h"

namespace {

using testsupport::ReplaceInFile;
using testsupport::TempFolder;
using testsupport::TestMachine;

std::wstring PathName(const std::wstring& path) {
  WCHAR out[MAX_PATH] = {};
  if (!GetVolumePathNameW(path.c_str(), out, MAX_PATH)) return L"error " + std::to_wstring(GetLastError());
  return out;
}

// The volume's identity: its GUID root, or the error that says it is none.
std::wstring VolumeOf(const std::wstring& path) {
  std::wstring point = PathName(path);
  WCHAR name[MAX_PATH] = {};
  if (!GetVolumeNameForVolumeMountPointW(point.c_str(), name, MAX_PATH))
    return L"error " + std::to_wstring(GetLastError());
  return name;
}

TEST(VolumePathNameTest, WindowsPathsGiveTheMountPointThatNamesTheirVolume) {
  TestMachine machine("filesystems", testsupport::Presented::kYes);
  ASSERT_TRUE(machine.ok());
  const std::wstring c = VolumeOf(L"C:\\");
  ASSERT_EQ(c.rfind(L"\\\\?\\Volume{", 0), 0u) << c;
  struct Case {
    std::wstring path, point;
  };
  const Case cases[] = {
      {L"C:\\images\\w.hpi", L"C:\\"},
      {L"C:", L"C:\\"},
      {L"c:/images/w.hpi", L"c:\\"},
      {L"C:\\mnt\\fat32\\w.hpi", L"C:\\mnt\\fat32\\"},
      {L"C:\\MNT\\FAT32", L"C:\\MNT\\FAT32\\"},
      // A folder whose name only begins like the mount folder is not it.
      {L"C:\\mnt\\fat32x\\w.hpi", L"C:\\"},
      {L"Q:\\w.hpi", L"Q:\\"},  // a drive without a volume still has its root
      {c + L"sub\\w.hpi", c},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(k.path));
    EXPECT_EQ(PathName(k.path), k.point);
  }
  EXPECT_EQ(VolumeOf(L"C:\\images\\w.hpi"), c);
  EXPECT_NE(VolumeOf(L"C:\\mnt\\fat32\\w.hpi"), c);
  EXPECT_EQ(VolumeOf(L"C:\\mnt\\fat32\\w.hpi"), VolumeOf(L"C:\\mnt\\fat32\\"));
  EXPECT_EQ(VolumeOf(L"Q:\\w.hpi"), L"error 2");
  EXPECT_EQ(PathName(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x"), L"error 2");

  WCHAR small[4];
  EXPECT_FALSE(GetVolumePathNameW(L"C:\\mnt\\fat32\\w.hpi", small, 4));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(GetVolumePathNameW(L"", small, 4));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(VolumePathNameTest, AHostPathOnADescribedMachineIsOnNoVolumeUnlessAHostFolderBacksIt) {
  TestMachine machine("filesystems");
  ASSERT_TRUE(machine.ok());
  ASSERT_TRUE(ReplaceInFile(machine.Description(), R"({"number": 4, "volume": true, "letters": ["D:"]})",
                            R"({"number": 4, "volume": true, "letters": ["D:"], "hostRoot": "droot"})"));
  std::filesystem::create_directories(machine / "droot/images");
  std::filesystem::create_directories(machine / "droot2");
  ASSERT_EQ(symlink((machine / "droot").c_str(), (machine / "link").c_str()), 0);
  ASSERT_TRUE(machine.Reload());
  const std::wstring d = VolumeOf(L"D:\\");
  ASSERT_EQ(d.rfind(L"\\\\?\\Volume{", 0), 0u) << d;

  // In the folder (the file need not exist), through a link, or with dots.
  for (const char* inside : {"droot/images/w.hpi", "droot/new/deeper/w.hpi", "link/w.hpi", "droot2/../droot/w.hpi"}) {
    SCOPED_TRACE(inside);
    EXPECT_EQ(PathName(machine.File(inside)), L"D:\\");
    EXPECT_EQ(VolumeOf(machine.File(inside)), d);
  }
  // Beside it, or named like it: the host's own file system, no volume.
  for (const char* outside : {"droot2/w.hpi", "w.hpi", "droot/../w.hpi"}) {
    SCOPED_TRACE(outside);
    const std::wstring point = PathName(machine.File(outside));
    EXPECT_EQ(point.front(), L'/');
    EXPECT_EQ(point.back(), L'/');
    EXPECT_EQ(VolumeOf(machine.File(outside)), L"error 2");
  }
}

// This computer's volumes, played with the file-system machine's first disk
// standing for a host disk whose first partition carries the host file
// system of a temporary folder.
TEST(VolumePathNameTest, AHostPathOnThisComputerIsOnTheVolumeOfItsFileSystemsDevice) {
  TestMachine machine("filesystems");
  ASSERT_TRUE(machine.ok());
  TempFolder sys, dev, files;
  struct stat st {};
  ASSERT_EQ(stat(files.path().c_str(), &st), 0);
  const std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  const std::filesystem::path part = std::filesystem::path(sys.path()) / "block/disk0.img/disk0.img1";
  std::filesystem::create_directories(part);
  std::ofstream(part / "partition") << "1\n";
  std::ofstream(part / "start") << "2048\n";
  std::ofstream(part / "size") << "8192\n";
  std::ofstream(part / "dev") << number << "\n";
  std::ofstream(dev / "disk0.img1") << "";
  HostVolumeSources sources;
  sources.sysRoot = sys.path();
  sources.devRoot = dev.path();
  sources.descriptionDisks = true;
  sources.mountInfo = [number] { return "20 1 " + number + " / / rw - vfat /dev/disk0.img1 rw\n"; };
  SetHostVolumeSourcesForTest(sources);
  // The host's root takes C:, which the description gave to another volume.
  ASSERT_TRUE(ReplaceInFile(machine.Description(), R"("letters": ["C:"], "mounted": true)",
                            R"("letters": ["G:"], "mounted": true)"));
  ASSERT_TRUE(machine.Reload());

  const std::wstring c = VolumeOf(L"C:\\");
  ASSERT_EQ(c.rfind(L"\\\\?\\Volume{", 0), 0u) << c;
  EXPECT_EQ(PathName(files.File("w.hpi")), L"C:\\");
  EXPECT_EQ(VolumeOf(files.File("not/yet/made/w.hpi")), c);
  // The other partitions of the disk hold no host files.
  EXPECT_NE(VolumeOf(files.File("w.hpi")), VolumeOf(L"D:\\"));
  SetHostVolumeSourcesForTest(HostVolumeSources{});
}

}  // namespace
