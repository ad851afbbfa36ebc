// The restore's numbering of image partitions as the windows list them, and
// its refusal of a destination that holds the image file or that the running
// system holds (its own volume, a volume it pages to).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/create_image.h"
#include "engine/restore_image.h"
#include "engine/restore_image_checks.h"
#include "platform/devices.h"
#include "platform/machine.h"
#include "storage/volume_utils.h"
#include "support/mbr_layout.h"
#include "support/restore_machine.h"
#include "support/test_support.h"
#include "support/verify_images.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

using testsupport::MbrLayout;

TEST(RestoreChecksTest, SourceNumbersFollowTheWindowsListing) {
  // Two primaries, an empty slot, the extended partition (listed as 3), then
  // two logical drives in chain order (listed as 4 and 5; layout 3 and 4).
  const std::vector<BYTE> layout = MbrLayout({{1 << 20, 8 << 20, 1, 0x06},
                                              {9 << 20, 8 << 20, 2, 0x83},
                                              {0, 0, 0, 0},
                                              {17 << 20, 20 << 20, 0, 0x05},
                                              {18 << 20, 4 << 20, 3, 0x07},
                                              {22 << 20, 8 << 20, 0, 0x05},
                                              {0, 0, 0, 0},
                                              {0, 0, 0, 0},
                                              {23 << 20, 4 << 20, 4, 0x83},
                                              {0, 0, 0, 0},
                                              {0, 0, 0, 0},
                                              {0, 0, 0, 0}});
  const struct {
    DWORD number;
    DWORD rc;
    DWORD layoutNumber;
  } cases[] = {
      {0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0x7000000F, 0}, {4, 0, 3}, {5, 0, 4}, {6, 87, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    std::vector<PartitionEntry> entries = {{c.number, 99}};
    EXPECT_EQ(c.rc, MapSourcePartitions(layout.data(), layout.size(), entries));
    if (c.rc == 0) { EXPECT_EQ(c.layoutNumber, entries[0].layoutNumber); }
  }
  // A record shorter than its count is refused, not read past its end.
  std::vector<PartitionEntry> entries = {{1, 0}};
  EXPECT_EQ(13u, MapSourcePartitions(layout.data(), layout.size() - 144, entries));
}

TEST(RestoreChecksTest, AnImageOnTheDestinationIsRefused) {
  restoretest::RestoreMachine machine;
  ASSERT_TRUE(machine.Make()) << machine.log;
  // The same machine again, with the MBR source's FAT volume on G: backed by
  // a host folder that holds a copy of the image.
  std::string out;
  ASSERT_EQ(0, machine.Run("mkdir -p groot && sed 's/{\"image\": \"disk0.img\"}/{\"image\": \"disk0.img\", "
                           "\"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"], "
                           "\"hostRoot\": \"groot\"}]}/' machine.json > machine-g.json",
                           &out))
      << out;
  ASSERT_EQ(0u, UseMachineDescription(machine.Wide("machine-g.json").c_str()));
  // Any image will do: the refusal comes before the image is read for data.
  verifytest::ImageSpec spec;
  ASSERT_EQ(0u, verifytest::WriteImage(machine.Wide("groot/on-g.hpi"), spec));

  const struct {
    const char* what;
    DWORD sourceSet, destinationSet;
    DWORD expected;
  } cases[] = {
      {"whole disk", 0x8000FFFF, 0, RESTORE_IMAGE_ON_DESTINATION},
      {"the partition of the volume", 0x1, 0x1, RESTORE_IMAGE_ON_DESTINATION},
  };
  const std::vector<BYTE> before = restoretest::ReadDisk(machine, restoretest::MBR_SOURCE, 0, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskRestoreParams params;
    params.imagePath = L"G:\\on-g.hpi";
    params.destinationDisk = restoretest::MBR_SOURCE;
    params.sourcePartitionSet = c.sourceSet;
    params.destinationPartitionSet = c.destinationSet;
    params.force = 1;
    verifytest::RecordingDisplayer shown;
    g_TaskDisplayer = &shown;
    EXPECT_EQ(c.expected, RestoreImageToDisk(params));
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(c.expected, shown.finishResult);
  }
  EXPECT_TRUE(before == restoretest::ReadDisk(machine, restoretest::MBR_SOURCE, 0, 1 << 20));
  EXPECT_TRUE(ImagePathOnVolume(L"g:/On-G.hpi", L"G:\\"));
  EXPECT_FALSE(ImagePathOnVolume(L"G:x.hpi", L"G:\\"));
  EXPECT_FALSE(ImagePathOnVolume(L"H:\\x.hpi", L"G:\\"));
}

