// Where the disk target writes image extents: moved with their partitions
// under a new layout, kept outside partitions, and held inside the chosen
// destination partition.
#include <gtest/gtest.h>

#include <vector>

#include "engine/disk_target_map.h"
#include "platform/errors.h"

namespace {

// One MiB in bytes, so layouts read as round figures: 11 * M is byte offset 0xB00000.
constexpr LONGLONG M = 0x100000;

struct Entry {
  LONGLONG start;
  LONGLONG length;
  DWORD number;
  BYTE type;
};

// Builds an MBR layout in a zeroed buffer, so the fields not set here stay 0, and hands its bytes
// to the holder. Entries keep their order, so an entry's position in the list is its table index.
void Fill(DriveLayoutHolder& holder, const std::vector<Entry>& entries) {
  std::vector<BYTE> bytes(DriveLayoutSize(entries.size()));
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
  layout->PartitionStyle = PARTITION_STYLE_MBR;
  layout->PartitionCount = static_cast<DWORD>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    layout->PartitionEntry[i].StartingOffset.QuadPart = entries[i].start;
    layout->PartitionEntry[i].PartitionLength.QuadPart = entries[i].length;
    layout->PartitionEntry[i].PartitionNumber = entries[i].number;
    layout->PartitionEntry[i].Mbr.PartitionType = entries[i].type;
  }
  // A fatal assertion returns from Fill alone: the calling test goes on with the failure recorded.
  ASSERT_EQ(holder.AssignBytes(bytes.data(), bytes.size()), 0u);
}

// Partition 1 at 1M..101M, an extended partition 101M..301M holding
// partition 5 at 102M..202M.
const std::vector<Entry> kImage = {{1 * M, 100 * M, 1, 7}, {101 * M, 200 * M, 0, 5}, {0, 0, 0, 0},
                                   {0, 0, 0, 0},           {102 * M, 100 * M, 5, 7}, {0, 0, 0, 0},
                                   {0, 0, 0, 0},           {0, 0, 0, 0}};
// The same with partition 1 moved by 10M and partition 5 by 50M.
const std::vector<Entry> kMoved = {{11 * M, 100 * M, 1, 7}, {101 * M, 300 * M, 0, 5}, {0, 0, 0, 0},
                                   {0, 0, 0, 0},            {152 * M, 100 * M, 5, 7}, {0, 0, 0, 0},
                                   {0, 0, 0, 0},            {0, 0, 0, 0}};

TEST(DiskTargetMap, WholeDiskOffsetsByTable) {
  DriveLayoutHolder image;
  DriveLayoutHolder moved;
  Fill(image, kImage);
  Fill(moved, kMoved);
  struct MapCase {
    const char* name;
    ULONGLONG offset;
    ULONGLONG length;
    DWORD expected;
    // Compared only when the call succeeds, so the refused rows just carry 0.
    ULONGLONG mapped;
  };
  // An extent keeps its distance from its partition's start: 150M + 512 lies 48M + 512 into
  // partition 5, which now starts at 152M, giving 200M + 512. The huge length makes offset plus
  // length wrap to 1M - 1, which a plain end check would accept.
  const std::vector<MapCase> cases = {
      {"boot record stays", 0, 512, 0, 0},
      {"gap before the first partition stays", 4096, 0x10000, 0, 4096},
      {"start of partition 1 moves", 1 * M, 0x10000, 0, 11 * M},
      {"inside partition 5 moves", 150 * M + 512, 4096, 0, 200 * M + 512},
      {"extended boot record stays", 101 * M, 512, 0, 101 * M},
      {"last bytes of partition 1", 101 * M - 4096, 4096, 0, 111 * M - 4096},
      {"straddles the end of partition 1", 101 * M - 4096, 8192, 87, 0},
      {"runs from a gap into partition 1", 1 * M - 4096, 8192, 87, 0},
      {"huge length", 1 * M, ~0ull, 87, 0},
  };
  for (const MapCase& c : cases) {
    ULONGLONG mapped = 0;
    const DWORD result = MapImageOffset(image, &moved, c.offset, c.length, &mapped);
    EXPECT_EQ(result, c.expected) << c.name;
    if (result == 0) {
      EXPECT_EQ(mapped, c.mapped) << c.name;
    }
    // Without a new layout every offset is written where it was read.
    EXPECT_EQ(MapImageOffset(image, nullptr, c.offset, c.length, &mapped), 0u) << c.name;
    // This holds for the rows refused above too, the straddling and huge lengths included.
    EXPECT_EQ(mapped, c.offset) << c.name;
  }
}

