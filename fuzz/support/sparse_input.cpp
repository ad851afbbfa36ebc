/*
 * Splits the input into pieces that point into it, so the input must outlive them, and lays them
 * over zeros on request.
 */
#include "support/sparse_input.h"

namespace fuzz {

std::vector<SparsePiece> ParseSparse(const uint8_t* data, size_t size, uint64_t limit) {
  std::vector<SparsePiece> pieces;
  size_t at = 0;
  while (size - at >= 6) {
    uint32_t offset = 0;
    uint16_t length = 0;
    std::memcpy(&offset, data + at, 4);
    std::memcpy(&length, data + at + 4, 2);
    at += 6;
    // A last record that promises more than is left gets what remains, so at never passes size.
    const uint32_t n = static_cast<uint32_t>(length < size - at ? length : size - at);
    // With limit 100, a piece at 90 of length 20 keeps 10 bytes.
    if (offset < limit && n > 0)
      pieces.push_back({offset, data + at, static_cast<uint32_t>(limit - offset < n ? limit - offset : n)});
    at += n;
  }
  return pieces;
}

void ReadSparse(const std::vector<SparsePiece>& pieces, uint64_t offset, void* out, size_t n) {
  auto* bytes = static_cast<uint8_t*>(out);
  std::memset(bytes, 0, n);
  for (const SparsePiece& p : pieces) {
    const uint64_t start = p.offset > offset ? p.offset : offset;
    const uint64_t end = p.offset + p.length < offset + n ? p.offset + p.length : offset + n;
    if (start < end) std::memcpy(bytes + (start - offset), p.bytes + (start - p.offset), end - start);
  }
}

}  // namespace fuzz
