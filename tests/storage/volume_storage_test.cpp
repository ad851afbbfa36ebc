// Volumes by their GUID paths: description, used-cluster bitmaps of NTFS,
// FAT and unformatted volumes checked against partclone's domain files, and
// the transfers and locking of a volume written by a restore.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/timeouts.h"
#include "platform/threads.h"
#include "platform/volumes.h"
#include "storage/async_wait.h"
#include "storage/volume_storage.h"
#include "support/disk_machine.h"

namespace {

// One flag per cluster, set when a used range touches any byte of it. With 1024-byte clusters, a
// range at 1536 of length 1024 ends before 2560 and sets clusters 1 and 2. Positions count from
// the volume's first byte.
std::vector<bool> OracleClusters(const std::string& path, UINT64 cluster, uint32_t count) {
  std::vector<bool> out(count);
  std::ifstream in(path);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    // The heading itself starts with '#', so the next test skips it; only the rows after it are
    // read as ranges.
    if (line.rfind("#      pos", 0) == 0) table = true;
    if (!table || line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string pos, size, status;
    fields >> pos >> size >> status;
    if (status != "+") continue;
    UINT64 start = std::stoull(pos, nullptr, 16), length = std::stoull(size, nullptr, 16);
    for (UINT64 c = start / cluster; c < count && c * cluster < start + length; ++c) out[c] = true;
  }
  return out;
}

// Builds three partitions: NTFS at 1 MiB (32 MiB long), FAT16 at 33 MiB (20 MiB long) and an
// unformatted one at sector 110592, which is 54 MiB (1 MiB long). The domain files are taken from
// the separate images before these are copied in and removed. On the FAT volume data.bin is
// deleted after p.bin was written, which leaves freed clusters for the bitmap to get right.
constexpr const char* kMake =
    "set -e; export MTOOLS_SKIP_CHECK=1; rm -f n.img f.img; truncate -s 32M n.img; truncate -s 20M f.img;"
    "mkntfs -q -F -Q -H 255 -S 63 -p 2048 -c 4096 n.img >/dev/null 2>&1;"
    "head -c 1048576 /dev/urandom > pagefile.sys; head -c 700000 /dev/urandom > data.bin;"
    "for f in pagefile.sys data.bin; do ntfscp -q -f n.img $f $f >/dev/null 2>&1; done;"
    "partclone.ntfs -D -s n.img -o n.dom -L n.log >/dev/null 2>&1;"
    "mkfs.vfat -F 16 -s 2 f.img >/dev/null; mcopy -i f.img data.bin ::/; mcopy -i f.img pagefile.sys ::/p.bin;"
    "mdel -i f.img ::/data.bin; partclone.fat -D -s f.img -o f.dom -L f.log >/dev/null 2>&1;"
    "printf 'label: dos\\nstart=2048, size=65536, type=7\\nstart=67584, size=40960, type=6\\n"
    "start=110592, size=2048, type=da\\n' | sfdisk -q --no-reread --no-tell-kernel $IMG >/dev/null;"
    "dd if=n.img of=$IMG bs=1M seek=1 conv=notrunc status=none; dd if=f.img of=$IMG bs=1M seek=33 conv=notrunc "
    "status=none; rm -f n.img f.img";

class VolumeStorageTest : public ::testing::Test {
 protected:
  // The disk is made once for the suite; each test presents it afresh, so
  // locks and mounts of an earlier test are gone. Only the unformatted
  // volume is ever written.
  static void SetUpTestSuite() {
    machine_ = new DiskMachine();
    made_ = machine_->AddDisk("64M", kMake,
                              "\"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"]}, "
                              "{\"number\": 2, \"volume\": true}, {\"number\": 3, \"volume\": true, \"letters\": [\"K:\"]}]");
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << m_.lastOutput;
    ASSERT_TRUE(m_.Use()) << m_.lastOutput;
  }
  // A volume object as the storage manager fills it, from a mount point or a GUID root.
  template <class T>
  void Fill(T* v, const WCHAR* root, const WCHAR* drive) {
    // The root must not be empty and must end in a backslash: guidRoot keeps it and guidPath loses
    // it. Windows opens the volume itself only by the form without the backslash; with it the name
    // means the root folder.
    std::wcsncpy(v->guidRoot, root, VOLUME_PATH_CHARS - 1);
    std::wcsncpy(v->guidPath, root, VOLUME_PATH_CHARS - 1);
    v->guidPath[std::wcslen(v->guidPath) - 1] = 0;
    if (drive != nullptr) std::wcsncpy(v->driveRoot, drive, VOLUME_PATH_CHARS - 1);
  }
  std::wstring RootOf(const WCHAR* mountPoint) {
    // Zeroed, so a failed lookup returns an empty string. The check below is an EXPECT because an
    // ASSERT cannot be used in a function that returns a value.
    WCHAR root[MAX_PATH] = {};
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(mountPoint, root, MAX_PATH));
    return root;
  }
  static inline DiskMachine* machine_ = nullptr;
  static inline bool made_ = false;
  // Bound when a test object is constructed, which gtest does after SetUpTestSuite, so machine_ is
  // already set by then.
  DiskMachine& m_ = *machine_;
};