TEST(DiskTargetMap, NewLayoutThatCannotHoldThePartitionIsRefused) {
  DriveLayoutHolder image;
  DriveLayoutHolder shrunk;
  DriveLayoutHolder shorter;
  Fill(image, kImage);
  std::vector<Entry> small = kMoved;
  // Partition 5 now covers 152M..162M. The extent at 150M lies 48M into it, past the new end,
  // while the one at 103M lies 1M in and maps to 153M: the refusal is per extent, not for the
  // whole partition.
  small[4].length = 10 * M;
  Fill(shrunk, small);
  // A table of one entry has no counterpart for partition 5, neither at its index nor by its
  // number.
  Fill(shorter, {{1 * M, 100 * M, 1, 7}});
  ULONGLONG mapped = 0;
  EXPECT_EQ(MapImageOffset(image, &shrunk, 150 * M, 4096, &mapped), 87u);
  EXPECT_EQ(MapImageOffset(image, &shrunk, 103 * M, 4096, &mapped), 0u);
  EXPECT_EQ(mapped, 153 * M);
  EXPECT_EQ(MapImageOffset(image, &shorter, 150 * M, 4096, &mapped), 87u);
}

TEST(DiskTargetMap, ImagePartitionOfAnExtent) {
  DriveLayoutHolder image;
  Fill(image, kImage);
  // 99 is no index in this table, so the first check below passes only if the call stores one.
  DWORD index = 99;
  EXPECT_EQ(FindImagePartition(image, 150 * M, 4096, &index), 0u);
  // The result is the table index, not the partition number: partition 5 sits in entry 4.
  EXPECT_EQ(index, 4u);
  // An extent that fills the partition exactly, 1M..101M, still belongs to it.
  EXPECT_EQ(FindImagePartition(image, 1 * M, 100 * M, &index), 0u);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(FindImagePartition(image, 0, 512, &index), DISK_TARGET_NO_PARTITION);
  // Inside the extended partition but in no logical drive.
  EXPECT_EQ(FindImagePartition(image, 250 * M, 512, &index), DISK_TARGET_NO_PARTITION);
  // Runs from 200M to 204M, across the end of partition 5 at 202M, which is an error rather than
  // no partition.
  EXPECT_EQ(FindImagePartition(image, 200 * M, 4 * M, &index), 87u);
  DriveLayoutHolder empty;
  // A holder that was never filled gives a code of its own, distinct from an offset outside the
  // partitions.
  EXPECT_EQ(FindImagePartition(empty, 0, 512, &index), 13u);
}

TEST(DiskTargetMap, PartitionWritesStayInTheChosenDestination) {
  struct WriteCase {
    const char* name;
    DWORD number;
    // A bit mask in which partition n has bit (n - 1) % 32: number 2 is 0x2, and number 33 falls
    // on bit 0 again. Number 0 has no bit and is refused even with the full mask.
    DWORD set;
    ULONGLONG offset;
    ULONGLONG length;
    DWORD expected;
  };
  const ULONGLONG size = 100 * M;
  // In the wrapping row, 512 plus the largest 64-bit length comes to 511, below the size, so the
  // sum alone cannot show the overrun.
  const std::vector<WriteCase> cases = {
      {"inside", 2, 0x2, 0, 4096, 0},
      {"up to the end", 2, 0x2, size - 4096, 4096, 0},
      {"past the end", 2, 0x2, size - 4096, 8192, 87},
      {"offset past the end", 2, 0x2, size + 512, 512, 87},
      {"wrapping length", 2, 0x2, 512, ~0ull, 87},
      {"not in the set", 3, 0x2, 0, 4096, 87},
      {"number 33 shares bit 0", 33, 0x1, 0, 4096, 0},
      {"number 0", 0, 0xFFFFFFFF, 0, 4096, 87},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(CheckPartitionWrite(c.number, c.set, size, c.offset, c.length), c.expected) << c.name;
  }
}

}  // namespace
