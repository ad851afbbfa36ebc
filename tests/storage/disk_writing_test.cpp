// Preparing a disk for a restore through the layer: clean, a new layout
// (MBR and GPT) written and read back by sfdisk and sgdisk, the master boot
// record, shrinking, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/timeouts.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "support/disk_machine.h"

namespace {

// Cleans, lays out and shrinks a disk kept in an image file, then checks the table with sfdisk and
// sgdisk or by reading the image. Make comes first in each test that is not skipped: it builds the
// image and opens the disk in the parameter's mode. Layout and Entry build a record in a byte
// vector, SetDriveLayout takes it into the disk's cached layout, and UpdateDriveLayout writes that
// to the disk. For GPT, CreateDisk runs between those two calls.
std::vector<BYTE> Layout(DWORD style, size_t count) {
  std::vector<BYTE> bytes(DriveLayoutSize(count));
  auto* head = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
  head->PartitionStyle = style;
  head->PartitionCount = static_cast<DWORD>(count);
  for (size_t i = 0; i < count; ++i) head->PartitionEntry[i].PartitionStyle = static_cast<PARTITION_STYLE>(style);
  return bytes;
}

// The reference points into the vector's storage, so resizing the vector invalidates it. The index
// is not checked and must be below the count given to Layout.
PARTITION_INFORMATION_EX& Entry(std::vector<BYTE>& bytes, size_t i) {
  return reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data())->PartitionEntry[i];
}

const DRIVE_LAYOUT_INFORMATION_EX* Head(const std::vector<BYTE>& bytes) {
  return reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
}

class DiskWritingTest : public testing::TestWithParam<int> {
 protected:
  // The table text passes through the shell's printf inside single quotes, so line breaks arrive
  // as a backslash and an n, and the text itself must hold no single quote.
  void Make(const std::string& size, const std::string& table) {
    ASSERT_TRUE(m.AddDisk(size, "printf '" + table + "' | sfdisk -q $IMG")) << m.lastOutput;
    ASSERT_TRUE(m.Use()) << m.lastOutput;
    disk = std::make_unique<CDiskStorage>(0, 0, L"Target", nullptr);
    ASSERT_EQ(disk->Initialize(), 0u);
    ASSERT_EQ(disk->Open(0, GetParam()), 0u);
  }
  // sfdisk's dump without blanks: "disk0.img1:start=2048,size=16384,type=c,bootable".
  std::string Json() { return m.Run("sfdisk -d " + m.Image(0) + " | tr -d ' '"); }
  DiskMachine m;
  std::unique_ptr<CDiskStorage> disk;
};

