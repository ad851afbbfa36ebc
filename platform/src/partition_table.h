// Our partition manager: reads MBR, EBR chains and GPT into the drive-layout
// record as Windows lists it, and writes such a record back to the sectors.
// It works over a plain sector reader/writer, so disks, images and tests share it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/devices.h"
#include "platform/types.h"

// The bytes of one disk, as the partition manager sees them.
class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual DWORD SectorSize() const = 0;
  virtual std::uint64_t Length() const = 0;
  // Whole sectors only; 0 or a Windows error code.
  virtual DWORD ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) = 0;
  virtual DWORD WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) = 0;
};

// Chains longer than this are treated as damaged: Windows lists no more.
constexpr std::uint32_t kMaxExtendedBootRecords = 128;
constexpr std::uint32_t kDefaultGptEntries = 128;
constexpr std::uint32_t kMaxGptEntries = 1024;

// Builds the layout record (48 + 144 x n bytes) of the disk. A disk without a
// table gives a RAW record with no entries; damaged structures are cut, never
// followed outside the disk. GPT entries stand at their slots, unused slots
// before the last used one listed as unused entries.
DWORD ReadDriveLayout(SectorDevice& disk, std::vector<std::uint8_t>& layout);

// Checks a record a caller wants written; 0 or ERROR_INVALID_PARAMETER.
DWORD ValidateDriveLayout(const SectorDevice& disk, const void* layout, size_t size);

// Validates, then writes the record as MBR and EBRs or as GPT, each entry of
// a GPT in the slot of its index. A write that fails leaves the disk with
// the table it had; so do the creation, removal and growth below.
DWORD WriteDriveLayout(SectorDevice& disk, const void* layout, size_t size);

// Fresh empty table of the given style (IOCTL_DISK_CREATE_DISK).
DWORD CreateDiskTable(SectorDevice& disk, const CREATE_DISK& request);

// Removes the table: boot signature and GPT headers (IOCTL_DISK_DELETE_DRIVE_LAYOUT).
DWORD DeleteDiskTable(SectorDevice& disk);

// Grows one partition in place when the space after it is free.
DWORD GrowPartition(SectorDevice& disk, const DISK_GROW_PARTITION& request);

// Shared helpers of the readers and writers.
std::uint32_t GptCrc32(const void* data, size_t length);
DWORD MbrChecksum(const std::uint8_t* sector);
bool IsRecognizedMbrType(BYTE type);
