// CRC-32C: published vectors, agreement of the table and instruction paths
// on every short length and alignment, and continuation across splits.
#include "storage/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A fixed seed gives the same mt19937 sequence on each run, so a failing length or split can be
// reproduced. Each byte is the low 8 bits of one 32-bit draw.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The destructor sets the switch to false rather than to its earlier value, so guards must not be
// nested: the inner one would end the outer one's forcing.
struct ForceTable {
  explicit ForceTable(bool force) { Crc32cForceTable(force); }
  ~ForceTable() { Crc32cForceTable(false); }
};

struct Vector {
  const char* name;
  std::vector<uint8_t> data;
  uint32_t crc;
};

std::vector<Vector> KnownVectors() {
  std::vector<uint8_t> ascending(32), descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<uint8_t>(i);
    descending[i] = static_cast<uint8_t>(31 - i);
  }
  // The explicit length of 9 below keeps the string's terminating null out of the checksum.
  const char* digits = "123456789";
  return {
      {"empty", {}, 0x00000000u},
      {"digits", std::vector<uint8_t>(digits, digits + 9), 0xE3069283u},
      {"zeros32", std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
      {"ones32", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {"ascending32", ascending, 0x46DD794Eu},
      {"descending32", descending, 0x113FDB5Cu},
  };
}

TEST(Crc32c, KnownVectorsOnEveryPath) {
  for (bool force : {false, true}) {
    ForceTable guard(force);
    for (const auto& v : KnownVectors()) {
      SCOPED_TRACE(std::string(v.name) + (force ? " table" : " best"));
      EXPECT_EQ(Crc32c(v.data.data(), v.data.size()), v.crc);
      // A starting value of 0 must give the same result as a fresh checksum, so the two extend
      // calls are held to the same values.
      EXPECT_EQ(Crc32cExtendTable(0, v.data.data(), v.data.size()), v.crc);
      if (Crc32cHardwareAvailable()) {
        EXPECT_EQ(Crc32cExtendHardware(0, v.data.data(), v.data.size()), v.crc);
      }
    }
  }
}

TEST(Crc32c, PathsAgreeOnEveryShortLengthAndAlignment) {
  if (!Crc32cHardwareAvailable()) GTEST_SKIP() << "no crc32 instruction on this processor";
  // The 16 spare bytes cover the furthest read: start 15 with length 300 ends at byte 315 of 316.
  // Sixteen consecutive starts meet each alignment modulo 16, wherever the vector's storage
  // begins.
  auto data = RandomBytes(300 + 16, 1);
  for (size_t start = 0; start < 16; ++start) {
    for (size_t len = 0; len <= 300; ++len) {
      const uint8_t* p = data.data() + start;
      ASSERT_EQ(Crc32cExtendHardware(0, p, len), Crc32cExtendTable(0, p, len))
          << "start " << start << " length " << len;
    }
  }
}

TEST(Crc32c, PathsAgreeOnLargeBuffersAroundTheStreamSizes) {
  if (!Crc32cHardwareAvailable()) GTEST_SKIP() << "no crc32 instruction on this processor";
  auto data = RandomBytes(0x101000 + 64, 2);
  // Lengths just around three streams of the short and long interleave and
  // one whole frame buffer, at an odd start so the head loop runs too.
  const size_t lengths[] = {767, 768, 769, 24575, 24576, 24577, 24576 + 768 + 7, 0x101000};
  for (size_t len : lengths) {
    for (size_t start : {size_t{0}, size_t{3}}) {
      const uint8_t* p = data.data() + start;
      // A nonzero starting value shows that both paths carry an earlier checksum in the same way,
      // which a start of 0 could hide.
      EXPECT_EQ(Crc32cExtendHardware(0x12345678u, p, len), Crc32cExtendTable(0x12345678u, p, len))
          << "start " << start << " length " << len;
    }
  }
}

TEST(Crc32c, ExtendContinuesAcrossAnySplit) {
  auto data = RandomBytes(5000, 3);
  for (bool force : {false, true}) {
    ForceTable guard(force);
    uint32_t whole = Crc32c(data.data(), data.size());
    EXPECT_EQ(Crc32cExtend(0, data.data(), data.size()), whole);
    for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{999}, size_t{4999}, size_t{5000}}) {
      // The checksum of the first part is the starting value for the rest. Split 0 continues from
      // the empty checksum, and split 5000 extends by zero bytes, which must return the value
      // unchanged.
      uint32_t first = Crc32c(data.data(), split);
      EXPECT_EQ(Crc32cExtend(first, data.data() + split, data.size() - split), whole) << split;
    }
  }
}

}  // namespace