TEST_P(DiskWritingTest, CleanThenLayOutAnMbrDisk) {
  Make("32M", "label: dos\\nlabel-id: 0x01020304\\nstart=2048, size=8192, type=7\\nstart=10240, size=8192, type=83\\n");
  // A refused clean must change nothing: both partitions stay listed until the forced call goes
  // through.
  EXPECT_EQ(disk->Clean(0), 0x70000120u);
  EXPECT_EQ(disk->partitions.size(), 2u);
  ASSERT_EQ(disk->Clean(1), 0u);
  EXPECT_TRUE(disk->partitions.empty());
  EXPECT_TRUE(disk->topLevel.empty());
  int status = 0;
  // The pipeline's status is that of grep, so nonzero means that the dump has no partition line
  // left.
  m.Run("sfdisk -d " + m.Image(0) + " | grep -q start=", &status);
  EXPECT_NE(status, 0) << "the old table is still there";

  // An MBR table has four slots, so the layout lists four entries; the last two stay zeroed, which
  // marks them unused.
  std::vector<BYTE> layout = Layout(PARTITION_STYLE_MBR, 4);
  auto* head = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  head->Mbr.Signature = 0x0A0B0C0D;
  // The layout counts bytes and sfdisk 512-byte sectors: 1 MiB is sector 2048, 8 MiB is 16384
  // sectors, 16 MiB is sector 32768 and 4 MiB is 8192 sectors, the figures searched for below.
  Entry(layout, 0).StartingOffset.QuadPart = 1 << 20;
  Entry(layout, 0).PartitionLength.QuadPart = 8 << 20;
  Entry(layout, 0).PartitionNumber = 1;
  Entry(layout, 0).Mbr.PartitionType = 0x0C;
  Entry(layout, 0).Mbr.BootIndicator = 1;
  Entry(layout, 1).StartingOffset.QuadPart = 16 << 20;
  Entry(layout, 1).PartitionLength.QuadPart = 4 << 20;
  Entry(layout, 1).PartitionNumber = 2;
  Entry(layout, 1).Mbr.PartitionType = 0x83;
  ASSERT_EQ(disk->SetDriveLayout(Head(layout), layout.size()), 0u);
  EXPECT_EQ(disk->CreateDisk(), 0u);  // nothing to create for MBR
  ASSERT_EQ(disk->UpdateDriveLayout(), 0u);
  // Once the write has succeeded, the cached entry must not be marked for rewriting any more.
  EXPECT_EQ(disk->layout->PartitionEntry[0].RewritePartition, 0);
  std::string json = Json();
  EXPECT_NE(json.find("start=2048,size=16384,type=c,bootable"), std::string::npos)
      << json;
  EXPECT_NE(json.find("start=32768,size=8192,type=83"), std::string::npos) << json;
  m.Run("sfdisk --verify " + m.Image(0) + " >/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(disk->Online(), 0u);

  // The master boot record's code area is written, the table kept.
  std::vector<BYTE> sector(512);
  // Starting from the sector on the disk keeps the new table and the signature in the buffer; only
  // the first 13 bytes are replaced. The comparison of the whole sector below then covers both the
  // code and the table.
  std::ifstream(m.Image(0), std::ios::binary).read(reinterpret_cast<char*>(sector.data()), 512);
  std::memcpy(sector.data(), "\xEB\x63\x90TROVEXBOOT", 13);
  ASSERT_EQ(disk->WriteMbr(sector.data()), 0u);
  // The cached first sector has to follow the write, or later users of it would see the old boot
  // code.
  EXPECT_EQ(std::memcmp(disk->firstSector, sector.data(), 512), 0);
  disk->Close(0);
  std::vector<BYTE> back(512);
  std::ifstream(m.Image(0), std::ios::binary).read(reinterpret_cast<char*>(back.data()), 512);
  EXPECT_EQ(back, sector);
  EXPECT_NE(Json().find("start=2048,size=16384"), std::string::npos);
}

TEST_P(DiskWritingTest, LayOutAGptDisk) {
  Make("32M", "label: dos\\nstart=2048, size=8192, type=7\\n");
  ASSERT_EQ(disk->Clean(1), 0u);
  // Five entries are one more than an MBR table holds, so the four-slot limit must not carry over
  // to GPT.
  std::vector<BYTE> layout = Layout(PARTITION_STYLE_GPT, 5);
  auto* head = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  head->Gpt.DiskId = GUID{0x0C0FFEE0, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  head->Gpt.MaxPartitionCount = 128;
  head->Gpt.StartingUsableOffset.QuadPart = 34 * 512;
  // The disk has 32 << 11 = 65536 sectors. The protective MBR, the header and 32 sectors of
  // entries take 34 at the front, the backup entries and header 33 at the end, which leaves 65469
  // usable sectors.
  head->Gpt.UsableLength.QuadPart = ((32 << 11) - 34 - 34 + 1) * 512LL;
  for (DWORD i = 0; i < 5; ++i) {
    PARTITION_INFORMATION_EX& e = Entry(layout, i);
    // The partitions lie back to back at 1, 5, 9, 13 and 17 MiB, so the last ends at 21 MiB,
    // inside the usable range.
    e.StartingOffset.QuadPart = (1 + i * 4LL) << 20;
    e.PartitionLength.QuadPart = 4 << 20;
    e.PartitionNumber = i + 1;
    e.Gpt.PartitionType = PARTITION_BASIC_DATA_GUID;
    e.Gpt.PartitionId = GUID{0x0C0FFEE0, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<BYTE>(i + 1)}};
  }
  ASSERT_EQ(disk->SetDriveLayout(Head(layout), layout.size()), 0u);
  ASSERT_EQ(disk->CreateDisk(), 0u);
  ASSERT_EQ(disk->UpdateDriveLayout(), 0u);
  disk->Close(0);
  int status = 0;
  std::string verify = m.Run("sgdisk -v " + m.Image(0), &status);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  std::string print = m.Run("sgdisk -p " + m.Image(0));
  EXPECT_NE(print.find("Disk identifier (GUID): 0C0FFEE0-1111-4222-8333-444455556666"), std::string::npos) << print;
  for (int i = 0; i < 5; ++i) {
    std::string start = std::to_string(2048 + i * 8192), end = std::to_string(2048 + i * 8192 + 8191);
    // sgdisk right-aligns its columns, so the blanks depend on the number's length: partition 1
    // gets 12 before 2048 and 11 before 10239. 0700 is sgdisk's code for the basic data type.
    std::string line = std::to_string(i + 1) + std::string(16 - start.size(), ' ') + start +
                       std::string(16 - end.size(), ' ') + end + "   4.0 MiB     0700";
    EXPECT_NE(print.find(line), std::string::npos) << line << "\n" << print;
  }
  // The disk reads back with five partitions.
  CDiskStorage again(0, 1, L"Again", nullptr);
  // A fresh object has no layout cached from the calls above, so what it lists comes from the
  // disk.
  ASSERT_EQ(again.Initialize(), 0u);
  EXPECT_EQ(again.partitionStyle, PARTITION_STYLE_GPT);
  EXPECT_EQ(again.partitions.size(), 5u);
}

TEST_P(DiskWritingTest, ShrinkPartition) {
  Make("32M", "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=83\\n");
  const UINT64 length = 8192u * 512;
  // Shrinking needs a smaller length and an existing partition: the current length, one sector
  // more, and the numbers 9 and 0 are each refused.
  EXPECT_EQ(disk->ShrinkPartition(2, length), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(disk->ShrinkPartition(2, length + 512), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(disk->ShrinkPartition(9, 512), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(disk->ShrinkPartition(0, 512), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Half of 8192 sectors leaves 4096 from the same start, 10240, and the first partition must keep
  // its size.
  ASSERT_EQ(disk->ShrinkPartition(2, length / 2), 0u);
  EXPECT_EQ(disk->layout->PartitionEntry[1].RewritePartition, 0);
  disk->Close(0);
  std::string json = Json();
  EXPECT_NE(json.find("start=10240,size=4096"), std::string::npos) << json;
  EXPECT_NE(json.find("start=2048,size=8192"), std::string::npos) << json;
}

// A disk that stops answering during a table write: the layout update fails
// once the transfer time-out has passed, as a data transfer would, and the
// table that was there stays. A synchronous control cannot be waited for so.
TEST_P(DiskWritingTest, AStalledTableWriteFailsAfterTheTransferTimeout) {
  if (GetParam() == 0) GTEST_SKIP() << "a synchronous control has no time-out";
  Make("32M", "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=83\\n");
  SystemTimeouts quick;
  // Short enough that the call should end long before the 60-second limit below.
  quick.ioTransferMs = 300;
  SetSystemTimeoutsForTest(quick);
  ASSERT_TRUE(ArmFault(disk->handle, IoFault::Stall().Writes()));
  // Runs on another thread so that this one can time the call and release it if it hangs.
  auto shrink = std::async(std::launch::async, [&] { return disk->ShrinkPartition(2, 4096u * 512); });
  // Only the time-out may end it: one still held long after is let go by
  // clearing the faults, and fails the test.
  const bool ended = shrink.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Cleaning up before the checks lets a call that is still held finish, so get() below cannot
  // block on it, and keeps the short time-out from reaching later tests.
  ClearFaults();
  SetSystemTimeoutsForTest(SystemTimeouts{});
  EXPECT_TRUE(ended) << "the layout update waited past its time-out";
  EXPECT_EQ(shrink.get(), static_cast<DWORD>(ERROR_TIMEOUT));
  disk->Close(0);
  std::string json = Json();
  EXPECT_NE(json.find("start=10240,size=8192"), std::string::npos) << json;
}

TEST_P(DiskWritingTest, LayoutRecordsAreCheckedAndSizedByTheirBuffer) {
  Make("16M", "label: dos\\nstart=2048, size=8192, type=83\\n");
  std::vector<BYTE> layout = Layout(PARTITION_STYLE_MBR, 4);
  // The record claims 40 entries in a buffer with room for 4, so the count has to be checked
  // against the buffer's size before any entry is read.
  reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data())->PartitionCount = 40;
  EXPECT_EQ(disk->SetDriveLayout(Head(layout), layout.size()), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(disk->SetDriveLayout(nullptr, 0), static_cast<DWORD>(ERROR_INVALID_DATA));
  // The cached layout is untouched by a refused record.
  EXPECT_EQ(disk->LayoutCount(), 4u);
  EXPECT_EQ(disk->layout->PartitionEntry[0].StartingOffset.QuadPart, 2048 * 512);
  // A layout that does not fit the disk is refused by the driver with its code.
  std::vector<BYTE> big = Layout(PARTITION_STYLE_MBR, 4);
  Entry(big, 0).StartingOffset.QuadPart = 1 << 20;
  Entry(big, 0).PartitionLength.QuadPart = 64 << 20;
  Entry(big, 0).PartitionNumber = 1;
  Entry(big, 0).Mbr.PartitionType = 0x83;
  // A 64 MiB partition on a 16 MiB disk is still a well-formed record, so it is accepted here and
  // the refusal comes only with the write.
  ASSERT_EQ(disk->SetDriveLayout(Head(big), big.size()), 0u);
  EXPECT_NE(disk->UpdateDriveLayout(), 0u);
  CDiskStorage uninitialized(0, 0, L"None", nullptr);
  // Without Initialize the update is refused with a code of its own, before any layout could be
  // written.
  EXPECT_EQ(uninitialized.UpdateDriveLayout(), static_cast<DWORD>(ERROR_NOT_READY));
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskWritingTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param ? "Overlapped" : "Synchronous"; });

}  // namespace
