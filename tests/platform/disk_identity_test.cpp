// Identity controls of described disks: INQUIRY and its pages through SCSI
// pass-through, SMART IDENTIFY, the SCSI address, and the checks of every
// offset a pass-through request carries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "support/test_support.h"

using testsupport::RunProgram;
using testsupport::TempFolder;

namespace {

// The caller's page: request at 0, sense at 60, data at 92.
struct PassThroughPage {
  // Takes 56 bytes in a 64-bit build; the four bytes of padding after it bring the sense area to
  // 60.
  SCSI_PASS_THROUGH spt;
  std::uint8_t pad[4];
  std::uint8_t sense[32];
  // 516 bytes from offset 92 end at 608, the length the tests pass for the whole page.
  std::uint8_t data[516];
};
static_assert(offsetof(PassThroughPage, sense) == 60 && offsetof(PassThroughPage, data) == 92);

// The folder is a member, so it outlives TearDown: the images are still there while the handles on
// them are closed.
class DiskIdentityTest : public ::testing::Test {
 protected:
  // A machine of one 1 MiB disk per identity object given.
  void Describe(const std::vector<std::string>& disks) {
    // One argument "bus": "scsi" becomes {"disks": [{"image": "d0.img", "bus": "scsi"}]}. An
    // argument must hold at least one field, since a comma is put before it.
    std::string json = "{\"disks\": [";
    for (size_t i = 0; i < disks.size(); ++i) {
      std::string image = "d" + std::to_string(i) + ".img";
      RunProgram({"truncate", "-s", "1M", folder / image});
      // The image names are relative, and the images lie in the same folder as machine.json.
      json += (i ? "," : "") + std::string("{\"image\": \"") + image + "\", " + disks[i] + "}";
    }
    json += "]}";
    std::ofstream(folder / "machine.json") << json;
    std::string path = folder / "machine.json";
    std::wstring error;
    ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str(), &error), ERROR_SUCCESS)
        << std::string(error.begin(), error.end());
  }
  HANDLE Open(int disk) {
    std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(disk);
    // Pass-through needs a handle with both read and write access, even for a command that only
    // reads.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    handles.push_back(h);
    return h;
  }
  // One INQUIRY as the identity code sends it; false when the control fails.
  bool Inquiry(HANDLE h, bool evpd, UCHAR page, PassThroughPage& p, DWORD* returned = nullptr) {
    // Wipes what an earlier command left, so the sense and data a test looks at come from this
    // call.
    std::memset(&p, 0, sizeof p);
    p.spt.Length = sizeof(SCSI_PASS_THROUGH);
    p.spt.CdbLength = 6;
    p.spt.SenseInfoLength = 24;
    p.spt.SenseInfoOffset = offsetof(PassThroughPage, sense);
    p.spt.DataIn = SCSI_IOCTL_DATA_IN;
    // The same 252 stands in the request and in byte 4 of the command: the first limits the
    // transfer, the second tells the disk how much it may send.
    p.spt.DataTransferLength = 252;
    p.spt.TimeOutValue = 6;
    p.spt.DataBufferOffset = offsetof(PassThroughPage, data);
    p.spt.Cdb[0] = 0x12;
    // This bit asks for a vital product data page; without it the disk gives its standard answer
    // and the page must be 0.
    p.spt.Cdb[1] = evpd ? 1 : 0;
    p.spt.Cdb[2] = page;
    p.spt.Cdb[4] = 252;
    DWORD n = 0;
    // One buffer serves as input and output, so the status, sense and real length come back in the
    // request itself. Success means only that the command was carried out: the disk's own verdict
    // is in ScsiStatus.
    BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &p, 608, &p, 608, &n, nullptr);
    if (returned) *returned = n;
    return ok != 0;
  }
  void TearDown() override {
    for (HANDLE h : handles) CloseHandle(h);
    UseMachineDescription(nullptr);
  }
  TempFolder folder;
  std::vector<HANDLE> handles;
};

