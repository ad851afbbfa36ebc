// The GUID text parser, the OS version table and the flattening of drive
// layouts, including records that lie about their size or chain.
#include "storage/system_utils.h"
#include "storage/system_utils_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

TEST(ParseGuidString, ReadsTheBracedFormInEitherCase) {
  GUID guid{};
  ASSERT_EQ(ParseGuidString(L"{9dea862c-5cdd-4e70-ACC1-f32b344d4795}", &guid), 1);
  EXPECT_EQ(guid.Data1, 0x9dea862cu);
  EXPECT_EQ(guid.Data2, 0x5cdd);
  EXPECT_EQ(guid.Data3, 0x4e70);
  const BYTE last[8] = {0xac, 0xc1, 0xf3, 0x2b, 0x34, 0x4d, 0x47, 0x95};
  EXPECT_EQ(std::memcmp(guid.Data4, last, 8), 0);
}

TEST(ParseGuidString, RefusesOtherFormsAndLeavesTheOutputAlone) {
  const WCHAR* bad[] = {
      L"9dea862c-5cdd-4e70-acc1-f32b344d4795",     // no braces
      L"{9dea862c-5cdd-4e70-acc1-f32b344d479g}",   // not a hexadecimal digit
      L"{9dea862c-5cdd-4e70-acc1-f32b344d4795}x",  // one character too many
      L"{9dea862c-5cdd-4e70-acc1-f32b344d479}",    // one too few
      L"{9dea862c+5cdd-4e70-acc1-f32b344d4795}",   // separator out of place
      L"{9dea862c-5cdd-4e70-acc1f-32b344d4795}",
      L"(9dea862c-5cdd-4e70-acc1-f32b344d4795)",
      L"{ 9dea862-5cdd-4e70-acc1-f32b344d4795}",
      L"",
  };
  for (const WCHAR* text : bad) {
    SCOPED_TRACE(testing::Message() << static_cast<const void*>(text));
    GUID guid;
    std::memset(&guid, 0xA5, sizeof guid);
    EXPECT_EQ(ParseGuidString(text, &guid), 0);
    const std::vector<BYTE> untouched(sizeof guid, 0xA5);
    EXPECT_EQ(std::memcmp(&guid, untouched.data(), sizeof guid), 0);
  }
  GUID guid{};
  EXPECT_EQ(ParseGuidString(nullptr, &guid), 0);
}

TEST(OsVersionCode, FollowsTheVersionTable) {
  constexpr WORD kWs = 1, kServer = 3, kX86 = 0, kAmd64 = 9, kIa64 = 6;
  struct Case {
    DWORD major, minor;
    WORD product, arch;
    OsVersionCode code;
  } cases[] = {
      {5, 0, kWs, kX86, 1},           {5, 0, kServer, kX86, 2},
      {5, 1, kWs, kX86, 3},           {5, 1, kServer, kX86, 3},
      {5, 2, kWs, kX86, 4},           {5, 2, kWs, kAmd64, 0x80000003u},
      {5, 2, kServer, kX86, 4},       {5, 2, kServer, kAmd64, 0x80000004u},
      {6, 0, kWs, kX86, 5},           {6, 0, kServer, kX86, 6},
      {6, 1, kWs, kAmd64, 0x80000007u}, {6, 1, kServer, kX86, 8},
      {6, 2, kWs, kX86, 9},           {6, 2, kServer, kAmd64, 0x8000000Au},
      {6, 3, kWs, kAmd64, 0},         {10, 0, kWs, kX86, 0},
      {6, 1, kWs, kIa64, 0},          {6, 1, kWs, PROCESSOR_ARCHITECTURE_ARM64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " product " << c.product << " arch " << c.arch);
    EXPECT_EQ(OsVersionCodeFor(c.major, c.minor, c.product, c.arch), c.code);
  }
}

// An MBR layout record built entry by entry, in groups of four.
class LayoutBuilder {
 public:
  explicit LayoutBuilder(DWORD entries) : bytes_(DriveLayoutSize(entries), 0) {
    Record()->PartitionStyle = PARTITION_STYLE_MBR;
    Record()->PartitionCount = entries;
  }
  LayoutBuilder& Set(DWORD slot, BYTE type, DWORD number, LONGLONG length = 1 << 20) {
    PARTITION_INFORMATION_EX& e = Record()->PartitionEntry[slot];
    e.PartitionStyle = PARTITION_STYLE_MBR;
    e.PartitionNumber = number;
    e.PartitionLength.QuadPart = length;
    e.Mbr.PartitionType = type;
    return *this;
  }
  DRIVE_LAYOUT_INFORMATION_EX* Record() { return reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes_.data()); }
  std::vector<BYTE>& bytes() { return bytes_; }

 private:
  std::vector<BYTE> bytes_;
};

struct Flat {
  DWORD number;
  int container;
  int logical;
  bool operator==(const Flat&) const = default;
};

std::vector<Flat> Listed(const FlatPartitionEntry* out, DWORD count) {
  std::vector<Flat> flat;
  for (DWORD i = 0; i < count; ++i) {
    EXPECT_EQ(out[i].index, i);
    flat.push_back({out[i].partitionNumber, out[i].isExtendedContainer, out[i].isLogical});
  }
  return flat;
}

