// Little-endian field access for on-disk partition structures, and the
// sector-sized buffers the partition manager reads them into.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/types.h"

inline std::uint16_t LoadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(LoadLe32(p)) | (static_cast<std::uint64_t>(LoadLe32(p + 4)) << 32);
}
inline void StoreLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// GUIDs are stored in the record's own mixed-endian layout, which is the
// in-memory layout of GUID on a little-endian machine.
inline GUID LoadGuid(const std::uint8_t* p) {
  GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}
inline void StoreGuid(std::uint8_t* p, const GUID& g) { std::memcpy(p, &g, sizeof g); }
inline bool IsNullGuid(const GUID& g) { return g == GUID{}; }

constexpr size_t kMbrTableOffset = 446;
constexpr size_t kMbrSignatureOffset = 440;
inline bool HasBootSignature(const std::uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }
