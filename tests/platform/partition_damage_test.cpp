// Damaged tables, made by hand in memory: the reader must end, list nothing
// outside the disk, and never size a buffer from a field it has not checked.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/errors.h"
#include "platform/src/partition_bytes.h"
#include "support/machine_fixture.h"

namespace {

constexpr std::uint64_t kDiskBytes = 16 << 20;  // 32768 sectors of 512 bytes
// The container covers sectors 2048 to 32047 and ends before the disk does, which leaves room for
// an entry outside the one but inside the other.
constexpr std::uint32_t kExtStart = 2048, kExtSectors = 30000;

// Fills one 16-byte slot: type at 4, relative start at 8, sector count at 12, little-endian. It
// also writes the boot signature each time, so a test that damages the signature must do so after
// its last PutSlot on that sector.
void PutSlot(std::uint8_t* sector, int slot, BYTE type, std::uint32_t rel, std::uint32_t count) {
  std::uint8_t* p = sector + kMbrTableOffset + 16 * slot;
  p[4] = type;
  StoreLe32(p + 8, rel);
  StoreLe32(p + 12, count);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// An MBR whose slot 0 is an extended container at kExtStart.
MemoryDisk DiskWithContainer() {
  MemoryDisk d(kDiskBytes, 512);
  PutSlot(d.Sector(0), 0, PARTITION_XINT13_EXTENDED, kExtStart, kExtSectors);
  return d;
}

// One EBR at `lba` with a logical drive one sector behind it, linking to `next` (0: none).
void PutEbr(MemoryDisk& d, std::uint32_t lba, std::uint32_t logicalSectors, std::uint32_t next) {
  // A logical drive's start is relative to its own EBR, but the link below is relative to the
  // container: next 4000 is stored as 4000 - 2048 = 1952.
  PutSlot(d.Sector(lba), 0, PARTITION_IFS, 1, logicalSectors);
  if (next != 0) PutSlot(d.Sector(lba), 1, PARTITION_EXTENDED, next - kExtStart, 8);
}

// Damage is not an error to the caller: the reader must still succeed and return a buffer whose
// size fits the count it reports.
std::vector<std::uint8_t> Read(MemoryDisk& d) {
  std::vector<std::uint8_t> layout;
  EXPECT_EQ(ReadDriveLayout(d, layout), ERROR_SUCCESS);
  EXPECT_EQ(layout.size(), DriveLayoutSize(LayoutHead(layout).PartitionCount));
  return layout;
}

// Unused entries keep their place in the layout with partition number 0, so the used ones have to
// be counted.
int UsedPartitions(const std::vector<std::uint8_t>& layout) {
  int n = 0;
  for (DWORD i = 0; i < LayoutHead(layout).PartitionCount; ++i) n += LayoutEntry(layout, i).PartitionNumber != 0;
  return n;
}

TEST(PartitionDamage, EbrChainThatLoopsEnds) {
  MemoryDisk d = DiskWithContainer();
  PutEbr(d, kExtStart, 100, 4000);
  PutEbr(d, 4000, 100, kExtStart);  // back to the first record
  auto layout = Read(d);
  // Four MBR slots and four for each of the two EBRs; a record visited twice would add four more.
  EXPECT_EQ(LayoutHead(layout).PartitionCount, 12u);
  EXPECT_EQ(UsedPartitions(layout), 2);

  MemoryDisk self = DiskWithContainer();
  PutEbr(self, kExtStart, 100, 4000);
  PutEbr(self, 4000, 100, 4000);  // to itself
  EXPECT_EQ(LayoutHead(Read(self)).PartitionCount, 12u);
}

TEST(PartitionDamage, EbrChainIsCutAtTheLimit) {
  MemoryDisk d = DiskWithContainer();
  // Must exceed kMaxExtendedBootRecords for the cut to show. The last record is at 2048 + 16 * 299
  // = 6832, well inside the container, so only the limit can end the chain.
  const std::uint32_t records = 300;
  for (std::uint32_t i = 0; i < records; ++i) {
    std::uint32_t lba = kExtStart + 16 * i;
    PutEbr(d, lba, 8, i + 1 < records ? lba + 16 : 0);
  }
  auto layout = Read(d);
  EXPECT_EQ(LayoutHead(layout).PartitionCount, 4 + 4 * kMaxExtendedBootRecords);
  EXPECT_EQ(UsedPartitions(layout), static_cast<int>(kMaxExtendedBootRecords));
}

TEST(PartitionDamage, EntriesOutsideTheDiskOrContainerAreNotListed) {
  MemoryDisk d = DiskWithContainer();
  PutSlot(d.Sector(0), 1, PARTITION_IFS, 32000, 5000);          // runs past the disk end
  // In 32 bits this start plus count would wrap to 0xF0 and seem to lie on the disk, so the sum
  // has to be made in a wider type.
  PutSlot(d.Sector(0), 2, PARTITION_IFS, 0xFFFFFFF0u, 0x100);   // starts past it
  PutSlot(d.Sector(kExtStart), 0, PARTITION_IFS, 1, 100);
  // Added to 2048 in 32 bits, this link would wrap to sector 1792, a place that exists.
  PutSlot(d.Sector(kExtStart), 1, PARTITION_EXTENDED, 0xFFFFFF00u, 8);  // link far outside
  // Starts at 2048 + 30000 = 32048, the first sector after the container but still on the disk, so
  // a check against the disk size alone would let it through.
  PutSlot(d.Sector(kExtStart), 2, PARTITION_IFS, kExtSectors, 10);      // logical past the container
  auto layout = Read(d);
  // The refused link adds no slots of its own.
  EXPECT_EQ(LayoutHead(layout).PartitionCount, 8u);
  for (int slot : {1, 2}) EXPECT_EQ(LayoutEntry(layout, slot).PartitionLength.QuadPart, 0) << slot;
  // Entry 4 is the first slot of the EBR. It gets number 1 because neither the container nor the
  // refused MBR entries use one up.
  EXPECT_EQ(LayoutEntry(layout, 4).PartitionNumber, 1u);
  EXPECT_EQ(LayoutEntry(layout, 5).PartitionLength.QuadPart, 0);
  EXPECT_EQ(LayoutEntry(layout, 6).PartitionLength.QuadPart, 0);
  for (DWORD i = 0; i < LayoutHead(layout).PartitionCount; ++i) {
    const auto& e = LayoutEntry(layout, i);
    EXPECT_LE(static_cast<std::uint64_t>(e.StartingOffset.QuadPart + e.PartitionLength.QuadPart), kDiskBytes);
  }
}

TEST(PartitionDamage, EbrWithoutBootSignatureEndsTheChain) {
  MemoryDisk d = DiskWithContainer();
  PutEbr(d, kExtStart, 100, 4000);
  PutEbr(d, 4000, 100, 0);
  d.Sector(4000)[511] = 0;
  auto layout = Read(d);
  // The record without a signature contributes no slots, not even empty ones.
  EXPECT_EQ(LayoutHead(layout).PartitionCount, 8u);
  EXPECT_EQ(UsedPartitions(layout), 1);
}

TEST(PartitionDamage, DiskWithoutTableIsRaw) {
  MemoryDisk blank(kDiskBytes, 512);
  auto layout = Read(blank);
  EXPECT_EQ(LayoutHead(layout).PartitionStyle, PARTITION_STYLE_RAW);
  EXPECT_EQ(LayoutHead(layout).PartitionCount, 0u);
  // A disk of one sector has no LBA 1, so looking for a GPT header there must not fail the read.
  MemoryDisk tiny(512, 512);
  EXPECT_EQ(LayoutHead(Read(tiny)).PartitionStyle, PARTITION_STYLE_RAW);
}

// A GPT made by our writer, with six partitions, to damage.
MemoryDisk GptDisk(std::vector<std::uint8_t>& layout) {
  MemoryDisk d(kDiskBytes, 512);
  layout.assign(DriveLayoutSize(6), 0);
  auto* head = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  head->PartitionStyle = PARTITION_STYLE_GPT;
  head->PartitionCount = 6;
  head->Gpt.DiskId = {0xD15C0000, 1, 0x4002, {0x80, 3, 4, 5, 6, 7, 8, 9}};
  for (int i = 0; i < 6; ++i) {
    auto& e = MutableLayoutEntry(layout, i);
    e.PartitionStyle = PARTITION_STYLE_GPT;
    // Partitions lie back to back from sector 2048; the sixth ends at 2048 + 6 * 4096 = 26624,
    // below the 32768 sectors of the disk.
    e.StartingOffset.QuadPart = (2048 + 4096ll * i) * 512;
    e.PartitionLength.QuadPart = 4096ll * 512;
    e.Gpt.PartitionType = PARTITION_BASIC_DATA_GUID;
    e.Gpt.PartitionId = {0xAA000000u + i, 1, 0x4002, {0x80, 3, 4, 5, 6, 7, 8, 9}};
  }
  EXPECT_EQ(WriteDriveLayout(d, layout.data(), layout.size()), ERROR_SUCCESS);
  // The caller gets the layout as read back, not as built above, so later comparisons are between
  // two results of the reader.
  layout = Read(d);
  return d;
}

// The CRC is computed with its own field at 16 set to zero, over the length stored at 12. That
// length must therefore be valid when this is called.
void FixHeaderCrc(std::uint8_t* header) {
  StoreLe32(header + 16, 0);
  StoreLe32(header + 16, GptCrc32(header, LoadLe32(header + 12)));
}

TEST(PartitionDamage, GptFallsBackToTheBackupHeader) {
  std::vector<std::uint8_t> good;
  MemoryDisk d = GptDisk(good);
  ASSERT_EQ(LayoutHead(good).PartitionCount, 6u);
  d.Sector(1)[40] ^= 0xFF;  // the first usable sector, under the header CRC
  EXPECT_EQ(Read(d), good);

  std::uint64_t last = kDiskBytes / 512 - 1;
  // Damages the stored CRC of the backup. With the primary already bad, no header is left.
  d.Sector(last)[16] ^= 0xFF;
  EXPECT_EQ(LayoutHead(Read(d)).PartitionStyle, PARTITION_STYLE_RAW);
}

TEST(PartitionDamage, GptFallsBackToTheBackupArray) {
  std::vector<std::uint8_t> good;
  MemoryDisk d = GptDisk(good);
  ASSERT_EQ(LayoutHead(good).PartitionCount, 6u);
  // Offset 72 of the header holds the first sector of its entry array.
  std::uint8_t* array = d.Sector(LoadLe64(d.Sector(1) + 72));
  array[40] ^= 0x5A;  // entry 0's last sector: the header stays sound, its array does not
  EXPECT_EQ(Read(d), good);

  std::uint64_t last = kDiskBytes / 512 - 1;
  // The backup header names its own copy of the array; with both copies damaged there is nothing
  // to fall back to.
  d.Sector(LoadLe64(d.Sector(last) + 72))[40] ^= 0x5A;
  EXPECT_EQ(LayoutHead(Read(d)).PartitionStyle, PARTITION_STYLE_RAW);
}

TEST(PartitionDamage, GptHeaderFieldsAreCheckedBeforeUse) {
  struct Case {
    const char* what;
    size_t offset;
    std::uint64_t value;
    int width;
  };
  const Case cases[] = {
      {"huge entry count", 80, 0x7FFFFFFF, 4},
      {"entry size below 128", 84, 64, 4},
      {"entry array past the disk", 72, 0xFFFFFFFFFFFF0000ull, 8},
      {"header size beyond the sector", 12, 4096, 4},
      {"last usable past the disk", 48, 1ull << 40, 8},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> good;
    MemoryDisk d = GptDisk(good);
    // Both headers get the same bad value, or the reader would use the intact backup and the case
    // would test nothing.
    for (std::uint64_t lba : {std::uint64_t{1}, kDiskBytes / 512 - 1}) {
      std::uint8_t* h = d.Sector(lba);
      if (c.width == 4)
        StoreLe32(h + c.offset, static_cast<std::uint32_t>(c.value));
      else
        StoreLe64(h + c.offset, c.value);
      // The new CRC makes the field check, not the checksum, reject the header. The size case is
      // left out because a length of 4096 would run the CRC past the 512-byte sector.
      if (c.offset != 12) FixHeaderCrc(h);
    }
    auto layout = Read(d);
    EXPECT_EQ(LayoutHead(layout).PartitionStyle, PARTITION_STYLE_RAW) << c.what;
  }
}

TEST(PartitionDamage, GptEntryPastTheDiskIsListedUnusedAndTheRestRenumbered) {
  std::vector<std::uint8_t> good;
  MemoryDisk d = GptDisk(good);
  // Entry 2 ends past the disk; the array CRC is fixed in both copies.
  for (std::uint64_t headerLba : {std::uint64_t{1}, kDiskBytes / 512 - 1}) {
    std::uint8_t* h = d.Sector(headerLba);
    std::uint8_t* array = d.Sector(LoadLe64(h + 72));
    // Entries are 128 bytes with the last sector at offset 40, so this is entry 2, ending far
    // beyond sector 32767.
    StoreLe64(array + 2 * 128 + 40, 1ull << 33);
    // The array CRC at 88 lies under the header CRC, so it must be stored before the header is
    // fixed. It covers all 128 entries of 128 bytes, not just the six in use.
    StoreLe32(h + 88, GptCrc32(array, 128 * 128));
    FixHeaderCrc(h);
  }
  // The others stay in their slots, numbered without it.
  auto layout = Read(d);
  ASSERT_EQ(LayoutHead(layout).PartitionCount, 6u);
  // Slot 2 shows as unused, and the later slots move up by one number but keep their index.
  const DWORD numbers[] = {1, 2, 0, 3, 4, 5};
  for (DWORD i = 0; i < 6; ++i) {
    EXPECT_EQ(LayoutEntry(layout, i).PartitionNumber, numbers[i]) << i;
    if (numbers[i] != 0)
      EXPECT_EQ(LayoutEntry(layout, i).StartingOffset.QuadPart, LayoutEntry(good, i).StartingOffset.QuadPart) << i;
  }
  EXPECT_EQ(LayoutEntry(layout, 2).PartitionLength.QuadPart, 0);
}

TEST(PartitionDamage, ProtectiveMbrOverBadGptIsRaw) {
  MemoryDisk d(kDiskBytes, 512);
  // Sectors 1 and 32767 are blank, so neither header exists. The protective entry must not be
  // listed as an ordinary MBR partition instead.
  PutSlot(d.Sector(0), 0, PARTITION_GPT_PROTECTIVE, 1, 32767);
  EXPECT_EQ(LayoutHead(Read(d)).PartitionStyle, PARTITION_STYLE_RAW);
}

}  // namespace
