// The restore of a volume image to a volume: written back whole and checked
// clean; refused for an unknown volume, a disk image and a volume too small;
// a volume that does not answer its length is said to fail, in words.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/restore_image.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/devices.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "storage/crc32c.h"
#include "storage/system_storage.h"
#include "storage/volume_utils.h"
#include "support/restore_machine.h"
#include "support/temp_folder.h"
#include "support/test_support.h"
#include "support/verify_images.h"

namespace {

using namespace restoretest;

const bool kHostDisksForbidden = (ForbidHostDisks(), true);
constexpr unsigned long long kMiB = 1ull << 20;

TEST(RestoreVolumeTest, AVolumeImageGoesBackWholeAndUnfitImagesAreRefused) {
  RestoreMachine machine;
  ASSERT_TRUE(machine.Make()) << machine.log;
  std::string out;
  // Two FAT volumes on the spare disk: one of 8 MiB and one too small.
  ASSERT_EQ(0, machine.Run("printf 'label: dos\\nstart=2048, size=16384, type=6\\nstart=18432, size=8192, type=1\\n' | "
                           "sfdisk -q --no-reread --no-tell-kernel disk6.img && "
                           "mkfs.vfat -F 16 -s 2 -n OTHER --offset=2048 disk6.img 8192 && "
                           "mkfs.vfat -F 12 -n SMALL --offset=18432 disk6.img 4096",
                           &out))
      << out;
  ASSERT_EQ(0u, UseMachineDescription(machine.Wide("machine.json").c_str()));
  WCHAR large[MAX_PATH] = {}, small[MAX_PATH] = {};
  ASSERT_EQ(0u, FindVolumeNameForPartition(SPARE, 1, large));
  ASSERT_EQ(0u, FindVolumeNameForPartition(SPARE, 2, small));
  {
    CSystemStorage* manager = CSystemStorage::Create();
    ASSERT_NE(nullptr, manager);
    const bool found = manager->Refresh() == 0 && manager->FindVolume(large) != nullptr;
    manager->Destroy();
    delete manager;
    g_SystemStorage = nullptr;
    if (!found) GTEST_SKIP() << "the storage manager does not list volumes yet";
  }
  const std::wstring volumeImage = machine.Wide("fat.hpi");
  ASSERT_EQ(0u, WriteVolumeImage(machine, MBR_SOURCE, kMiB, 8 * kMiB, volumeImage));
  verifytest::ImageSpec spec;
  const std::wstring diskImage = machine.Wide("disk.hpi");
  ASSERT_EQ(0u, verifytest::WriteImage(diskImage, spec));

  const struct {
    const char* what;
    std::wstring image;
    const WCHAR* volume;
    DWORD expected;
  } cases[] = {
      {"unknown volume", volumeImage, L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", 87},
      {"a disk image", diskImage, large, 0x70000041},
      {"a volume too small", volumeImage, small, 0x70000041},
      {"the volume image to its volume", volumeImage, large, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeRestoreParams params;
    params.imagePath = c.image;
    SetVolumeRestoreNames(params, c.volume, c.volume);
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    EXPECT_EQ(c.expected, RestoreImageToVolume(params));
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(c.expected, shown.finishResult);
    EXPECT_EQ(1, shown.finishCalls);
  }
  EXPECT_EQ("", CheckFileSystem(machine, SPARE, "fat", 2048, 16384));

  // A volume that fails to tell its length is not one of 0 bytes: the
  // restore says what failed, in words, and leaves the volume as it was.
  {
    std::wstring path = large;
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    const std::vector<unsigned char> before = ReadDisk(machine, SPARE, kMiB, 8 * kMiB);
    ArmFaultOnPath(path, IoFault::FailNth(0, ERROR_IO_DEVICE).Controls().Code(IOCTL_DISK_GET_LENGTH_INFO).Always());
    VolumeRestoreParams params;
    params.imagePath = volumeImage;
    SetVolumeRestoreNames(params, large, L"F:\\");
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE), RestoreImageToVolume(params));
    g_TaskDisplayer = nullptr;
    ClearFaults();
    const std::wstring message = shown.GetMessageText();
    EXPECT_NE(message.find(L"could not be read: an I/O error(1117)"), std::wstring::npos) << std::string(message.begin(), message.end());
    EXPECT_NE(message.find(L"was not changed"), std::wstring::npos) << std::string(message.begin(), message.end());
    EXPECT_TRUE(before == ReadDisk(machine, SPARE, kMiB, 8 * kMiB)) << "the volume was written";
  }

  // While another job holds the volume's disk (a backup of it, as the
  // driver's would), the restore is refused before it writes, in words.
  {
    const std::wstring drive = L"\\\\.\\PhysicalDrive" + std::to_wstring(SPARE);
    HANDLE other = CreateFileW(drive.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    OVERLAPPED place{};
    place.OffsetHigh = 0x7FFFFFFF;
    ASSERT_TRUE(LockFileEx(other, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place));
    const std::vector<unsigned char> before = ReadDisk(machine, SPARE, 0, 10 * kMiB);
    VolumeRestoreParams params;
    params.imagePath = volumeImage;
    SetVolumeRestoreNames(params, large, L"F:\\");
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), RestoreImageToVolume(params));
    g_TaskDisplayer = nullptr;
    CloseHandle(other);
    const std::wstring message = shown.GetMessageText();
    EXPECT_EQ(L"Disk " + std::to_wstring(SPARE) + L" is in use by another job; it was not changed", message)
        << std::string(message.begin(), message.end());
    EXPECT_TRUE(before == ReadDisk(machine, SPARE, 0, 10 * kMiB)) << "the volume was written";
  }

