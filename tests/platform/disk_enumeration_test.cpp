// Finding the disks: the setup-API walk a storage manager makes over a
// generated machine, and the listing of this computer's block devices,
// tried on a made-up /sys tree (no test opens a disk of this computer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/setup.h"
#include "platform/src/machine.h"
#include "platform/sync.h"
#include "support/test_support.h"

namespace {

using testsupport::TempFolder;
using testsupport::TestMachine;

// One disk as the walk finds it: path can be passed to CreateFileW, and friendlyName stays empty
// if neither property could be read.
struct Interface {
  std::wstring path, friendlyName;
};

// The walk of the storage manager: enumerate until 259, size query (122),
// detail, friendly name or else description.
std::vector<Interface> Walk() {
  std::vector<Interface> out;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  // The walk does not know the count beforehand; the first index that fails ends it. A wrong error
  // code is reported but ends it too, so the loop cannot run on.
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, index, &data)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    // The first call passes no buffer and must fail; its use is the size it writes.
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint8_t> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize is the size of the fixed structure, not of the buffer, whose length goes in as an
    // argument of its own.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // One byte short must still be refused, which shows that the size reported is exact and not an
    // estimate.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size - 1, nullptr, &device));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Fills in both the path and the device record; the property calls below need that record to
    // know which disk is meant.
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, &device));
    Interface i;
    i.path = detail->DevicePath;
    WCHAR name[260] = {};
    DWORD type = 0;
    // The description is asked for only if the friendly name fails. The buffer length is in bytes,
    // not characters.
    if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, &type, reinterpret_cast<PBYTE>(name),
                                          sizeof name, nullptr) ||
        SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, &type, reinterpret_cast<PBYTE>(name),
                                          sizeof name, nullptr))
      i.friendlyName = name;
    out.push_back(i);
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return out;
}

// The description and the /sys root both outlast a test, so both are put back to none after each.
class DiskEnumerationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    UseMachineDescription(nullptr);
    SetMachineSysRootForTest(nullptr);
  }
};

TEST_F(DiskEnumerationTest, InterfacesOfAGeneratedMachine) {
  TestMachine m("filesystems");
  ASSERT_TRUE(m.ok());
  std::string path = m.Description();
  ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str()), ERROR_SUCCESS);
  std::vector<Interface> found = Walk();
  ASSERT_EQ(found.size(), 2u);
  // Only the beginning of each path is fixed, and it shows the bus: disk 0 is a SCSI-style disk
  // and disk 1 a USB one.
  EXPECT_EQ(found[0].path.rfind(L"\\\\?\\scsi#disk&", 0), 0u);
  EXPECT_EQ(found[1].path.rfind(L"\\\\?\\usbstor#", 0), 0u);
  EXPECT_EQ(found[0].friendlyName, L"Trovex Test Disk 0");
  EXPECT_EQ(found[1].friendlyName, L"Trovex USB Stick");
  EXPECT_NE(found[0].path, found[1].path);
  // Each interface path opens its disk, and the disk tells its number.
  for (DWORD i = 0; i < found.size(); ++i) {
    // Opened by its interface path and not by a PhysicalDrive number, so the number the disk
    // reports is an independent check that enumeration order and drive numbers agree.
    HANDLE h = CreateFileW(found[i].path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    STORAGE_DEVICE_NUMBER n{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned, nullptr));
    EXPECT_EQ(n.DeviceNumber, i);
    CloseHandle(h);
  }
}

