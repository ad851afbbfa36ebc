// A machine for the snapshot and differential-backup tests: disk 0 holds a
// FAT16 partition with files (the live volume), disk 1 the same layout under
// another disk signature, whose volume the fake creator fills with the frozen
// copy and hands out as the snapshot device. The meta directory (where the
// filter driver's change files live) is a folder of the machine's own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/plugins/fake_creator.h"
#include "engine/snapshot_job_context.h"
#include "engine/support/snapshot_plugin.h"
#include "engine/support/verify_images.h"
#include "support/test_support.h"

class SnapshotMachine {
 public:
  static constexpr uint64_t kPartitionOffset = 1ull << 20;
  static constexpr uint64_t kPartitionBytes = 30ull << 20;

  SnapshotMachine();
  ~SnapshotMachine();
  bool ok() const { return ok_; }
  const std::string& output() const { return output_; }

  std::string DiskPath(int disk) const { return folder_ / ("disk" + std::to_string(disk) + ".img"); }
  std::wstring Path(const std::string& name) const { return folder_.File(name); }
  std::string Narrow(const std::string& name) const { return folder_ / name; }
  // A shell command run in the machine's folder; its output.
  std::string Shell(const std::string& command) const;
  // The volume GUID path of partition 1 of the disk, without backslash.
  const std::wstring& Volume(int disk) const { return volumes_[disk]; }
  // The change file the filter driver would keep for the live volume.
  std::string ChangeFile() const;
  bool Exists(const std::string& path) const;

  std::vector<uint8_t> Bytes(int disk, uint64_t offset, size_t length) const;
  void Write(int disk, uint64_t offset, const std::vector<uint8_t>& bytes) const;
  std::vector<uint8_t> LivePartition() const { return Bytes(0, kPartitionOffset, kPartitionBytes); }

  // The creator copies the live partition into disk 1's at snapshot time;
  // scribble overwrites the live bytes right after the copy.
  FakeVolumeCopy Copy(uint8_t scribble);
  // Writes a change file naming these 4 MiB extents.
  void WriteChangeFile(const std::vector<uint32_t>& extents) const;

  std::u16string volumePath16, device16;
  std::string liveFile, copyFile;

 private:
  testsupport::TempFolder folder_{"snapshots"};
  std::string output_;
  std::wstring volumes_[2];
  bool ok_ = false;
};

// What the snapshot and differential tests share: the machine, a trusted
// copy of the fake creator, a job context asking for the driver's
// notification, and a driver double that counts backup-done controls on the
// live volume.
class SnapshotFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Scripts the creator and installs a factory for it (the create operation
  // deletes the factory at its end).
  void InstallCreator(const FakeCreatorConfig& config);
  // The creator copies the live partition at snapshot time.
  FakeCreatorConfig CopyingConfig(uint8_t scribble = 0);
  // Partition 1 of disk 0 into path, or with differential into a new
  // version beside the full image at path.
  // A differential version takes the chain's own codec and key: pass the
  // full image's again.
  DWORD Backup(const std::wstring& path, DWORD differential = 0, DWORD compression = 0, const char* key = nullptr);
  int BackupDoneCalls();

  SnapshotMachine machine;
  TrustedPluginCopy plugin;
  CJobContext context;
  verifytest::RecordingDisplayer displayer;

 private:
  FakeVolumeCopy copy_{};
  std::mutex driverLock_;
  int backupDone_ = 0;
};
