// A partition's snapshot device: only device paths are taken from the
// snapshot provider, every read goes to the open snapshot (mounted volume or
// not) while writes stay on the live partition, and closing returns reads to
// the live bytes. Also the file-system check through the volume root and the
// change bitmap applied through the volume handle.
#include "storage/partition_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/src/kernel_object.h"
#include "platform/threads.h"
#include "storage/disk_storage.h"
#include "storage/fs_probe.h"
#include "partition_test_disk.h"
#include "support/disk_machine.h"
#include "support/scripted_device.h"

namespace {

constexpr const WCHAR* kSnapshotPath = L"\\\\?\\GLOBALROOT\\Device\\TrovexTestSnapshot1";
constexpr const WCHAR* kChangeVolumePath = L"\\\\.\\TrovexTestChangeVolume";
constexpr DWORD kGetChangeBitmap = 0x804F624C;
// 1 MiB is less than partition 1 (16384 sectors, 8 MiB) and partition 2 (8192 sectors, 4 MiB), so
// a read can pass the snapshot's end while still inside the partition.
constexpr size_t kSnapshotBytes = 1 << 20;

// The frozen copy: a device of fixed bytes.
class SnapshotDevice : public FileObject {
 public:
  // The bytes are borrowed: the fixture's vector must outlive the device and must not be resized
  // while it is open.
  explicit SnapshotDevice(const std::vector<BYTE>* bytes) : bytes_(bytes) {}
  // Past the end this still reports success and only moves fewer bytes, or none, so noticing a
  // short read is left to the partition. For 1024 bytes at offset 1048064 it moves 512.
  DWORD ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) override {
    moved = 0;
    if (offset < bytes_->size()) {
      moved = static_cast<DWORD>(std::min<ULONGLONG>(length, bytes_->size() - offset));
      std::memcpy(buffer, bytes_->data() + offset, moved);
    }
    return ERROR_SUCCESS;
  }
  DWORD GetSize(ULONGLONG& size) override {
    size = bytes_->size();
    return ERROR_SUCCESS;
  }

 private:
  const std::vector<BYTE>* bytes_;
};

// The starting error is not 0, so a callback that never ran cannot pass for a successful transfer.
struct Completion {
  int calls = 0;
  DWORD error = 0xFFFFFFFF;
  DWORD bytes = 0;
};

// The user pointer must be the Completion given at submission, and that object has to stay alive
// until this has run.
void Record(DWORD error, DWORD bytes, void* user) {
  auto* c = static_cast<Completion*>(user);
  ++c->calls;
  c->error = error;
  c->bytes = bytes;
}

// Writes the value low byte first whatever the host's byte order: 65536 becomes 00 00 01 00.
void PutU32(BYTE* p, DWORD value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}

