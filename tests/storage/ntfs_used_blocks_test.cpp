// The used clusters of an NTFS partition with a volume: the volume's own
// bitmap, checked against partclone, less the page and hibernation files;
// and a copy of only those clusters from which every other file reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "storage/disk_storage.h"
#include "storage/ntfs_partition.h"
#include "support/disk_machine.h"

namespace {

// Clusters partclone calls used ("+" ranges of its domain file), one flag per cluster.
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
    "set -e; rm -f n.img; truncate -s 32M n.img; mkntfs -q -F -Q -H 255 -S 63 -p 2048 -c 4096 n.img >/dev/null 2>&1;"
    "head -c 1048576 /dev/urandom > pagefile.sys; head -c 524288 /dev/urandom > hiberfil.sys;"
    "head -c 700000 /dev/urandom > data.bin;"
    "for f in pagefile.sys hiberfil.sys data.bin; do ntfscp -q -f n.img $f $f >/dev/null 2>&1; done;"
    "partclone.ntfs -D -s n.img -o n.dom -L n.log >/dev/null 2>&1;"
    "printf 'label: dos\\nstart=2048, size=65536, type=7\\n' | sfdisk -q --no-reread --no-tell-kernel $IMG >/dev/null;"
    "dd if=n.img of=$IMG bs=1M seek=1 conv=notrunc status=none; rm -f n.img";

TEST(NtfsUsedBlocksTest, VolumeBitmapLessPageAndHibernationFiles) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("64M", kMake, "\"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"]}]"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(1, 0), 0u);
  CPartitionStorage* p = disk.partitions.begin()->second;
  ASSERT_NE(dynamic_cast<CNtfsPartition*>(p), nullptr);
  EXPECT_STREQ(p->fileSystemName, L"NTFS");
  if (p->volumeHandle == INVALID_HANDLE_VALUE) ASSERT_EQ(p->Open(0), 0u);
  CStorageBitmap bitmap;
  int sectorsPerBit = 0;
  ASSERT_EQ(p->GetUsedBitmap(&bitmap, &sectorsPerBit, 0), 0u);
  ASSERT_EQ(sectorsPerBit, 8);
  ASSERT_EQ(bitmap.bitCount, 32u * 1048576 / 4096);
  std::vector<bool> oracle = OracleClusters(m.folder / "n.dom", 4096, bitmap.bitCount);
  uint32_t extra = 0, left = 0;
  for (uint32_t i = 0; i < bitmap.bitCount; ++i) {
    if (bitmap.TestBit(i) && !oracle[i]) ++extra;
    if (!bitmap.TestBit(i) && oracle[i]) ++left;
  }
  // The one cluster beyond the file system's count holds the boot sector's
  // copy: partclone leaves it out, the backup keeps it.
  EXPECT_EQ(extra, 1u);
  EXPECT_TRUE(bitmap.TestBit(bitmap.bitCount - 1));
  // Exactly the page and hibernation files' clusters are left out.
  EXPECT_EQ(left, (1048576u + 524288u) / 4096);

  // Only the used clusters kept: the checker is content and the file reads back.
  std::vector<char> bytes(p->Length());
  {
    std::ifstream in(m.Image(0), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(p->Start()));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  for (uint32_t i = 0; i < bitmap.bitCount; ++i) {
    if (!bitmap.TestBit(i)) std::memset(bytes.data() + static_cast<size_t>(i) * 4096, 0, 4096);
  }
  {
    std::ofstream out(m.folder / "kept.img", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  int status = -1;
  std::string output = m.Run("(ntfsfix -n kept.img && ntfscat kept.img data.bin | cmp - data.bin) 2>&1", &status);
  EXPECT_EQ(status, 0) << output;
}

// A hidden NTFS partition has no volume to ask: it is copied whole rather
// than failing the backup.
TEST(NtfsUsedBlocksTest, HiddenPartitionWithoutVolumeIsCopiedWhole) {
  DiskMachine m;
  std::string make = kMake;
  make.replace(make.find("type=7"), 6, "type=17");
  ASSERT_TRUE(m.AddDisk("64M", make)) << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(0, 0), 0u);
  CPartitionStorage* p = disk.partitions.begin()->second;
  ASSERT_NE(dynamic_cast<CNtfsPartition*>(p), nullptr);
  EXPECT_EQ(p->IsHidden(), 1);
  CStorageBitmap bitmap;
  int sectorsPerBit = 0;
  ASSERT_EQ(p->GetUsedBitmap(&bitmap, &sectorsPerBit, 0), 0u);
  ASSERT_GT(sectorsPerBit, 0);
  EXPECT_EQ(bitmap.CountSetBits(), bitmap.bitCount);
  EXPECT_EQ(static_cast<UINT64>(bitmap.bitCount) * sectorsPerBit * 512, p->Length());
}

}  // namespace