// The spare disk as a running system's: C: (partition 1) is its system
// volume, D: (partition 2) holds the page file it runs with, E: (partition
// 3) is neither. Neither a partition restore nor a volume restore writes C:
// or D: (87, "Could not restore system volume", refused before the disk is
// opened for write), a whole-disk restore is refused as onto the system
// disk, and the disk is byte for byte as it was; E: is restored as asked.
TEST(RestoreChecksTest, TheSystemVolumeAndThePageFileVolumeAreRefusedBeforeAnyWrite) {
  restoretest::RestoreMachine machine;
  ASSERT_TRUE(machine.Make()) << machine.log;
  ASSERT_TRUE(restoretest::MakeRunningSystemSpare(machine)) << machine.log;
  ASSERT_EQ(0u, UseMachineDescription(machine.Wide("machine-running.json").c_str()));
  WCHAR volumes[3][MAX_PATH] = {};
  for (DWORD n = 1; n <= 3; ++n) ASSERT_EQ(0u, FindVolumeNameForPartition(restoretest::SPARE, n, volumes[n - 1])) << n;

  // The images: the MBR source disk's, whose partition 1 is a FAT16 of the
  // spare partitions' size, and a volume image of that partition.
  CreateImageParams create;
  create.diskNumber = restoretest::MBR_SOURCE;
  create.imagePath = machine.Wide("source.hpi");
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  ASSERT_EQ(0u, CreateDiskImage(create));
  g_TaskDisplayer = nullptr;
  const std::wstring volumeImage = machine.Wide("fat.hpi");
  ASSERT_EQ(0u, restoretest::WriteVolumeImage(machine, restoretest::MBR_SOURCE, 1ull << 20, 8ull << 20, volumeImage));

  std::string before;
  ASSERT_EQ(0, machine.Run("sha256sum < disk6.img", &before)) << before;
  const struct {
    const char* what;
    DWORD partition;  // on the spare disk
    bool volume;      // a volume restore, else a partition restore
    const char* shownAs;
  } refused[] = {
      {"partition restore onto the system volume", 1, false, "C:\\"},
      {"partition restore onto the page file's volume", 2, false, "D:\\"},
      {"volume restore onto the system volume", 1, true, "C:\\"},
      {"volume restore onto the page file's volume", 2, true, "D:\\"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    shown.Reset();
    g_TaskDisplayer = &shown;
    DWORD rc = 0;
    std::wstring volumeName = volumes[c.partition - 1];
    if (c.volume) {
      VolumeRestoreParams params;
      params.imagePath = volumeImage;
      const std::wstring display(c.shownAs, c.shownAs + std::strlen(c.shownAs));
      SetVolumeRestoreNames(params, volumeName.c_str(), display.c_str());
      rc = RestoreImageToVolume(params);
    } else {
      DiskRestoreParams params;
      params.imagePath = create.imagePath;
      params.destinationDisk = restoretest::SPARE;
      params.sourcePartitionSet = 0x1;
      params.destinationPartitionSet = 1u << (c.partition - 1);
      rc = RestoreImageToDisk(params);
      if (volumeName.back() == L'\\') volumeName.pop_back();  // the partition's own name has none
    }
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(87u, rc);
    EXPECT_EQ(87u, shown.finishResult);
    const std::wstring display(c.shownAs, c.shownAs + std::strlen(c.shownAs));
    // The refusal, then the destination's state.
    const std::wstring refusal = L"Could not restore system volume " + volumeName + L"(" + display + L")";
    const std::wstring message = shown.GetMessageText();
    EXPECT_EQ(refusal, message.substr(0, refusal.size()));
    EXPECT_NE(std::wstring::npos, message.find(L"was not changed")) << std::string(message.begin(), message.end());
    std::string after;
    ASSERT_EQ(0, machine.Run("sha256sum < disk6.img", &after)) << after;
    EXPECT_EQ(before, after);
  }

  // A whole-disk restore onto the system's disk, and onto the same disk
  // paged to with the system elsewhere: its page file's volume is refused as
  // the system volume is, before the disk is cleaned.
  {
    std::string text = testsupport::ReadTextFile(machine.Folder() + "/machine-running.json");
    const std::string system = R"("systemVolume": {"disk": 6, "partition": 1}, )";
    const size_t at = text.find(system);
    ASSERT_NE(std::string::npos, at);
    text.erase(at, system.size());
    std::ofstream(machine.Folder() + "/machine-paging.json") << text;
  }
  std::wstring pagedVolume = volumes[1];
  if (pagedVolume.back() == L'\\') pagedVolume.pop_back();
  const struct {
    const char* what;
    const char* description;
    DWORD expected;
    std::wstring message;
  } wholeDisk[] = {
      {"whole-disk restore onto the system's disk", "machine-running.json", 0x70000041u,
       L"Disk 6 is system disk, could not restore it now; disk 6 was not changed"},
      {"whole-disk restore onto the disk the system pages to", "machine-paging.json", 87u,
       L"Could not restore system volume " + pagedVolume + L"(D:\\); disk 6 was not changed"},
  };
  for (const auto& c : wholeDisk) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0u, UseMachineDescription(machine.Wide(c.description).c_str()));
    DiskRestoreParams params;
    params.imagePath = create.imagePath;
    params.destinationDisk = restoretest::SPARE;
    params.sourcePartitionSet = 0x8000FFFF;
    params.force = 1;
    shown.Reset();
    g_TaskDisplayer = &shown;
    EXPECT_EQ(c.expected, RestoreImageToDisk(params));
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(c.message, shown.GetMessageText());
    std::string after;
    ASSERT_EQ(0, machine.Run("sha256sum < disk6.img", &after)) << after;
    EXPECT_EQ(before, after);
  }
  ASSERT_EQ(0u, UseMachineDescription(machine.Wide("machine-running.json").c_str()));

  // E: is the running system's in no way: the FAT goes there, C: and D:
  // stay as they were.
  std::string systemBefore;
  ASSERT_EQ(0, machine.Run("head -c $((34816 * 512)) disk6.img | sha256sum", &systemBefore)) << systemBefore;
  DiskRestoreParams params;
  params.imagePath = create.imagePath;
  params.destinationDisk = restoretest::SPARE;
  params.sourcePartitionSet = 0x1;
  params.destinationPartitionSet = 1u << 2;
  shown.Reset();
  g_TaskDisplayer = &shown;
  EXPECT_EQ(0u, RestoreImageToDisk(params));
  g_TaskDisplayer = nullptr;
  EXPECT_EQ("", restoretest::CheckFileSystem(machine, restoretest::SPARE, "fat", 34816, 16384));
  std::string systemAfter;
  ASSERT_EQ(0, machine.Run("head -c $((34816 * 512)) disk6.img | sha256sum", &systemAfter)) << systemAfter;
  EXPECT_EQ(systemBefore, systemAfter);
}