  // The same volume as G:, its root a host folder that holds the image: the
  // restore would overwrite the file it reads.
  ASSERT_EQ(0, machine.Run("mkdir -p groot && cp fat.hpi groot/ && sed 's/{\"image\": \"disk6.img\"}/"
                           "{\"image\": \"disk6.img\", \"partitions\": [{\"number\": 1, \"volume\": true, "
                           "\"letters\": [\"G:\"], \"hostRoot\": \"groot\"}]}/' machine.json > machine-g.json",
                           &out))
      << out;
  ASSERT_EQ(0u, UseMachineDescription(machine.Wide("machine-g.json").c_str()));
  ASSERT_EQ(0u, FindVolumeNameForPartition(SPARE, 1, large));
  const std::vector<unsigned char> before = ReadDisk(machine, SPARE, kMiB, 64 * 1024);
  VolumeRestoreParams params;
  params.imagePath = L"G:\\fat.hpi";
  SetVolumeRestoreNames(params, large, L"G:\\");
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  EXPECT_EQ(0x70000041u, RestoreImageToVolume(params));
  g_TaskDisplayer = nullptr;
  EXPECT_EQ(0x70000041u, shown.finishResult);
  EXPECT_TRUE(before == ReadDisk(machine, SPARE, kMiB, 64 * 1024));
}

// A FAT image restored onto a volume that held another FAT, on a disk of
// 512- and of 4096-byte sectors: the volume is the image's byte for byte and
// checks clean.
TEST(RestoreVolumeTest, AVolumeOfEitherSectorSizeTakesItsImage) {
  for (const unsigned sector : {512u, 4096u}) {
    SCOPED_TRACE(std::to_string(sector) + "-byte sectors");
    testsupport::TempFolder folder("sectors");
    const std::string s = std::to_string(sector);
    int status = -1;
    const std::string made = testsupport::RunShell(
        "set -e; export MTOOLS_SKIP_CHECK=1; head -c 300000 /dev/urandom > big.bin;"
        "truncate -s 16M source.img disk.img;"
        "mkfs.vfat -S " + s + " -n NEWFAT -C new.fat 8192 >/dev/null; mcopy -i new.fat big.bin ::/;"
        "mkfs.vfat -S " + s + " -n OLDFAT -C old.fat 8192 >/dev/null;"
        "dd if=new.fat of=source.img bs=1K seek=256 conv=notrunc status=none;"
        "dd if=old.fat of=disk.img bs=1K seek=256 conv=notrunc status=none;"
        "printf '{\"disks\": [{\"image\": \"disk.img\", \"sectorSize\": " + s +
            ", \"partitions\": [{\"number\": 1, \"volume\": true}]}]}' > machine.json",
        &status, folder.path(), testsupport::Errors::kMerge);
    ASSERT_EQ(0, status) << made;
    {
      // The table in the disk's own sectors, which sfdisk makes only of 512
      // bytes on a file: one FAT entry from 256 KiB on, 8 MiB long.
      unsigned char mbr[512] = {};
      const auto put = [&](int at, unsigned long v) {
        for (int i = 0; i < 4; ++i) mbr[at + i] = static_cast<unsigned char>(v >> (8 * i));
      };
      put(440, 0x5ec70a55);
      mbr[446 + 4] = 0x01;
      put(446 + 8, 256 * 1024 / sector);
      put(446 + 12, 8 * kMiB / sector);
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      std::fstream disk(folder / "disk.img", std::ios::in | std::ios::out | std::ios::binary);
      disk.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
    }
    ASSERT_EQ(0u, WriteVolumeImage(folder / "source.img", 256 * 1024, 8 * kMiB, folder.File("fat.hpi")));
    ASSERT_EQ(0u, UseMachineDescription(folder.File("machine.json").c_str()));
    WCHAR volume[MAX_PATH] = {};
    ASSERT_EQ(0u, FindVolumeNameForPartition(0, 1, volume));
    VolumeRestoreParams params;
    params.imagePath = folder.File("fat.hpi");
    SetVolumeRestoreNames(params, volume, volume);
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    const DWORD rc = RestoreImageToVolume(params);
    g_TaskDisplayer = nullptr;
    UseMachineDescription(nullptr);
    const std::wstring message = shown.GetMessageText();
    EXPECT_EQ(0u, rc) << std::string(message.begin(), message.end());
    const std::string range = " bs=1K skip=256 count=8192 status=none | sha256sum";
    EXPECT_EQ(testsupport::RunShell("dd if=source.img" + range, nullptr, folder.path()),
              testsupport::RunShell("dd if=disk.img" + range, nullptr, folder.path()));
    EXPECT_EQ("", testsupport::RunShell("dd if=disk.img of=part.img bs=1K skip=256 count=8192 status=none && "
                                        "fsck.fat -n part.img >/dev/null 2>&1 || echo does not check",
                                        nullptr, folder.path()));
  }
}

}  // namespace
