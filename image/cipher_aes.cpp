// Encryption algorithm 1: AES-128 in ECB mode over whole blocks, the cipher
// objects built from the table and PadCipherKey. The block transform itself
// is in cipher_aes_blocks.h.
#include <cstdlib>
#include <cstring>

#include "image/cipher_aes_blocks.h"
#include "image/codec_table.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Builds and frees cipher objects that hold one AES context per requested direction.
// CreateCipherContext finds the algorithm's row and calls its CreateContext with the key for each
// direction; callers then encrypt and decrypt through that row. Each AES context in turn holds
// transforms for both directions under its one key. A short text key has to go through
// PadCipherKey first, because CreateAes takes 16 bytes exactly as they stand.
struct AesContext {
  AesBlocks* encrypt;
  AesBlocks* decrypt;
};

// CreateAes also calls this when one direction failed to open, so either transform pointer may be
// null.
void FreeAes(void* context) {
  auto* aes = static_cast<AesContext*>(context);
  if (aes == nullptr) return;
  CloseAesBlocks(aes->encrypt);
  CloseAesBlocks(aes->decrypt);
  SecureZeroMemory(aes, sizeof(*aes));
  std::free(aes);
}

// The key is the first 16 bytes of the 64-byte key field as they stand.
DWORD CreateAes(void** context, const char* keyText) {
  *context = nullptr;
  if (keyText == nullptr) return ERROR_INVALID_PARAMETER;
  auto* aes = static_cast<AesContext*>(std::calloc(1, sizeof(AesContext)));
  if (aes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  unsigned char key[AES_BLOCK];
  // Copies 16 bytes without looking for a terminator, so keyText must have that many readable.
  std::memcpy(key, keyText, sizeof(key));
  aes->encrypt = OpenAesBlocks(key, true);
  aes->decrypt = OpenAesBlocks(key, false);
  // Wiped before the result is tested, so the success and failure paths both leave no key on the
  // stack.
  SecureZeroMemory(key, sizeof(key));
  if (aes->encrypt == nullptr || aes->decrypt == nullptr) {
    FreeAes(aes);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *context = aes;
  return 0;
}

UINT64 RoundUp(DWORD length) {
  // Rounds up to whole blocks: 17 + 15 = 32 stays 32, while 16 + 15 = 31 is masked back to 16. The
  // 64-bit sum keeps lengths near 4 GiB from wrapping.
  return (static_cast<UINT64>(length) + AES_BLOCK - 1) & ~static_cast<UINT64>(AES_BLOCK - 1);
}

// 0 for a length whose rounded form does not fit 32 bits: nothing may size a
// buffer from it, and encrypt refuses such lengths.
DWORD AesBound(DWORD length) {
  const UINT64 rounded = RoundUp(length);
  // 0xFFFFFFF0 is the largest length that still fits; 0xFFFFFFF1 rounds to 0x100000000 and gives
  // 0.
  return rounded > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(rounded);
}

DWORD EncryptAes(void* context, void* source, DWORD length, void* destination) {
  auto* aes = static_cast<AesContext*>(context);
  if (aes == nullptr || source == nullptr || destination == nullptr) return CODEC_FAILURE;
  const UINT64 rounded = RoundUp(length);
  if (rounded > 0xFFFFFFFFull) return ERROR_INVALID_PARAMETER;
  auto* in = static_cast<unsigned char*>(source);
  // Pads inside the caller's source buffer, which must be writable up to the rounded length: for
  // 20 bytes, the 12 after them are zeroed. The padding does not record the true length, so the
  // caller must keep it.
  std::memset(in + length, 0, static_cast<size_t>(rounded - length));
  return RunAesBlocks(aes->encrypt, in, rounded, static_cast<unsigned char*>(destination));
}

DWORD DecryptAes(void* context, const void* source, DWORD length, void* destination) {
  auto* aes = static_cast<AesContext*>(context);
  if (aes == nullptr || source == nullptr || destination == nullptr) return CODEC_FAILURE;
  // The output is as long as the input, zero padding included.
  if (length % AES_BLOCK != 0) return ERROR_INVALID_PARAMETER;
  return RunAesBlocks(aes->decrypt, static_cast<const unsigned char*>(source), length,
                   static_cast<unsigned char*>(destination));
}

const CIPHER_OPS kAesCipherOps = {
    HBX_ENCRYPT_AES128, CreateAes, FreeAes, AesBound, EncryptAes, DecryptAes,
};

}  // namespace

const CIPHER_OPS* FindCipherOps(DWORD algorithm) {
  return algorithm == kAesCipherOps.id ? &kAesCipherOps : nullptr;
}

DWORD CreateCipherContext(DWORD algorithm, const char* encryptKey, const char* decryptKey,
                          DWORD flags, THREAD_CIPHER** cipher) {
  if (cipher == nullptr) return ERROR_INVALID_PARAMETER;
  *cipher = nullptr;
  const CIPHER_OPS* ops = FindCipherOps(algorithm);
  if (ops == nullptr) return ERROR_NOT_SUPPORTED;
  // Zeroed memory leaves both contexts null, so FreeCipherContext can take the object at any stage
  // of building.
  auto* object = static_cast<THREAD_CIPHER*>(std::calloc(1, sizeof(THREAD_CIPHER)));
  if (object == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  object->ops = ops;
  if (flags & CIPHER_FLAG_ENCRYPT) {
    const DWORD rc = ops->CreateContext(&object->encryptContext, encryptKey);
    if (rc != 0) {
      FreeCipherContext(object);
      return rc;
    }
    // Recorded only once the context exists, so flags tells which directions are usable.
    object->flags |= CIPHER_FLAG_ENCRYPT;
  }
  if (flags & CIPHER_FLAG_DECRYPT) {
    const DWORD rc = ops->CreateContext(&object->decryptContext, decryptKey);
    if (rc != 0) {
      FreeCipherContext(object);
      return rc;
    }
    object->flags |= CIPHER_FLAG_DECRYPT;
  }
  *cipher = object;
  return 0;
}

void FreeCipherContext(THREAD_CIPHER* cipher) {
  if (cipher == nullptr) return;
  if (cipher->ops != nullptr) {
    // No flag test is needed, as FreeAes ignores a null context.
    cipher->ops->FreeContext(cipher->encryptContext);
    cipher->ops->FreeContext(cipher->decryptContext);
  }
  SecureZeroMemory(cipher, sizeof(*cipher));
  std::free(cipher);
}

bool PadCipherKey(char* keyText, DWORD algorithm) {
  if (algorithm != HBX_ENCRYPT_AES128 || keyText == nullptr) return false;
  // Capped at 16: "abc" gives 3 and gets 13 spaces, while a key of 16 or more characters gets
  // none. keyText must be the whole CIPHER_KEY_FIELD, since the rest is cleared below.
  const size_t length = strnlen(keyText, AES_BLOCK);
  std::memset(keyText + length, ' ', AES_BLOCK - length);
  // The cut-off characters are key material too; the field stays zero-filled.
  SecureZeroMemory(keyText + AES_BLOCK, CIPHER_KEY_FIELD - AES_BLOCK);
  return true;
}
