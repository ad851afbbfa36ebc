// Disk identity texts from canned INQUIRY pages, IDENTIFY blocks and SCSI
// addresses given in the machine description, and the bounded walks over
// the pages themselves.
#include "storage/disk_identity.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "support/disk_machine.h"

namespace {

std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

TEST(DiskIdentityTest, TextsByDevice) {
  const std::string longSerial(60, 'S');
  std::string longHex;
  for (size_t i = 0; i < longSerial.size(); ++i) longHex += "53";
  struct Case {
    const char* what;
    std::string fields;
    std::string expected;
  } cases[] = {
      // A SAS disk's 16-byte NAA identifier.
      {"naa16", "\"bus\": \"sas\"", "TROVEX__VIRTUAL_DISK_0__6001405F7A0E00000000000000000001"},
      // An ATA disk's 8-byte NAA is neither: the serial-number page is used.
      {"naa8", "\"bus\": \"sata\", \"identity\": {\"serial\": \"SER 1\"}", "ATA_____VIRTUAL_DISK_1__SER_1"},
      // No INQUIRY at all: the IDENTIFY model and serial, blanks as '_'.
      {"ata", "\"bus\": \"sata\", \"identity\": {\"inquiry\": false, \"model\": \"TROVEX TEST DISK 0\", "
              "\"serial\": \"TRX 0001\"}",
       "TROVEX_TEST_DISK_0TRX_0001"},
      // Page 0x83 listed but refused with a check condition: the serial page.
      {"refused83", "\"bus\": \"scsi\", \"identity\": {\"vpd00\": \"00 00 00 03 00 80 83\", \"vpd83\": false, "
                    "\"serial\": \"ABC\"}",
       "TROVEX__VIRTUAL_DISK_3__ABC"},
      // A serial longer than the room left is cut at 63 characters.
      {"long", "\"bus\": \"scsi\", \"identity\": {\"vpd83\": false, \"vpd80\": \"00 80 00 3c " + longHex + "\"}",
       ("TROVEX__VIRTUAL_DISK_4__" + longSerial).substr(0, 63)},
      // Nothing but the SCSI address.
      {"address", "\"bus\": \"nvme\", \"identity\": {\"inquiry\": false, \"ataIdentify\": false, "
                  "\"scsiAddress\": [1, 2, 10, 0]}",
       "{01-02-0A-00}"},
  };
  DiskMachine m;
  for (const Case& c : cases) ASSERT_TRUE(m.AddDisk("1M", "true", c.fields)) << c.what << m.lastOutput;
  ASSERT_TRUE(m.AddDisk("1M", "true", "\"bus\": \"nvme\", \"identity\": {\"inquiry\": false, \"ataIdentify\": false, "
                                      "\"scsiAddress\": false}"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    WCHAR text[DISK_IDENTITY_CHARS];
    std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(i);
    ASSERT_EQ(GetDiskIdentity(path.c_str(), text), 0u);
    EXPECT_EQ(Narrow(text), cases[i].expected);
  }
  WCHAR text[DISK_IDENTITY_CHARS] = {L'x'};
  std::wstring none = L"\\\\.\\PhysicalDrive" + std::to_wstring(std::size(cases));
  EXPECT_EQ(GetDiskIdentity(none.c_str(), text), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(text[0], 0);
  EXPECT_NE(GetDiskIdentity(L"\\\\.\\PhysicalDrive99", text), 0u);

  // A disk held by a reader that shares no writing still tells its identity:
  // the query only reads.
  HANDLE held = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_EQ(GetDiskIdentity(L"\\\\.\\PhysicalDrive0", text), 0u);
  EXPECT_EQ(Narrow(text), cases[0].expected);
  CloseHandle(held);
}

TEST(DiskIdentityTest, DescriptorWalkStaysInsideThePage) {
  struct Case {
    const char* what;
    std::vector<BYTE> page;
    size_t returned;  // 0: the page's size
    bool intelRaid;
    std::string expected;
  } cases[] = {
      {"eui64", {0, 0x83, 0, 12, 1, 2, 0, 8, 1, 2, 3, 4, 5, 6, 7, 0xAB}, 0, false, "01020304050607AB"},
      {"skips others",
       {0, 0x83, 0, 18, 2, 1, 0, 2, 'x', 'y', 1, 3, 0, 8, 9, 9, 9, 9, 9, 9, 9, 9}, 0, false, ""},
      {"second descriptor", {0, 0x83, 0, 16, 2, 1, 0, 0, 1, 2, 0, 8, 0xA, 0xB, 0xC, 0xD, 1, 2, 3, 4}, 0, false,
       "0A0B0C0D01020304"},
      {"cut by the page length", {0, 0x83, 0, 8, 1, 2, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, false, ""},
      {"cut by the bytes returned", {0, 0x83, 0, 12, 1, 2, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 14, false, ""},
      {"descriptor longer than the page", {0, 0x83, 0, 8, 1, 3, 0, 250, 1, 2, 3, 4}, 0, false, ""},
      {"intel raid eui 16",
       {0, 0x83, 0, 20, 1, 2, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, true,
       "0102030405060708090A0B0C0D0E0F10"},
      {"eui 16 elsewhere", {0, 0x83, 0, 20, 1, 2, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0,
       false, ""},
      {"too short", {0, 0x83, 0}, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PickDeviceIdentifier(c.page.data(), c.returned ? c.returned : c.page.size(), c.intelRaid), c.expected);
  }
}

TEST(DiskIdentityTest, AtaStringsAndSanitizing) {
  std::vector<BYTE> identify(512, 0);
  const char model[] = "MODEL X ";  // stored two characters per word, swapped
  for (size_t i = 0; i < 40; ++i) identify[2 * 27 + (i ^ 1)] = i < 8 ? model[i] : ' ';
  const char serial[] = "  S\x01N";
  for (size_t i = 0; i < 20; ++i) identify[2 * 10 + (i ^ 1)] = i < 5 ? serial[i] : ' ';
  EXPECT_EQ(AtaModelAndSerial(identify.data()), "MODEL_X__S_N");
  const BYTE bytes[] = {'a', ' ', 0x7F, 0x21, 0x7E, 0};
  EXPECT_EQ(SanitizeIdentityBytes(bytes, sizeof bytes), "a__!~_");
}

}  // namespace
