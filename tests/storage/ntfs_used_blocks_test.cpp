// The used clusters of NTFS partitions: with a volume, the volume's own
// bitmap; hidden without one, the file system read raw through the disk.
// Both are checked against partclone and against each other, less the page,
// hibernation and swap files; a copy of only those clusters still reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "log_capture.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fsctl.h"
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

// One 32 MiB NTFS with page, hibernation and swap files (sizes in $PAGE,
// $HIBER, $SWAP bytes), placed four times: 1 with a volume (G:), 2 hidden
// without one, 3 hidden in a partition half the file system's size, 4 hidden
// with only the boot sector of it.
std::string MakeNtfsDisk(const std::string& page, const std::string& hiber, const std::string& swap) {
  return "set -e; rm -f n.img; truncate -s 32M n.img; mkntfs -q -F -Q -H 255 -S 63 -p 2048 -c 4096 n.img "
         ">/dev/null 2>&1;"
         "head -c " + page + " /dev/urandom > pagefile.sys; head -c " + hiber + " /dev/urandom > hiberfil.sys;"
         "head -c " + swap + " /dev/urandom > swapfile.sys; head -c 700000 /dev/urandom > data.bin;"
         "for f in pagefile.sys hiberfil.sys swapfile.sys data.bin; do ntfscp -q -f n.img $f $f >/dev/null 2>&1; "
         "done;"
         "partclone.ntfs -D -s n.img -o n.dom -L n.log >/dev/null 2>&1;"
         "printf 'label: dos\\nstart=2048, size=65536, type=7\\nstart=67584, size=65536, type=17\\n"
         "start=133120, size=32768, type=17\\nstart=165888, size=65536, type=17\\n' |"
         " sfdisk -q --no-reread --no-tell-kernel $IMG >/dev/null;"
         "dd if=n.img of=$IMG bs=1M seek=1 conv=notrunc status=none;"
         "dd if=n.img of=$IMG bs=1M seek=33 conv=notrunc status=none;"
         "dd if=n.img of=$IMG bs=1M seek=65 count=16 conv=notrunc status=none;"
         "dd if=n.img of=$IMG bs=4096 seek=$((81 * 256)) count=1 conv=notrunc status=none";
}

