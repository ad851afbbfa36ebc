// Test machines for the platform tests: builds one with tools/make-machine.sh
// in a temporary folder that disappears with the fixture, runs the
// independent partition tools on its images, and offers disks in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/src/partition_table.h"

// A folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs tools/make-machine.sh KIND into a fresh folder; fails the test when
// the script fails.
class TestMachine {
 public:
  explicit TestMachine(const std::string& kind);
  std::string Folder() const { return folder_.path(); }
  std::string Description() const { return folder_ / "machine.json"; }
  std::string Image(int disk) const { return folder_ / ("disk" + std::to_string(disk) + ".img"); }
  bool ok() const { return ok_; }

 private:
  TempFolder folder_;
  bool ok_ = false;
};

// Runs a shell command; returns its standard output, and its exit status
// through `status` when given.
std::string RunCommand(const std::string& command, int* status = nullptr);
std::string ShellQuote(const std::string& text);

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
