/*
 * Each function fills the parameters for one direction and leaves the rest to InitContext, which
 * lends the key to ImageCtxInit just for the length of that call.
 */
#include "engine/thread_contexts.h"

#include <algorithm>
#include <cstring>

#include "engine/storage_source.h"
#include "image/codec_table.h"
#include "platform/memory.h"

namespace {

constexpr DWORD kDefaultWorkBuffer = 0x100000;

DWORD InitContext(IMAGE_CTX_PARAMS& params, char* keyField, size_t keyFieldBytes, const char* key) {
  // With a cipher, key must have as many readable bytes as the smaller of the field and
  // STORAGE_KEY_BYTES.
  if (params.encryptAlgorithm != 0 && key != nullptr)
    std::memcpy(keyField, key, std::min(keyFieldBytes, STORAGE_KEY_BYTES));
  const DWORD rc = ImageCtxInit(&params);
  // keyField lies inside the caller's params, and is wiped whether or not the init succeeded.
  SecureZeroMemory(keyField, keyFieldBytes);
  return rc;
}

}  // namespace

DWORD InitImageWriteContext(DWORD compressionId, DWORD encryptAlgorithm, const char* key) {
  IMAGE_CTX_PARAMS params{};
  params.compressionId = compressionId;
  params.codecFlags = CODEC_FLAG_COMPRESS;
  params.encryptAlgorithm = encryptAlgorithm;
  params.cipherFlags = CIPHER_FLAG_ENCRYPT;
  const DWORD bound = GetCompressBound(compressionId);
  // A codec that reports no bound (0) gets 0x100000 bytes, 1 MiB, for both buffers.
  params.workBuffer1Size = bound != 0 ? bound : kDefaultWorkBuffer;
  params.workBuffer2Size = params.workBuffer1Size;
  return InitContext(params, params.encryptKey, sizeof(params.encryptKey), key);
}

DWORD InitImageReadContext(DWORD compressionId, DWORD encryptAlgorithm, const char* key) {
  IMAGE_CTX_PARAMS params{};
  params.compressionId = compressionId;
  params.codecFlags = CODEC_FLAG_DECOMPRESS;
  params.encryptAlgorithm = encryptAlgorithm;
  params.cipherFlags = CIPHER_FLAG_DECRYPT;
  params.workBuffer1Size = kDefaultWorkBuffer;
  params.workBuffer2Size = kDefaultWorkBuffer;
  return InitContext(params, params.decryptKey, sizeof(params.decryptKey), key);
}
