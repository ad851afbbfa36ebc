// Layout constants and small helpers of the QuickLZ block format, shared by
// our encoder and decoder so both read the header and hash positions alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quicklz::format {

constexpr size_t kShortHeader = 3;
constexpr size_t kLongHeader = 9;
// Inputs shorter than this get the 3-byte header.
constexpr size_t kShortInputLimit = 216;
constexpr size_t kMaxInput = 0xFFFFFFFFu - 400;
constexpr size_t kBlockOverhead = 400;
// A compressed body is padded to at least this many bytes, because readers
// fetch whole words near the end of a block.
constexpr size_t kMinBody = 9;

// Matches start at most this many bytes before the end, and never cover the
// last kLiteralEnd bytes; everything from the first literal in that zone on is
// a literal.
constexpr size_t kMatchZone = 11;
constexpr size_t kLiteralEnd = 4;
constexpr size_t kMinDistance = 3;
constexpr size_t kMinMatch = 3;

constexpr uint32_t kMarker = 0x80000000u;
constexpr size_t kControlBytes = 4;

// Flag byte.
constexpr uint8_t kFlagCompressed = 0x01;
constexpr uint8_t kFlagLongHeader = 0x02;
constexpr uint8_t kFlagAlways = 0x40;
constexpr uint8_t kFlagFixedMask = 0xF0;  // streaming bits 4-5, bit 6 set, bit 7 clear

// Level 1: one position per entry.
constexpr size_t kHash1Entries = 4096;
// Level 2: a ring of four positions per entry.
constexpr size_t kHash2Entries = 2048;
constexpr size_t kHash2Slots = 4;
// Level 3 matches carry a distance below this.
constexpr size_t kMaxDistance3 = 131071;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian host
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The three bytes at p, first byte lowest; never reads beyond p + 2.
inline uint32_t Load24(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}

inline uint32_t Hash1(uint32_t v) { return ((v >> 12) ^ v) & 0xFFF; }
inline uint32_t Hash2(uint32_t v) { return ((v >> 9) ^ (v >> 13) ^ v) & 0x7FF; }

inline size_t HeaderLength(uint8_t flags) {
  return (flags & kFlagLongHeader) ? kLongHeader : kShortHeader;
}

// Reads both sizes of a header whose bytes are known to be readable.
inline void ReadSizes(const uint8_t* block, size_t* total, size_t* decoded) {
  if (block[0] & kFlagLongHeader) {
    *total = Load32(block + 1);
    *decoded = Load32(block + 5);
  } else {
    *total = block[1];
    *decoded = block[2];
  }
}

// States are handed in as raw bytes; callers may not align them to our
// tables, so each level's state is placed at the first aligned address and
// sized to leave room for that shift.
template <class State>
State* PlaceState(void* memory, size_t size) {
  if (memory == nullptr) return nullptr;
  void* p = memory;
  size_t space = size;
  return static_cast<State*>(std::align(alignof(State), sizeof(State), p, space));
}

template <class State>
constexpr bool FitsState(size_t size) {
  return sizeof(State) + alignof(State) - 1 <= size;
}

}  // namespace quicklz::format