TEST_F(DiskEnumerationTest, MisuseGivesWindowsCodes) {
  TestMachine m("minimal");
  ASSERT_TRUE(m.ok());
  std::string path = m.Description();
  ASSERT_EQ(UseMachineDescription(std::wstring(path.begin(), path.end()).c_str()), ERROR_SUCCESS);
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  // Index 0 exists on this machine, so the wrong structure size alone is the cause of the failure.
  data.cbSize = 3;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  data.cbSize = sizeof data;
  // Two disks have the indexes 0 and 1, so 2 is the first past the end.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 2, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // Must succeed, because the detail call below works on the interface left in data.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 1, &data));
  std::uint8_t buffer[1024];
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
  // The buffer is large enough, so the refusal comes from the structure size and not from a lack
  // of room.
  detail->cbSize = 6;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // No device of this set has the instance 9. The code differs from that of the short buffer
  // below, which a caller answers by trying again with more room.
  device.DevInst = 9;
  DWORD needed = 0;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Instance 1 exists, so the call gets as far as the size check and reports the bytes needed.
  // More than one character means that there is a name and not just its terminator.
  device.DevInst = 1;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(needed, sizeof(WCHAR));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // The first destroy ended the handle; a second one has to be told so and must not release
  // anything again.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Another interface class lists nothing.
  const GUID other = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
  // An unknown class still gives a set that can be enumerated and destroyed; it is merely empty,
  // so the first index already ends the walk.
  set = SetupDiGetClassDevsW(&other, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &other, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SetupDiDestroyDeviceInfoList(set);
}

// Writes one attribute file as /sys shows it, with a newline at the end that the reader has to
// strip, and makes the folders above it first.
void Put(const std::string& file, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << text << "\n";
}

TEST_F(DiskEnumerationTest, HostBlockDevicesFromASysTree) {
  TempFolder sys;
  struct Fake {
    const char* name;
    const char* size;
    const char* bus;  // part of the device link's target
  };
  // Listed out of order on purpose, so that the sorting shows. Of the nine, four are virtual
  // devices and sdc has size 0, which leaves four.
  const Fake fakes[] = {{"sdb", "2048", "ata2"}, {"sda", "4096", "ata1"}, {"loop0", "100", "virtual"},
                        {"nvme0n1", "8192", "pci0000:00/nvme"}, {"sdaa", "2048", "usb1/1-1"}, {"dm-0", "10", "virtual"},
                        {"zram0", "10", "virtual"}, {"ram0", "10", "virtual"}, {"sdc", "0", "usb2"}};
  for (const Fake& f : fakes) {
    std::string block = sys / ("block/" + std::string(f.name));
    Put(block + "/size", f.size);
    Put(block + "/queue/logical_block_size", std::string(f.name) == "nvme0n1" ? "4096" : "512");
    Put(block + "/removable", std::string(f.name) == "sdaa" ? "1" : "0");
    Put(block + "/ro", "0");
    // The trailing blanks must be gone from the product name read back. Put also creates the
    // device folder that the link below points to.
    Put(sys / ("devices/" + std::string(f.bus) + "/" + f.name + "/model"), std::string("MODEL ") + f.name + "   ");
    // As in the real tree, the bus is not stored in a file: it has to be read from the path the
    // link leads to, such as devices/ata1/sda.
    std::filesystem::create_directory_symlink(sys / ("devices/" + std::string(f.bus) + "/" + f.name), block + "/device");
  }
  std::vector<MachineDisk> disks = EnumerateHostDisks(sys.path());
  ASSERT_EQ(disks.size(), 4u);  // no loop, dm, zram, ram, nor a drive without medium
  // sdb comes before sdaa: shorter names go first and then the letters decide. Plain text order
  // would put sdaa between sda and sdb.
  const char* order[] = {"/dev/sda", "/dev/sdb", "/dev/sdaa", "/dev/nvme0n1"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(disks[i].image, order[i]);
    EXPECT_TRUE(disks[i].blockDevice);
  }
  EXPECT_EQ(disks[0].bus, BusTypeSata);
  EXPECT_EQ(disks[0].identity.product, "MODEL sda");
  EXPECT_EQ(disks[2].bus, BusTypeUsb);
  EXPECT_TRUE(disks[2].removable);
  EXPECT_EQ(disks[3].bus, BusTypeNvme);
  EXPECT_EQ(disks[3].sectorSize, 4096u);
  // A root that does not exist gives an empty list and no error.
  EXPECT_TRUE(EnumerateHostDisks(sys / "nothing").empty());
}

}  // namespace

namespace {

TEST(HostDisks, ATestWithoutADescriptionSeesNoDisks) {
  // The variable can supply a machine from outside, and then the claim tested here does not hold,
  // so the test is skipped.
  if (std::getenv("TROVEX_MACHINE") != nullptr) GTEST_SKIP() << "TROVEX_MACHINE names a machine";
  UseMachineDescription(nullptr);
  EXPECT_EQ(GetMachineDiskCount(), 0u);
  EXPECT_EQ(CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // Having no disks is not an error for the set itself: it is made as usual, and the first index
  // ends the walk.
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
