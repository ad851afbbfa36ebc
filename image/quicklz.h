// Our own codec for the QuickLZ 1.5.0 block format (levels 1, 2 and 3, no
// streaming buffer): every call compresses or decompresses one independent
// block, with a state buffer that the caller allocates and hands in.
#pragma once

#include <cstddef>

namespace quicklz {

// Bytes of state a caller allocates for each level (any malloc alignment).
size_t CompressStateSize(int level);
size_t DecompressStateSize(int level);

// Compresses length bytes (1 .. 0xFFFFFFFF - 400) into destination, which
// must hold length + 400 bytes. Returns the block size, or 0 when the level,
// the pointers or the length are refused.
size_t Compress(int level, const void* source, size_t length, void* destination, void* state);

// Decodes one block of storedLength bytes. Returns the decoded size, or 0 when
// the block is malformed, was written at another level, does not fit the
// capacity or its header disagrees with storedLength. Never reads or writes
// outside the given buffers. The caller compares the result with the length
// it expects. Level 3 needs no state (state may be null).
size_t Decompress(int level, const void* source, size_t storedLength, void* destination,
                  size_t capacity, void* state);

// Fields of a block header: at least 9 bytes must be readable, or 3 for the
// short form (bit 1 of the first byte clear).
size_t SizeCompressed(const void* source);
size_t SizeDecompressed(const void* source);

}  // namespace quicklz
