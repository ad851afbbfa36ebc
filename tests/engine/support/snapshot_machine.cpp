/*
 * Sets up two disk images of one layout, finds the volumes on them, and gives snapshot tests a
 * creator plugin and a driver responder to run backups with. The constructor does the building,
 * and SetUp checks its result before a test body runs. A test can go from CopyingConfig to
 * InstallCreator to Backup, after which BackupDoneCalls tells how often the live volume's backup
 * was reported done. Several of these objects are reached through globals, which TearDown and the
 * machine's destructor clear.
 */
#include "engine/support/snapshot_machine.h"

#include <cstring>
#include <fstream>

#include "engine/create_image.h"
#include "engine/creator_factory.h"
#include "platform/fsctl.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "storage/product_settings.h"

namespace {

// Two disks of one layout; only disk 0's partition holds files.
const char* kScript = R"(set -e
export MTOOLS_SKIP_CHECK=1
for d in 0 1; do
  rm -f disk$d.img; truncate -s 40M disk$d.img
  printf 'label: dos\nlabel-id: 0x5a5a000%s\nstart=2048, size=61440, type=6\n' $d |
    sfdisk -q --no-reread --no-tell-kernel disk$d.img >/dev/null
  mkfs.vfat -F 16 -i 5A5A000$d -n SNAP$d --offset=2048 disk$d.img 30720 >/dev/null
done
head -c 300000 /dev/urandom > data.bin
printf 'frozen text\n' > note.txt
mcopy -i disk0.img@@1M data.bin note.txt ::/
mkdir -p meta
printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}]}\n' > machine.json
)";

}  // namespace

// A failed step returns early with ok_ still false. The script's partition starts at sector 2048
// and has 61440 sectors, that is 1 MiB and 30 MiB, so it must stay in step with kPartitionOffset
// and kPartitionBytes.
SnapshotMachine::SnapshotMachine() {
  if (!folder_.ok()) return;
  int status = -1;
  std::ofstream(folder_ / "make.sh") << kScript;
  output_ = testsupport::RunShell("sh make.sh", &status, folder_.path(), testsupport::Errors::kMerge);
  if (status != 0) return;
  const std::string json = folder_ / "machine.json";
  if (UseMachineDescription(Utf8ToWide(json).c_str()) != 0) return;
  CopyWide(g_MetaDirectory, kProductPathChars, Utf8ToWide(folder_ / "meta"));
  for (int d = 0; d < 2; ++d) {
    CDiskStorage disk(static_cast<DWORD>(d), 1, L"Disk", nullptr);
    if (disk.Initialize() != 0) return;
    CPartitionStorage* p = disk.FindPartition(1);
    if (!p || p->volumeName[0] == 0) return;
    volumes_[d] = p->volumeName;
  }
  // Copy hands out pointers into these four strings, so they must not change while a creator
  // configuration uses them.
  liveFile = DiskPath(0);
  copyFile = DiskPath(1);
  volumePath16 = WideToUtf16(volumes_[0] + L"\\");
  device16 = WideToUtf16(volumes_[1]);
  ok_ = true;
}

SnapshotMachine::~SnapshotMachine() {
  UseMachineDescription(nullptr);
  g_MetaDirectory[0] = 0;
}

std::string SnapshotMachine::Shell(const std::string& command) const {
  return testsupport::RunShell("MTOOLS_SKIP_CHECK=1; export MTOOLS_SKIP_CHECK; " + command, nullptr, folder_.path(),
                               testsupport::Errors::kMerge);
}

// Cutting the first ten characters turns \\?\Volume{abc} into {abc}, giving meta/{abc}.lae. substr
// throws on a shorter name, so the machine must be ok.
std::string SnapshotMachine::ChangeFile() const {
  // "\\?\Volume" is followed by the braced GUID.
  return folder_ / ("meta/" + WideToUtf8(volumes_[0].substr(10)) + ".lae");
}

bool SnapshotMachine::Exists(const std::string& path) const { return std::ifstream(path).good(); }

