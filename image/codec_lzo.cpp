// Compression id 1: LZO1X-1 through liblzo2.
#include <cstdlib>
#include <new>

#include <lzo/lzo1x.h>

#include "image/codec_rows.h"
#include "platform/errors.h"

namespace {

constexpr size_t kWorkMemory = 0x20000;
static_assert(LZO1X_1_MEM_COMPRESS <= kWorkMemory);

struct LzoCompressContext {
  alignas(16) unsigned char work[kWorkMemory];
  CodecScratch scratch;
};

DWORD CheckLibrary() {
  static const int rc = lzo_init();
  return static_cast<DWORD>(rc);
}

UINT64 LzoBound(UINT64 n) { return n + n / 16 + 67; }

DWORD CreateCompress(void** context, size_t* size) {
  if (const DWORD rc = CheckLibrary(); rc != LZO_E_OK) return rc;
  void* memory = std::calloc(1, sizeof(LzoCompressContext));
  if (memory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *context = new (memory) LzoCompressContext{};
  *size = sizeof(LzoCompressContext);
  return 0;
}

void FreeCompress(void* context, size_t) {
  if (context == nullptr) return;
  ReleaseCodecScratch(&static_cast<LzoCompressContext*>(context)->scratch);
  std::free(context);
}

DWORD CreateDecompress(void** context, size_t* size) {
  *context = nullptr;
  *size = 0;
  return CheckLibrary();
}

void FreeDecompress(void*, size_t) {}

DWORD Bound(DWORD length) { return SaturateBound(LzoBound(length)); }

// The library writes up to bound(n) without a limit; writers size their
// buffers with the bound, and a smaller capacity goes through the scratch.
DWORD Compress(const void* source, DWORD length, void* destination, DWORD* inOutLength,
               void* context) {
  auto* lzo = static_cast<LzoCompressContext*>(context);
  if (lzo == nullptr || (source == nullptr && length != 0)) return CODEC_FAILURE;
  return CompressWithinCapacity(
      &lzo->scratch, LzoBound(length), destination, inOutLength,
      static_cast<DWORD>(LZO_E_OUTPUT_OVERRUN), [&](unsigned char* out) -> int64_t {
        lzo_uint stored = 0;
        const int rc = lzo1x_1_compress(static_cast<const unsigned char*>(source), length, out,
                                        &stored, lzo->work);
        return rc == LZO_E_OK ? static_cast<int64_t>(stored) : rc;
      });
}

// A block that decodes cleanly but to fewer bytes than expected is as broken
// as one the library rejects: the caller would read stale buffer bytes.
DWORD Decompress(const void* source, DWORD storedLength, void* destination,
                 DWORD* inOutLength, void*) {
  if (source == nullptr || destination == nullptr || inOutLength == nullptr)
    return CODEC_FAILURE;
  const DWORD expected = *inOutLength;
  lzo_uint produced = expected;
  const int rc = lzo1x_decompress_safe(static_cast<const unsigned char*>(source), storedLength,
                                       static_cast<unsigned char*>(destination), &produced,
                                       nullptr);
  *inOutLength = static_cast<DWORD>(produced);
  if (rc != LZO_E_OK) return static_cast<DWORD>(rc);
  return produced == expected ? 0 : CODEC_FAILURE;
}

}  // namespace

const CODEC_OPS g_LzoCodecOps = {
    HBX_COMPRESS_LZO, CreateCompress, FreeCompress, CreateDecompress,
    FreeDecompress,   Bound,          Compress,     Decompress,
};
