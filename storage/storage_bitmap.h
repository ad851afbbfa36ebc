// CStorageBitmap: one bit per allocation unit of a disk area; a set bit means
// the unit is in use and a backup must copy it. Bit i lives in byte i / 8 at
// position i % 8, least significant bit first. The record owns its bytes.
#pragma once

#include <cstdint>

class CStorageBitmap {
 public:
  CStorageBitmap() = default;
  explicit CStorageBitmap(int pageMemory) : useVirtualAlloc(pageMemory) {}
  ~CStorageBitmap();

  CStorageBitmap(const CStorageBitmap&) = delete;
  CStorageBitmap& operator=(const CStorageBitmap&) = delete;
  CStorageBitmap(CStorageBitmap&& other) noexcept;
  CStorageBitmap& operator=(CStorageBitmap&& other) noexcept;

  // Zeroed room for bitCount bits (page memory rounded up to whole pages when
  // useVirtualAlloc); a buffer held before is freed. 1 on success, 0 when no memory.
  int Allocate(uint32_t count);
  // Replaces the buffer with a copy of (count + 7) / 8 bytes of sourceBits; 0 when no memory.
  int Assign(const uint8_t* sourceBits, uint32_t count);
  void Free();

  // Both take ranges that come from disks and drivers: the part outside
  // the bitmap is ignored rather than written.
  void ClearRange(uint32_t startBit, uint32_t count);
  void SetRange(uint32_t startBit, uint32_t count);
  void OrBits(uint32_t startBit, const uint8_t* sourceBits, uint32_t count);

  // Set bits among the first bitCount bits.
  uint32_t CountSetBits() const;

  bool TestBit(uint32_t bit) const { return bit < bitCount && ((bits[bit >> 3] >> (bit & 7)) & 1) != 0; }
  void SetBit(uint32_t bit) {
    if (bit < bitCount) bits[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
  }

  int useVirtualAlloc = 0;  // 1: page allocation, 0: heap
  uint8_t* bits = nullptr;
  uint32_t bitCount = 0;
  uint32_t byteSize = 0;
};
