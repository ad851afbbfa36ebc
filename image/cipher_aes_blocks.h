// The AES-128 block transform (ECB, no padding) behind the cipher table:
// OpenSSL's EVP in cipher_aes_openssl.cpp, the system's own cipher (BCrypt)
// in windows/cipher_aes_bcrypt.cpp for the Windows build.
#pragma once

#include "image/codec_table.h"
#include "platform/types.h"

struct AesBlocks;

// One direction under a 16-byte key; null when it cannot be made. The
// transform keeps no copy of the key outside its own wiped state.
AesBlocks* OpenAesBlocks(const unsigned char key[AES_BLOCK], bool encrypt);
void CloseAesBlocks(AesBlocks* blocks);
// Transforms length bytes (whole blocks; in and out may be the same):
// 0 or CODEC_FAILURE.
DWORD RunAesBlocks(AesBlocks* blocks, const unsigned char* in, UINT64 length, unsigned char* out);