// The disk is left unopened by SetUp; a test that needs live I/O opens it itself.
class PartitionSnapshotFixture : public testing::Test {
 protected:
  void SetUp() override {
    // Partition 1 is a mounted FAT volume, 2 has no volume, 3 has a volume
    // without a file system.
    snapshotBytes.resize(kSnapshotBytes);
    // i * 31 alone repeats every 256 bytes, which would make all sectors alike; adding the sector
    // number sets neighbours apart. Sector 0 starts with 0xA5 and sector 1 with 0xA4, so data from
    // a wrong nearby sector is noticed.
    for (size_t i = 0; i < snapshotBytes.size(); ++i) snapshotBytes[i] = static_cast<BYTE>((i * 31 + i / 512) ^ 0xA5);
    // Other paths are declined before the counter moves, so opens counts openings of kSnapshotPath
    // alone.
    opener = RegisterDeviceOpener([this](const std::wstring& path, DWORD, DWORD, DWORD, DWORD, DWORD&) -> FileObject* {
      if (path != kSnapshotPath) return nullptr;
      ++opens;
      return new SnapshotDevice(&snapshotBytes);
    });
    // The partitions lie end to end: 2048 + 16384 = 18432, and 18432 + 8192 = 26624. mkfs.vfat
    // counts in 1 KiB blocks, so its 8192 blocks fill the 16384 sectors of partition 1 exactly.
    // Partition 3 has the same type 6 but is never formatted, which is why it has a volume and no
    // file system.
    ASSERT_TRUE(
        MakePartitionedDisk(m, "32M",
                            "printf 'label: dos\\nstart=2048, size=16384, type=6\\nstart=18432, size=8192, type=da\\n"
                            "start=26624, size=8192, type=6\\n' | sfdisk -q $IMG && "
                            "mkfs.vfat -F 16 -s 1 -n LIVE --offset=2048 $IMG 8192 >/dev/null",
                            "\"partitions\": [{\"number\": 1, \"volume\": true}, {\"number\": 2, \"volume\": false}, "
                            "{\"number\": 3, \"volume\": true}]",
                            L"Snap Disk", 3, &disk));
    // 8192 bytes hold the largest transfer made here, 16 sectors of 512 bytes.
    page = AllocateDiskPage(8192);
    live = AllocateDiskPage(8192);
  }
  void TearDown() override {
    // The disk goes first, while the opener, the snapshot bytes and the I/O buffers it may still
    // refer to exist.
    disk.reset();
    UnregisterDeviceOpener(opener);
    FreeDiskPage(page);
    FreeDiskPage(live);
  }
  // There is no bounds check: offset + length must stay within kSnapshotBytes.
  bool IsSnapshot(const BYTE* bytes, size_t offset, size_t length) const {
    return std::memcmp(bytes, snapshotBytes.data() + offset, length) == 0;
  }

  DiskMachine m;
  std::vector<BYTE> snapshotBytes;
  int opener = 0;
  int opens = 0;
  std::unique_ptr<CDiskStorage> disk;
  BYTE* page = nullptr;
  BYTE* live = nullptr;
};

class PartitionSnapshotTest : public PartitionSnapshotFixture, public testing::WithParamInterface<int> {};

