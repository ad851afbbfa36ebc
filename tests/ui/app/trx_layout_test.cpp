// Partition records from crafted drive layouts, malformed ones included:
// MBR tables and chains of extended boot records, GPT and volume layouts,
// empty slots, short and looping chains; and the lookups and masks over
// such records.
#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"

namespace {

// Feeds hand-made partition tables to the layout conversion and to the two functions that fill a
// disk record, and checks the records that come out. Mbr, Empty and Link make single entries;
// ShapeOf converts a vector of them and Shape turns the resulting tree into one line, so a failed
// case shows the whole tree. The conversion advances a running index, started at 1 here, whose
// final value is checked too. The tests share no state: each builds its own layouts and disks.
constexpr LONGLONG MiB = 1 << 20;

PARTITION_INFORMATION_EX Mbr(BYTE type, LONGLONG startMiB, LONGLONG lengthMiB, DWORD number) {
  PARTITION_INFORMATION_EX e{};
  e.PartitionStyle = PARTITION_STYLE_MBR;
  e.StartingOffset.QuadPart = startMiB * MiB;
  e.PartitionLength.QuadPart = lengthMiB * MiB;
  e.PartitionNumber = number;
  e.Mbr.PartitionType = type;
  return e;
}
// All zero bytes: style 0 is PARTITION_STYLE_MBR, with type 0 and length 0, which is how an unused
// table slot looks.
PARTITION_INFORMATION_EX Empty() { return PARTITION_INFORMATION_EX{}; }
// The entry of an extended boot record that leads to the next one; like the extended entry itself
// it carries partition number 0.
PARTITION_INFORMATION_EX Link(LONGLONG startMiB) { return Mbr(0x05, startMiB, 1, 0); }

// Records as text: "P1#1" is a primary of index 1 and number 1, "E2#0[...]"
// an extended record with its logical drives "L3#5".
std::string Shape(const std::vector<PartitionDesc>& list) {
  std::string out;
  for (const PartitionDesc& p : list) {
    if (!out.empty()) out += " ";
    // The type value picks the letter by position: 1 gives P, 2 E, 3 L. It must stay within the
    // literal.
    out += "?PEL"[p.Type];
    out += std::to_string(p.Index) + "#" + std::to_string(p.Entry.PartitionNumber);
    // An extended record without logical drives prints no brackets, so "E1#0" alone means that no
    // chain was read.
    if (!p.Children.empty()) out += "[" + Shape(p.Children) + "]";
  }
  return out;
}

std::string ShapeOf(int style, const std::vector<PARTITION_INFORMATION_EX>& entries) {
  std::vector<PartitionDesc> list;
  DWORD index = 1;
  TrxLayoutToPartitionList(list, style, entries.data(), static_cast<DWORD>(entries.size()), nullptr, index);
  return Shape(list) + " next " + std::to_string(index);
}

// Entries come in tables of four: the first is the MBR, each later one an extended boot record.
// Indices are handed out depth first. In the first case the primary takes 1, the extended record
// 2, its logical drives 3 and 4, and only then the last primary 5, though its partition number is
// 2. Types 0x05, 0x0F and 0x85 all count as extended.
TEST(TrxLayoutTest, MbrTablesAndChains) {
  const struct {
    const char* what;
    std::vector<PARTITION_INFORMATION_EX> entries;
    const char* shape;
  } cases[] = {
      {"primary, extended with two logical drives, primary",
       {Mbr(0x07, 1, 100, 1), Mbr(0x0F, 101, 300, 0), Mbr(0x83, 401, 100, 2), Empty(),
        Mbr(0x07, 102, 100, 3), Link(202), Empty(), Empty(),
        Mbr(0x83, 203, 100, 4), Empty(), Empty(), Empty()},
       "P1#1 E2#0[L3#3 L4#4] P5#2 next 6"},
      {"no extended in the first table: what follows is not read",
       {Mbr(0x07, 1, 100, 1), Mbr(0x0C, 101, 100, 2), Empty(), Empty(),
        Mbr(0x07, 300, 100, 3), Mbr(0x83, 400, 100, 4)},
       "P1#1 P2#2 next 3"},
      {"empty slots make no record and use no index",
       {Empty(), Mbr(0x07, 1, 100, 1), Empty(), Mbr(0x85, 200, 100, 0),
        Empty(), Empty(), Mbr(0x83, 201, 10, 2), Empty()},
       "P1#1 E2#0[L3#2] next 4"},
      {"an extended entry in a layout of two: no chain, no wrap",
       {Mbr(0x07, 1, 100, 1), Mbr(0x05, 101, 100, 0)}, "P1#1 E2#0 next 3"},
      {"an extended entry in a table of exactly four",
       {Mbr(0x05, 1, 100, 0), Empty(), Empty(), Empty()}, "E1#0 next 2"},
      {"a chain cut short: the last table has two entries",
       {Mbr(0x05, 1, 100, 0), Empty(), Empty(), Empty(), Mbr(0x07, 2, 10, 1), Link(20)},
       "E1#0[L2#1] next 3"},
      {"two extended entries in the MBR: one record, the chain walked once",
       {Mbr(0x05, 1, 100, 0), Mbr(0x0C, 200, 10, 1), Mbr(0x0F, 300, 100, 0), Mbr(0x07, 400, 10, 2),
        Mbr(0x07, 2, 10, 3), Empty(), Empty(), Empty()},
       "E1#0[L2#3] P3#1 P4#2 next 5"},
      {"two links in one extended boot record: the next table once",
       {Mbr(0x05, 1, 100, 0), Empty(), Empty(), Empty(),
        Mbr(0x07, 2, 10, 1), Link(20), Link(30), Empty(),
        Mbr(0x07, 21, 5, 2), Empty(), Empty(), Empty()},
       "E1#0[L2#1 L3#2] next 4"},
      {"a link before the logical drive of its table",
       {Mbr(0x05, 1, 100, 0), Empty(), Empty(), Empty(),
        Link(20), Mbr(0x07, 2, 10, 1), Empty(), Empty(),
        Mbr(0x07, 21, 5, 2), Empty(), Empty(), Empty()},
       "E1#0[L2#2 L3#1] next 4"},
  };
  // Entries are taken in slot order, so a link standing before its table's drive puts the next
  // table's drive first: number 2 gets index 2 and number 1 index 3. The layout of two matters
  // because the count is unsigned: 2 minus a table of 4 would be 4294967294.
  for (const auto& c : cases) EXPECT_EQ(ShapeOf(PARTITION_STYLE_MBR, c.entries), c.shape) << c.what;
}

TEST(TrxLayoutTest, GptRawAndVolumeLayoutsListEveryNonEmptyEntryAsPrimary) {
  std::vector<PARTITION_INFORMATION_EX> gpt;
  // Six entries, more than one MBR table holds, so a split into tables of four would lose some.
  for (DWORD i = 0; i < 6; ++i) {
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = PARTITION_STYLE_GPT;
    e.StartingOffset.QuadPart = (1 + 100 * i) * MiB;
    // The third entry has a type but no length and counts as empty: number 3 is missing from the
    // result, while the indices stay dense, as in "P3#4".
    e.PartitionLength.QuadPart = i == 2 ? 0 : 100 * MiB;
    e.PartitionNumber = i + 1;
    // A type GUID whose first byte reads as an MBR extended type.
    e.Gpt.PartitionType.Data1 = 0x05 + i * 0x100;
    gpt.push_back(e);
  }
  EXPECT_EQ(ShapeOf(PARTITION_STYLE_GPT, gpt), "P1#1 P2#2 P3#4 P4#5 P5#6 next 6");
  // The same type byte 0x05 that makes an extended record in an MBR layout is ignored under the
  // volume style.
  EXPECT_EQ(ShapeOf(static_cast<int>(TRX_VOLUME_LAYOUT_STYLE), {Mbr(0x05, 0, 100, 1)}), "P1#1 next 2");
  EXPECT_EQ(ShapeOf(PARTITION_STYLE_RAW, {}), " next 1");
}

TEST(TrxLayoutTest, LongAndBranchingChainsFinish) {
  // 400 extended boot records, one logical drive each.
  std::vector<PARTITION_INFORMATION_EX> chain = {Mbr(0x05, 1, 10000, 0), Empty(), Empty(), Empty()};
  // Each round adds one full table. The link of the last round has no table behind it, so the walk
  // must also stop at the end of the array.
  for (DWORD i = 0; i < 400; ++i) {
    chain.push_back(Mbr(0x07, 2 + 20 * i, 10, i + 1));
    chain.push_back(Link(20 + 20 * i));
    chain.push_back(Empty());
    chain.push_back(Empty());
  }
  std::vector<PartitionDesc> list;
  DWORD index = 1;
  TrxLayoutToPartitionList(list, 0, chain.data(), static_cast<DWORD>(chain.size()), nullptr, index);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Children.size(), 400u);
  // The extended record has index 1, so the 400 drives take 2 to 401.
  EXPECT_EQ(list[0].Children.back().Index, 401u);
  EXPECT_EQ(index, 402u);
  // Every record links twice: a walk per link would take 2^40 steps.
  std::vector<PARTITION_INFORMATION_EX> branching = {Mbr(0x05, 1, 10000, 0), Mbr(0x05, 1, 10000, 0), Empty(), Empty()};
  for (DWORD i = 0; i < 40; ++i) {
    branching.push_back(Mbr(0x07, 2 + 20 * i, 10, i + 1));
    branching.push_back(Link(20 + 20 * i));
    branching.push_back(Link(20 + 20 * i));
    branching.push_back(Empty());
  }
  list.clear();
  // The first walk left 402 here, and numbering would go on from there.
  index = 1;
  TrxLayoutToPartitionList(list, 0, branching.data(), static_cast<DWORD>(branching.size()), nullptr, index);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Children.size(), 40u);
}

