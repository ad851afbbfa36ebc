// The partition manager against the independent tools: every layout it reads
// from a generated disk must say what sfdisk (fdisk for 4096-byte sectors)
// and sgdisk say; what it writes must pass their checks and read back equal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "platform/errors.h"
#include "support/machine_fixture.h"
#include "support/sfdisk_table.h"
#include "support/test_support.h"

namespace {

using testsupport::CommandResult;
using testsupport::Errors;
using testsupport::RunProgram;
using testsupport::IsExtendedType;
using testsupport::NodeNumber;
using testsupport::OraclePartition;
using testsupport::OracleTable;
using testsupport::SfdiskTable;
using testsupport::Upper;
using testsupport::TestMachine;

// fdisk is the tool that reads images with 4096-byte sectors.
OracleTable Fdisk4kTable(const std::string& image, bool gpt) {
  OracleTable t;
  t.label = gpt ? "gpt" : "dos";
  // The columns are named so that each row has the fixed field order read below. The Boot column
  // stays out, as its optional star would shift the fields.
  std::string columns = gpt ? "Device,Start,Sectors,Type-UUID,UUID" : "Device,Start,Sectors,Id";
  std::istringstream in(RunProgram({"fdisk", "-b", "4096", "-l", "-o", columns, image}).output);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    // The prefix is 17 characters long, so substr(17) is the identifier alone. Upper case matches
    // the forms that GuidText and the "0X%08X" format produce.
    if (line.rfind("Disk identifier: ", 0) == 0) t.id = Upper(line.substr(17));
    // Rows count only after the column header. The summary lines above it would otherwise be
    // parsed as partitions.
    if (line.rfind("Device", 0) == 0) {
      body = true;
      continue;
    }
    if (!body || line.empty()) continue;
    std::istringstream fields(line);
    OraclePartition o;
    std::string device;
    // The order follows the columns list above; start and size are in sectors, not bytes. Names
    // and the usable range are not filled in here, so ExpectGptMatches has tests that skip them.
    fields >> device >> o.start >> o.size >> o.type;
    if (gpt) fields >> o.uuid;
    o.node = NodeNumber(device);
    o.type = Upper(o.type);
    t.partitions.push_back(o);
  }
  return t;
}

// Stops at the first zero or after 36 units, since a name that fills the field has no terminator.
// Each unit is cut to one char, so the text is exact for ASCII names.
std::string NameText(const PARTITION_INFORMATION_EX& e) {
  std::string s;
  for (int i = 0; i < 36 && e.Gpt.Name[i] != 0; ++i) s += static_cast<char>(e.Gpt.Name[i]);
  return s;
}