TEST_F(DiskIdentityTest, ScsiDiskAnswersInquiryAndItsPages) {
  Describe({"\"bus\": \"sas\", \"identity\": {\"vendor\": \"SEAGATE\", \"product\": \"ST900MM0168\", \"serial\": \"S4030XYZ\"}"});
  HANDLE h = Open(0);
  PassThroughPage p;
  DWORD returned = 0;
  ASSERT_TRUE(Inquiry(h, false, 0, p, &returned));
  EXPECT_EQ(p.spt.ScsiStatus, 0);
  // The product name ends at byte 31 and the revision at byte 35, so a full standard answer has at
  // least 36 bytes.
  ASSERT_GT(p.spt.DataTransferLength, 35u);
  // The count returned covers the request and sense areas too: 92 bytes before the data, then what
  // the disk sent.
  EXPECT_EQ(returned, offsetof(PassThroughPage, data) + p.spt.DataTransferLength);
  // Fixed fields padded with blanks: 8 bytes of vendor, then 16 of product.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data + 8), 24), "SEAGATE ST900MM0168     ");

  ASSERT_TRUE(Inquiry(h, true, 0x00, p));
  // Byte 3 holds the length of what follows the four-byte page header.
  std::vector<std::uint8_t> pages(p.data + 4, p.data + 4 + p.data[3]);
  EXPECT_EQ(pages, (std::vector<std::uint8_t>{0x00, 0x80, 0x83}));

  ASSERT_TRUE(Inquiry(h, true, 0x83, p));
  EXPECT_EQ(p.data[1], 0x83);
  // The first designator starts at byte 4. The low half of its second byte is the type, and its
  // fourth byte is the length of the identifier.
  EXPECT_EQ(p.data[4 + 1] & 0x0F, 3);  // NAA
  EXPECT_EQ(p.data[4 + 3], 16);

  ASSERT_TRUE(Inquiry(h, true, 0x80, p));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data + 4), p.data[3]), "S4030XYZ");

  // A page the disk lacks: check condition, illegal request.
  ASSERT_TRUE(Inquiry(h, true, 0xB1, p));
  // The control succeeded although the disk refused: status 2 is the check condition, and the
  // reason is in the sense data, where the low half of byte 2 is the key.
  EXPECT_EQ(p.spt.ScsiStatus, 2);
  EXPECT_EQ(p.sense[0], 0x70);
  EXPECT_EQ(p.sense[2] & 0x0F, 5);
  EXPECT_EQ(p.spt.DataTransferLength, 0u);

  // SAS disks have no ATA IDENTIFY.
  std::uint8_t smart[32 + 16 + 512] = {};
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, smart, 32, smart, 16 + 512, &n, nullptr));
}

