// The disks of this computer, when no machine description is given: the
// block devices listed under /sys/block, without loop, ram, zram and
// device-mapper devices, ordered by name (shorter names first) so the
// numbering stays the same from run to run.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/src/machine.h"
#include "platform/strings.h"

namespace {

// Builds one disk record for each block device with a medium, from the small text attributes the
// kernel publishes under sysfs. EnumerateHostDisks gathers the names that Skipped lets through,
// sorts them and reads the attributes through ReadLine. ReadLine gives an empty string for a
// missing file, so an absent attribute and a blank one are handled alike. CompleteMachineIdentity
// runs last on each record and fills what stayed empty.
std::string ReadLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
  size_t start = line.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : line.substr(start);
}

bool Skipped(const std::string& name) {
  for (const char* prefix : {"loop", "ram", "zram", "dm-", "sr", "fd", "md", "nbd"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// The USB test comes first because a USB disk carries an ordinary sd name and would otherwise end
// as SCSI, the fallback for whatever matches nothing.
STORAGE_BUS_TYPE BusOf(const std::string& name, const std::string& devicePath) {
  if (devicePath.find("/usb") != std::string::npos) return BusTypeUsb;
  if (name.rfind("nvme", 0) == 0) return BusTypeNvme;
  if (name.rfind("mmcblk", 0) == 0) return BusTypeSd;
  if (devicePath.find("/ata") != std::string::npos) return BusTypeSata;
  if (name.rfind("vd", 0) == 0 || name.rfind("xvd", 0) == 0) return BusTypeVirtual;
  return BusTypeScsi;
}

}  // namespace

std::vector<MachineDisk> EnumerateHostDisks(const std::string& sysRoot) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(sysRoot) / "block", ec)) {
    std::string name = entry.path().filename().string();
    if (!Skipped(name)) names.push_back(name);
  }
  // Plain string order would put sdaa before sdb; comparing lengths first keeps sdb (3) ahead of
  // sdaa (4).
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<MachineDisk> disks;
  for (const std::string& name : names) {
    fs::path block = fs::path(sysRoot) / "block" / name;
    std::string sectors = ReadLine(block / "size");
    std::uint64_t size512 = sectors.empty() ? 0 : std::strtoull(sectors.c_str(), nullptr, 10);
    if (size512 == 0) continue;  // no medium
    MachineDisk d;
    d.image = "/dev/" + name;
    d.blockDevice = true;
    std::string ss = ReadLine(block / "queue" / "logical_block_size");
    d.sectorSize = ss.empty() ? 512 : static_cast<DWORD>(std::strtoul(ss.c_str(), nullptr, 10));
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0 and is kept, while 520 &
    // 519 is 512, so 520 falls back to 512.
    if (d.sectorSize < 512 || (d.sectorSize & (d.sectorSize - 1)) != 0) d.sectorSize = 512;
    // The entry is a symbolic link; only its resolved path contains the bus directories BusOf
    // searches for.
    std::string device = fs::weakly_canonical(block / "device", ec).string();
    d.bus = BusOf(name, device);
    d.removable = ReadLine(block / "removable") == "1";
    d.readOnly = ReadLine(block / "ro") == "1";
    d.identity.vendor = ReadLine(block / "device" / "vendor");
    d.identity.product = ReadLine(block / "device" / "model");
    d.identity.revision = ReadLine(block / "device" / "rev");
    d.identity.serial = ReadLine(block / "device" / "serial");
    if (d.identity.serial.empty()) d.identity.serial = ReadLine(block / "device" / "wwid");
    // The bus and serial must be set before this call, which derives defaults from them. The index
    // counts accepted disks, so a drive without a medium leaves no gap.
    CompleteMachineIdentity(d, disks.size());
    disks.push_back(std::move(d));
  }
  return disks;
}