// Windows lists the four MBR slots, then four entries per EBR; numbers go to
// primaries in slot order, then to logical drives in chain order.
void ExpectMbrMatches(const std::vector<std::uint8_t>& layout, const OracleTable& t, DWORD ss) {
  const auto& head = LayoutHead(layout);
  ASSERT_EQ(head.PartitionStyle, PARTITION_STYLE_MBR);
  char id[16];
  // The prefix is a capital 0X because the tool's identifier was upper-cased as a whole:
  // 0xa1b2c3d4 is compared as 0XA1B2C3D4.
  std::snprintf(id, sizeof id, "0X%08X", head.Mbr.Signature);
  EXPECT_EQ(t.id, id);
  std::vector<OraclePartition> logicals;
  // Counts the numbered primaries only. After the loop it is the base from which the logical
  // drives are numbered.
  DWORD number = 0;
  for (const auto& p : t.partitions) {
    // Nodes 1 to 4 are the MBR slots, and node n is entry n - 1. Higher nodes are logical drives,
    // kept in listed order for the second loop.
    if (p.node > 4) {
      logicals.push_back(p);
      continue;
    }
    const auto& e = LayoutEntry(layout, p.node - 1);
    EXPECT_EQ(static_cast<std::uint64_t>(e.StartingOffset.QuadPart), p.start * ss) << "slot " << p.node;
    EXPECT_EQ(static_cast<std::uint64_t>(e.PartitionLength.QuadPart), p.size * ss) << "slot " << p.node;
    char type[8];
    std::snprintf(type, sizeof type, "%X", e.Mbr.PartitionType);
    EXPECT_EQ(p.type, type) << "slot " << p.node;
    EXPECT_EQ(e.Mbr.HiddenSectors, p.start);
    // An extended partition has number 0 and uses none up: a primary, an extended and another
    // primary get 1, 0 and 2.
    EXPECT_EQ(e.PartitionNumber, IsExtendedType(p.type) ? 0u : ++number) << "slot " << p.node;
  }
  // Fatal on a mismatch, because the loop below indexes entries by this count. Two logical drives
  // need 4 + 4 * 2 = 12 entries.
  ASSERT_EQ(head.PartitionCount, 4 + 4 * logicals.size());
  for (size_t k = 0; k < logicals.size(); ++k) {
    int found = 0;
    // Record k owns the entries from 4 + 4 * k up to 7 + 4 * k, so the second logical drive (k =
    // 1) is looked for in entries 8 to 11.
    for (size_t i = 4 + 4 * k; i < 8 + 4 * k; ++i) {
      const auto& e = LayoutEntry(layout, i);
      if (e.PartitionLength.QuadPart == 0) continue;
      // A container entry inside a record is the link to the next EBR. It carries no number, may
      // not occur in the last record, and starts before the next logical drive because that drive
      // lies behind its own EBR.
      if (IsMbrContainerType(e.Mbr.PartitionType)) {
        EXPECT_EQ(e.PartitionNumber, 0u);
        ASSERT_LT(k + 1, logicals.size()) << "the last record links nowhere";
        EXPECT_LT(static_cast<std::uint64_t>(e.StartingOffset.QuadPart), logicals[k + 1].start * ss);
        continue;
      }
      ++found;
      EXPECT_EQ(static_cast<std::uint64_t>(e.StartingOffset.QuadPart), logicals[k].start * ss);
      EXPECT_EQ(static_cast<std::uint64_t>(e.PartitionLength.QuadPart), logicals[k].size * ss);
      // With two numbered primaries, number is 2 here, so the first logical drive (k = 0) must be
      // 3 and the second 4.
      EXPECT_EQ(e.PartitionNumber, number + k + 1);
    }
    // Besides a link, each record must describe exactly one drive. Without this check a record of
    // four empty entries would pass unnoticed.
    EXPECT_EQ(found, 1) << "record " << k;
  }
}

void ExpectGptMatches(const std::vector<std::uint8_t>& layout, const OracleTable& t, DWORD ss) {
  const auto& head = LayoutHead(layout);
  ASSERT_EQ(head.PartitionStyle, PARTITION_STYLE_GPT);
  EXPECT_EQ(GuidText(head.Gpt.DiskId), t.id);
  EXPECT_EQ(head.Gpt.MaxPartitionCount, 128u);
  // A last LBA of 0 means the tool's listing gave no usable range, so there is nothing to compare
  // with.
  if (t.lastLba != 0) {
    EXPECT_EQ(static_cast<std::uint64_t>(head.Gpt.StartingUsableOffset.QuadPart), t.firstLba * ss);
    // Both LBAs are inclusive, hence the + 1: first 34 and last 2014 make 1981 usable sectors.
    EXPECT_EQ(static_cast<std::uint64_t>(head.Gpt.UsableLength.QuadPart), (t.lastLba - t.firstLba + 1) * ss);
  }
  // Entries are paired with the tool's rows by position, so the counts must agree before the loop
  // indexes them.
  ASSERT_EQ(head.PartitionCount, t.partitions.size());
  for (size_t i = 0; i < t.partitions.size(); ++i) {
    const auto& p = t.partitions[i];
    const auto& e = LayoutEntry(layout, i);
    EXPECT_EQ(e.PartitionStyle, PARTITION_STYLE_GPT);
    EXPECT_EQ(static_cast<std::uint64_t>(e.StartingOffset.QuadPart), p.start * ss) << i;
    EXPECT_EQ(static_cast<std::uint64_t>(e.PartitionLength.QuadPart), p.size * ss) << i;
    EXPECT_EQ(GuidText(e.Gpt.PartitionType), p.type) << i;
    EXPECT_EQ(GuidText(e.Gpt.PartitionId), p.uuid) << i;
    if (!p.name.empty()) {
      EXPECT_EQ(NameText(e), p.name) << i;
    }
    // The number is the position in the record plus one, which also requires the entries to come
    // in the tool's order.
    EXPECT_EQ(e.PartitionNumber, i + 1);
  }
}

