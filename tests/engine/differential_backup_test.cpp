// Differential backups of a changing disk through the job context, the fake
// creator and the driver double: each version holds only what changed (the
// change scan drops units equal to the chain), every version checks out, and
// each restores to the files the disk held at that time.
#include <gtest/gtest.h>

#include "engine/create_image.h"
#include "engine/creator_factory.h"
#include "engine/operation_params.h"
#include "engine/restore_image.h"
#include "engine/task_result.h"
#include "engine/support/snapshot_machine.h"
#include "engine/support/verify_images.h"
#include "engine/verify_image.h"
#include "image/hbx_diff_image.h"
#include "platform/machine.h"
#include "platform/strings.h"

namespace {

class DifferentialBackupTest : public SnapshotFixture {
 protected:
  void SetUp() override {
    SnapshotFixture::SetUp();
    // 2026-12-15 10:00:00 UTC: the label of every version comes from it.
    const UINT64 time = 134418024000000000ull;
    context.backupTime.dwLowDateTime = static_cast<DWORD>(time);
    context.backupTime.dwHighDateTime = static_cast<DWORD>(time >> 32);
  }
  DWORD Backup(DWORD differential) {
    InstallCreator(CopyingConfig());
    return SnapshotFixture::Backup(machine.Path("chain.hpi"), differential, compression, key);
  }
  void BackUpVerifyAndRestoreEachVersion();
  // A differential backup whose snapshot cannot be made.
  DWORD BackupWithoutSnapshot() {
    FakeCreatorConfig config = CopyingConfig();
    config.createFailures = 1;
    config.createFailCode = 0x8004230C;
    InstallCreator(config);
    return SnapshotFixture::Backup(machine.Path("chain.hpi"), 1);
  }
  // The files of the disk's partition 1, as one text.
  std::string Files(int disk) {
    const std::string image = "disk" + std::to_string(disk) + ".img@@1M";
    return machine.Shell("mdir -i " + image + " -b ::/ && mtype -i " + image + " ::/data.bin | md5sum && mtype -i " +
                            image + " ::/note.txt");
  }
  void Change(const std::string& note) {
    machine.Shell("head -c 100000 /dev/urandom > part.bin && dd if=part.bin of=data.bin bs=4096 seek=10 conv=notrunc "
                 "status=none && printf '" + note + "' > note.txt && mcopy -o -i disk0.img@@1M data.bin note.txt ::/");
    // The driver saw activity everywhere: the scan decides what changed.
    machine.WriteChangeFile({0, 1, 2, 3, 4, 5, 6, 7});
  }

