// SHA-1: the FIPS 180 example messages, updates split at every boundary, and
// a bit count that crosses 32 bits of blocks without a real 256 GiB input.
#include "storage/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const uint8_t* d) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < SHA1_DIGEST_SIZE; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

std::string DigestOf(const std::string& text) {
  Sha1Context c;
  Sha1Init(&c);
  Sha1Update(&c, text.data(), text.size());
  Sha1Final(&c);
  return Hex(c.buffer);
}

struct Case {
  std::string message;
  const char* digest;
};

const Case kFips[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Sha1, FipsVectors) {
  for (const auto& c : kFips) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(DigestOf(c.message), c.digest);
    uint8_t d[SHA1_DIGEST_SIZE];
    Sha1OfString(c.message.c_str(), d);
    EXPECT_EQ(Hex(d), c.digest);
  }
}

TEST(Sha1, PaddingAroundTheLengthField) {
  // 55 bytes fit one padded block, 56 and 63 need a second, 64 is exactly one.
  const Case cases[] = {
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestOf(c.message), c.digest) << c.message.size();
}

TEST(Sha1, UpdatesSplitAtEveryBoundary) {
  std::string message;
  for (int i = 0; i < 200; ++i) message += static_cast<char>('A' + i % 53);
  const std::string whole = DigestOf(message);
  for (size_t a = 0; a <= message.size(); ++a) {
    for (size_t b : {a, a + (message.size() - a) / 2, message.size()}) {
      Sha1Context c;
      Sha1Init(&c);
      Sha1Update(&c, message.data(), a);
      Sha1Update(&c, message.data() + a, b - a);
      Sha1Update(&c, message.data() + b, message.size() - b);
      Sha1Final(&c);
      ASSERT_EQ(Hex(c.buffer), whole) << a << " " << b;
    }
  }
}

TEST(Sha1, BlockCountBeyondThirtyTwoBitsReachesTheLengthField) {
  // Two contexts that differ only in the high half of the block count must
  // give different digests: the count is not cut to 32 bits.
  Sha1Context a, b;
  Sha1Init(&a);
  Sha1Init(&b);
  a.blockCount = 5;
  b.blockCount = (uint64_t{1} << 32) + 5;
  Sha1Final(&a);
  Sha1Final(&b);
  EXPECT_NE(Hex(a.buffer), Hex(b.buffer));
}

}  // namespace