// Partition number n sets bit n - 1, children included: 1, 5 and 6 give 0x01 + 0x10 + 0x20 = 0x31.
// The extended record's number 2 would have added 0x02.
TEST(TrxLayoutTest, MasksAndLookups) {
  auto record = [](int type, DWORD number, DWORD index) {
    PartitionDesc p;
    p.Type = type;
    p.Entry.PartitionNumber = number;
    p.Index = index;
    return p;
  };
  DiskDesc disk;
  disk.Partitions.push_back(record(PT_PRIMARY, 1, 1));
  PartitionDesc extended = record(PT_EXTENDED, 2, 2);
  extended.Children = {record(PT_LOGICAL, 5, 3), record(PT_LOGICAL, 6, 4)};
  disk.Partitions.push_back(extended);
  // The extended record adds no bit of its own: 1, 5 and 6.
  EXPECT_EQ(TrxPartitionNumberMask(disk.Partitions), 0x31u);
  // The mask has 32 bits, so number 33 falls on the bit of number 1: (33 - 1) mod 32 = 0. Number 0
  // sets no bit.
  EXPECT_EQ(TrxPartitionNumberMask({record(PT_PRIMARY, 33, 1), record(PT_PRIMARY, 0, 2)}), 0x1u);
  EXPECT_EQ(TrxPartitionNumberMask({}), 0u);

  disk.Partitions.push_back(record(PT_EXTENDED, 0, 7));
  // A nonzero number decides alone, so {1, 99} still finds record 1. With number 0 the index is
  // used, but only for a record whose own number is 0: {0, 7} finds one, {0, 2} does not, because
  // the record of index 2 has number 2.
  const struct {
    int number, index;
    DWORD foundIndex;  // 0: none
  } lookups[] = {{1, 0, 1}, {1, 99, 1}, {2, 0, 2}, {5, 0, 3}, {6, 0, 4}, {0, 7, 7}, {0, 2, 0}, {0, 0, 0}, {7, 0, 0},
                 {-1, 0, 0}};
  for (const auto& l : lookups) {
    // The cast selects the const overload; the call with the plain disk below takes the writable
    // one.
    const PartitionDesc* p = TrxFindPartition(static_cast<const DiskDesc&>(disk), l.number, l.index);
    EXPECT_EQ(p != nullptr ? p->Index : 0u, l.foundIndex) << l.number << "/" << l.index;
  }
  PartitionDesc* writable = TrxFindPartition(disk, 6, 0);
  ASSERT_NE(writable, nullptr);
  // The pointer leads into the disk's own vectors, not to a copy, so changing those vectors can
  // invalidate it.
  EXPECT_EQ(writable, &disk.Partitions[1].Children[1]);
}

