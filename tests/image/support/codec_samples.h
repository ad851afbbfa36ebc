// Deterministic sample inputs for codec tests: text, binary records, random
// bytes and zeros, the kinds of data a disk block holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class SampleKind { kText, kBinary, kRandom, kZero };

const char* SampleKindName(SampleKind kind);
std::vector<uint8_t> MakeSample(SampleKind kind, size_t length, uint32_t seed = 1);

// Small xorshift generator so corruption tests replay exactly.
class SampleRandom {
 public:
  explicit SampleRandom(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t Below(size_t bound) { return static_cast<size_t>(Next() % bound); }

 private:
  uint64_t state_;
};

std::vector<uint8_t> ReadCodecFixture(const std::string& path);