// The parameter is passed straight to OpenSnapshotDevice: 0 opens the snapshot synchronously, 1
// for overlapped I/O.
TEST_P(PartitionSnapshotTest, ReadsGoToTheOpenSnapshotAndWritesStayLive) {
  const int overlapped = GetParam();
  // The capture has to exist before the snapshot is opened, because the open and close messages
  // are checked at the end.
  LogCapture log(m.folder.path());
  ASSERT_EQ(disk->Open(1, 1), 0u);
  for (DWORD number : {1u, 2u}) {
    SCOPED_TRACE(number);
    CPartitionStorage* p = disk->GetPartition(number);
    EXPECT_EQ(p->useVolumeHandle, number == 1 ? 1 : 0);
    ASSERT_EQ(p->SetSnapshotDevice(kSnapshotPath, PARTITION_PATH_CHARS), 0u);
    ASSERT_EQ(p->OpenSnapshotDevice(overlapped), 0u);
    EXPECT_EQ(p->snapshotOverlapped, overlapped);

    // Eight sectors from sector 1 are bytes 512 to 4607, so a start that was dropped or left in
    // sectors would show in the comparison.
    ASSERT_EQ(p->ReadSectors(1, page, 8), 0u);
    EXPECT_TRUE(IsSnapshot(page, 512, 4096));
    ASSERT_EQ(p->Read(p->snapshotHandle, 4096, page, 512), 0u);
    EXPECT_TRUE(IsSnapshot(page, 4096, 512));
    if (overlapped) {
      Completion read;
      ASSERT_EQ(p->SubmitAsyncIo(8192, page, 4096, 0, Record, &read), 0u);
      // The sleep is alertable so that a completion routine queued to this thread can run. The
      // loop gives up after at most 100 waits of 50 ms, and the checks below then fail on the
      // untouched Completion.
      for (int i = 0; i < 100 && read.calls == 0; ++i) SleepEx(50, TRUE);
      EXPECT_EQ(read.error, 0u);
      EXPECT_EQ(read.bytes, 4096u);
      EXPECT_TRUE(IsSnapshot(page, 8192, 4096));
    }
    // A read past the frozen copy's end fails rather than coming back short.
    EXPECT_NE(p->ReadSectors(kSnapshotBytes / 512 - 1, page, 2), 0u);

    // The snapshot is read-only: a write reaches the live partition.
    if (number == 2) {
      std::memset(page, 0x3C, 4096);
      Completion write;
      ASSERT_EQ(p->SubmitAsyncIo(0, page, 4096, 1, Record, &write), 0u);
      for (int i = 0; i < 100 && write.calls == 0; ++i) SleepEx(50, TRUE);
      EXPECT_EQ(write.error, 0u);
      // Read back through the disk at the partition's start, because a read through the partition
      // would still be answered by the snapshot.
      ASSERT_EQ(disk->Read(p->Start(), live, 4096), 0u);
      EXPECT_EQ(live[0], 0x3C);
      EXPECT_EQ(live[4095], 0x3C);
    }

    EXPECT_NE(p->CloseSnapshotDevice(), 0);
    EXPECT_EQ(p->snapshotHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p->snapshotOverlapped, 0);
    EXPECT_NE(p->CloseSnapshotDevice(), 0);  // nothing left to close
    // The same call that returned snapshot bytes before must now match the disk's own bytes at the
    // partition's start.
    ASSERT_EQ(p->ReadSectors(0, page, 16), 0u);
    ASSERT_EQ(disk->Read(p->Start(), live, 8192), 0u);
    EXPECT_EQ(std::memcmp(page, live, 8192), 0);
    // The volume was opened for overlapped I/O with the disk: its reads wait
    // for their own completion.
    ASSERT_EQ(p->Read(p->volumeHandle, 512, page, 1024), 0u);
    EXPECT_EQ(std::memcmp(page, live + 512, 1024), 0);
  }
  const std::string text = log.Text();
  const std::string async = "opened, async: " + std::to_string(overlapped);
  EXPECT_NE(text.find("Snap Disk, partition 2, N/A, Unknown's snapshot device \\\\?\\GLOBALROOT\\Device\\"
                      "TrovexTestSnapshot1 " + async),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Unknown's snapshot device \\\\?\\GLOBALROOT\\Device\\TrovexTestSnapshot1 closed"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, PartitionSnapshotTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param ? "Overlapped" : "Synchronous"; });

using PartitionSnapshotDeviceTest = PartitionSnapshotFixture;

TEST_F(PartitionSnapshotDeviceTest, OnlyDevicePathsAreTaken) {
  CPartitionStorage* p = disk->GetPartition(1);
  // The last literal is split after \x01 because a hex escape runs on over every hex digit, and
  // the d of "dow" is one.
  struct Case {
    const WCHAR* text;
    bool taken;
  } cases[] = {
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7", true},
      {L"\\\\.\\Snapshot{1}", true},
      {L"", false},
      {L"\\\\?\\", false},
      {L"C:\\snapshot", false},
      {L"snapshot", false},
      {L"\\\\?\\GLOBALROOT\\Device\\Shadow\\", false},        // a file name appended would double the backslash
      {L"\\\\?\\GLOBALROOT\\Device\\..\\HarddiskVolume1", false},
      {L"\\\\?\\GLOBALROOT\\.\\Device", false},
      {L"\\\\?\\GLOBALROOT\\\\Device", false},
      {L"\\\\?\\GLOBALROOT/Device/Shadow", false},
      {L"\\\\?\\GLOBALROOT\\Device\\Sha\x01" L"dow", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::wstring(c.text).size());
    // The field is filled beforehand, so a refused text is seen to empty it rather than leave an
    // earlier path to be opened later.
    FormatW(p->snapshotDevice, PARTITION_PATH_CHARS, L"%s", L"\\\\?\\stale");
    EXPECT_EQ(p->SetSnapshotDevice(c.text, PARTITION_PATH_CHARS), c.taken ? 0u : 87u);
    EXPECT_EQ(std::wstring(p->snapshotDevice), c.taken ? std::wstring(c.text) : std::wstring());
  }
  EXPECT_EQ(p->SetSnapshotDevice(nullptr, PARTITION_PATH_CHARS), 87u);
  // A text that is not terminated within what the provider gave, or within
  // the partition's path field, is refused without reading past it.
  std::vector<WCHAR> unterminated(PARTITION_PATH_CHARS + 8, L'A');
  std::memcpy(unterminated.data(), L"\\\\?\\", 4 * sizeof(WCHAR));
  EXPECT_EQ(p->SetSnapshotDevice(unterminated.data(), 40), 87u);
  // Now terminated within the given length, but PARTITION_PATH_CHARS + 7 characters long, which
  // the path field cannot hold.
  unterminated.back() = 0;
  EXPECT_EQ(p->SetSnapshotDevice(unterminated.data(), unterminated.size()), 87u);
  // The longest text that fits: PARTITION_PATH_CHARS - 1 characters and the terminator.
  unterminated[PARTITION_PATH_CHARS - 1] = 0;
  EXPECT_EQ(p->SetSnapshotDevice(unterminated.data(), unterminated.size()), 0u);
  EXPECT_EQ(std::wstring(p->snapshotDevice).size(), PARTITION_PATH_CHARS - 1);
  EXPECT_EQ(opens, 0);
}

TEST_F(PartitionSnapshotDeviceTest, OpenFailuresLeaveNoHandle) {
  LogCapture log(m.folder.path());
  CPartitionStorage* p = disk->GetPartition(1);
  // Written straight into the field, a relative path is still not opened.
  FormatW(p->snapshotDevice, PARTITION_PATH_CHARS, L"%s", L"snapshot.img");
  EXPECT_EQ(p->OpenSnapshotDevice(0), 87u);
  EXPECT_EQ(opens, 0);
  // The path has a valid form, so setting it succeeds; the failure comes only when it is opened,
  // since the opener declines it.
  ASSERT_EQ(p->SetSnapshotDevice(L"\\\\?\\GLOBALROOT\\Device\\NoSuchSnapshot", PARTITION_PATH_CHARS), 0u);
  DWORD rc = p->OpenSnapshotDevice(1);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(p->snapshotHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(p->snapshotOverlapped, 0);
  EXPECT_NE(log.Text().find("|E| [ImageLib] Could not open Snap Disk, partition 1, N/A, FAT16's snapshot device "
                            "\\\\?\\GLOBALROOT\\Device\\NoSuchSnapshot, rc: " + std::to_string(rc)),
            std::string::npos)
      << log.Text();
  // Opening twice keeps one handle: the first is closed, not leaked.
  ASSERT_EQ(p->SetSnapshotDevice(kSnapshotPath, PARTITION_PATH_CHARS), 0u);
  ASSERT_EQ(p->OpenSnapshotDevice(0), 0u);
  HANDLE first = p->snapshotHandle;
  ASSERT_EQ(p->OpenSnapshotDevice(0), 0u);
  // FALSE shows that the second open had already closed this handle. The check relies on the new
  // handle having a different value; otherwise this call would close the snapshot in use.
  EXPECT_EQ(CloseHandle(first), FALSE);
  EXPECT_NE(p->CloseSnapshotDevice(), 0);
}

TEST_F(PartitionSnapshotDeviceTest, RecognisedFileSystemThroughTheVolumeRoot) {
  LogCapture log(m.folder.path());
  EXPECT_EQ(disk->GetPartition(1)->HasRecognisedFileSystem(), 1);
  EXPECT_EQ(disk->GetPartition(2)->HasRecognisedFileSystem(), 0);
  EXPECT_EQ(disk->GetPartition(3)->HasRecognisedFileSystem(), 0);
  // A volume that has gone away since the lookup.
  CPartitionStorage* gone = disk->GetPartition(1);
  // Only the name is replaced, so the partition still believes it has a volume and fails when it
  // asks for the file system.
  FormatW(gone->volumeName, PARTITION_PATH_CHARS, L"%s", L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(gone->HasRecognisedFileSystem(), 0);
  const std::string text = log.Text();
  // The expected text must match the logged message letter for letter, "symblic" included.
  EXPECT_NE(text.find("|W| [ImageLib] Partition 2, N/A, Unknown, no volume symblic link"), std::string::npos) << text;
  EXPECT_NE(text.find("|W| [ImageLib] Partition 3, N/A, Unknown, unknown file system"), std::string::npos) << text;
  EXPECT_NE(text.find("|E| [ImageLib] Could not get Partition 1, N/A, FAT16's file system name(3)"),
            std::string::npos)
      << text;
}

TEST_F(PartitionSnapshotDeviceTest, ChangeBitmapIsAskedOnTheVolumeHandle) {
  CPartitionStorage* p = disk->GetPartition(1);
  ScriptedDevice change(kChangeVolumePath);
  ASSERT_NE(change.handle(), INVALID_HANDLE_VALUE);
  // The disk was not opened in this test, so the scripted handle put in here replaces no real one.
  ASSERT_EQ(p->volumeHandle, INVALID_HANDLE_VALUE);
  p->volumeHandle = change.handle();
  // One piece of four 65536-byte units; units 1 and 3 unchanged.
  auto piece = [](DWORD broken) {
    return [broken](DWORD code, const BYTE*, DWORD, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
      if (code != kGetChangeBitmap || outSize < 21) return ERROR_INVALID_FUNCTION;
      std::memset(out, 0, 21);
      PutU32(out, broken);
      PutU32(out + 8, 4);
      PutU32(out + 12, 65536);
      PutU32(out + 16, 4);
      out[20] = 0x05;
      returned = 21;
      return ERROR_SUCCESS;
    };
  };
  auto failing = [](DWORD error) {
    return [error](DWORD, const BYTE*, DWORD, BYTE*, DWORD, DWORD&) -> DWORD { return error; };
  };
  // The bitmap starts with all 64 bits set. A unit of 65536 bytes covers 16 clusters of 4096, so
  // units 1 and 3 clear clusters 16 to 31 and 48 to 63, and 32 stay. In the other cases the bitmap
  // must stay whole; ERROR_NOT_SUPPORTED and 22 even count as success, so everything is kept,
  // while access denied is passed on.
  struct Case {
    ControlResponder reply;
    DWORD result;
    uint32_t setBits;
  } cases[] = {
      {piece(0), 0, 32},  // 4096-byte clusters: 16 cleared per clear unit
      {piece(1), TRX_ERROR_BROKEN_CHANGE_BITMAP, 64},
      {failing(ERROR_NOT_SUPPORTED), 0, 64},
      {failing(22), 0, 64},
      {failing(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED, 64},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    change.responder = cases[i].reply;
    CStorageBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(64));
    SetAllBits(&bitmap);
    EXPECT_EQ(p->ApplySnapshotDifference(&bitmap, 4096), cases[i].result);
    EXPECT_EQ(bitmap.CountSetBits(), cases[i].setBits);
    // Checks both edges of unit 1, since the count alone would not show a shifted range.
    if (i == 0) { EXPECT_TRUE(bitmap.TestBit(15) && !bitmap.TestBit(16) && !bitmap.TestBit(31) && bitmap.TestBit(32)); }
  }
  // The handle belongs to the scripted device, which is gone before TearDown drops the disk, so
  // the partition must not keep it.
  p->volumeHandle = INVALID_HANDLE_VALUE;
}

}  // namespace