TEST(FlattenDriveLayout, ListsPrimariesTheContainerOnceAndLogicalDrivesInChainOrder) {
  // Group 0: two primaries, the container, an empty slot; then three EBRs,
  // each a logical drive and a link (the last without one).
  LayoutBuilder layout(16);
  layout.Set(0, PARTITION_IFS, 1).Set(1, PARTITION_FAT32, 2).Set(2, PARTITION_EXTENDED, 0);
  layout.Set(4, PARTITION_IFS, 5).Set(5, PARTITION_EXTENDED, 0);
  layout.Set(8, PARTITION_HUGE, 6).Set(9, PARTITION_XINT13_EXTENDED, 0);
  layout.Set(12, PARTITION_IFS, 7);
  FlatPartitionEntry out[16];
  DWORD count = 0;
  ASSERT_EQ(FlattenDriveLayout(layout.bytes().data(), layout.bytes().size(), out, 16, &count), ERROR_SUCCESS);
  EXPECT_EQ(Listed(out, count), (std::vector<Flat>{{1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}}));
  EXPECT_EQ(out[3].entry, &layout.Record()->PartitionEntry[4]);
}

TEST(FlattenDriveLayout, ChecksTheRecordAndTheOutputCapacity) {
  LayoutBuilder layout(8);
  layout.Set(0, PARTITION_IFS, 1).Set(1, PARTITION_EXTENDED, 0).Set(3, PARTITION_IFS, 4);
  layout.Set(4, PARTITION_IFS, 5);
  FlatPartitionEntry out[8];
  DWORD count = 99;
  // A count beyond the bytes, and a record shorter than its head.
  EXPECT_EQ(FlattenDriveLayout(layout.bytes().data(), DriveLayoutSize(7), out, 8, &count), ERROR_INVALID_DATA);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(FlattenDriveLayout(layout.bytes().data(), 40, out, 8, &count), ERROR_INVALID_DATA);
  layout.Record()->PartitionCount = 0xFFFFFFFFu;
  EXPECT_EQ(FlattenDriveLayout(layout.bytes().data(), layout.bytes().size(), out, 8, &count), ERROR_INVALID_DATA);
  layout.Record()->PartitionCount = 8;
  // The logical drive comes where the container stands, before partition 4.
  ASSERT_EQ(FlattenDriveLayout(layout.bytes().data(), layout.bytes().size(), out, 8, &count), ERROR_SUCCESS);
  EXPECT_EQ(Listed(out, count), (std::vector<Flat>{{1, 0, 0}, {0, 1, 0}, {5, 0, 1}, {4, 0, 0}}));
  // Too small an output: what fits, and 122.
  FlatPartitionEntry small[2];
  EXPECT_EQ(FlattenDriveLayout(layout.bytes().data(), layout.bytes().size(), small, 2, &count),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(count, 2u);
  // A container in the last group leads nowhere past the record's entries.
  layout.Set(5, PARTITION_EXTENDED, 0);
  ASSERT_EQ(FlattenDriveLayout(layout.bytes().data(), layout.bytes().size(), out, 8, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 4u);
}

TEST(FlattenDriveLayout, ACraftedChainWithTwoLinksPerGroupStaysLinear) {
  // Every group holds a logical drive and two links: followed naively this
  // doubles the walk at every group and lists drives many times over.
  constexpr DWORD kGroups = 40;
  LayoutBuilder layout(4 * kGroups);
  layout.Set(0, PARTITION_EXTENDED, 0).Set(1, PARTITION_EXTENDED, 0);
  for (DWORD g = 1; g < kGroups; ++g)
    layout.Set(4 * g, PARTITION_IFS, 4 + g).Set(4 * g + 1, PARTITION_EXTENDED, 0).Set(4 * g + 2, PARTITION_EXTENDED, 0);
  std::vector<FlatPartitionEntry> out(4 * kGroups);
  DWORD count = 0;
  ASSERT_EQ(FlattenDriveLayout(layout.bytes().data(), layout.bytes().size(), out.data(), 4 * kGroups, &count),
            ERROR_SUCCESS);
  EXPECT_EQ(count, kGroups);  // the container and one drive per later group
  EXPECT_EQ(out[count - 1].partitionNumber, 4 + kGroups - 1);
}

TEST(FlattenDriveLayout, GptLayoutsListEveryUsedEntryInOrder) {
  std::vector<BYTE> bytes(DriveLayoutSize(3), 0);
  auto* record = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
  record->PartitionStyle = PARTITION_STYLE_GPT;
  record->PartitionCount = 3;
  for (DWORD i = 0; i < 3; ++i) {
    record->PartitionEntry[i].PartitionStyle = PARTITION_STYLE_GPT;
    record->PartitionEntry[i].PartitionNumber = i + 1;
    record->PartitionEntry[i].PartitionLength.QuadPart = i == 1 ? 0 : 1 << 20;
    record->PartitionEntry[i].Gpt.PartitionType.Data1 = 5;  // would read as a container type byte
  }
  FlatPartitionEntry out[3];
  DWORD count = 0;
  ASSERT_EQ(FlattenDriveLayout(bytes.data(), bytes.size(), out, 3, &count), ERROR_SUCCESS);
  EXPECT_EQ(Listed(out, count), (std::vector<Flat>{{1, 0, 0}, {3, 0, 0}}));
}

}  // namespace
