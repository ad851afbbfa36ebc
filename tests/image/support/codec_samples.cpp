/*
 * Builds byte buffers for codec tests, either generated from a kind, a length and a seed or read
 * whole from a file. MakeSample allocates the zeroed buffer at its final size, and the fill
 * helpers then overwrite it in place until it is full. The random choices of one call come from a
 * single SampleRandom local to it, so equal arguments give equal bytes.
 */
#include "image/support/codec_samples.h"

#include <cstring>
#include <fstream>
#include <iterator>

const char* SampleKindName(SampleKind kind) {
  switch (kind) {
    case SampleKind::kText: return "text";
    case SampleKind::kBinary: return "binary";
    case SampleKind::kRandom: return "random";
    case SampleKind::kZero: return "zero";
  }
  return "?";
}

namespace {

void FillText(std::vector<uint8_t>& out, SampleRandom& random) {
  static const char* const kWords[] = {
      "volume", "partition", "sector", "the", "of", "image", "block", "cluster", "and",
      "bitmap", "restore", "backup", "disk", "a", "file", "system", "layout", "chunk",
  };
  size_t at = 0;
  while (at < out.size()) {
    const char* word = kWords[random.Below(std::size(kWords))];
    // The buffer's end can cut a word short, so the length is met exactly; the separator below
    // needs its own check for the same reason.
    for (const char* c = word; *c != '\0' && at < out.size(); ++c) out[at++] = *c;
    if (at < out.size()) out[at++] = random.Below(12) == 0 ? '\n' : ' ';
  }
}

// Records with counters, small fields and pointers: what executables and
// file-system metadata look like to a compressor.
void FillBinary(std::vector<uint8_t>& out, SampleRandom& random) {
  uint32_t counter = 0x1000;
  size_t at = 0;
  while (at < out.size()) {
    uint8_t record[32] = {};
    // These fill bytes 0 to 15. The second field moves 16 for each step of the counter: the first
    // record holds 0x1000 and 0x00411000.
    const uint32_t fields[] = {counter, 0x00401000u + counter * 16,
                               static_cast<uint32_t>(random.Below(256)), 0xFFFFFFFFu};
    std::memcpy(record, fields, sizeof(fields));
    record[20] = static_cast<uint8_t>(random.Next());
    record[27] = 0x90;
    counter += 1 + static_cast<uint32_t>(random.Below(3));
    for (size_t i = 0; i < sizeof(record) && at < out.size(); ++i) out[at++] = record[i];
  }
}

}  // namespace

std::vector<uint8_t> MakeSample(SampleKind kind, size_t length, uint32_t seed) {
  std::vector<uint8_t> out(length, 0);
  SampleRandom random(seed);
  switch (kind) {
    case SampleKind::kText: FillText(out, random); break;
    case SampleKind::kBinary: FillBinary(out, random); break;
    case SampleKind::kRandom:
      for (auto& b : out) b = static_cast<uint8_t>(random.Next() >> 24);
      break;
    // The buffer was zeroed when it was allocated.
    case SampleKind::kZero: break;
  }
  return out;
}

std::vector<uint8_t> ReadCodecFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
