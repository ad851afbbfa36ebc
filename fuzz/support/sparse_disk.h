// A disk for the partition manager whose claimed length can be far larger
// than the fuzzer's input: the input lies at its start, the rest reads as
// zeros, and writes are kept by sector.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/src/partition_table.h"

namespace fuzz {

class SparseDisk : public SectorDevice {
 public:
  SparseDisk(const uint8_t* data, size_t size, uint64_t length, DWORD sectorSize)
      : head_(data, data + size), length_(length), sectorSize_(sectorSize) {}
  DWORD SectorSize() const override { return sectorSize_; }
  uint64_t Length() const override { return length_; }
  DWORD ReadAt(uint64_t offset, void* buffer, uint32_t length) override;
  DWORD WriteAt(uint64_t offset, const void* buffer, uint32_t length) override;

 private:
  bool Aligned(uint64_t offset, uint32_t length) const;
  std::vector<uint8_t> head_;
  std::map<uint64_t, std::vector<uint8_t>> written_;  // by sector number
  uint64_t length_;
  DWORD sectorSize_;
};

}  // namespace fuzz
