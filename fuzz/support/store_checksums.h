// Makes the checksums of a mutated differential image agree with its bytes
// again: the head region's, and every store block (super, tree and diff meta
// blocks) found at the location it names as its own.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzz {

void FixStoreChecksums(std::vector<uint8_t>& file);

}  // namespace fuzz