constexpr const char* kPartitions =
    "\"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"]}, {\"number\": 2, \"volume\": false},"
    " {\"number\": 3, \"volume\": false}, {\"number\": 4, \"volume\": false}]";

// The clusters of a file's data runs as ntfscluster lists them ("VCN LCN Length" rows).
std::vector<uint32_t> ToolClusters(const DiskMachine& m, const std::string& image, const std::string& file) {
  std::vector<uint32_t> out;
  std::istringstream lines(m.Run("ntfscluster -F " + file + " " + image + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long long vcn = 0, lcn = 0, length = 0;
    std::string rest;
    if (!(fields >> vcn >> lcn >> length) || (fields >> rest)) continue;
    for (long long c = lcn; c < lcn + length; ++c) out.push_back(static_cast<uint32_t>(c));
  }
  return out;
}

struct Built {
  DWORD result = ~0u;
  int sectorsPerBit = -1;
  CStorageBitmap bitmap;
};

class NtfsUsedBlocksTest : public ::testing::Test {
 protected:
  void Use(const std::string& page, const std::string& hiber, const std::string& swap) {
    UseDisk(MakeNtfsDisk(page, hiber, swap), kPartitions);
  }
  // The disk with small page, hibernation and swap files, which several tests
  // only read: made once for the suite.
  void UseSmallFiles() {
    if (!shared_) {
      shared_ = std::make_unique<DiskMachine>();
      sharedMade_ = shared_->AddDisk("128M", MakeNtfsDisk("65536", "65536", "65536"), kPartitions);
    }
    m_ = shared_.get();
    ASSERT_TRUE(sharedMade_) << m_->lastOutput;
    OpenDisk();
  }
  static void TearDownTestSuite() { shared_.reset(); }
  void UseDisk(const std::string& script, const std::string& extra, const std::string& size = "128M") {
    m_ = &own_;
    ASSERT_TRUE(m_->AddDisk(size, script, extra)) << m_->lastOutput;
    OpenDisk();
  }
  void OpenDisk() {
    ASSERT_TRUE(m_->Use()) << m_->lastOutput;
    disk_ = std::make_unique<CDiskStorage>(0, 1, L"Disk", nullptr);
    ASSERT_EQ(disk_->Initialize(), 0u);
    ASSERT_EQ(disk_->Open(0, 0), 0u);
  }
  CPartitionStorage* Partition(DWORD number) {
    for (auto& [index, p] : disk_->partitions) {
      if (p->PartitionNumber() == number) return p;
    }
    return nullptr;
  }
  Built Build(DWORD number, int applySnapshotDiff = 0) {
    Built b;
    CPartitionStorage* p = Partition(number);
    EXPECT_NE(dynamic_cast<CNtfsPartition*>(p), nullptr);
    if (p == nullptr) return b;
    if (number == 1 && p->volumeHandle == INVALID_HANDLE_VALUE) { EXPECT_EQ(p->Open(0), 0u); }
    b.result = p->GetUsedBitmap(&b.bitmap, &b.sectorsPerBit, applySnapshotDiff);
    return b;
  }

  static std::unique_ptr<DiskMachine> shared_;
  static bool sharedMade_;
  DiskMachine own_;
  DiskMachine* m_ = &own_;
  std::unique_ptr<CDiskStorage> disk_;
};
std::unique_ptr<DiskMachine> NtfsUsedBlocksTest::shared_;
bool NtfsUsedBlocksTest::sharedMade_ = false;

TEST_F(NtfsUsedBlocksTest, VolumeAndRawBitmapsAgreeWithPartcloneLessPageHibernationAndSwapFiles) {
  Use("1048576", "524288", "262144");
  Built volume = Build(1);
  ASSERT_EQ(volume.result, 0u);
  ASSERT_EQ(volume.sectorsPerBit, 8);
  ASSERT_EQ(volume.bitmap.bitCount, 32u * 1048576 / 4096);
  EXPECT_EQ(Partition(2)->IsHidden(), 1);
  Built raw = Build(2);
  ASSERT_EQ(raw.result, 0u);
  EXPECT_EQ(raw.sectorsPerBit, 8);
  EXPECT_EQ(Partition(2)->allocationUnit, 8u);
  ASSERT_EQ(raw.bitmap.bitCount, volume.bitmap.bitCount);
  EXPECT_EQ(std::memcmp(raw.bitmap.bits, volume.bitmap.bits, raw.bitmap.byteSize), 0)
      << "raw " << raw.bitmap.CountSetBits() << " bits, volume " << volume.bitmap.CountSetBits();

  std::vector<bool> oracle = OracleClusters(m_->folder / "n.dom", 4096, volume.bitmap.bitCount);
  uint32_t extra = 0, left = 0;
  for (uint32_t i = 0; i < volume.bitmap.bitCount; ++i) {
    if (volume.bitmap.TestBit(i) && !oracle[i]) ++extra;
    if (!volume.bitmap.TestBit(i) && oracle[i]) ++left;
  }
  // The one cluster beyond the file system's count holds the boot sector's
  // copy: partclone leaves it out, the backup keeps it.
  EXPECT_EQ(extra, 1u);
  EXPECT_TRUE(volume.bitmap.TestBit(volume.bitmap.bitCount - 1));
  // Exactly the page, hibernation and swap files' clusters are left out,
  // where ntfscluster says they lie.
  EXPECT_EQ(left, (1048576u + 524288u + 262144u) / 4096);
  uint32_t listed = 0;
  for (const char* file : {"pagefile.sys", "hiberfil.sys", "swapfile.sys"}) {
    for (uint32_t c : ToolClusters(*m_, "n.img", file)) {
      ++listed;
      EXPECT_TRUE(oracle[c] && !raw.bitmap.TestBit(c)) << file << " cluster " << c;
    }
  }
  EXPECT_EQ(listed, left);

  // Only the used clusters kept: the checker is content and the file reads back.
  CPartitionStorage* p = Partition(1);
  std::vector<char> bytes(p->Length());
  {
    std::ifstream in(m_->Image(0), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(p->Start()));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  for (uint32_t i = 0; i < volume.bitmap.bitCount; ++i) {
    if (!volume.bitmap.TestBit(i)) std::memset(bytes.data() + static_cast<size_t>(i) * 4096, 0, 4096);
  }
  {
    std::ofstream out(m_->folder / "kept.img", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  int status = -1;
  std::string output = m_->Run("(ntfsfix -n kept.img && ntfscat kept.img data.bin | cmp - data.bin) 2>&1", &status);
  EXPECT_EQ(status, 0) << output;
}

// The filter driver's answers, as bytes on the machine's volume: its
// metadata files are left out, and its change bits clear unchanged clusters.
TEST_F(NtfsUsedBlocksTest, DriverMetaFilesAndChangeBitmapThroughTheVolume) {
  UseSmallFiles();
  Built plain = Build(1);
  ASSERT_EQ(plain.result, 0u);
  std::vector<BYTE> meta(8, 0);
  meta[4] = 1;  // one path
  for (char c : std::string("G:\\data.bin")) meta.push_back(static_cast<BYTE>(c)), meta.push_back(0);
  meta.insert(meta.end(), 4, 0);  // its terminator and the empty string that ends the list
  DWORD noBitmap = 0;
  std::vector<BYTE> extents;
  SetVolumeDriverResponderForTest([&](LPCWSTR, DWORD code, const void*, DWORD, void* out, DWORD outSize,
                                      DWORD& returned) -> DWORD {
    std::vector<BYTE> reply;
    if (code == IOCTL_HBFLT_GET_META_FILES) {
      reply = meta;
    } else if (code == IOCTL_HBFLT_GET_FILE_EXTENTS) {
      reply = extents;
    } else if (code == IOCTL_HBFLT_GET_VOLUME_BITMAP) {
      // 512 units of 64 KiB over the 32 MiB volume; only unit 0 changed.
      reply.assign(20 + 64, 0);
      DWORD head[5] = {noBitmap, 0, 512, 65536, 512};
      std::memcpy(reply.data(), head, sizeof head);
      reply[20] = 0x01;
    } else {
      return ERROR_NOT_SUPPORTED;
    }
    if (reply.size() > outSize) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, reply.data(), reply.size());
    returned = static_cast<DWORD>(reply.size());
    return ERROR_SUCCESS;
  });
  Built less = Build(1);
  ASSERT_EQ(less.result, 0u);
  EXPECT_EQ(plain.bitmap.CountSetBits() - less.bitmap.CountSetBits(), (700000u + 4095) / 4096);
  Built changed = Build(1, 1);
  ASSERT_EQ(changed.result, 0u);
  uint32_t head = 0;
  for (uint32_t i = 0; i < 16; ++i) head += less.bitmap.TestBit(i);
  EXPECT_GT(head, 0u);
  EXPECT_EQ(changed.bitmap.CountSetBits(), head);
  noBitmap = 1;
  Built broken = Build(1, 1);
  EXPECT_EQ(broken.result, TRX_ERROR_BROKEN_CHANGE_BITMAP);

  // File extents from the driver clear only the clusters they cover whole,
  // and nothing for an extent past the volume or one whose end wraps.
  struct Extent {
    ULONGLONG offset, length;
  } runs[] = {{100, 8192}, {40960, 4096}, {32ull << 20, 4096}, {~0ull - 10, 4096}, {81920, 100}};
  extents.assign(8, 0);
  extents[0] = static_cast<BYTE>(std::size(runs));
  for (const Extent& r : runs) {
    extents.insert(extents.end(), reinterpret_cast<const BYTE*>(&r), reinterpret_cast<const BYTE*>(&r) + 16);
  }
  auto* ntfs = dynamic_cast<CNtfsPartition*>(Partition(1));
  if (ntfs->volumeHandle == INVALID_HANDLE_VALUE) { ASSERT_EQ(ntfs->Open(0), 0u); }
  CStorageBitmap all;
  ASSERT_TRUE(all.Allocate(8192));
  for (uint32_t i = 0; i < 8192; ++i) all.SetBit(i);
  EXPECT_EQ(ntfs->ExcludeFileByDriver(&all, L"\\pagefile.sys"), 0u);
  SetVolumeDriverResponderForTest(nullptr);
  EXPECT_EQ(all.CountSetBits(), 8190u);
  EXPECT_FALSE(all.TestBit(1));   // 4096..8191 of 100..8291
  EXPECT_FALSE(all.TestBit(10));  // 40960..45055
  EXPECT_TRUE(all.TestBit(0) && all.TestBit(2) && all.TestBit(20));
}

// On a disk of 4096-byte sectors the raw path reads whole disk sectors for
// the library's 512-byte ones, and still agrees with the volume.
TEST_F(NtfsUsedBlocksTest, RawPathOnFourKibibyteSectorsAgreesWithTheVolume) {
  ASSERT_NO_FATAL_FAILURE(UseDisk(
      "set -e; rm -f n.img; truncate -s 32M n.img; mkntfs -q -F -Q -H 255 -S 63 -p 2048 -c 4096 n.img >/dev/null 2>&1;"
      "head -c 1048576 /dev/urandom > pagefile.sys; head -c 700000 /dev/urandom > data.bin;"
      "for f in pagefile.sys data.bin; do ntfscp -q -f n.img $f $f >/dev/null 2>&1; done;"
      "partclone.ntfs -D -s n.img -o n.dom -L n.log >/dev/null 2>&1;"
      "printf 'label: dos\\nsector-size: 4096\\nstart=256, size=8192, type=7\\nstart=8448, size=8192, type=17\\n' > t;"
      "printf 'I\\nt\\nw\\n' | fdisk -b 4096 $IMG >/dev/null 2>&1;"
      "dd if=n.img of=$IMG bs=1M seek=1 conv=notrunc status=none;"
      "dd if=n.img of=$IMG bs=1M seek=33 conv=notrunc status=none; rm -f n.img t",
      "\"sectorSize\": 4096, \"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"]},"
      " {\"number\": 2, \"volume\": false}]"));
  ASSERT_EQ(disk_->geometry.BytesPerSector, 4096u);
  Built volume = Build(1);
  ASSERT_EQ(volume.result, 0u);
  Built raw = Build(2);
  ASSERT_EQ(raw.result, 0u);
  EXPECT_EQ(raw.sectorsPerBit, 8);
  ASSERT_EQ(raw.bitmap.bitCount, volume.bitmap.bitCount);
  EXPECT_EQ(std::memcmp(raw.bitmap.bits, volume.bitmap.bits, raw.bitmap.byteSize), 0);
  std::vector<bool> oracle = OracleClusters(m_->folder / "n.dom", 4096, raw.bitmap.bitCount);
  uint32_t left = 0, extra = 0;
  for (uint32_t i = 0; i < raw.bitmap.bitCount; ++i) {
    left += !raw.bitmap.TestBit(i) && oracle[i];
    extra += raw.bitmap.TestBit(i) && !oracle[i];
  }
  EXPECT_EQ(left, 1048576u / 4096);
  EXPECT_EQ(extra, 1u);
}

// Clusters of 512 bytes: a bitmap read in several pieces, ending inside a byte.
TEST_F(NtfsUsedBlocksTest, SmallClustersOverManyBitmapPiecesAgree) {
  ASSERT_NO_FATAL_FAILURE(UseDisk(
      "set -e; rm -f n.img; truncate -s 300M n.img; mkntfs -q -F -Q -H 255 -S 63 -p 2048 -c 512 n.img >/dev/null 2>&1;"
      "head -c 300000 /dev/urandom > pagefile.sys; head -c 700000 /dev/urandom > data.bin;"
      "for f in pagefile.sys data.bin; do ntfscp -q -f n.img $f $f >/dev/null 2>&1; done;"
      "partclone.ntfs -D -s n.img -o n.dom -L n.log >/dev/null 2>&1;"
      "printf 'label: dos\\nstart=2048, size=614400, type=7\\nstart=616448, size=614400, type=17\\n' |"
      " sfdisk -q --no-reread --no-tell-kernel $IMG >/dev/null;"
      "dd if=n.img of=$IMG bs=1M seek=1 conv=notrunc,sparse status=none;"
      "dd if=n.img of=$IMG bs=1M seek=301 conv=notrunc,sparse status=none",
      "\"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"G:\"]}, {\"number\": 2, \"volume\": false}]",
      "640M"));
  Built volume = Build(1);
  ASSERT_EQ(volume.result, 0u);
  Built raw = Build(2);
  ASSERT_EQ(raw.result, 0u);
  EXPECT_EQ(raw.sectorsPerBit, 1);
  ASSERT_EQ(raw.bitmap.bitCount, 614400u);
  ASSERT_EQ(raw.bitmap.bitCount, volume.bitmap.bitCount);
  EXPECT_EQ(std::memcmp(raw.bitmap.bits, volume.bitmap.bits, raw.bitmap.byteSize), 0);
  std::vector<bool> oracle = OracleClusters(m_->folder / "n.dom", 512, raw.bitmap.bitCount);
  uint32_t left = 0, extra = 0;
  for (uint32_t i = 0; i < raw.bitmap.bitCount; ++i) {
    left += !raw.bitmap.TestBit(i) && oracle[i];
    extra += raw.bitmap.TestBit(i) && !oracle[i];
  }
  EXPECT_EQ(left, (300000u + 511) / 512);
  EXPECT_EQ(extra, 1u);
}

// A hidden partition whose NTFS cannot be read raw (cut short, or nothing
// but a boot sector) is copied whole rather than failing the backup.
TEST_F(NtfsUsedBlocksTest, UnreadableHiddenNtfsIsCopiedWhole) {
  UseSmallFiles();
  for (DWORD number : {3u, 4u}) {
    SCOPED_TRACE(number);
    Built b = Build(number);
    ASSERT_EQ(b.result, 0u);
    ASSERT_GT(b.sectorsPerBit, 0);
    EXPECT_EQ(b.bitmap.CountSetBits(), b.bitmap.bitCount);
    EXPECT_EQ(static_cast<UINT64>(b.bitmap.bitCount) * b.sectorsPerBit * 512, Partition(number)->Length());
  }
}

// A disk that fails a read under the raw path is an error, not a guess.
TEST_F(NtfsUsedBlocksTest, ReadErrorOfTheRawPathIsTheResult) {
  UseSmallFiles();
  CPartitionStorage* p = Partition(2);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(ArmFault(disk_->handle, IoFault::FailAt(p->Start(), ERROR_CRC).Reads()));
  Built b = Build(2);
  ClearFaults();
  EXPECT_EQ(b.result, static_cast<DWORD>(ERROR_CRC));
  EXPECT_EQ(b.sectorsPerBit, 0);
}

// An empty page file has no clusters to leave out: the volume says so with
// 38, which is logged, and both paths go on to the same bitmap.
TEST_F(NtfsUsedBlocksTest, EmptyPageFileIsLoggedAndTheBackupGoesOn) {
  Use("0", "524288", "0");
  LogCapture log(m_->folder.path());
  Built volume = Build(1);
  ASSERT_EQ(volume.result, 0u);
  EXPECT_NE(log.Text().find("Could not exclude file \\pagefile.sys on 0:1(38)"), std::string::npos) << log.Text();
  Built raw = Build(2);
  ASSERT_EQ(raw.result, 0u);
  ASSERT_EQ(raw.bitmap.bitCount, volume.bitmap.bitCount);
  EXPECT_EQ(std::memcmp(raw.bitmap.bits, volume.bitmap.bits, raw.bitmap.byteSize), 0);
  std::vector<bool> oracle = OracleClusters(m_->folder / "n.dom", 4096, volume.bitmap.bitCount);
  uint32_t left = 0;
  for (uint32_t i = 0; i < volume.bitmap.bitCount; ++i) left += !volume.bitmap.TestBit(i) && oracle[i];
  EXPECT_EQ(left, 524288u / 4096);
}

}  // namespace
