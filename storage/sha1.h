// SHA-1 digest (FIPS 180) over caller memory, without allocation. The image
// files keep the digest of an image's key text and compare typed keys with it.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha1Context {
  uint32_t state[5];       // chaining words
  uint64_t blockCount;     // 64-byte blocks already processed
  uint8_t buffer[64];      // pending bytes; after Sha1Final the digest's 20 bytes
  int bufferLength;        // bytes pending in buffer
};

constexpr size_t SHA1_DIGEST_SIZE = 20;

void Sha1Init(Sha1Context* context);
// Processes one 64-byte block into the chaining words.
void Sha1Transform(uint32_t state[5], const uint8_t block[64]);
void Sha1Update(Sha1Context* context, const void* bytes, size_t length);
// Pads and finishes; the digest (big-endian words) then stands in context->buffer[0..19].
void Sha1Final(Sha1Context* context);

// SHA-1 of the bytes of a zero-terminated 8-bit text, without its terminator.
void Sha1OfString(const char* text, uint8_t digest[SHA1_DIGEST_SIZE]);
