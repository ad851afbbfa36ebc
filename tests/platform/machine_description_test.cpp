// The machine description: defaults of the smallest form, every field of the
// full form kept, and a clear error naming field and disk for each bad one.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/errors.h"
#include "platform/src/machine_description.h"
#include "support/test_support.h"

namespace {

using testsupport::TempFolder;
using testsupport::TestMachine;

// Feeds JSON texts to the machine description parser and checks either the filled
// MachineDescription or the returned error code and message. Each test gets a fresh fixture, whose
// setup puts two image files in a temporary folder before anything is parsed. Inline texts go
// through Parse, which passes that folder along as the place where image names are looked up; two
// tests call LoadMachineDescription with a file path instead. Both routes leave their outcome in
// the members d and error, which the assertions then read. The table of bad texts runs through a
// derived fixture, one test for each entry.
class MachineDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"disk0.img", "disk1.img"}) {
      // The images must exist before parsing, because an image name without a file is refused.
      // Each holds 1 << 16 = 65536 bytes, and the bad offset entry in kBad counts on that size:
      // offset 65536 is the first byte past the end, and its expected message quotes the figure.
      // The temporary stream closes at the end of the statement, so the full size is on disk when
      // Parse runs.
      std::ofstream(folder / name, std::ios::binary) << std::string(1 << 16, '\0');
    }
  }
  // Returns the parser's Win32 code and leaves the details in d and error, so callers can stream
  // error into a failed assertion.
  DWORD Parse(const std::string& text) { return ParseMachineDescription(text, folder.path(), d, error); }

  TempFolder folder;
  MachineDescription d;
  std::string error;
};

TEST_F(MachineDescriptionTest, SmallestFormTakesDefaults) {
  ASSERT_EQ(Parse(R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}]})"), ERROR_SUCCESS) << error;
  ASSERT_EQ(d.disks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const MachineDisk& disk = d.disks[i];
    // The relative name from the text comes back joined to the folder: for i = 1 the path is the
    // folder's disk1.img.
    EXPECT_EQ(disk.image, folder / ("disk" + std::to_string(i) + ".img"));
    EXPECT_EQ(disk.sectorSize, 512u);
    EXPECT_EQ(disk.bus, BusTypeSata);
    EXPECT_FALSE(disk.friendlyName.empty());
    EXPECT_FALSE(disk.offline);
    EXPECT_FALSE(disk.readOnly);
    EXPECT_TRUE(disk.partitions.empty());
    // Generated identity: INQUIRY data, pages and an IDENTIFY block for SATA.
    ASSERT_TRUE(disk.identity.inquiry.has_value());
    // Standard INQUIRY data is at least 36 bytes long, up to the end of the product revision.
    EXPECT_GE(disk.identity.inquiry->size(), 36u);
    ASSERT_TRUE(disk.identity.ataIdentify.has_value());
    // An ATA IDENTIFY block is 256 words of 16 bits, hence 512 bytes.
    EXPECT_EQ(disk.identity.ataIdentify->size(), 512u);
    ASSERT_TRUE(disk.identity.scsiAddress.has_value());
    // The target id follows the disk's place in the list, so disks that give no address still get
    // different ones.
    EXPECT_EQ(disk.identity.scsiAddress->TargetId, i);
  }
  // Both entries differ only in their image, yet the generated serials and names must tell the two
  // disks apart.
  EXPECT_NE(d.disks[0].identity.serial, d.disks[1].identity.serial);
  EXPECT_NE(d.disks[0].friendlyName, d.disks[1].friendlyName);
  // Disk numbers start at 0, so a volume that was not given is marked by -1 rather than 0.
  EXPECT_EQ(d.systemVolume.disk, -1);
  EXPECT_EQ(d.bootManagerVolume.disk, -1);
}

