// The compression table and the codec objects built from its rows.
#include "image/codec_table.h"

#include <cstdlib>

#include "image/codec_rows.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Looks up a codec by compression id and builds or frees a thread's codec object from its row.
// CreateCodecContext makes a context for each requested direction and sets its flag only on
// success; FreeCodecContext follows those flags, so it also cleans up a half-built object. The
// scratch helpers serve codecs that need a staging buffer.
constexpr DWORD kBoundProbe = 0x100000;  // one image block

const CODEC_OPS* const kCodecTable[] = {
    &g_LzoCodecOps,        &g_Lz4CodecOps,        &g_QuickLzCodecOps[0],
    &g_QuickLzCodecOps[1], &g_QuickLzCodecOps[2],
};

}  // namespace

DWORD SaturateBound(UINT64 bound) {
  return bound > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(bound);
}

unsigned char* ReserveCodecScratch(CodecScratch* scratch, size_t size) {
  if (scratch->size >= size) return scratch->data;
  // Old contents are dropped, not copied. Releasing first also leaves an empty scratch, with null
  // data and size 0, if malloc then fails.
  ReleaseCodecScratch(scratch);
  scratch->data = static_cast<unsigned char*>(std::malloc(size));
  if (scratch->data != nullptr) scratch->size = size;
  return scratch->data;
}

// The scratch may hold the packed plain text of an encrypted image.
void ReleaseCodecScratch(CodecScratch* scratch) {
  // Covers the whole buffer, as an earlier, longer result may lie beyond the latest one.
  if (scratch->data != nullptr) SecureZeroMemory(scratch->data, scratch->size);
  std::free(scratch->data);
  scratch->data = nullptr;
  scratch->size = 0;
}

const CODEC_OPS* FindCodecOps(DWORD compressionId) {
  for (const CODEC_OPS* ops : kCodecTable) {
    if (ops->id == compressionId) return ops;
  }
  return nullptr;
}

DWORD GetCompressBound(DWORD compressionId) {
  const CODEC_OPS* ops = FindCodecOps(compressionId);
  // Answers for one block of 1048576 bytes, not for a given length: LZ4 gives 1052704, an unknown
  // id 0.
  return ops == nullptr ? 0 : ops->Bound(kBoundProbe);
}

DWORD CreateCodecContext(DWORD compressionId, DWORD flags, THREAD_CODEC* codec) {
  if (codec == nullptr) return ERROR_INVALID_PARAMETER;
  *codec = THREAD_CODEC{};
  const CODEC_OPS* ops = FindCodecOps(compressionId);
  if (ops == nullptr) return ERROR_NOT_SUPPORTED;
  // Set before any context is made, because FreeCodecContext frees nothing without it.
  codec->ops = ops;
  if (flags & CODEC_FLAG_COMPRESS) {
    const DWORD rc = ops->CreateCompressContext(&codec->compressContext,
                                                &codec->compressContextSize);
    if (rc != 0) {
      // The failed direction has no flag yet, so only a direction completed earlier is freed.
      FreeCodecContext(codec);
      return rc;
    }
    codec->flags |= CODEC_FLAG_COMPRESS;
  }
  if (flags & CODEC_FLAG_DECOMPRESS) {
    const DWORD rc = ops->CreateDecompressContext(&codec->decompressContext,
                                                  &codec->decompressContextSize);
    if (rc != 0) {
      FreeCodecContext(codec);
      return rc;
    }
    codec->flags |= CODEC_FLAG_DECOMPRESS;
  }
  return 0;
}

void FreeCodecContext(THREAD_CODEC* codec) {
  if (codec == nullptr) return;
  if (codec->ops != nullptr) {
    if (codec->flags & CODEC_FLAG_COMPRESS)
      codec->ops->FreeCompressContext(codec->compressContext, codec->compressContextSize);
    if (codec->flags & CODEC_FLAG_DECOMPRESS)
      codec->ops->FreeDecompressContext(codec->decompressContext,
                                        codec->decompressContextSize);
  }
  *codec = THREAD_CODEC{};
}