TEST_F(DiskIdentityTest, PassThroughOffsetsAreChecked) {
  Describe({"\"bus\": \"scsi\""});
  HANDLE h = Open(0);
  struct Case {
    const char* what;
    void (*damage)(SCSI_PASS_THROUGH&);
    DWORD outSize;
  };
  // The largest valid end is 608. Data of 600 bytes from 92 would end at 692, and sense of 24 from
  // 600 at 624. The far offset is chosen to wrap: adding 252 to it gives 247, which a check of the
  // plain sum would accept.
  const Case cases[] = {
      {"wrong record length", [](SCSI_PASS_THROUGH& s) { s.Length = 44; }, 608},
      {"no CDB", [](SCSI_PASS_THROUGH& s) { s.CdbLength = 0; }, 608},
      {"CDB too long", [](SCSI_PASS_THROUGH& s) { s.CdbLength = 17; }, 608},
      {"data past the buffer", [](SCSI_PASS_THROUGH& s) { s.DataTransferLength = 600; }, 608},
      {"data offset inside the request", [](SCSI_PASS_THROUGH& s) { s.DataBufferOffset = 8; }, 608},
      {"data offset far away", [](SCSI_PASS_THROUGH& s) { s.DataBufferOffset = ~0ull - 4; }, 608},
      {"sense past the buffer", [](SCSI_PASS_THROUGH& s) { s.SenseInfoLength = 24; s.SenseInfoOffset = 600; }, 608},
      {"output shorter than the request", [](SCSI_PASS_THROUGH&) {}, 40},
  };
  for (const Case& c : cases) {
    PassThroughPage p;
    // Builds the request and shows that it passes undamaged, so the later refusal is due to the
    // one change made to it.
    ASSERT_TRUE(Inquiry(h, false, 0, p));
    c.damage(p.spt);
    DWORD n = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &p, 608, &p, c.outSize, &n, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
}

TEST_F(DiskIdentityTest, SataDiskWithoutInquiryAnswersSmartIdentify) {
  Describe({"\"bus\": \"sata\", \"identity\": {\"inquiry\": false, \"model\": \"WDC WD10EZEX-08WN4A0\", \"serial\": \"WD-WCC6Y0RL\"}",
            "\"bus\": \"usb\", \"identity\": {\"scsiAddress\": false}"});
  HANDLE h = Open(0);
  PassThroughPage p;
  EXPECT_FALSE(Inquiry(h, false, 0, p));
  SENDCMDINPARAMS in{};
  // 512 is the length of the IDENTIFY data. The 32 bytes passed as input are the structure without
  // its trailing buffer byte.
  in.cBufferSize = 512;
  in.irDriveRegs.bSectorCountReg = 1;
  in.irDriveRegs.bDriveHeadReg = 0xA0;
  in.irDriveRegs.bCommandReg = ID_CMD;
  std::uint8_t out[16 + 512] = {};
  DWORD n = 0;
  // 100 bytes hold the 16-byte head but not the 512 bytes of data after it.
  EXPECT_FALSE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, &in, 32, out, 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, &in, 32, out, sizeof out, &n, nullptr));
  EXPECT_EQ(n, 16u + 512u);
  EXPECT_EQ(out[4], 0);  // no driver error
  // ATA text has its first character in the high byte of each 16-bit word, so the bytes are
  // swapped in pairs. Word 27 lies at bytes 70 and 71 of the output: 71 gives the first letter of
  // the model and 70 the second.
  auto word = [&](int w) { return std::string{static_cast<char>(out[16 + 2 * w + 1]), static_cast<char>(out[16 + 2 * w])}; };
  std::string model, serial;
  // The model fills 20 words, 40 characters, and the serial 10 words, 20 characters. Both are
  // padded, so only the leading part is compared.
  for (int w = 27; w <= 46; ++w) model += word(w);
  for (int w = 10; w <= 19; ++w) serial += word(w);
  EXPECT_EQ(model.substr(0, 20), "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(serial.substr(0, 11), "WD-WCC6Y0RL");

  SCSI_ADDRESS a{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &n, nullptr));
  EXPECT_EQ(a.Length, sizeof a);
  EXPECT_EQ(a.TargetId, 0);
  HANDLE usb = Open(1);
  // The description can take the address away from a disk, and the control then fails instead of
  // giving zeros.
  EXPECT_FALSE(DeviceIoControl(usb, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &n, nullptr));
}

TEST_F(DiskIdentityTest, CannedPagesFromTheDescription) {
  Describe({"\"bus\": \"sas\", \"identity\": {\"vpd83\": \"00 83 00 0c 01 02 00 08 00 11 22 33 44 55 66 77\", "
            "\"vpd80\": false, \"scsiAddress\": [2, 0, 5, 1]}"});
  HANDLE h = Open(0);
  PassThroughPage p;
  ASSERT_TRUE(Inquiry(h, true, 0x00, p));
  // Page 0x80 is switched off in the description, so the list of pages must not name it, and
  // asking for it below gives a check condition.
  EXPECT_EQ(std::vector<std::uint8_t>(p.data + 4, p.data + 4 + p.data[3]), (std::vector<std::uint8_t>{0x00, 0x83}));
  ASSERT_TRUE(Inquiry(h, true, 0x83, p));
  // A four-byte header and 0x0c more bytes make 16: the real length comes back, not the 252 asked
  // for.
  EXPECT_EQ(p.spt.DataTransferLength, 16u);
  EXPECT_EQ(p.data[5] & 0x0F, 2);  // EUI-64
  ASSERT_TRUE(Inquiry(h, true, 0x80, p));
  EXPECT_EQ(p.spt.ScsiStatus, 2);
  SCSI_ADDRESS a{};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &n, nullptr));
  // The four numbers in the description are port, path, target and unit, in that order.
  EXPECT_EQ(a.PortNumber, 2);
  EXPECT_EQ(a.TargetId, 5);
  EXPECT_EQ(a.Lun, 1);
}

}  // namespace