// One disk image of one generated machine: kind selects the machine and disk the image within it.
// The sector size also decides which tool serves as the oracle, and gpt which comparison runs.
struct DiskCase {
  const char* kind;
  int disk;
  DWORD sectorSize;
  bool gpt;
};

// A kind may appear twice with different disk indexes, so a case is identified by both together.
const DiskCase kDisks[] = {
    {"mbr", 0, 512, false},       {"extended", 0, 512, false},    {"gpt", 0, 512, true},
    {"gpt4k", 0, 4096, true},     {"mbr4k", 0, 4096, false},      {"filesystems", 0, 512, false},
    {"filesystems", 1, 512, true}, {"minimal", 0, 512, false},    {"minimal", 1, 512, true},
};

// The gpt flag matters for the fdisk branch only, where the columns must be chosen before the
// output is seen.
OracleTable Oracle(const DiskCase& c, const std::string& image) {
  return c.sectorSize == 512 ? SfdiskTable(image) : Fdisk4kTable(image, c.gpt);
}

class LayoutOfGeneratedDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(LayoutOfGeneratedDisk, MatchesTheIndependentTools) {
  const DiskCase& c = GetParam();
  TestMachine m(c.kind);
  ASSERT_TRUE(m.ok());
  ImageFileDisk disk(m.Image(c.disk), c.sectorSize);
  ASSERT_TRUE(disk.ok());
  std::vector<std::uint8_t> layout;
  ASSERT_EQ(ReadDriveLayout(disk, layout), ERROR_SUCCESS);
  // The buffer must end right after the last entry that the count announces, with no spare bytes.
  ASSERT_EQ(layout.size(), DriveLayoutSize(LayoutHead(layout).PartitionCount));
  OracleTable t = Oracle(c, m.Image(c.disk));
  // A tool that failed to run would leave this list empty, and the MBR comparison would then check
  // no slot at all.
  ASSERT_FALSE(t.partitions.empty());
  if (c.gpt)
    ExpectGptMatches(layout, t, c.sectorSize);
  else
    ExpectMbrMatches(layout, t, c.sectorSize);
}

