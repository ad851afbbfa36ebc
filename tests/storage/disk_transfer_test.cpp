// Raw transfers of a disk and of a partition reached through it, in both
// modes: whole transfers succeed, failures keep their codes and a short
// transfer is never reported as complete.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "support/disk_machine.h"

namespace {

// Runs raw reads and writes against an 8M disk image in both modes, which the test parameter hands
// to Open. SetUp makes one partition at sector 2048 with marker text one sector into it, opens the
// disk and allocates the page the tests use as their buffer; TearDown clears the faults before the
// page and the disk go. The asynchronous test stands apart: Record stores what the callback
// received in a Completion, which the test then reads.
class DiskTransferTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m.AddDisk("8M", "printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | sfdisk -q $IMG && "
                                "printf 'partition bytes' | dd of=$IMG bs=512 seek=2049 conv=notrunc status=none"))
        << m.lastOutput;
    ASSERT_TRUE(m.Use()) << m.lastOutput;
    disk = std::make_unique<CDiskStorage>(0, 0, L"Disk", nullptr);
    ASSERT_EQ(disk->Initialize(), 0u);
    ASSERT_EQ(disk->Open(1, GetParam()), 0u);
    page = AllocateDiskPage(8192);
    ASSERT_NE(page, nullptr);
  }
  void TearDown() override {
    ClearFaults();
    FreeDiskPage(page);
    disk.reset();
  }
  DiskMachine m;
  std::unique_ptr<CDiskStorage> disk;
  BYTE* page = nullptr;
};

TEST_P(DiskTransferTest, WholeTransfersAndThePartitionOffset) {
  CPartitionStorage* partition = disk->GetPartition(1);
  ASSERT_NE(partition, nullptr);
  // The marker lies at disk sector 2049, which is sector 1 counted from the partition's start at
  // 2048.
  ASSERT_EQ(partition->ReadSectors(1, page, 2), 0u);
  EXPECT_EQ(std::memcmp(page, "partition bytes", 15), 0);
  std::memset(page, 0xA5, 4096);
  ASSERT_EQ(disk->Write(3u << 20, page, 4096), 0u);
  std::memset(page, 0, 4096);
  // Partition offsets count from its start: 3145728 - 1048576 = 2097152 reaches the bytes just
  // written through the disk.
  ASSERT_EQ(partition->Read(INVALID_HANDLE_VALUE, (3u << 20) - 2048u * 512, page, 4096), 0u);
  EXPECT_EQ(page[0], 0xA5);
  EXPECT_EQ(page[4095], 0xA5);
  disk->Close(1);
  // Reading the host file directly shows that the write reached the image, not just the layer's
  // view of it.
  std::ifstream in(m.Image(0), std::ios::binary);
  in.seekg(3 << 20);
  EXPECT_EQ(in.get(), 0xA5);
}

TEST_P(DiskTransferTest, ShortTransfersAreErrors) {
  ASSERT_TRUE(ArmFault(disk->handle, IoFault::CutShort(512).Always()));
  // With transfers cut at 512 bytes, 4096 bytes and 8 sectors both come back short.
  EXPECT_NE(disk->Read(0, page, 4096), 0u);
  EXPECT_NE(disk->Write(1 << 20, page, 4096), 0u);
  EXPECT_NE(disk->GetPartition(1)->ReadSectors(0, page, 8), 0u);
  // A whole transfer under the limit still succeeds.
  EXPECT_EQ(disk->Read(0, page, 512), 0u);
}

TEST_P(DiskTransferTest, FailuresKeepTheirCodes) {
  ASSERT_TRUE(ArmFault(disk->handle, IoFault::FailAt(4096, ERROR_CRC).Always()));
  // This read covers the failing offset 4096; the next one ends at byte 511 and must succeed
  // although the fault stays armed.
  EXPECT_EQ(disk->Read(4096, page, 512), static_cast<DWORD>(ERROR_CRC));
  EXPECT_EQ(disk->Read(0, page, 512), 0u);
}

struct Completion {
  // Starts nonzero so that a callback that never ran cannot pass for success.
  DWORD error = 997, bytes = 0;
  int calls = 0;
};
void Record(DWORD error, DWORD bytes, void* user) {
  auto* c = static_cast<Completion*>(user);
  c->error = error;
  c->bytes = bytes;
  ++c->calls;
}

TEST(DiskAsyncTest, SubmittedTransferReportsItsBytes) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("4M", "true")) << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(0, 1), 0u);
  BYTE* page = AllocateDiskPage(4096);
  Completion c;
  ASSERT_EQ(disk.SubmitAsyncIo(0, page, 4096, 0, Record, &c), 0u);
  // The sleep is alertable so that completion routines queued to this thread can run; the loop
  // gives up after about 100 * 50 ms = 5 seconds.
  for (int i = 0; i < 100 && c.calls == 0; ++i) SleepEx(50, TRUE);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.bytes, 4096u);
  disk.Close(0);
  Completion refused;
  // A submission refused on a closed disk returns an error and still calls back, exactly once and
  // with no bytes.
  EXPECT_NE(disk.SubmitAsyncIo(0, page, 4096, 0, Record, &refused), 0u);
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.bytes, 0u);
  FreeDiskPage(page);
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskTransferTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param ? "Overlapped" : "Synchronous"; });

}  // namespace
