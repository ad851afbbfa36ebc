// Backups through the fake creator plug-in: snapshots made before the used
// data is read and destroyed after, the partition read from its frozen copy
// while the live disk changes, the driver told and the change files dropped
// only after a successful backup, and snapshot failures failing the backup.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/create_image.h"
#include "engine/current_task.h"
#include "engine/creator_factory.h"
#include "engine/disk_source.h"
#include "engine/support/snapshot_machine.h"
#include "engine/support/verify_images.h"
#include "engine/task_result.h"
#include "engine/vss_selection.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/timeouts.h"

namespace {

constexpr uint8_t kScribble = 0xEE;
constexpr size_t kUnit = 4096;

class SnapshotBackupTest : public SnapshotFixture {};

// The partition as the image holds it (holes read as zeros).
std::vector<uint8_t> ImagePartition(const std::wstring& path) {
  std::vector<uint8_t> out(SnapshotMachine::kPartitionBytes);
  CHbxImage image(path.c_str(), 0, 1, 0);
  if (image.Initialize(nullptr) != 0) return {};
  ImageLibInit();
  IMAGE_CTX_PARAMS p{};
  p.codecFlags = CODEC_FLAG_DECOMPRESS;
  ImageCtxInit(&p);
  DWORD done = 0;
  for (uint64_t at = 0; at < out.size(); at += 1u << 20) {
    if (image.Read(SnapshotMachine::kPartitionOffset + at, out.data() + at, 1u << 20, &done) != 0) out.clear();
    if (out.empty()) break;
  }
  ImageCtxUninit();
  ImageLibUninit();
  return out;
}

// Every unit is the frozen one or a hole; returns the frozen units with data.
size_t FrozenUnits(const std::vector<uint8_t>& image, const std::vector<uint8_t>& frozen) {
  static const std::vector<uint8_t> zeros(kUnit, 0);
  size_t data = 0;
  for (size_t at = 0; at + kUnit <= frozen.size(); at += kUnit) {
    const bool same = std::memcmp(&image[at], &frozen[at], kUnit) == 0;
    const bool hole = std::memcmp(&image[at], zeros.data(), kUnit) == 0;
    EXPECT_TRUE(same || hole) << "unit at " << at;
    if (same && !hole) ++data;
  }
  return data;
}

TEST_F(SnapshotBackupTest, ImageHoldsTheFrozenPartitionAndTheSnapshotsGo) {
  InstallCreator(CopyingConfig(kScribble));
  machine.WriteChangeFile({0, 2});
  const std::vector<uint8_t> frozen = machine.LivePartition();

  ASSERT_EQ(0u, Backup(machine.Path("frozen.hpi")));
  // The live partition was overwritten right after the snapshot.
  EXPECT_EQ(std::vector<uint8_t>(SnapshotMachine::kPartitionBytes, kScribble), machine.LivePartition());
  const std::vector<uint8_t> image = ImagePartition(machine.Path("frozen.hpi"));
  ASSERT_EQ(frozen.size(), image.size());
  // The 300 000 random bytes of the file and the file system's own areas.
  EXPECT_GT(FrozenUnits(image, frozen), 300000 / kUnit);

  const FakeCreatorCounters counters = ReadFakeCreatorCounters(plugin.path());
  EXPECT_EQ(1, counters.createCalls);
  EXPECT_EQ(1u, counters.lastVolumeCount);
  EXPECT_EQ(5u, counters.lastWriterCount);
  EXPECT_EQ(1, counters.destroyCalls);
  EXPECT_EQ(0, counters.liveSets);
  EXPECT_EQ(1, counters.finalizeCalls);
  EXPECT_EQ(nullptr, g_CreatorFactory);
  EXPECT_EQ(1, BackupDoneCalls());
  EXPECT_FALSE(machine.Exists(machine.ChangeFile()));
}

TEST_F(SnapshotBackupTest, FailedBackupKeepsChangeFilesAndTellsNoDriver) {
  InstallCreator(CopyingConfig());
  machine.WriteChangeFile({1});
  // The image's folder cannot be made (a file is in the way): the backup
  // fails after the snapshot.
  std::ofstream(machine.Narrow("blocker")) << "x";
  EXPECT_NE(0u, Backup(machine.Path("blocker/failed.hpi")));
  const FakeCreatorCounters counters = ReadFakeCreatorCounters(plugin.path());
  EXPECT_EQ(1, counters.createCalls);
  EXPECT_EQ(0, counters.liveSets);
  EXPECT_EQ(0, BackupDoneCalls());
  EXPECT_TRUE(machine.Exists(machine.ChangeFile()));
}

TEST_F(SnapshotBackupTest, WithoutFactoryTheLiveDiskIsReadAndChangeFilesGo) {
  machine.WriteChangeFile({0});
  const std::vector<uint8_t> live = machine.LivePartition();
  ASSERT_EQ(0u, Backup(machine.Path("live.hpi")));
  EXPECT_GT(FrozenUnits(ImagePartition(machine.Path("live.hpi")), live), 300000 / kUnit);
  EXPECT_FALSE(machine.Exists(machine.ChangeFile()));
}

TEST_F(SnapshotBackupTest, SnapshotFailuresFailTheBackup) {
  SystemTimeouts t;
  t.snapshotRetryMs = 1;
  SetSystemTimeoutsForTest(t);
  struct Case {
    const char* name;
    uint32_t failures, failCode;
    bool noDevice, brokenLibrary;
    DWORD expected;
    int createCalls;
  } cases[] = {
      {"volume not supported", 1, 0x8004230Cu, false, false, TRX_ERROR_SNAPSHOT_FAILED, 1},
      {"always failing", 9, 0x80042301u, false, false, TRX_ERROR_SNAPSHOT_FAILED, 5},
      {"second try", 1, 0x80042301u, false, false, 0, 2},
      {"no snapshot device", 0, 0, true, false, ERROR_INVALID_PARAMETER, 1},
      {"no creator", 0, 0, false, true, ERROR_INVALID_PARAMETER, 0},
  };
  int image = 0;
  for (const Case& c : cases) {
    FakeCreatorConfig config = CopyingConfig();
    FakeVolumeCopy copy = *config.volumes;
    if (c.noDevice) copy.device = nullptr;
    config.volumes = &copy;
    config.createFailures = c.failures;
    config.createFailCode = c.failCode;
    config.brokenRecord = c.brokenLibrary;
    InstallCreator(config);
    displayer.Reset();
    const std::string name = "fail" + std::to_string(image++) + ".hpi";
    EXPECT_EQ(c.expected, Backup(machine.Path(name))) << c.name;
    EXPECT_EQ(c.expected == 0, machine.Exists(machine.Narrow(name))) << c.name;
    const FakeCreatorCounters counters = ReadFakeCreatorCounters(plugin.path());
    EXPECT_EQ(c.createCalls, counters.createCalls) << c.name;
    EXPECT_EQ(0, counters.liveSets) << c.name;
    if (c.brokenLibrary) { EXPECT_EQ(std::wstring(L"Could not get volume snap creator"), displayer.GetMessageText()); }
  }
  ResetSystemTimeoutsForTest();
}

// A Cancel that comes while a backup has no task yet ends that backup (or
// nothing, when the backup fails first) and never the next one.
TEST_F(SnapshotBackupTest, ACancelBeforeTheTaskEndsOnlyItsOwnBackup) {
  ResetCurrentTaskCancel();
  FakeCreatorConfig broken = CopyingConfig();
  broken.brokenRecord = true;
  InstallCreator(broken);
  CancelCurrentTask();
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Backup(machine.Path("a.hpi")));
  EXPECT_FALSE(IsCurrentTaskCancelPending());