// Written back onto a blank disk of the same size, the record gives the very
// table the tools made, and their checks find nothing wrong.
TEST_P(LayoutOfGeneratedDisk, WrittenBackPassesTheToolsAndReadsBackEqual) {
  const DiskCase& c = GetParam();
  TestMachine m(c.kind);
  ASSERT_TRUE(m.ok());
  // The copy lives in the machine's own folder, beside no fixed path that two test runs could
  // share.
  std::string original = m.Image(c.disk), copy = m.Folder() + "/blank.img";
  ImageFileDisk source(original, c.sectorSize);
  std::vector<std::uint8_t> layout;
  ASSERT_EQ(ReadDriveLayout(source, layout), ERROR_SUCCESS);
  // Creates an all-zero file of the source's length. It must come before the device below, which
  // opens its file without creating it. The equal length matters because a GPT keeps its backup
  // table at the end of the disk.
  RunProgram({"truncate", "-s", std::to_string(source.Length()), copy});
  {
    // The inner block closes the copy before the tools open it.
    ImageFileDisk blank(copy, c.sectorSize);
    ASSERT_EQ(WriteDriveLayout(blank, layout.data(), layout.size()), ERROR_SUCCESS);
    std::vector<std::uint8_t> again;
    ASSERT_EQ(ReadDriveLayout(blank, again), ERROR_SUCCESS);
    // Compares the whole records byte for byte, so padding and unused entries must survive the
    // round trip too.
    EXPECT_EQ(again, layout);
  }
  // Error output is merged in, so a warning about only one of the images shows up as a difference.
  auto dump = [&](const std::string& image) {
    std::vector<std::string> cmd = c.sectorSize == 512 ? std::vector<std::string>{"sfdisk", "-d"}
                                                        : std::vector<std::string>{"fdisk", "-b", "4096", "-l"};
    cmd.push_back(image);
    std::string text = RunProgram(cmd, Errors::kMerge).output;
    // The two paths differ, and both tools print them, so each occurrence becomes the same word.
    // The search restarts from the beginning after each replacement and ends when no path is left.
    for (size_t at; (at = text.find(image)) != std::string::npos;) text.replace(at, image.size(), "IMAGE");
    return text;
  };
  EXPECT_EQ(dump(copy), dump(original));
  // These checks run for 512-byte sectors only; the 4096-byte images rest on the comparison of the
  // fdisk listings above.
  if (c.sectorSize == 512) {
    CommandResult verify = RunProgram({"sfdisk", "--verify", copy}, Errors::kMerge);
    EXPECT_EQ(verify.status, 0) << verify.output;
    if (c.gpt) {
      std::string v = RunProgram({"sgdisk", "-v", copy}, Errors::kMerge).output;
      EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, LayoutOfGeneratedDisk, ::testing::ValuesIn(kDisks),
                         [](const auto& info) {
                           // The disk index keeps the names unique where a kind is listed twice,
                           // as in filesystems_disk0 and filesystems_disk1.
                           return std::string(info.param.kind) + "_disk" + std::to_string(info.param.disk);
                         });

TEST(PartitionTable, GptMatchesSgdiskListing) {
  TestMachine m("gpt");
  ASSERT_TRUE(m.ok());
  ImageFileDisk disk(m.Image(0), 512);
  std::vector<std::uint8_t> layout;
  ASSERT_EQ(ReadDriveLayout(disk, layout), ERROR_SUCCESS);
  std::istringstream in(RunProgram({"sgdisk", "-p", m.Image(0)}).output);
  std::string line;
  size_t rows = 0;
  bool body = false;
  while (std::getline(in, line)) {
    // Rows are read only after the line holding both column titles; the summary above may contain
    // numbers as well.
    if (line.find("Number") != std::string::npos && line.find("Start") != std::string::npos) {
      body = true;
      continue;
    }
    if (!body) continue;
    std::istringstream f(line);
    size_t number;
    std::uint64_t start, end;
    // A line that does not begin with three numbers, such as a blank one, is no partition row.
    if (!(f >> number >> start >> end)) continue;
    // Checked before rows is advanced, so an extra row from the tool ends the test instead of
    // indexing past the record.
    ASSERT_LT(rows, LayoutHead(layout).PartitionCount);
    const auto& e = LayoutEntry(layout, rows++);
    EXPECT_EQ(e.PartitionNumber, number);
    EXPECT_EQ(static_cast<std::uint64_t>(e.StartingOffset.QuadPart), start * 512);
    // The end sector is inclusive: 2048 to 4095 is 2048 sectors, or 1048576 bytes.
    EXPECT_EQ(static_cast<std::uint64_t>(e.PartitionLength.QuadPart), (end - start + 1) * 512);
  }
  // Catches both missing rows and a listing whose header was never recognised, where the loop
  // would have compared nothing.
  EXPECT_EQ(rows, 6u);
}

// Every damaged record is refused with 87 before one sector is written.
struct BadRecord {
  const char* what;
  const char* kind;
  // Changes the record's bytes, the size that will be passed on, or both. Lowering size leaves the
  // vector at its full length, so only the announced size shrinks.
  std::function<void(std::vector<std::uint8_t>&, size_t& size)> damage;
};

// The head takes 48 bytes and each entry 144. Taking 144 from the size while the count stays
// therefore announces one entry more than the buffer holds. Each case names the machine whose
// first disk supplies the good record.
const BadRecord kBadRecords[] = {
    {"count beyond the buffer", "extended", [](auto& l, size_t& size) { size -= 144; }},
    {"head cut short", "gpt", [](auto& l, size_t& size) { size = 40; }},
    {"MBR count not a multiple of four", "extended",
     [](auto& l, size_t& size) {
       // Count and size drop by one entry together, so the size still fits and only the
       // multiple-of-four rule is broken.
       reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(l.data())->PartitionCount -= 1;
       size -= 144;
     }},
    {"primary past the disk end", "mbr",
     [](auto& l, size_t&) { MutableLayoutEntry(l, 3).PartitionLength.QuadPart = 1ll << 40; }},
    {"two primaries overlap", "mbr",
     [](auto& l, size_t&) {
       // Slot 0 now starts one sector after slot 1 does, inside it.
       MutableLayoutEntry(l, 0).StartingOffset.QuadPart = MutableLayoutEntry(l, 1).StartingOffset.QuadPart + 512;
     }},
    {"primary inside the extended partition", "extended",
     [](auto& l, size_t&) { MutableLayoutEntry(l, 2).StartingOffset.QuadPart = 30000ll * 512; }},
    {"offset off a sector boundary", "mbr", [](auto& l, size_t&) { MutableLayoutEntry(l, 1).StartingOffset.QuadPart += 1; }},
    {"negative length", "gpt", [](auto& l, size_t&) { MutableLayoutEntry(l, 2).PartitionLength.QuadPart = -512; }},
    {"logical drive outside its container", "extended",
     [](auto& l, size_t&) { MutableLayoutEntry(l, 4).StartingOffset.QuadPart = 220000ll * 512; }},
    {"logical drives overlap", "extended",
     [](auto& l, size_t&) {
       // Entries 4 and 8 open the first and second EBR records; both drives now begin at the same
       // byte.
       MutableLayoutEntry(l, 8).StartingOffset.QuadPart = MutableLayoutEntry(l, 4).StartingOffset.QuadPart;
     }},
    {"link that points nowhere", "extended",
     [](auto& l, size_t& size) {
       // Removes the last EBR's four entries, with their 576 bytes, but keeps the link to it in
       // the record before.
       reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(l.data())->PartitionCount -= 4;
       size -= 4 * 144;
     }},
    {"GPT entry before the first usable sector", "gpt",
     [](auto& l, size_t&) { MutableLayoutEntry(l, 0).StartingOffset.QuadPart = 512; }},
    {"GPT entries overlap", "gpt",
     [](auto& l, size_t&) { MutableLayoutEntry(l, 1).PartitionLength.QuadPart += 512 * 4096; }},
    {"GPT entry past the last usable sector", "gpt",
     [](auto& l, size_t&) { MutableLayoutEntry(l, 5).PartitionLength.QuadPart *= 64; }},
    {"more entries than the table holds", "gpt",
     [](auto& l, size_t&) { reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(l.data())->Gpt.MaxPartitionCount = 5000; }},
    {"entry of the other style", "gpt",
     [](auto& l, size_t&) { MutableLayoutEntry(l, 3).PartitionStyle = PARTITION_STYLE_MBR; }},
    {"RAW layout", "mbr",
     [](auto& l, size_t&) { reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(l.data())->PartitionStyle = PARTITION_STYLE_RAW; }},
};

class RefusedRecord : public ::testing::TestWithParam<BadRecord> {};

TEST_P(RefusedRecord, IsRefusedAndWritesNothing) {
  const BadRecord& b = GetParam();
  TestMachine m(b.kind);
  ASSERT_TRUE(m.ok());
  ImageFileDisk disk(m.Image(0), 512);
  std::vector<std::uint8_t> layout;
  ASSERT_EQ(ReadDriveLayout(disk, layout), ERROR_SUCCESS);
  // Taken before the damage, since the same vector is changed in place and the final comparison
  // needs the good record.
  std::vector<std::uint8_t> before = layout;
  size_t size = layout.size();
  b.damage(layout, size);
  EXPECT_EQ(WriteDriveLayout(disk, layout.data(), size), ERROR_INVALID_PARAMETER) << b.what;
  // The counter rises on each attempted write, even one the device refuses, so 0 means that
  // nothing was tried.
  EXPECT_EQ(disk.writes, 0) << b.what;
  std::vector<std::uint8_t> after;
  ASSERT_EQ(ReadDriveLayout(disk, after), ERROR_SUCCESS);
  EXPECT_EQ(after, before);
}

// Test names may hold only letters, digits and underscores, so "head cut short" becomes
// head_cut_short.
INSTANTIATE_TEST_SUITE_P(Records, RefusedRecord, ::testing::ValuesIn(kBadRecords), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(PartitionTable, NullOrTinyBufferIsRefused) {
  MemoryDisk disk(8 << 20, 512);
  EXPECT_EQ(WriteDriveLayout(disk, nullptr, 0), ERROR_INVALID_PARAMETER);
  // One byte less than the 48-byte head, the largest buffer that still cannot hold it.
  std::uint8_t small[47] = {};
  EXPECT_EQ(WriteDriveLayout(disk, small, sizeof small), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(disk.writes, 0);
}

// The steps build on one another: an MBR replaces the generated GPT, a new GPT replaces that MBR,
// and the last step removes the GPT.
TEST(PartitionTable, CreateAndDeleteTables) {
  TestMachine m("gpt");
  ASSERT_TRUE(m.ok());
  ImageFileDisk disk(m.Image(0), 512);
  CREATE_DISK mbr{};
  mbr.PartitionStyle = PARTITION_STYLE_MBR;
  mbr.Mbr.Signature = 0xA1B2C3D4;
  ASSERT_EQ(CreateDiskTable(disk, mbr), ERROR_SUCCESS);
  std::vector<std::uint8_t> layout;
  ASSERT_EQ(ReadDriveLayout(disk, layout), ERROR_SUCCESS);
  EXPECT_EQ(LayoutHead(layout).PartitionStyle, PARTITION_STYLE_MBR);
  EXPECT_EQ(LayoutHead(layout).Mbr.Signature, 0xA1B2C3D4u);
  // An empty MBR may still list its slots, so emptiness is judged by zero lengths and not by the
  // count.
  for (DWORD i = 0; i < LayoutHead(layout).PartitionCount; ++i) EXPECT_EQ(LayoutEntry(layout, i).PartitionLength.QuadPart, 0);
  // No GPT header may survive under the new MBR.
  EXPECT_EQ(SfdiskTable(m.Image(0)).label, "dos");

  CREATE_DISK gpt{};
  gpt.PartitionStyle = PARTITION_STYLE_GPT;
  // The first two bytes of the last field form a text group of their own, which is why the
  // expected string ends in 8001-020304050607.
  gpt.Gpt.DiskId = {0x12345678, 0x9ABC, 0x4DEF, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  gpt.Gpt.MaxPartitionCount = 128;
  ASSERT_EQ(CreateDiskTable(disk, gpt), ERROR_SUCCESS);
  ASSERT_EQ(ReadDriveLayout(disk, layout), ERROR_SUCCESS);
  EXPECT_EQ(LayoutHead(layout).PartitionStyle, PARTITION_STYLE_GPT);
  EXPECT_EQ(LayoutHead(layout).PartitionCount, 0u);
  EXPECT_EQ(GuidText(LayoutHead(layout).Gpt.DiskId), "12345678-9ABC-4DEF-8001-020304050607");
  std::string v = RunProgram({"sgdisk", "-v", m.Image(0)}, Errors::kMerge).output;
  EXPECT_NE(v.find("No problems found"), std::string::npos) << v;

  ASSERT_EQ(DeleteDiskTable(disk), ERROR_SUCCESS);
  ASSERT_EQ(ReadDriveLayout(disk, layout), ERROR_SUCCESS);
  EXPECT_EQ(LayoutHead(layout).PartitionStyle, PARTITION_STYLE_RAW);
  EXPECT_EQ(LayoutHead(layout).PartitionCount, 0u);
  EXPECT_EQ(layout.size(), DriveLayoutSize(0));
}

TEST(PartitionTable, GrowPartitionIntoFreeSpaceOnly) {
  TestMachine m("gpt");
  ASSERT_TRUE(m.ok());
  ImageFileDisk disk(m.Image(0), 512);
  DISK_GROW_PARTITION grow{};
  grow.PartitionNumber = 6;  // the last one, with free space behind it
  // One MiB, which is 2048 sectors of 512 bytes; the tool must then see 40960 + 2048 = 43008
  // sectors.
  grow.BytesToGrow.QuadPart = 1 << 20;
  ASSERT_EQ(GrowPartition(disk, grow), ERROR_SUCCESS);
  OracleTable t = SfdiskTable(m.Image(0));
  ASSERT_EQ(t.partitions.size(), 6u);
  EXPECT_EQ(t.partitions[5].size, 40960u + 2048u);

  grow.PartitionNumber = 1;  // runs into partition 2
  // Taken after the successful growth, which itself wrote to the disk, so that only writes by the
  // two refused calls would show.
  int writes = disk.writes;
  EXPECT_EQ(GrowPartition(disk, grow), ERROR_INVALID_PARAMETER);
  // The disk has six partitions, so this number matches none of them.
  grow.PartitionNumber = 9;
  EXPECT_EQ(GrowPartition(disk, grow), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(disk.writes, writes);
}

}  // namespace
