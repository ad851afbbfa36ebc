// Compression id 2: LZ4 block format through liblz4; no contexts.
#include <climits>

#include <lz4.h>

#include "image/codec_rows.h"

namespace {

// Adapts liblz4's block calls to the codec table, where lengths are DWORD and the result is 0 or
// an error code. The library counts in int, so Compress and Decompress check or clamp each length
// before converting it. Nothing is kept between calls, so the context functions only report an
// empty context.
DWORD CreateNone(void** context, size_t* size) {
  *context = nullptr;
  *size = 0;
  return 0;
}

void FreeNone(void*, size_t) {}

DWORD Bound(DWORD length) {
  const UINT64 n = length;
  // For 1048576 bytes this is 1048576 + 4112 + 16 = 1052704.
  return SaturateBound(n + n / 255 + 16);
}

// Lowering a larger capacity to INT_MAX only understates the room.
int ClampToInt(DWORD value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

DWORD Compress(const void* source, DWORD length, void* destination, DWORD* inOutLength,
               void*) {
  if (inOutLength == nullptr || destination == nullptr || length > LZ4_MAX_INPUT_SIZE ||
      (source == nullptr && length != 0))
    return CODEC_FAILURE;
  const int stored =
      LZ4_compress_default(static_cast<const char*>(source), static_cast<char*>(destination),
                           static_cast<int>(length), ClampToInt(*inOutLength));
  // The library returns 0 when the result does not fit the capacity.
  if (stored <= 0) return CODEC_FAILURE;
  *inOutLength = static_cast<DWORD>(stored);
  return 0;
}

DWORD Decompress(const void* source, DWORD storedLength, void* destination,
                 DWORD* inOutLength, void*) {
  if (source == nullptr || destination == nullptr || inOutLength == nullptr ||
      storedLength > INT_MAX || *inOutLength > INT_MAX)
    return CODEC_FAILURE;
  const int expected = static_cast<int>(*inOutLength);
  const int produced =
      LZ4_decompress_safe(static_cast<const char*>(source), static_cast<char*>(destination),
                          static_cast<int>(storedLength), expected);
  if (produced < 0) return CODEC_FAILURE;
  *inOutLength = static_cast<DWORD>(produced);
  // A block that decodes cleanly but short is an error too, though the length produced is still
  // reported.
  return produced == expected ? 0 : CODEC_FAILURE;
}

}  // namespace

const CODEC_OPS g_Lz4CodecOps = {
    HBX_COMPRESS_LZ4, CreateNone, FreeNone, CreateNone, FreeNone, Bound, Compress, Decompress,
};
