// The AES-128 block transform through OpenSSL's EVP with padding off.
// OpenSSL holds the round keys and wipes them when its context is freed.
#include <openssl/evp.h>

#include "image/cipher_aes_blocks.h"

namespace {

// EVP counts in int; ECB chunks must stay whole blocks.
constexpr DWORD kMaxChunk = 0x40000000;

EVP_CIPHER_CTX* Context(AesBlocks* blocks) { return reinterpret_cast<EVP_CIPHER_CTX*>(blocks); }

}  // namespace

AesBlocks* OpenAesBlocks(const unsigned char key[AES_BLOCK], bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return reinterpret_cast<AesBlocks*>(ctx);
}

void CloseAesBlocks(AesBlocks* blocks) { EVP_CIPHER_CTX_free(Context(blocks)); }

DWORD RunAesBlocks(AesBlocks* blocks, const unsigned char* in, UINT64 length, unsigned char* out) {
  while (length > 0) {
    const DWORD chunk = length > kMaxChunk ? kMaxChunk : static_cast<DWORD>(length);
    int written = 0;
    if (EVP_CipherUpdate(Context(blocks), out, &written, in, static_cast<int>(chunk)) != 1 ||
        written != static_cast<int>(chunk))
      return CODEC_FAILURE;
    in += chunk;
    out += chunk;
    length -= chunk;
  }
  return 0;
}
