// Makes the checksums of a mutated full image agree with its bytes again
// (head and tail headers, meta tables, BAT, chunk meta blocks, extents), so
// the fuzzer's changes reach the parsers behind the CRC checks.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzz {

void FixImageChecksums(std::vector<uint8_t>& file);
// The head region alone: header and meta table CRCs.
void FixHeadRegionChecksums(uint8_t* region);

}  // namespace fuzz
