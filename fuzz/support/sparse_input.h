// Inputs that stand for a large, mostly empty volume: records of
// { u32 byte offset, u16 length, bytes } in a row, later records over
// earlier ones. Seeds made from real file systems stay small this way.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

struct SparsePiece {
  uint64_t offset;
  const uint8_t* bytes;
  uint32_t length;
};

// Pieces lying wholly or partly below limit, cut at it.
std::vector<SparsePiece> ParseSparse(const uint8_t* data, size_t size, uint64_t limit);

// Copies what the pieces hold of [offset, offset + n) into out (zeros elsewhere).
void ReadSparse(const std::vector<SparsePiece>& pieces, uint64_t offset, void* out, size_t n);

}  // namespace fuzz
