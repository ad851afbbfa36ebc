// The chain of extended boot records a layout places, and which records an
// image may put back over it: hostile or damaged ones stay the layout's.
#include "storage/ebr_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/mbr_layout.h"

namespace {

constexpr UINT64 kSector = 512;
constexpr UINT64 kDiskSectors = 65536;  // a 32 MiB disk

using testsupport::MbrLayout;
using testsupport::MbrLayoutEntry;

// An entry of sectors `start` and `count`.
MbrLayoutEntry At(BYTE type, UINT64 start, UINT64 count, DWORD number) {
  return {start * kSector, count * kSector, number, type};
}
const MbrLayoutEntry kNone = {0, 0, 0, 0};

// Primary 1, an extended partition at 10240 - 51199, primary 3 at 53248;
// logical drives at 12288 and 24576, the second record at 22528 (as sfdisk
// lays the fixture out).
const std::vector<MbrLayoutEntry> kChain = {
    At(0x83, 2048, 8192, 1),  At(0x05, 10240, 40960, 0), At(0x83, 53248, 12288, 2), kNone,
    At(0x83, 12288, 8192, 3), At(0x05, 22528, 10240, 0), kNone,                     kNone,
    At(0x83, 24576, 8192, 4), kNone,                     kNone,                     kNone,
};

void PutSlot(std::vector<BYTE>& sector, int slot, BYTE boot, BYTE type, DWORD relative, DWORD count) {
  BYTE* s = sector.data() + 446 + 16 * slot;
  s[0] = boot;
  s[4] = type;
  std::memcpy(s + 8, &relative, 4);
  std::memcpy(s + 12, &count, 4);
}

// The first record as the table write makes it: logical 5 from the record,
// the link from the extended partition's start.
std::vector<BYTE> FirstRecord() {
  std::vector<BYTE> sector(kSector, 0);
  PutSlot(sector, 0, 0, 0x83, 12288 - 10240, 8192);
  PutSlot(sector, 1, 0, 0x05, 22528 - 10240, 10240);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

TEST(EbrRecordsTest, ChainRecordsByLayout) {
  const struct {
    const char* what;
    std::vector<MbrLayoutEntry> entries;
    std::vector<UINT64> records;
  } cases[] = {
      {"no extended partition", {At(0x83, 2048, 8192, 1), kNone, kNone, kNone}, {}},
      {"an empty extended partition", {At(0x0F, 2048, 8192, 0), kNone, kNone, kNone}, {2048}},
      {"two records", kChain, {10240, 22528}},
      // The link of the last record the layout has entries for names no
      // record of the layout.
      {"a link past the layout's records",
       {kChain.begin(), kChain.begin() + 8},
       {10240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<BYTE> layout = MbrLayout(c.entries);
    EXPECT_EQ(c.records,
              ChainRecordSectors(*reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data()), kSector));
  }
}

TEST(EbrRecordsTest, ARecordGoesBackOnlyWhereItAgreesWithTheLayout) {
  const std::vector<BYTE> layout = MbrLayout(kChain);
  const auto& written = *reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  const std::vector<UINT64> records = {10240, 22528};
  const struct {
    const char* what;
    void (*change)(std::vector<BYTE>&);
    const char* refused;  // what the reason says; null: the record goes back
  } cases[] = {
      {"as the table write makes it", [](std::vector<BYTE>&) {}, nullptr},
      {"boot code and a bootable type-0 placeholder",
       [](std::vector<BYTE>& s) {
         std::memcpy(s.data(), "boot code", 9);
         s[446 + 32] = 0x80;
       },
       nullptr},
      {"a logical drive past its extended partition, on the disk",
       [](std::vector<BYTE>& s) { PutSlot(s, 2, 0, 0x83, 51200 - 10240, 2048); }, nullptr},
      {"no boot signature", [](std::vector<BYTE>& s) { s[511] = 0; }, "it has no boot signature"},
      {"logical 5 one sector shorter", [](std::vector<BYTE>& s) { PutSlot(s, 0, 0, 0x83, 2048, 8191); },
       "its slot 1 does not hold the entry the layout lists there"},
      {"logical 5 of another type", [](std::vector<BYTE>& s) { s[446 + 4] = 0x07; },
       "its slot 1 does not hold the entry the layout lists there"},
      {"logical 5 bootable", [](std::vector<BYTE>& s) { s[446] = 0x80; },
       "its slot 1 does not hold the entry the layout lists there"},
      {"the link elsewhere", [](std::vector<BYTE>& s) { PutSlot(s, 1, 0, 0x05, 30000 - 10240, 10240); },
       "its slot 2 does not hold the entry the layout lists there"},
      {"the link gone", [](std::vector<BYTE>& s) { PutSlot(s, 1, 0, 0, 0, 0); },
       "its slot 2 does not hold the entry the layout lists there"},
      {"a second link", [](std::vector<BYTE>& s) { PutSlot(s, 3, 0, 0x0F, 40000 - 10240, 100); },
       "its slot 4 links to sector 40000, a record the layout does not list"},
      {"an entry past the disk's end", [](std::vector<BYTE>& s) { PutSlot(s, 2, 0, 0x83, 65500 - 10240, 100); },
       "its slot 3 (sectors 65500 - 65599) lies past the disk's end (65536 sectors)"},
      {"an entry whose length wraps",
       [](std::vector<BYTE>& s) { PutSlot(s, 2, 0, 0x83, 51200 - 10240, 0xFFFFFFFFu); },
       "its slot 3 (sectors 51200 - 4295018494) lies past the disk's end (65536 sectors)"},
      {"an entry over primary 3", [](std::vector<BYTE>& s) { PutSlot(s, 2, 0, 0x83, 54272 - 10240, 1024); },
       "its slot 3 (sectors 54272 - 55295) overlaps partition 2 (sectors 53248 - 65535)"},
      {"an entry over logical 6", [](std::vector<BYTE>& s) { PutSlot(s, 3, 0, 0x83, 32000 - 10240, 1024); },
       "its slot 4 (sectors 32000 - 33023) overlaps partition 4 (sectors 24576 - 32767)"},
      {"an entry over the next record", [](std::vector<BYTE>& s) { PutSlot(s, 2, 0, 0x83, 22000 - 10240, 1000); },
       "its slot 3 (sectors 22000 - 22999) covers the extended boot record at sector 22528"},
      {"an entry over its own record", [](std::vector<BYTE>& s) { PutSlot(s, 2, 0, 0x83, 0, 1); },
       "its slot 3 (sectors 10240 - 10240) covers the extended boot record at sector 10240"},
      {"a placeholder over primary 3", [](std::vector<BYTE>& s) { PutSlot(s, 3, 0x80, 0, 54272 - 10240, 1024); },
       "its slot 4 (sectors 54272 - 55295) overlaps partition 2 (sectors 53248 - 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> sector = FirstRecord();
    c.change(sector);
    const std::string why = WideToUtf8(RecordDisagreement(sector.data(), kSector, written, records, 0, kDiskSectors));
    if (c.refused == nullptr)
      EXPECT_EQ("", why);
    else
      EXPECT_EQ(c.refused, why);
  }
  // The second record: logical 6 as listed, the rest empty.
  std::vector<BYTE> second(kSector, 0);
  PutSlot(second, 0, 0, 0x83, 24576 - 22528, 8192);
  second[510] = 0x55;
  second[511] = 0xAA;
  EXPECT_EQ(L"", RecordDisagreement(second.data(), kSector, written, records, 1, kDiskSectors));
  // The first record's bytes as the second's: its entries are not the second's.
  EXPECT_NE(L"", RecordDisagreement(FirstRecord().data(), kSector, written, records, 1, kDiskSectors));
  EXPECT_NE(L"", RecordDisagreement(second.data(), kSector, written, records, 2, kDiskSectors));
}

}  // namespace
