// SHA-1 with a 64-bit block count, so messages of any practical length digest correctly.
#include "storage/sha1.h"

#include <cstring>

#include "platform/memory.h"

namespace {

// n must lie between 1 and 31, since a shift of a 32-bit value by 32 is undefined; the callers
// here use 1, 5 and 30.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void Sha1Init(Sha1Context* context) {
  context->state[0] = 0x67452301u;
  context->state[1] = 0xEFCDAB89u;
  context->state[2] = 0x98BADCFEu;
  context->state[3] = 0x10325476u;
  context->state[4] = 0xC3D2E1F0u;
  context->blockCount = 0;
  std::memset(context->buffer, 0, sizeof(context->buffer));
  context->bufferLength = 0;
}

// Leaves blockCount alone, so a caller that feeds message blocks counts them itself.
void Sha1Transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  // The schedule holds the message words, which are key text here.
  SecureZeroMemory(w, sizeof w);
  // Added to the old words rather than stored over them, so that each block's result depends on
  // all the blocks before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// Tops up a pending block, hashes whole blocks straight from the caller's memory, then keeps the
// rest. With 10 bytes pending and 150 arriving, 54 complete the buffer, 64 are hashed in place and
// 32 stay pending. Between calls bufferLength is therefore 0 to 63.
void Sha1Update(Sha1Context* context, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (context->bufferLength > 0) {
    size_t take = 64 - static_cast<size_t>(context->bufferLength);
    if (take > length) take = length;
    std::memcpy(context->buffer + context->bufferLength, p, take);
    context->bufferLength += static_cast<int>(take);
    p += take;
    length -= take;
    // The input ran out before the block was full; it waits for the next call or for Sha1Final.
    if (context->bufferLength < 64) return;
    Sha1Transform(context->state, context->buffer);
    ++context->blockCount;
    context->bufferLength = 0;
  }
  while (length >= 64) {
    Sha1Transform(context->state, p);
    ++context->blockCount;
    p += 64;
    length -= 64;
  }
  if (length > 0) {
    std::memcpy(context->buffer, p, length);
    context->bufferLength = static_cast<int>(length);
  }
}

void Sha1Final(Sha1Context* context) {
  // Counts message bytes only: the padding blocks below do not raise blockCount. Three bytes give
  // 24 bits.
  uint64_t bits = (context->blockCount * 64 + static_cast<uint64_t>(context->bufferLength)) * 8;
  size_t n = static_cast<size_t>(context->bufferLength);
  // There is room for this byte, as Sha1Update leaves at most 63 pending.
  context->buffer[n++] = 0x80;
  // Bytes 56 to 63 are reserved for the bit length. With 55 bytes pending n is now 56 and one
  // block is enough; with 56 it is 57, so this block is closed with zeros and the length goes into
  // another.
  if (n > 56) {
    std::memset(context->buffer + n, 0, 64 - n);
    Sha1Transform(context->state, context->buffer);
    n = 0;
  }
  std::memset(context->buffer + n, 0, 56 - n);
  for (int i = 0; i < 8; ++i) context->buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Sha1Transform(context->state, context->buffer);
  std::memset(context->buffer, 0, sizeof(context->buffer));
  for (int i = 0; i < 5; ++i) StoreBe32(context->buffer + 4 * i, context->state[i]);
  // The chaining words and blockCount keep their final values, so another message needs Sha1Init
  // first.
  context->bufferLength = 0;
}

void Sha1OfString(const char* text, uint8_t digest[SHA1_DIGEST_SIZE]) {
  Sha1Context context;
  Sha1Init(&context);
  // A null text yields the digest of an empty message.
  if (text != nullptr) Sha1Update(&context, text, std::strlen(text));
  Sha1Final(&context);
  std::memcpy(digest, context.buffer, SHA1_DIGEST_SIZE);
  // SecureZeroMemory is not optimized away, as a plain memset of a local about to go out of scope
  // may be.
  SecureZeroMemory(&context, sizeof context);
}
