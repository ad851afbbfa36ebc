// The codec and cipher contexts an engine thread sets up before its first
// frame: compress and encrypt for the image targets, decompress and decrypt
// for the sources and the verifying target. The key copy is wiped after use.
#pragma once

#include "platform/types.h"

// 0 or the error of ImageCtxInit. `key` is the 64-byte key field (ignored
// without a cipher).
DWORD InitImageWriteContext(DWORD compressionId, DWORD encryptAlgorithm, const char* key);
DWORD InitImageReadContext(DWORD compressionId, DWORD encryptAlgorithm, const char* key);
