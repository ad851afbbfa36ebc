// Sector devices for the partition-table tests: disk image files and disks
// in memory, and readable views of a layout record. Machines, folders and
// tools come from the shared support/test_support.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/src/partition_table.h"
#include "support/test_support.h"

// A disk image file as the partition manager's sector device.
class ImageFileDisk : public SectorDevice {
 public:
  ImageFileDisk(const std::string& path, DWORD sectorSize);
  ~ImageFileDisk() override;
  bool ok() const { return fd_ >= 0; }
  DWORD SectorSize() const override { return sectorSize_; }
  std::uint64_t Length() const override { return length_; }
  DWORD ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) override;
  DWORD WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) override;
  int writes = 0;

 private:
  int fd_ = -1;
  DWORD sectorSize_;
  std::uint64_t length_ = 0;
};

// A disk held in memory, for hand-made damaged tables.
class MemoryDisk : public SectorDevice {
 public:
  MemoryDisk(std::uint64_t length, DWORD sectorSize) : bytes(length), sectorSize_(sectorSize) {}
  DWORD SectorSize() const override { return sectorSize_; }
  std::uint64_t Length() const override { return bytes.size(); }
  DWORD ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) override;
  DWORD WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) override;
  std::uint8_t* Sector(std::uint64_t lba) { return bytes.data() + lba * sectorSize_; }
  std::vector<std::uint8_t> bytes;
  int writes = 0;

 private:
  DWORD sectorSize_;
};

// The layout record's entries, for readable assertions.
const DRIVE_LAYOUT_INFORMATION_EX& LayoutHead(const std::vector<std::uint8_t>& layout);
const PARTITION_INFORMATION_EX& LayoutEntry(const std::vector<std::uint8_t>& layout, size_t i);
PARTITION_INFORMATION_EX& MutableLayoutEntry(std::vector<std::uint8_t>& layout, size_t i);
std::string GuidText(const GUID& g);  // upper case, no braces
