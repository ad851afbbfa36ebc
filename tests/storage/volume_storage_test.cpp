// Volumes by their GUID paths: description, and used-cluster bitmaps of NTFS,
// FAT and unformatted volumes checked against partclone's domain files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "storage/volume_storage.h"
#include "support/disk_machine.h"

namespace {

std::vector<bool> OracleClusters(const std::string& path, UINT64 cluster, uint32_t count) {
  std::vector<bool> out(count);
  std::ifstream in(path);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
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
  void SetUp() override {
    ASSERT_TRUE(m_.AddDisk("64M", kMake,
                           "\"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"]}, "
                           "{\"number\": 2, \"volume\": true}, {\"number\": 3, \"volume\": true, \"letters\": [\"K:\"]}]"))
        << m_.lastOutput;
    ASSERT_TRUE(m_.Use()) << m_.lastOutput;
  }
  // A volume object as the storage manager fills it, from a mount point or a GUID root.
  template <class T>
  void Fill(T* v, const WCHAR* root, const WCHAR* drive) {
    std::wcsncpy(v->guidRoot, root, VOLUME_PATH_CHARS - 1);
    std::wcsncpy(v->guidPath, root, VOLUME_PATH_CHARS - 1);
    v->guidPath[std::wcslen(v->guidPath) - 1] = 0;
    if (drive != nullptr) std::wcsncpy(v->driveRoot, drive, VOLUME_PATH_CHARS - 1);
  }
  std::wstring RootOf(const WCHAR* mountPoint) {
    WCHAR root[MAX_PATH] = {};
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(mountPoint, root, MAX_PATH));
    return root;
  }
  DiskMachine m_;
};

TEST_F(VolumeStorageTest, NtfsVolumeBitmapLessThePageFile) {
  CNtfsVolume v(L"\\Device\\HarddiskVolume1");
  Fill(&v, RootOf(L"G:\\").c_str(), L"G:\\");
  ASSERT_EQ(v.Initialize(), 0u);
  EXPECT_EQ(v.initialized, 1);
  EXPECT_EQ(v.fileSystemCode, FS_NTFS);
  EXPECT_EQ(v.length, 32 * 1048576);
  ASSERT_EQ(v.extents.size(), 1u);
  EXPECT_EQ(v.extents[0].StartingOffset.QuadPart, 1048576);
  EXPECT_GT(v.usedBytes, 1048576u);
  ASSERT_EQ(v.Open(0), 0u);
  VolumeBitmapRegion region;
  ASSERT_EQ(v.GetBitmapRegion(&region, 0), 0u);
  EXPECT_EQ(region.bytesPerBit, 4096u);
  EXPECT_EQ(region.bytesPerBitShift, 12);
  ASSERT_EQ(region.bitmap.bitCount, 8192u);
  std::vector<bool> oracle = OracleClusters(m_.folder / "n.dom", 4096, 8192);
  uint32_t extra = 0, left = 0;
  for (uint32_t i = 0; i < 8192; ++i) {
    extra += region.bitmap.TestBit(i) && !oracle[i];
    left += !region.bitmap.TestBit(i) && oracle[i];
  }
  EXPECT_EQ(extra, 1u);  // the boot sector's copy past the last cluster
  EXPECT_EQ(left, 1048576u / 4096);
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
  do {
    if (name != g && name != k) fatRoot = name;
  } while (FindNextVolumeW(find, name, MAX_PATH));
  FindVolumeClose(find);
  ASSERT_FALSE(fatRoot.empty());
  CFatVolume v(L"\\Device\\HarddiskVolume2");
  Fill(&v, fatRoot.c_str(), nullptr);
  ASSERT_EQ(v.Initialize(), 0u);
  EXPECT_EQ(v.fileSystemCode, FS_FAT);
  ASSERT_EQ(v.Open(0), 0u);
  CStorageBitmap bitmap;
  UINT64 bytesPerBit = 0;
  ASSERT_EQ(v.GetBitmap(&bitmap, &bytesPerBit, 0), 0u);
  EXPECT_EQ(bytesPerBit, 1024u);
  ASSERT_EQ(bitmap.bitCount, 20u * 1024);
  std::vector<bool> oracle = OracleClusters(m_.folder / "f.dom", 1024, bitmap.bitCount);
  uint32_t differ = 0;
  for (uint32_t i = 0; i < bitmap.bitCount; ++i) differ += bitmap.TestBit(i) != oracle[i];
  EXPECT_EQ(differ, 0u);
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
  EXPECT_EQ(region.bytesPerBit, 1048576u);
  EXPECT_EQ(region.usedBytes, 1048576u);
}

TEST(VolumeStorageCodes, FileSystemNamesMatchExactly) {
  EXPECT_EQ(FileSystemCodeOf(L"NTFS"), FS_NTFS);
  EXPECT_EQ(FileSystemCodeOf(L"FAT32"), FS_FAT32);
  EXPECT_EQ(FileSystemCodeOf(L"FAT"), FS_FAT);
  EXPECT_EQ(FileSystemCodeOf(L"RAW"), FS_RAW);
  EXPECT_EQ(FileSystemCodeOf(L"ntfs"), FS_NA);
  EXPECT_EQ(FileSystemCodeOf(L"exFAT"), FS_NA);
}

}  // namespace
