// The machine description: the JSON file (named by TROVEX_MACHINE) that says
// which disks the layer presents, what they report about themselves, which
// partitions carry volumes with which letters and folders, which volumes are
// the system and boot-manager volumes, and the registry values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/faults.h"
#include "platform/types.h"

struct MachinePartition {
  DWORD number = 0;                   // the Windows partition number on its disk
  std::optional<bool> volume;         // unset: a volume when the boot sector names a known file system
  std::vector<std::wstring> letters;  // "C:"
  std::vector<std::wstring> mountFolders;  // "C:\mnt\data\"
  std::string hostRoot;               // host folder the volume's root maps to, empty when none
  bool mounted = true;
  bool inUse = false;
};

// What the disk answers to identity queries. Absent pages are not answered;
// a disk without `inquiry` answers no SCSI command at all.
struct MachineIdentity {
  std::optional<std::vector<std::uint8_t>> inquiry, vpd00, vpd80, vpd83, ataIdentify;
  std::optional<SCSI_ADDRESS> scsiAddress;
  bool answersScsiAddress = true;
  std::string vendor, product, revision, serial;  // also reported by the storage property query
};

struct MachineDisk {
  std::string image;        // host path of the image file (resolved), or of the block device
  bool blockDevice = false;  // a disk of this computer
  DWORD sectorSize = 512;
  STORAGE_BUS_TYPE bus = BusTypeSata;
  std::wstring friendlyName;
  std::wstring description;  // the device description property
  MachineIdentity identity;
  bool offline = false;
  bool readOnly = false;
  bool removable = false;
  std::vector<MachinePartition> partitions;
  // Failures the disk shows on every handle opened on it:
  //   {"on": "write", "offset": 1048576, "error": 112}   the write touching that byte
  //   {"on": "control", "nth": 2, "error": 1117}         the disk's second control request
  //   {"on": "write", "nth": 5, "stall": true}           held until cancelled
  // "on" is "read", "write" or "control"; "offset" (a byte of the disk) is
  // for reads and writes, "code" (a control code) for controls; "nth" counts
  // the matching requests of all the disk's handles from 1; each fires
  // "times" times (1; "always" for every match); exactly one of "error"
  // and "stall" says what happens.
  std::vector<IoFault> faults;
};

struct MachineVolumeRef {
  int disk = -1;  // -1: none
  DWORD partition = 0;
};

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

struct MachineRegistryValue {
  std::wstring key;   // full path, "HKEY_LOCAL_MACHINE\SOFTWARE\..."
  std::wstring name;  // empty for the default value
  DWORD type = REG_NONE;
  std::wstring text;                // REG_SZ, REG_EXPAND_SZ
  std::vector<std::wstring> texts;  // REG_MULTI_SZ
  std::uint64_t number = 0;         // REG_DWORD, REG_QWORD
  std::vector<std::uint8_t> bytes;  // REG_BINARY
};

struct MachineDescription {
  std::string folder;  // where relative paths of the description resolve
  std::vector<MachineDisk> disks;
  MachineVolumeRef systemVolume, bootManagerVolume;
  std::vector<MachineRegistryValue> registry;
};

// 0, or ERROR_INVALID_DATA with `error` naming the field and the disk
// ("disks[1].sectorSize: ..."). Image files must exist.
DWORD ParseMachineDescription(const std::string& text, const std::string& folder, MachineDescription& out,
                              std::string& error);
// Reads the file; ERROR_FILE_NOT_FOUND (with `error`) when it cannot be read.
DWORD LoadMachineDescription(const std::string& path, MachineDescription& out, std::string& error);

// Fills the identity answers a disk gives when the description leaves them out.
void CompleteMachineIdentity(MachineDisk& disk, size_t index);
