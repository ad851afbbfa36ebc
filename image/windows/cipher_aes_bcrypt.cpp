// The AES-128 block transform through the system's own cipher (CNG's
// BCrypt, ECB chaining, no padding) for the Windows build: no OpenSSL to
// build for it, and the key schedule stays in the system's wiped objects.
#include "image/cipher_aes_blocks.h"

#include <cstdlib>

#include <bcrypt.h>

struct AesBlocks {
  BCRYPT_ALG_HANDLE algorithm;
  BCRYPT_KEY_HANDLE key;
  bool encrypt;
};

namespace {

// BCrypt counts in ULONG; ECB chunks must stay whole blocks.
constexpr ULONG kMaxChunk = 0x40000000;

bool Ok(NTSTATUS status) { return status >= 0; }

}  // namespace

AesBlocks* OpenAesBlocks(const unsigned char key[AES_BLOCK], bool encrypt) {
  auto* blocks = static_cast<AesBlocks*>(std::calloc(1, sizeof(AesBlocks)));
  if (blocks == nullptr) return nullptr;
  blocks->encrypt = encrypt;
  wchar_t mode[] = BCRYPT_CHAIN_MODE_ECB;
  if (!Ok(BCryptOpenAlgorithmProvider(&blocks->algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
      !Ok(BCryptSetProperty(blocks->algorithm, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                            sizeof(mode), 0)) ||
      !Ok(BCryptGenerateSymmetricKey(blocks->algorithm, &blocks->key, nullptr, 0,
                                     const_cast<PUCHAR>(key), AES_BLOCK, 0))) {
    CloseAesBlocks(blocks);
    return nullptr;
  }
  return blocks;
}

void CloseAesBlocks(AesBlocks* blocks) {
  if (blocks == nullptr) return;
  if (blocks->key != nullptr) BCryptDestroyKey(blocks->key);
  if (blocks->algorithm != nullptr) BCryptCloseAlgorithmProvider(blocks->algorithm, 0);
  std::free(blocks);
}

DWORD RunAesBlocks(AesBlocks* blocks, const unsigned char* in, UINT64 length, unsigned char* out) {
  while (length > 0) {
    const ULONG chunk = length > kMaxChunk ? kMaxChunk : static_cast<ULONG>(length);
    ULONG written = 0;
    auto* source = const_cast<PUCHAR>(in);
    const NTSTATUS status =
        blocks->encrypt ? BCryptEncrypt(blocks->key, source, chunk, nullptr, nullptr, 0, out, chunk, &written, 0)
                        : BCryptDecrypt(blocks->key, source, chunk, nullptr, nullptr, 0, out, chunk, &written, 0);
    if (!Ok(status) || written != chunk) return CODEC_FAILURE;
    in += chunk;
    out += chunk;
    length -= chunk;
  }
  return 0;
}