TEST_F(MachineDescriptionTest, FullFormOfTheFixtureIsKept) {
  TestMachine m("filesystems");
  ASSERT_TRUE(m.ok());
  // The expected values below repeat what the "filesystems" machine's description holds, so a
  // change there has to be matched here.
  ASSERT_EQ(LoadMachineDescription(m.Description(), d, error), ERROR_SUCCESS) << error;
  ASSERT_EQ(d.disks.size(), 2u);
  EXPECT_EQ(d.disks[0].friendlyName, L"Trovex Test Disk 0");
  EXPECT_EQ(d.disks[0].identity.serial, "TRX0000000000001");
  EXPECT_EQ(d.disks[1].bus, BusTypeUsb);
  EXPECT_TRUE(d.disks[1].removable);
  ASSERT_EQ(d.disks[0].partitions.size(), 8u);
  // The list index counts from 0 while partition numbers come from the description, so
  // partitions[1] is partition 2 here.
  const MachinePartition& c = d.disks[0].partitions[1];
  EXPECT_EQ(c.number, 2u);
  EXPECT_EQ(c.letters, std::vector<std::wstring>{L"C:"});
  EXPECT_TRUE(c.inUse);
  EXPECT_EQ(d.disks[0].partitions[2].mountFolders, std::vector<std::wstring>{L"C:\\mnt\\fat32\\"});
  EXPECT_EQ(d.disks[0].partitions[4].volume, false);
  EXPECT_EQ(d.systemVolume.disk, 0);
  // This is the partition's number, not its list index: disk 0, partition 2 is the entry checked
  // above as c, with the letter C:.
  EXPECT_EQ(d.systemVolume.partition, 2u);
  EXPECT_EQ(d.bootManagerVolume.disk, 1);
  ASSERT_EQ(d.registry.size(), 3u);
  // Without this flag the loop would pass silently if no value had the name PagingFiles.
  bool sawPaging = false;
  for (const auto& v : d.registry) {
    if (v.name != L"PagingFiles") continue;
    sawPaging = true;
    EXPECT_EQ(v.type, REG_MULTI_SZ);
    // The strings of a multi-string value are kept as a list in texts; a plain string goes to
    // text, as RegistryValueForms shows.
    EXPECT_EQ(v.texts, std::vector<std::wstring>{L"C:\\pagefile.sys 0 0"});
  }
  EXPECT_TRUE(sawPaging);
}

TEST_F(MachineDescriptionTest, RegistryValueForms) {
  // A bare number takes its type from its size: 7 fits in 32 bits and becomes a DWORD, while
  // 8589934592 is 2^33 and becomes a QWORD. The object forms name the type outright, so {"qword":
  // 1} stays a QWORD although 1 would fit a DWORD. In the raw string the doubled backslash is
  // JSON's own escape for a single one in the key path.
  ASSERT_EQ(Parse(R"({"disks": [{"image": "disk0.img"}], "registry": {"HKEY_LOCAL_MACHINE\\K": {
      "s": "text", "n": 7, "big": 8589934592, "q": {"qword": 1}, "e": {"expand": "%SystemRoot%"},
      "b": {"binary": "01 02 ff"}, "": "default"}}})"),
            ERROR_SUCCESS)
      << error;
  // The map points into d.registry, so d must not be parsed again while it is in use. Looking
  // values up by name also keeps the checks free of the parser's order.
  std::map<std::wstring, const MachineRegistryValue*> byName;
  for (const auto& v : d.registry) byName[v.name] = &v;
  EXPECT_EQ(byName[L"s"]->type, REG_SZ);
  EXPECT_EQ(byName[L"n"]->type, REG_DWORD);
  EXPECT_EQ(byName[L"n"]->number, 7u);
  EXPECT_EQ(byName[L"big"]->type, REG_QWORD);
  EXPECT_EQ(byName[L"q"]->type, REG_QWORD);
  EXPECT_EQ(byName[L"e"]->type, REG_EXPAND_SZ);
  EXPECT_EQ(byName[L"b"]->bytes, (std::vector<std::uint8_t>{1, 2, 0xFF}));
  EXPECT_EQ(byName[L""]->text, L"default");
}