TEST(TrxLayoutTest, SetDiskLayoutReplacesThePartitionsOnly) {
  DiskDesc disk;
  disk.Number = -1;
  disk.Alignment = 1;
  disk.Description = L"Backed up disk";
  // Stale records, which must be replaced and not appended to.
  disk.Partitions.resize(3);
  DriveLayoutHolder layout;
  ASSERT_EQ(layout.Allocate(4), 0u);
  // Slots 1 and 3 are left as allocated and must be skipped as empty.
  layout.layout->PartitionEntry[0] = Mbr(0x07, 1, 100, 1);
  layout.layout->PartitionEntry[2] = Mbr(0x0C, 200, 100, 2);
  ASSERT_EQ(TrxSetDiskLayout(disk, layout), 0u);
  EXPECT_EQ(Shape(disk.Partitions), "P1#1 P2#2");
  EXPECT_EQ(disk.Alignment, 1u);
  EXPECT_EQ(disk.Number, -1);
  // The disk holds a block of its own, equal in size, so the two holders do not share memory.
  EXPECT_NE(disk.Layout.layout, layout.layout);
  EXPECT_EQ(disk.Layout.Size(), layout.Size());
  DriveLayoutHolder none;
  // On failure the old layout and partitions are dropped as well, so the disk never shows records
  // of a layout it no longer has.
  EXPECT_EQ(TrxSetDiskLayout(disk, none), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_TRUE(disk.Partitions.empty());
  EXPECT_TRUE(disk.Layout.Empty());
  EXPECT_EQ(FormatDiskLayoutText(disk).utf8_string(), "Backed up disk, 0 Bytes, N/A layout");
}

TEST(TrxLayoutTest, AVolumeImageIsADiskOfOnePartition) {
  ImageBackupInfo info;
  info.VolumeName = L"\\\\?\\Volume{0f010e50-0002-4000-8000-000000000002}\\";
  // 3 GiB; the unsigned 64-bit literal keeps the shift from overflowing an int.
  info.SourceSize = 3ull << 30;
  info.TracksPerCylinder = 255;
  info.SectorsPerTrack = 63;
  info.BytesPerSector = 512;
  DiskDesc disk;
  disk.Partitions.resize(2);
  ASSERT_EQ(TrxBackupStorageVolumeToDisk(disk, info), 0u);
  EXPECT_EQ(disk.Number, -1);
  EXPECT_EQ(disk.DiskId, info.VolumeName);
  EXPECT_EQ(disk.Description, L"Backed up volume");
  EXPECT_EQ(disk.Length, info.SourceSize);
  EXPECT_EQ(disk.BytesPerSector, 512u);
  EXPECT_EQ(disk.Alignment, 2u);
  // Room for exactly one entry, which starts at offset 0 and spans the whole source.
  ASSERT_EQ(disk.Layout.Size(), DriveLayoutSize(1));
  EXPECT_EQ(disk.Layout.layout->PartitionStyle, TRX_VOLUME_LAYOUT_STYLE);
  ASSERT_EQ(Shape(disk.Partitions), "P1#1");
  EXPECT_EQ(disk.Partitions[0].Entry.StartingOffset.QuadPart, 0);
  EXPECT_EQ(static_cast<UINT64>(disk.Partitions[0].Entry.PartitionLength.QuadPart), info.SourceSize);
  EXPECT_EQ(FormatDiskLayoutText(disk).utf8_string(), "Backed up volume, 3.0 GB");
  EXPECT_EQ(FormatDiskNumber(disk).utf8_string(), "Backed up volume");
  // A copy keeps the made-up layout.
  DiskDesc copy;
  ASSERT_EQ(copy.Assign(disk), 0u);
  EXPECT_EQ(copy.Layout.layout->PartitionStyle, TRX_VOLUME_LAYOUT_STYLE);
  EXPECT_EQ(Shape(copy.Partitions), "P1#1");
}

}  // namespace
