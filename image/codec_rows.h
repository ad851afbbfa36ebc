// Rows of the compression table, one file per library, and the scratch
// buffer that lets codecs without an output limit honour a capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/codec_table.h"

extern const CODEC_OPS g_LzoCodecOps;
extern const CODEC_OPS g_Lz4CodecOps;
extern const CODEC_OPS g_QuickLzCodecOps[3];  // levels 1, 2 and 3

// Saturating form of the table's bounds: a result too large for 32 bits is
// reported as 0xFFFFFFFF so that no caller sizes a buffer from a wrapped value.
DWORD SaturateBound(UINT64 bound);

// A heap buffer owned by a compress context, grown on demand and kept for
// the thread's later calls.
struct CodecScratch {
  unsigned char* data;
  size_t size;
};

unsigned char* ReserveCodecScratch(CodecScratch* scratch, size_t size);
void ReleaseCodecScratch(CodecScratch* scratch);

// Runs an encoder that writes up to `bound` bytes without a limit of its own:
// straight into the destination when the capacity holds the bound, else into
// the scratch buffer, copying the result only when it fits the capacity.
// encode returns the stored size, or a negative library code on failure.
template <class Encode>
DWORD CompressWithinCapacity(CodecScratch* scratch, UINT64 bound, void* destination,
                             DWORD* inOutLength, DWORD overflowCode, Encode encode) {
  if (inOutLength == nullptr || destination == nullptr) return CODEC_FAILURE;
  const DWORD capacity = *inOutLength;
  if (capacity >= bound) {
    const int64_t stored = encode(static_cast<unsigned char*>(destination));
    if (stored < 0) return static_cast<DWORD>(stored);
    *inOutLength = static_cast<DWORD>(stored);
    return 0;
  }
  if (bound > SIZE_MAX) return CODEC_FAILURE;
  unsigned char* staging = ReserveCodecScratch(scratch, static_cast<size_t>(bound));
  if (staging == nullptr) return CODEC_FAILURE;
  const int64_t stored = encode(staging);
  if (stored < 0) return static_cast<DWORD>(stored);
  if (static_cast<UINT64>(stored) > capacity) return overflowCode;
  std::memcpy(destination, staging, static_cast<size_t>(stored));
  *inOutLength = static_cast<DWORD>(stored);
  return 0;
}