// The result keeps its full length; bytes that could not be read stay zero.
std::vector<uint8_t> SnapshotMachine::Bytes(int disk, uint64_t offset, size_t length) const {
  std::vector<uint8_t> out(length);
  std::ifstream in(DiskPath(disk), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  return out;
}

// Opening for both reading and writing keeps the existing contents; with out alone the file would
// be emptied first.
void SnapshotMachine::Write(int disk, uint64_t offset, const std::vector<uint8_t>& bytes) const {
  std::fstream out(DiskPath(disk), std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

FakeVolumeCopy SnapshotMachine::Copy(uint8_t scribble) {
  return FakeVolumeCopy{volumePath16.c_str(), liveFile.c_str(), kPartitionOffset, copyFile.c_str(),
                        kPartitionOffset,     kPartitionBytes,  device16.c_str(),  scribble};
}

// Extents go in as four-byte values from offset 160, right after the 64 two-byte zeros at 32 to
// 159. With extents 3 and 7, bytes 160 to 163 hold 3, bytes 164 to 167 hold 7, and the other slots
// stay 0xFFFFFFFF. Extents after the 64th are ignored.
void SnapshotMachine::WriteChangeFile(const std::vector<uint32_t>& extents) const {
  std::vector<uint8_t> record(4096, 0xFF);
  for (size_t i = 0; i < 64; ++i) std::memset(&record[32 + 2 * i], 0, 2);
  record[22] = record[23] = 0;
  for (size_t i = 0; i < extents.size() && i < 64; ++i) std::memcpy(&record[160 + 4 * i], &extents[i], 4);
  std::ofstream out(ChangeFile(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
}

void SnapshotFixture::SetUp() {
  ASSERT_TRUE(machine.ok()) << machine.output();
  ASSERT_TRUE(plugin.ok());
  // Backup-done controls succeed for any volume but are counted only for disk 0's; other codes get
  // ERROR_NOT_SUPPORTED. The lock lets the count be read safely if controls arrive on another
  // thread.
  SetVolumeDriverResponderForTest([this](LPCWSTR volume, DWORD code, const void*, DWORD, void*, DWORD,
                                         DWORD& returned) -> DWORD {
    returned = 0;
    if (code != IOCTL_HBFLT_BACKUP_DONE) return ERROR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> guard(driverLock_);
    if (machine.Volume(0) == volume) ++backupDone_;
    return 0;
  });
  context.notify = 1;
  g_JobContext = &context;
}

// GoogleTest calls this even when SetUp failed. The responder captures this and g_JobContext
// points at a member, so both are dropped before the fixture is destroyed. Deleting a null factory
// does nothing.
void SnapshotFixture::TearDown() {
  SetVolumeDriverResponderForTest({});
  g_JobContext = nullptr;
  delete g_CreatorFactory;
  g_CreatorFactory = nullptr;
}

// A failed ASSERT_TRUE returns from this helper only, so the calling test goes on with whatever
// factory was there before.
void SnapshotFixture::InstallCreator(const FakeCreatorConfig& config) {
  ASSERT_TRUE(SetupFakeCreator(plugin.path(), config));
  delete g_CreatorFactory;
  g_CreatorFactory = new CCreatorFactory(L"FakeCreator", plugin.path());
}

// The configuration points at copy_, so it is valid only as long as the fixture, and a second call
// changes the volume an earlier configuration refers to.
FakeCreatorConfig SnapshotFixture::CopyingConfig(uint8_t scribble) {
  copy_ = machine.Copy(scribble);
  FakeCreatorConfig config;
  config.volumes = &copy_;
  config.volumeCount = 1;
  return config;
}

// Encryption is set up only when a key is given.
DWORD SnapshotFixture::Backup(const std::wstring& path, DWORD differential, DWORD compression, const char* key) {
  CreateImageParams p;
  p.diskNumber = 0;
  p.partitions = {{1, 0}};
  p.differential = differential;
  p.imagePath = path;
  p.compressionId = compression;
  if (key != nullptr) {
    p.encryptAlgorithm = 1;
    CopyKeyText(p.key, key);
  }
  g_TaskDisplayer = &displayer;
  const DWORD rc = CreateDiskImage(p);
  g_TaskDisplayer = nullptr;
  return rc;
}

int SnapshotFixture::BackupDoneCalls() {
  std::lock_guard<std::mutex> guard(driverLock_);
  return backupDone_;
}