  DWORD compression = 0;
  const char* key = nullptr;
};

void DifferentialBackupTest::BackUpVerifyAndRestoreEachVersion() {
  std::vector<std::string> states{Files(0)};
  ASSERT_EQ(0u, Backup(0));
  const UINT64 fullBytes = displayer.GetTotalBytes();
  for (const char* note : {"second state\n", "third state, longer note\n"}) {
    Change(note);
    states.push_back(Files(0));
    displayer.Reset();
    ASSERT_EQ(0u, Backup(1)) << WideToUtf8(displayer.GetMessageText());
    // Only the changed units are copied: the new data, its clusters' FAT and
    // directory entries, far fewer than the full backup's.
    EXPECT_GT(displayer.GetTotalBytes(), 100000u);
    EXPECT_LT(displayer.GetTotalBytes(), fullBytes / 2);
    EXPECT_FALSE(machine.Exists(machine.ChangeFile()));
  }
  EXPECT_EQ(3, BackupDoneCalls());
  EXPECT_NE(states[0], states[1]);
  EXPECT_NE(states[1], states[2]);

  CHbxDiffImage chain(machine.Path("chain.hdi").c_str(), HBX_DIFF_VERSION_NEWEST, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  ASSERT_EQ(0u, chain.Initialize(nullptr));
  std::vector<HBX_VERSION_RECORD> versions;
  ASSERT_EQ(0u, chain.GetVersionList(&versions));
  ASSERT_EQ(2u, versions.size());
  for (const HBX_VERSION_RECORD& v : versions) EXPECT_EQ(std::wstring(L"Harborix|2026-12-1"), std::wstring(v.Name).substr(0, 18));
  chain.Close();

  for (int version = -1; version < 2; ++version) {
    VerifyImageParams params;
    params.imagePath = machine.Path(version < 0 ? "chain.hpi" : "chain.hdi");
    params.versionIndex = version < 0 ? 0 : version;
    if (key != nullptr) CopyKeyText(params.key, key);
    g_TaskDisplayer = &displayer;
    EXPECT_EQ(0u, VerifyImage(params)) << version;
    g_TaskDisplayer = nullptr;
  }

  // Each version onto disk 1, whose partition lies where disk 0's does.
  for (int version = -1; version < 2; ++version) {
    DiskRestoreParams params;
    params.imagePath = machine.Path(version < 0 ? "chain.hpi" : "chain.hdi");
    params.versionIndex = version < 0 ? 0 : version;
    params.destinationDisk = 1;
    params.sourcePartitionSet = 0x1;
    params.destinationPartitionSet = 0x1;
    params.force = 1;
    if (key != nullptr) CopyKeyText(params.key, key);
    g_TaskDisplayer = &displayer;
    EXPECT_EQ(0u, RestoreImageToDisk(params)) << version;
    g_TaskDisplayer = nullptr;
    EXPECT_EQ(states[version + 1], Files(1)) << version;
    EXPECT_EQ("0\n", machine.Shell("dd if=disk1.img of=p1.img bs=1M skip=1 count=30 status=none && "
                                  "fsck.vfat -n p1.img >/dev/null; echo $?"))
        << version;
  }
}

TEST_F(DifferentialBackupTest, EachVersionChecksAndRestoresToItsTime) { BackUpVerifyAndRestoreEachVersion(); }

TEST_F(DifferentialBackupTest, EachVersionOfACompressedEncryptedChainChecksAndRestores) {
  compression = 2;
  key = "chain key";
  BackUpVerifyAndRestoreEachVersion();
  // A version is added only with the chain's own key.
  Change("a state under another key\n");
  key = "another key";
  EXPECT_NE(0u, Backup(1));
  key = "chain key";
  // Without the key no version can be checked.
  VerifyImageParams params;
  params.imagePath = machine.Path("chain.hdi");
  params.versionIndex = 1;
  CopyKeyText(params.key, "another key");
  g_TaskDisplayer = &displayer;
  EXPECT_EQ(TASK_RESULT_INVALID_KEY, VerifyImage(params));
  g_TaskDisplayer = nullptr;
}

// Clusters the base never stored read as zeros from the chain: a file of
// zeros written there is a change, and its version must carry it.
TEST_F(DifferentialBackupTest, ZerosWhereTheChainHoldsNothingAreCopied) {
  ASSERT_EQ(0u, Backup(0));
  machine.Shell("head -c 200000 /dev/zero > zero.bin && mcopy -o -i disk0.img@@1M zero.bin ::/");
  machine.WriteChangeFile({0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(0u, Backup(1)) << WideToUtf8(displayer.GetMessageText());
  // The destination's old bytes are not zeros.
  machine.Shell("head -c 31457280 /dev/zero | tr '\\000' '\\245' | "
                "dd of=disk1.img bs=1M seek=1 conv=notrunc status=none");
  DiskRestoreParams params;
  params.imagePath = machine.Path("chain.hdi");
  params.versionIndex = 0;
  params.destinationDisk = 1;
  params.sourcePartitionSet = 0x1;
  params.destinationPartitionSet = 0x1;
  params.force = 1;
  g_TaskDisplayer = &displayer;
  EXPECT_EQ(0u, RestoreImageToDisk(params));
  g_TaskDisplayer = nullptr;
  EXPECT_EQ(machine.Shell("head -c 200000 /dev/zero | md5sum"),
            machine.Shell("mtype -i disk1.img@@1M ::/zero.bin | md5sum"));
}

// The first version that fails takes the chain file it started with it.
TEST_F(DifferentialBackupTest, AFailedFirstVersionLeavesNoChainFile) {
  ASSERT_EQ(0u, Backup(0));
  Change("never kept\n");
  EXPECT_NE(0u, BackupWithoutSnapshot());
  EXPECT_FALSE(machine.Exists(machine.Narrow("chain.hdi")));
  EXPECT_TRUE(machine.Exists(machine.Narrow("chain.hpi")));
}

TEST_F(DifferentialBackupTest, AFailedVersionLeavesTheChainAsItWas) {
  ASSERT_EQ(0u, Backup(0));
  Change("kept\n");
  ASSERT_EQ(0u, Backup(1));
  Change("lost\n");
  // The snapshot cannot be made: no version is added, the change file stays.
  EXPECT_NE(0u, BackupWithoutSnapshot());
  EXPECT_TRUE(machine.Exists(machine.ChangeFile()));
  CHbxDiffImage chain(machine.Path("chain.hdi").c_str(), HBX_DIFF_VERSION_NEWEST, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  ASSERT_EQ(0u, chain.Initialize(nullptr));
  EXPECT_EQ(1u, chain.OpenedVersionCount());
}

}  // namespace