TEST_F(MachineDescriptionTest, DiskFaultsAreKeptAsTheirRules) {
  ASSERT_EQ(Parse(R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img", "faults": [
      {"on": "write", "offset": 4096, "error": 112},
      {"on": "control", "nth": 2, "error": 1117},
      {"on": "control", "code": 507988, "stall": true, "times": "always"},
      {"on": "read", "nth": 5, "stall": true, "times": 3}]}]})"),
            ERROR_SUCCESS)
      << error;
  ASSERT_EQ(d.disks.size(), 2u);
  EXPECT_TRUE(d.disks[0].faults.empty());
  const std::vector<IoFault>& f = d.disks[1].faults;
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].ops, FaultOps::Writes);
  EXPECT_EQ(f[0].offset, 4096u);
  // Zero stands for an nth that was not given; it cannot clash with a real count, since the parser
  // refuses "nth": 0.
  EXPECT_EQ(f[0].nth, 0u);
  EXPECT_EQ(f[0].error, 112u);
  EXPECT_FALSE(f[0].stall);
  // A rule without "times" fires once.
  EXPECT_EQ(f[0].times, 1);
  EXPECT_EQ(f[1].ops, FaultOps::Controls);
  EXPECT_EQ(f[1].nth, 2u);
  // Offset 0 is a real byte on the disk, so a missing offset is stored as all bits set instead.
  EXPECT_EQ(f[1].offset, ~0ull);
  EXPECT_EQ(f[1].control, 0u);
  EXPECT_EQ(f[1].error, 1117u);
  // The number follows the CTL_CODE layout: device type 7 << 16 is 458752, read and write access 3
  // << 14 is 49152, and function 0x15 << 2 is 84, which add up to 507988.
  EXPECT_EQ(f[2].control, 507988u);  // IOCTL_DISK_SET_DRIVE_LAYOUT_EX
  EXPECT_TRUE(f[2].stall);
  // A stall carries no error code, and a description giving both is refused.
  EXPECT_EQ(f[2].error, 0u);
  // "always" is stored as -1, outside the counts a description can give, which start at 1.
  EXPECT_EQ(f[2].times, -1);
  EXPECT_EQ(f[3].ops, FaultOps::Reads);
  EXPECT_EQ(f[3].times, 3);
}

// Only the start of the message is compared, so the parser may word the rest freely, but the field
// path and the first words are fixed by the table.
struct BadDescription {
  const char* text;
  const char* error;  // the start of the expected message
};

