// Compression and cipher tables indexed by the ids an image records, and the
// per-thread codec, cipher and work-buffer contexts kept in thread-local slots.
// Image writers and readers reach codecs and ciphers only through the Tls* calls.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Compression ids as stored in image headers and store super blocks.
enum HBX_COMPRESS_TYPE : DWORD {
  HBX_COMPRESS_NONE = 0,
  HBX_COMPRESS_LZO = 1,       // LZO1X-1
  HBX_COMPRESS_LZ4 = 2,
  HBX_COMPRESS_QUICKLZ1 = 3,  // QuickLZ level 1
  HBX_COMPRESS_QUICKLZ2 = 4,  // QuickLZ level 2, what compressed backups use
  HBX_COMPRESS_QUICKLZ3 = 5,  // QuickLZ level 3
};

enum HBX_ENCRYPT_ALGORITHM : DWORD {
  HBX_ENCRYPT_NONE = 0,
  HBX_ENCRYPT_AES128 = 1,  // AES-128, ECB
};

constexpr DWORD CODEC_FLAG_COMPRESS = 1;
constexpr DWORD CODEC_FLAG_DECOMPRESS = 2;
constexpr DWORD CIPHER_FLAG_ENCRYPT = 1;
constexpr DWORD CIPHER_FLAG_DECRYPT = 2;

// What the thread-local operations and failing codec calls return.
constexpr DWORD CODEC_FAILURE = 0xFFFFFFFF;

constexpr size_t CIPHER_KEY_FIELD = 64;  // the key text field of every record
constexpr size_t AES_BLOCK = 16;

// One row of the compression table. Compress takes (source, length,
// destination, in/out length: capacity on entry, stored size on return);
// decompress takes (source, stored length, destination, in/out length:
// expected length on entry, produced length on return). 0 is success.
struct CODEC_OPS {
  UINT64 id;
  DWORD (*CreateCompressContext)(void** context, size_t* size);
  void (*FreeCompressContext)(void* context, size_t size);
  DWORD (*CreateDecompressContext)(void** context, size_t* size);
  void (*FreeDecompressContext)(void* context, size_t size);
  DWORD (*Bound)(DWORD length);
  DWORD (*Compress)(const void* source, DWORD length, void* destination, DWORD* inOutLength,
                    void* context);
  DWORD (*Decompress)(const void* source, DWORD storedLength, void* destination,
                      DWORD* inOutLength, void* context);
};

// One row of the cipher table. The key is the 64-byte key text field.
// Encrypt pads the source's tail with zeros in place up to a multiple of 16,
// so the source must have room for up to 15 more bytes.
struct CIPHER_OPS {
  UINT64 id;
  DWORD (*CreateContext)(void** context, const char* keyText);
  void (*FreeContext)(void* context);
  DWORD (*Bound)(DWORD length);
  DWORD (*Encrypt)(void* context, void* source, DWORD length, void* destination);
  DWORD (*Decrypt)(void* context, const void* source, DWORD length, void* destination);
};

// The per-thread codec object (in the codec slot).
struct THREAD_CODEC {
  DWORD flags;  // CODEC_FLAG_* of the contexts that exist
  size_t compressContextSize;
  void* compressContext;
  size_t decompressContextSize;
  void* decompressContext;
  const CODEC_OPS* ops;
};

// The per-thread cipher object (in the cipher slot).
struct THREAD_CIPHER {
  DWORD flags;  // CIPHER_FLAG_* of the contexts that exist
  void* encryptContext;
  void* decryptContext;
  const CIPHER_OPS* ops;
};

// The record in each of the two work-buffer slots.
struct THREAD_BUFFER {
  void* buffer;  // page-aligned
  DWORD size;
};

#pragma pack(push, 4)
struct IMAGE_CTX_PARAMS {
  DWORD compressionId;      // HBX_COMPRESS_TYPE
  DWORD codecFlags;         // CODEC_FLAG_*
  DWORD encryptAlgorithm;   // HBX_ENCRYPT_ALGORITHM
  char encryptKey[CIPHER_KEY_FIELD];
  char decryptKey[CIPHER_KEY_FIELD];
  DWORD cipherFlags;        // CIPHER_FLAG_*
  DWORD workBuffer1Size;
  DWORD workBuffer2Size;
};
#pragma pack(pop)
static_assert(sizeof(IMAGE_CTX_PARAMS) == 152);

// Table rows; null for an id without a row (0 and anything unknown).
const CODEC_OPS* FindCodecOps(DWORD compressionId);
const CIPHER_OPS* FindCipherOps(DWORD algorithm);

// Process-wide slots: allocated before an image operation's task starts and
// freed when it ends, while no engine thread runs.
DWORD ImageLibInit();
void ImageLibUninit();

// Per-thread contexts; every engine thread that touches image data calls
// ImageCtxInit before its first frame and ImageCtxUninit before it ends.
DWORD ImageCtxInit(const IMAGE_CTX_PARAMS* params);
void ImageCtxUninit();

DWORD CreateCodecContext(DWORD compressionId, DWORD flags, THREAD_CODEC* codec);
void FreeCodecContext(THREAD_CODEC* codec);
DWORD CreateThreadCodec(DWORD compressionId, DWORD flags);
DWORD CreateCipherContext(DWORD algorithm, const char* encryptKey, const char* decryptKey,
                          DWORD flags, THREAD_CIPHER** cipher);
void FreeCipherContext(THREAD_CIPHER* cipher);
// bufferNumber is 1 or 2; the buffer replaces one the thread already had.
DWORD AllocThreadBuffer(DWORD bufferNumber, DWORD size);

// bound(0x100000) of the id's row, 0 for ids without a row.
DWORD GetCompressBound(DWORD compressionId);

// The calling thread's codec. Compress: *inOutLength is the destination's
// capacity on entry (never overrun, whatever the codec) and the stored size on
// return. Decompress: *inOutLength is the expected length on entry and the
// produced length on return; 0 only when exactly the expected length came out.
// CODEC_FAILURE when the thread has no codec object or not that direction.
DWORD TlsCompress(const void* source, DWORD length, void* destination, DWORD* inOutLength);
DWORD TlsDecompress(const void* source, DWORD storedLength, void* destination,
                    DWORD* inOutLength);
// The calling thread's cipher: the bound is 0, and encrypt and decrypt give
// CODEC_FAILURE, when it has none. Encrypt zero-fills the source up to the
// bound in place; decrypt takes whole 16-byte blocks only.
DWORD TlsCipherBound(DWORD length);
DWORD TlsEncrypt(void* source, DWORD length, void* destination);
DWORD TlsDecrypt(const void* source, DWORD length, void* destination);

// The calling thread's work buffer 1 or 2 (null and size 0 when it has none).
void* TlsGetWorkBuffer(DWORD bufferNumber, DWORD* size);
bool TlsHasCodec();
bool TlsHasCipher();

// Pads the 64-byte key field with blanks to 16 characters and cuts it there
// for AES-128 (true); any other algorithm leaves it as it is (false).
bool PadCipherKey(char* keyText, DWORD algorithm);