// The expected bitmap is partclone's without the clusters of pagefile.sys: that file is allocated
// on the volume, but a backup has no need of its contents.
TEST_F(VolumeStorageTest, NtfsVolumeBitmapLessThePageFile) {
  CNtfsVolume v(L"\\Device\\HarddiskVolume1");
  Fill(&v, RootOf(L"G:\\").c_str(), L"G:\\");
  ASSERT_EQ(v.Initialize(), 0u);
  EXPECT_EQ(v.initialized, 1);
  EXPECT_EQ(v.fileSystemCode, FS_NTFS);
  EXPECT_EQ(v.length, 32 * 1048576);
  ASSERT_EQ(v.extents.size(), 1u);
  EXPECT_EQ(v.extents[0].StartingOffset.QuadPart, 1048576);
  // The page file alone takes 1 MiB, so together with data.bin and the file system's own records
  // the used bytes must exceed it.
  EXPECT_GT(v.usedBytes, 1048576u);
  ASSERT_EQ(v.Open(0), 0u);
  VolumeBitmapRegion region;
  ASSERT_EQ(v.GetBitmapRegion(&region, 0), 0u);
  EXPECT_EQ(region.bytesPerBit, 4096u);
  EXPECT_EQ(region.bytesPerBitShift, 12);
  // 32 MiB / 4096 = 8192 clusters, and 4096 is 1 << 12, the shift checked above.
  ASSERT_EQ(region.bitmap.bitCount, 8192u);
  std::vector<bool> oracle = OracleClusters(m_.folder / "n.dom", 4096, 8192);
  // The two directions are counted apart, since each has its own expected difference: extra is set
  // here but free to partclone, left is used there but clear here.
  uint32_t extra = 0, left = 0;
  for (uint32_t i = 0; i < 8192; ++i) {
    extra += region.bitmap.TestBit(i) && !oracle[i];
    left += !region.bitmap.TestBit(i) && oracle[i];
  }
  EXPECT_EQ(extra, 1u);  // the boot sector's copy past the last cluster
  // The page file's 1048576 bytes fill 256 clusters, and no other used cluster may be left out.
  EXPECT_EQ(left, 1048576u / 4096);
  // The byte count has to follow the bits as returned, with the page file already taken out.
  EXPECT_EQ(region.usedBytes, region.bitmap.CountSetBits() * 4096ull);
  v.Close();
}