// Entries break one rule each, so the message can be pinned to one field. Some numbers sit where
// one check passes and another fails: sectorSize 131072 is 2^17, a power of two that only the
// upper limit stops, while 1000 fails the power of two check. 4294967296 is 2^32, one more than a
// dword can hold. Entries that fail at disks[1] after a good disks[0] show that the index in the
// path is the failing disk's own.
const BadDescription kBad[] = {
    {"{\"disks\": [", "machine description: not valid JSON"},
    {"[]", "machine description: must be an object"},
    {"{}", "disks: must be a list"},
    {"{\"disks\": []}", "disks: must be a list"},
    {"{\"disks\": [{}]}", "disks[0].image: is missing"},
    {"{\"disks\": [{\"image\": \"disk0.img\"}, {\"image\": 5}]}", "disks[1].image: must be a file name"},
    {"{\"disks\": [{\"image\": \"disk0.img\"}, {\"image\": \"nothere.img\"}]}", "disks[1].image: no such file"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"sectorSize\": 1000}]}", "disks[0].sectorSize: must be a power of two"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"sectorSize\": -512}]}", "disks[0].sectorSize: must be a non-negative"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"sectorSize\": 131072}]}", "disks[0].sectorSize: must be at most"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"bus\": \"firewire\"}]}", "disks[0].bus: unknown bus"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"readOnly\": \"yes\"}]}", "disks[0].readOnly: must be true or false"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"sectorsize\": 512}]}", "disks[0]: unknown field \"sectorsize\""},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"partitions\": {}}]}", "disks[0].partitions: must be a list"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"partitions\": [{\"volume\": true}]}]}",
     "disks[0].partitions[0].number: is missing"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"partitions\": [{\"number\": 0}]}]}",
     "disks[0].partitions[0].number: must be 1 or more"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"partitions\": [{\"number\": 1}, {\"number\": 1}]}]}",
     "disks[0].partitions[1].number: partition 1 is listed twice"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"partitions\": [{\"number\": 1, \"letters\": [\"CD:\"]}]}]}",
     "disks[0].partitions[0].letters[0]: must be a drive letter"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"partitions\": [{\"number\": 1, \"volume\": false, \"letters\": [\"D:\"]}]}]}",
     "disks[0].partitions[0]: letters and mount folders need a volume"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"identity\": {\"vpd83\": \"0g\"}}]}",
     "disks[0].identity.vpd83: must be hexadecimal bytes"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"identity\": {\"ataIdentify\": \"0011\"}}]}",
     "disks[0].identity.ataIdentify: must be 512 bytes"},
    {"{\"disks\": [{\"image\": \"disk0.img\", \"identity\": {\"scsiAddress\": [1, 2]}}]}",
     "disks[0].identity.scsiAddress: must be [port, path, target, lun]"},
    {R"({"disks": [{"image": "disk0.img", "faults": {}}]})", "disks[0].faults: must be a list"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"error": 5}]}]})", "disks[0].faults[0].on: is missing"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "flush", "error": 5}]}]})",
     "disks[0].faults[0].on: must be \"read\", \"write\" or \"control\""},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "nth": 2, "eror": 5}]}]})",
     "disks[0].faults[0]: unknown field \"eror\""},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "nth": 2}]}]})",
     "disks[0].faults[0]: needs \"error\" or \"stall\""},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "error": 5, "stall": true}]}]})",
     "disks[0].faults[0]: takes either \"error\" or \"stall\""},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "stall": false}]}]})",
     "disks[0].faults[0].stall: must be true when given"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "error": 0}]}]})",
     "disks[0].faults[0].error: must be an error code"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "error": "112"}]}]})",
     "disks[0].faults[0].error: must be a non-negative integer"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "nth": 0, "error": 5}]}]})",
     "disks[0].faults[0].nth: must be 1 or more"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "read", "nth": -1, "error": 5}]}]})",
     "disks[0].faults[0].nth: must be a non-negative integer"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "offset": 65536, "error": 5}]}]})",
     "disks[0].faults[0].offset: lies past the disk's end (65536 bytes)"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "control", "offset": 0, "error": 5}]}]})",
     "disks[0].faults[0].offset: is for reads and writes"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "code": 7, "error": 5}]}]})",
     "disks[0].faults[0].code: is for controls"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "error": 5, "times": 0}]}]})",
     "disks[0].faults[0].times: must be 1 or more"},
    {R"({"disks": [{"image": "disk0.img", "faults": [{"on": "write", "error": 5, "times": "often"}]}]})",
     "disks[0].faults[0].times: must be a count or \"always\""},
    {R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img", "faults": [7]}]})",
     "disks[1].faults[0]: must be an object"},
    {"{\"disks\": [{\"image\": \"disk0.img\"}], \"systemVolume\": {\"disk\": 3, \"partition\": 1}}",
     "systemVolume.disk: no disk 3"},
    {"{\"disks\": [{\"image\": \"disk0.img\"}], \"bootManagerVolume\": {\"disk\": 0}}",
     "bootManagerVolume: needs both disk and partition"},
    {"{\"disks\": [{\"image\": \"disk0.img\"}], \"registry\": {\"K\": {\"v\": [1]}}}",
     "registry[\"K\"][\"v\"]: must be a string"},
    {"{\"disks\": [{\"image\": \"disk0.img\"}], \"registry\": {\"K\": {\"v\": {\"dword\": 4294967296}}}}",
     "registry[\"K\"][\"v\"].dword: must be at most"},
};

// The base fixture derives from plain testing::Test, so the parameter interface is mixed in to
// make GetParam available beside Parse and the images.
class BadMachineDescription : public MachineDescriptionTest, public ::testing::WithParamInterface<BadDescription> {};

TEST_P(BadMachineDescription, IsRefusedWithItsFieldNamed) {
  EXPECT_EQ(Parse(GetParam().text), ERROR_INVALID_DATA);
  // Searching backwards from position 0 can match only at the very start, so the result is 0
  // exactly when the message begins with the expected text.
  EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << "got: " << error;
  // A refused text must leave no disks behind, even when an earlier entry in the list was good, as
  // with the missing nothere.img after disk0.img.
  EXPECT_TRUE(d.disks.empty());
}

INSTANTIATE_TEST_SUITE_P(Descriptions, BadMachineDescription, ::testing::ValuesIn(kBad));

TEST_F(MachineDescriptionTest, MissingFileIsNamed) {
  // A description file that is absent has its own code, apart from the ERROR_INVALID_DATA given
  // for bad content.
  EXPECT_EQ(LoadMachineDescription(folder / "none.json", d, error), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(error.find("none.json"), std::string::npos);
}

}  // namespace
