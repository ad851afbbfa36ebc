// Compression ids 3, 4 and 5: QuickLZ levels 1, 2 and 3, one independent
// block per call (no streaming buffer).
#include <cstdlib>
#include <cstring>

#include "image/codec_rows.h"
#include "image/quicklz.h"
#include "platform/errors.h"

namespace {

// Fits QuickLZ to the codec table, one row per level. The compressor takes no output limit, so
// Compress goes through CompressWithinCapacity, which uses the context's scratch buffer when the
// destination is smaller than the bound. Create functions allocate the library state for their
// level, and the matching Free functions release it. A context must be used with the level it was
// created for, as the state size depends on it.
constexpr UINT64 kBlockOverhead = 400;

// The compress context is this header followed by the library's state, which
// starts 16 bytes in and so keeps malloc's alignment.
struct QuickLzCompressContext {
  CodecScratch scratch;
};

constexpr size_t kStateOffset = 16;
// The header must end before the state begins, or the library would overwrite the scratch pointer.
static_assert(sizeof(QuickLzCompressContext) <= kStateOffset);

void* StateOf(QuickLzCompressContext* context) {
  return reinterpret_cast<unsigned char*>(context) + kStateOffset;
}

template <int Level>
DWORD CreateCompress(void** context, size_t* size) {
  const size_t total = kStateOffset + quicklz::CompressStateSize(Level);
  // Zeroing makes the scratch start out empty, so the first ReserveCodecScratch allocates it.
  void* memory = std::calloc(1, total);
  if (memory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *context = memory;
  *size = total;
  return 0;
}

void FreeCompress(void* context, size_t) {
  if (context == nullptr) return;
  // Released first, because the only pointer to the scratch lies inside the context.
  ReleaseCodecScratch(&static_cast<QuickLzCompressContext*>(context)->scratch);
  std::free(context);
}

template <int Level>
DWORD CreateDecompress(void** context, size_t* size) {
  const size_t total = quicklz::DecompressStateSize(Level);
  void* memory = std::calloc(1, total);
  if (memory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *context = memory;
  *size = total;
  return 0;
}

void FreeDecompress(void* context, size_t) { std::free(context); }

// The sum is 64-bit, so a length near 4 GiB saturates instead of wrapping.
DWORD Bound(DWORD length) { return SaturateBound(length + kBlockOverhead); }

template <int Level>
DWORD Compress(const void* source, DWORD length, void* destination, DWORD* inOutLength,
               void* context) {
  auto* quick = static_cast<QuickLzCompressContext*>(context);
  if (quick == nullptr || source == nullptr || length == 0) return CODEC_FAILURE;
  // For 1000 bytes the bound is 1400. A capacity of 1200 goes through the scratch: a result of 900
  // is copied out, one of 1300 returns CODEC_FAILURE.
  return CompressWithinCapacity(&quick->scratch, length + kBlockOverhead, destination,
                                inOutLength, CODEC_FAILURE, [&](unsigned char* out) -> int64_t {
                                  const size_t stored =
                                      quicklz::Compress(Level, source, length, out, StateOf(quick));
                                  // CompressWithinCapacity takes only negative values as errors,
                                  // so the library's 0 becomes -1.
                                  return stored == 0 ? -1 : static_cast<int64_t>(stored);
                                });
}

// The decoder checks the block against the stored length, the level and the
// capacity; on top of that the block must give exactly the expected length.
template <int Level>
DWORD Decompress(const void* source, DWORD storedLength, void* destination,
                 DWORD* inOutLength, void* context) {
  if (source == nullptr || destination == nullptr || inOutLength == nullptr ||
      context == nullptr)
    return CODEC_FAILURE;
  const DWORD expected = *inOutLength;
  const size_t produced =
      quicklz::Decompress(Level, source, storedLength, destination, expected, context);
  *inOutLength = static_cast<DWORD>(produced);
  // Zero bytes is a failure even when zero were expected, matching Compress, which refuses empty
  // input.
  return produced != 0 && produced == expected ? 0 : CODEC_FAILURE;
}

// The table's function pointers carry no level argument, so the level is fixed in each
// instantiation.
template <int Level>
constexpr CODEC_OPS MakeRow(DWORD id) {
  return CODEC_OPS{id,    CreateCompress<Level>, FreeCompress,      CreateDecompress<Level>,
                   FreeDecompress, Bound,        Compress<Level>, Decompress<Level>};
}

}  // namespace

const CODEC_OPS g_QuickLzCodecOps[3] = {
    MakeRow<1>(HBX_COMPRESS_QUICKLZ1),
    MakeRow<2>(HBX_COMPRESS_QUICKLZ2),
    MakeRow<3>(HBX_COMPRESS_QUICKLZ3),
};