TEST_F(VolumeStorageTest, FatVolumeWithoutLetterByItsGuidRoot) {
  // The second partition has no letter: find its GUID root among the volumes.
  std::wstring fatRoot;
  WCHAR name[MAX_PATH] = {};
  HANDLE find = FindFirstVolumeW(name, MAX_PATH);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::wstring g = RootOf(L"G:\\"), k = RootOf(L"K:\\");
  // FindFirstVolumeW has already delivered a name, so the body runs once before the next is asked
  // for.
  do {
    // Elimination works because the machine has just three volumes, two of them with letters.
    if (name != g && name != k) fatRoot = name;
  } while (FindNextVolumeW(find, name, MAX_PATH));
  FindVolumeClose(find);
  ASSERT_FALSE(fatRoot.empty());
  CFatVolume v(L"\\Device\\HarddiskVolume2");
  Fill(&v, fatRoot.c_str(), nullptr);
  ASSERT_EQ(v.Initialize(), 0u);
  EXPECT_EQ(v.fileSystemCode, FS_FAT);
  // Opening again replaces the handle: after Close nothing holds the volume.
  v.readOnly = 1;
  ASSERT_EQ(v.Open(0), 0u);
  ASSERT_EQ(v.Open(0), 0u);
  v.Close();
  // Share mode 0 fails with a sharing violation while any other handle to the volume is open.
  // Success therefore shows that the second Open did not leak the first handle and that Close
  // released the last one.
  HANDLE alone = CreateFileW(v.guidPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(alone, INVALID_HANDLE_VALUE) << GetLastError();
  // This exclusive handle has to go before the volume can be opened again below.
  CloseHandle(alone);
  ASSERT_EQ(v.Open(0), 0u);
  CStorageBitmap bitmap;
  UINT64 bytesPerBit = 0;
  ASSERT_EQ(v.GetBitmap(&bitmap, &bytesPerBit, 0), 0u);
  EXPECT_EQ(bytesPerBit, 1024u);
  // 20 MiB in clusters of 1024 bytes (two sectors) give 20480 bits. They span the volume from its
  // first byte, so the boot sector and the FATs have bits too.
  ASSERT_EQ(bitmap.bitCount, 20u * 1024);
  std::vector<bool> oracle = OracleClusters(m_.folder / "f.dom", 1024, bitmap.bitCount);
  uint32_t differ = 0;
  // Here the match must be exact both ways: the page file's bytes are stored under the name p.bin
  // and count as an ordinary file.
  for (uint32_t i = 0; i < bitmap.bitCount; ++i) differ += bitmap.TestBit(i) != oracle[i];
  EXPECT_EQ(differ, 0u);
  // p.bin alone fills 1024 clusters, so a bitmap that missed it could not pass even if the oracle
  // were empty.
  EXPECT_GT(bitmap.CountSetBits(), 1048576u / 1024);
}

TEST_F(VolumeStorageTest, UnformattedVolumeIsOneSetBit) {
  CUnknownVolume v(L"\\Device\\HarddiskVolume3");
  Fill(&v, RootOf(L"K:\\").c_str(), L"K:\\");
  ASSERT_EQ(v.Initialize(), 0u);
  EXPECT_EQ(v.fileSystemCode, FS_NA);
  VolumeBitmapRegion region;
  ASSERT_EQ(v.GetBitmapRegion(&region, 0), 0u);
  EXPECT_EQ(region.bitmap.bitCount, 1u);
  EXPECT_TRUE(region.bitmap.TestBit(0));
  // The single bit stands for the whole volume, 2048 sectors of 512 bytes. With nothing known
  // about its contents, all of it counts as used.
  EXPECT_EQ(region.bytesPerBit, 1048576u);
  EXPECT_EQ(region.usedBytes, 1048576u);
}

// One overlapped transfer, waited for alertably; its completion.
AsyncIoWaitRecord Transfer(CVolumeStorage* v, UINT64 offset, void* buffer, DWORD length, int isWrite) {
  AsyncIoWaitRecord record;
  EXPECT_EQ(v->SubmitAsyncIo(offset, buffer, length, isWrite, AsyncIoWaitCallback, &record), 0u);
  // Completion routines queued to this thread run only during an alertable wait, hence SleepEx
  // with TRUE. The loop gives up after 200 sleeps of 20 ms, about four seconds, and the check
  // below then fails.
  for (int i = 0; i < 200 && !record.done; ++i) SleepEx(20, TRUE);
  EXPECT_EQ(record.done, 1);
  return record;
}

// Reads a file directly, past the volume object, to show what really reached the image. A short
// read leaves zero bytes at the end, which do not match the letters the tests write.
std::string FileBytes(const std::string& path, UINT64 offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  return out;
}

TEST_F(VolumeStorageTest, TransfersReadTheOpenSnapshotAndWriteTheLiveVolume) {
  CUnknownVolume v(L"\\Device\\HarddiskVolume3");
  Fill(&v, RootOf(L"K:\\").c_str(), L"K:\\");
  ASSERT_EQ(v.Initialize(), 0u);
  ASSERT_EQ(v.Initialize(), 0u);
  ASSERT_EQ(v.extents.size(), 1u);  // listed once however often initialized
  v.readOnly = 0;
  ASSERT_EQ(v.Open(1), 0u);
  // Where the third partition starts in the image: 56623104 bytes. Volume offsets are added to it
  // when the image is checked.
  const UINT64 volumeStart = 110592ull * 512;
  const std::string snapshotPath = m_.folder / "snapshot.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is opened as the snapshot.
  std::ofstream(snapshotPath, std::ios::binary) << std::string(65536, 'S');
  std::wstring wide(snapshotPath.begin(), snapshotPath.end());
  // An ordinary file of 'S' bytes plays the snapshot, so its contents can be told from anything
  // written to the volume.
  v.snapshotHandle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(v.snapshotHandle, INVALID_HANDLE_VALUE);
  v.snapshotOverlapped = 1;

  // Aligned to a page because a handle opened without buffering takes only sector-aligned memory.
  alignas(4096) static char page[4096];
  std::memset(page, 'W', sizeof(page));
  // Written while the snapshot is open: the bytes must land on the volume, as the image and the
  // untouched snapshot file show at the end.
  AsyncIoWaitRecord write = Transfer(&v, 8192, page, 4096, 1);
  EXPECT_EQ(write.error, 0u);
  EXPECT_EQ(write.bytes, 4096u);
  std::memset(page, 'V', sizeof(page));
  EXPECT_EQ(v.WriteAt(0, page, 4096), 0u);

  // While the snapshot is open, reads see the frozen bytes.
  std::memset(page, 0, sizeof(page));
  AsyncIoWaitRecord read = Transfer(&v, 8192, page, 4096, 0);
  EXPECT_EQ(read.error, 0u);
  EXPECT_EQ(std::string(page, 4096), std::string(4096, 'S'));
  CloseHandle(v.snapshotHandle);
  // Once the handle is marked invalid, reads go to the live volume. The same offset that gave 'S'
  // now gives the 'W' written earlier.
  v.snapshotHandle = INVALID_HANDLE_VALUE;
  read = Transfer(&v, 8192, page, 4096, 0);
  EXPECT_EQ(std::string(page, 4096), std::string(4096, 'W'));
  v.Close();

  // A write that never finishes is cancelled after the transfer time-out.
  ASSERT_EQ(v.Open(1), 0u);
  SystemTimeouts shortWait;
  shortWait.ioTransferMs = 200;
  SetSystemTimeoutsForTest(shortWait);
  // Armed after Open because the fault is tied to this very handle.
  ASSERT_TRUE(ArmFault(v.volumeHandle, IoFault::Stall()));
  std::memset(page, 'X', sizeof(page));
  EXPECT_EQ(v.WriteAt(16384, page, 4096), static_cast<DWORD>(ERROR_TIMEOUT));
  // Fault and short time-out are both removed before Close, so that neither can affect what Close
  // does or the steps after it.
  ClearFaults();
  ResetSystemTimeoutsForTest();
  v.Close();

  EXPECT_EQ(FileBytes(m_.Image(0), volumeStart, 4096), std::string(4096, 'V'));
  EXPECT_EQ(FileBytes(m_.Image(0), volumeStart + 8192, 4096), std::string(4096, 'W'));
  EXPECT_EQ(FileBytes(snapshotPath, 0, 65536), std::string(65536, 'S'));

  // Without an open handle the submit is refused and the callback told once.
  AsyncIoWaitRecord refused;
  // The volume was closed above and the snapshot handle is invalid, so there is nothing to read
  // from.
  const DWORD error = v.SubmitAsyncIo(0, page, 4096, 0, AsyncIoWaitCallback, &refused);
  EXPECT_NE(error, 0u);
  // No alertable wait lies between the submit and this check, so the callback must have run inside
  // the call itself, with the same error the call returned.
  EXPECT_EQ(refused.done, 1);
  EXPECT_EQ(refused.error, error);
}

TEST_F(VolumeStorageTest, CloseOfALockedVolumeDismountsAndUnlocksIt) {
  CUnknownVolume v(L"\\Device\\HarddiskVolume3");
  Fill(&v, RootOf(L"K:\\").c_str(), L"K:\\");
  ASSERT_EQ(v.Initialize(), 0u);
  // Capturing starts before the volume is opened, or the message about the exclusive lock would be
  // lost.
  LogCapture log(m_.folder.path());
  v.readOnly = 0;
  ASSERT_EQ(v.OpenForWrite(0), 0u);
  EXPECT_EQ(v.locked, 1);
  alignas(4096) static char page[4096];
  std::memset(page, 'L', sizeof(page));
  EXPECT_EQ(v.WriteAt(4096, page, 4096), 0u);
  v.Close();
  // Checked in the image after Close: the dismount and unlock must not cost the data written under
  // the lock.
  EXPECT_EQ(FileBytes(m_.Image(0), 110592ull * 512 + 4096, 4096), std::string(4096, 'L'));
  EXPECT_EQ(v.locked, 0);
  EXPECT_EQ(v.volumeHandle, INVALID_HANDLE_VALUE);
  // Read only now because the dismount and unlock messages are expected from Close.
  const std::string text = log.Text();
  EXPECT_NE(text.find("for exclusive write successfully"), std::string::npos) << text;
  EXPECT_NE(text.find(" dismounted"), std::string::npos) << text;
  EXPECT_NE(text.find(" unlocked"), std::string::npos) << text;
  // The lock went with the handle: the volume opens for writing again.
  ASSERT_EQ(v.OpenForWrite(0), 0u);
  v.Close();
}

// Names are compared whole and by case: "FAT" and "FAT32" must not be taken for each other, and
// "exFAT" does not count as FAT. An unlisted name gives FS_NA, the code an unformatted volume gets
// as well.
TEST(VolumeStorageCodes, FileSystemNamesMatchExactly) {
  EXPECT_EQ(FileSystemCodeOf(L"NTFS"), FS_NTFS);
  EXPECT_EQ(FileSystemCodeOf(L"FAT32"), FS_FAT32);
  EXPECT_EQ(FileSystemCodeOf(L"FAT"), FS_FAT);
  EXPECT_EQ(FileSystemCodeOf(L"RAW"), FS_RAW);
  EXPECT_EQ(FileSystemCodeOf(L"ntfs"), FS_NA);
  EXPECT_EQ(FileSystemCodeOf(L"exFAT"), FS_NA);
}

}  // namespace