#include "platform/src/disk_device.h"

namespace {

// This computer's disks get the commands through SG_IO; here a regular file
// stands in for the block device, so nothing of the host is reached.
TEST(HostDiskIdentity, OnlyReadingCommandsAreSentAndTheirBuffersChecked) {
  TempFolder folder;
  std::string file = folder / "fake-block";
  RunProgram({"truncate", "-s", "1M", file});
  // Built by hand, without a description file. The description and the runtime list are matched by
  // index, so each gets one entry for disk 0.
  auto state = std::make_shared<MachineState>();
  MachineDisk disk;
  disk.image = file;
  disk.blockDevice = true;
  state->description.disks.push_back(disk);
  state->disks.push_back(std::make_unique<MachineDiskRuntime>());
  DWORD error = 0;
  KernelRef<FileObject> backing(OpenHostFile(file, GENERIC_READ, OPEN_EXISTING, 0, error));
  ASSERT_TRUE(backing);
  // The device takes over the open file; the size passed is the 1 MiB the file was given above.
  KernelRef<DiskDevice> device(new DiskDevice(state, 0, std::move(backing), 1 << 20));

  PassThroughPage p{};
  p.spt.Length = sizeof(SCSI_PASS_THROUGH);
  p.spt.CdbLength = 6;
  p.spt.DataIn = SCSI_IOCTL_DATA_IN;
  p.spt.DataTransferLength = 252;
  p.spt.DataBufferOffset = offsetof(PassThroughPage, data);
  p.spt.Cdb[0] = 0x12;
  p.spt.Cdb[4] = 252;
  DWORD returned = 0;
  // Not a SCSI device: the command fails as on a controller without pass-through.
  EXPECT_EQ(device->DeviceControl(IOCTL_SCSI_PASS_THROUGH, &p, 608, &p, 608, returned), ERROR_INVALID_FUNCTION);
  PassThroughPage write = p;
  write.spt.Cdb[0] = 0x0A;  // WRITE(6) is never passed on
  write.spt.DataIn = SCSI_IOCTL_DATA_OUT;
  EXPECT_EQ(device->DeviceControl(IOCTL_SCSI_PASS_THROUGH, &write, 608, &write, 608, returned), ERROR_INVALID_FUNCTION);
  PassThroughPage far = p;
  // 4096 bytes from offset 92 run past the 608 of the buffer. The code differs from that of the
  // valid request above, so the bounds are checked before the command is tried on the file.
  far.spt.DataTransferLength = 4096;
  EXPECT_EQ(device->DeviceControl(IOCTL_SCSI_PASS_THROUGH, &far, 608, &far, 608, returned), ERROR_INVALID_PARAMETER);
  SCSI_ADDRESS a{};
  EXPECT_EQ(device->DeviceControl(IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, returned), ERROR_INVALID_FUNCTION);
  std::uint8_t smart[16 + 512];
  SENDCMDINPARAMS in{};
  in.irDriveRegs.bCommandReg = 0xB0;  // SMART commands other than IDENTIFY are refused
  // The input and output sizes are those of a valid IDENTIFY request, which leaves the command
  // register as the reason for the refusal.
  EXPECT_EQ(device->DeviceControl(SMART_RCV_DRIVE_DATA, &in, 32, smart, sizeof smart, returned), ERROR_INVALID_PARAMETER);
}

}  // namespace