  FakeCreatorConfig failing = CopyingConfig();
  failing.createFailures = 9;
  failing.createFailCode = 0x80042301u;
  InstallCreator(failing);
  displayer.Reset();
  CancelCurrentTask();
  EXPECT_EQ(TASK_RESULT_USER_ABORT, Backup(machine.Path("b.hpi")));
  EXPECT_EQ(std::wstring(L"User abort"), displayer.GetMessageText());
  EXPECT_EQ(0, ReadFakeCreatorCounters(plugin.path()).createCalls);
  EXPECT_FALSE(IsCurrentTaskCancelPending());

  InstallCreator(CopyingConfig());
  EXPECT_EQ(0u, Backup(machine.Path("c.hpi")));
  EXPECT_TRUE(machine.Exists(machine.Narrow("c.hpi")));
}

}  // namespace

namespace {

// Which partitions a snapshot is asked for: none on a GPT disk whose chosen
// partitions hold no volume (EFI system, reserved, unformatted), and a
// chosen number the disk lacks is refused unless the set means everything.
TEST(SnapshotSetTest, PartitionsWithoutVolumesAskForNoSnapshot) {
  testsupport::TestMachine gpt("gpt", testsupport::Presented::kYes);
  ASSERT_TRUE(gpt.ok());
  TrustedPluginCopy plugin;
  ASSERT_TRUE(plugin.ok());
  struct Case {
    DWORD set;
    DWORD expected;
  } cases[] = {{0x1, 0}, {0x3, 0}, {0xFFFFFFFF, 0}, {0x40000001, ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    ASSERT_TRUE(SetupFakeCreator(plugin.path(), FakeCreatorConfig{}));
    g_CreatorFactory = new CCreatorFactory(L"FakeCreator", plugin.path());
    CDiskStorage disk(0, 1, L"Disk", nullptr);
    ASSERT_EQ(0u, disk.Initialize());
    {
      CDiskStorageSource source(&disk, c.set, c.set & 0x7FFFFFFF, 1, 0, 0);
      EXPECT_EQ(c.expected, source.Init()) << c.set;
      EXPECT_FALSE(source.HasSnapshotSet());
    }
    EXPECT_EQ(0, ReadFakeCreatorCounters(plugin.path()).createCalls) << c.set;
    // The creator went back with the source.
    EXPECT_EQ(0u, g_CreatorFactory->GetReferenceCount());
    delete g_CreatorFactory;
    g_CreatorFactory = nullptr;
  }
}

}  // namespace