TEST(RestoreChecksTest, AFailedSystemMarkerClearsTheFlagAndNeverTouchesTheSource) {
  restoretest::RestoreMachine machine;
  ASSERT_TRUE(machine.Make()) << machine.log;
  std::string out;
  // The MBR source's FAT partition is the system volume, its root a host
  // folder with the marker's folder; the spare disk gets one partition of
  // the same size.
  ASSERT_EQ(0, machine.Run("printf 'label: dos\\nstart=4096, size=16384, type=6\\n' | "
                           "sfdisk -q --no-reread --no-tell-kernel disk6.img && mkfs.vfat -F 16 -s 2 --offset=4096 disk6.img 8192 && "
                           "mkdir -p 'src-root/Program Files/Quendle/Harborix/Conf' "
                           "'dst-root/Program Files/Quendle/Harborix/Conf' && "
                           "sed -e 's/{\"image\": \"disk0.img\"}/{\"image\": \"disk0.img\", \"partitions\": "
                           "[{\"number\": 1, \"volume\": true, \"letters\": [\"C:\"], \"hostRoot\": \"src-root\"}]}/' "
                           "-e 's/{\"image\": \"disk6.img\"}/{\"image\": \"disk6.img\", \"partitions\": "
                           "[{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"], \"hostRoot\": \"dst-root\"}]}/' "
                           "-e 's/]}$/], \"systemVolume\": {\"disk\": 0, \"partition\": 1}}/' "
                           "machine.json > machine-sys.json",
                           &out))
      << out;
  ASSERT_EQ(0u, UseMachineDescription(machine.Wide("machine-sys.json").c_str()));
  CreateImageParams create;
  create.diskNumber = restoretest::MBR_SOURCE;
  create.imagePath = machine.Wide("system.hpi");
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  ASSERT_EQ(0u, CreateDiskImage(create));

  DiskRestoreParams params;
  params.imagePath = create.imagePath;
  params.destinationDisk = restoretest::SPARE;
  params.sourcePartitionSet = 0x1;
  params.destinationPartitionSet = 0x1;
  // The marker is looked for on the destination's partition only: the
  // source's system volume never gets one. The machine cannot create files
  // on the restored volume's root here, so the marker fails, which clears
  // the flag and leaves the restore a success.
  EXPECT_EQ(0u, RestoreImageToDisk(params));
  g_TaskDisplayer = nullptr;
  EXPECT_EQ(0, g_SystemRestoredMarkOk.load());
  EXPECT_NE(0, machine.Run("ls src-root/'Program Files'/Quendle/Harborix/Conf | grep -q '^SYSTEM_RESTORED-'", &out))
      << out;
  EXPECT_EQ("", restoretest::CheckFileSystem(machine, restoretest::SPARE, "fat", 4096, 16384));
}

}  // namespace
