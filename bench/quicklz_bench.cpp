// QuickLZ levels 1-3 against LZ4 on one input file cut into 1 MiB blocks, one
// thread, every block compressed and decompressed on its own (fresh state).
// Each round times every codec back to back; the figures are medians over the
// rounds of each codec's speed and of its speed over LZ4's in the same round,
// so the load of a shared machine cancels out of the ratios.
//
// It also checks that our encoder's output is what it was: a digest of each
// level's blocks is compared with the one recorded for this input, because
// a faster encoder must not change a single byte it writes.
//
//   quicklz_bench INPUT [ROUNDS] [DIGESTS]   prints Markdown rows; exit 1 when
//                                            a digest differs or a block does
//                                            not round-trip
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/quicklz.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1 << 20;

const char* const kNames[] = {"lz4", "quicklz1", "quicklz2", "quicklz3"};

struct Block {
  size_t offset;  // in the packed output
  size_t size;
};

struct Codec {
  const char* name;
  int level;  // 0: LZ4
  std::vector<double> compressMBs, decompressMBs;
  size_t packed = 0;
  uint64_t digest = 0;
};

uint64_t Fnv1a(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Compresses every block of in; false when a codec refuses one.
bool CompressAll(const Codec& c, const Bytes& in, Bytes& packed, std::vector<Block>& blocks,
                 Bytes& state) {
  blocks.clear();
  size_t at = 0;
  for (size_t off = 0; off < in.size(); off += kBlock) {
    const size_t n = std::min(kBlock, in.size() - off);
    size_t size;
    if (c.level == 0) {
      const int r = LZ4_compress_default(reinterpret_cast<const char*>(in.data() + off),
                                         reinterpret_cast<char*>(packed.data() + at),
                                         static_cast<int>(n), LZ4_compressBound(static_cast<int>(n)));
      size = r > 0 ? static_cast<size_t>(r) : 0;
    } else {
      size = quicklz::Compress(c.level, in.data() + off, n, packed.data() + at, state.data());
    }
    if (size == 0) return false;
    blocks.push_back({at, size});
    at += size;
  }
  return true;
}

bool DecompressAll(const Codec& c, const Bytes& packed, const std::vector<Block>& blocks,
                   Bytes& out, Bytes& state) {
  size_t off = 0;
  for (const Block& b : blocks) {
    const size_t n = std::min(kBlock, out.size() - off);
    size_t produced;
    if (c.level == 0) {
      const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data() + b.offset),
                                        reinterpret_cast<char*>(out.data() + off),
                                        static_cast<int>(b.size), static_cast<int>(n));
      produced = r > 0 ? static_cast<size_t>(r) : 0;
    } else {
      produced = quicklz::Decompress(c.level, packed.data() + b.offset, b.size, out.data() + off,
                                     n, state.data());
    }
    if (produced != n) return false;
    off += n;
  }
  return true;
}

// Digests recorded for the input: lines "quicklzN <size> <digest hex>".
bool Recorded(const char* path, const Codec& c, size_t* size, uint64_t* digest) {
  std::ifstream file(path);
  std::string name, hex;
  size_t s;
  while (file >> name >> s >> hex) {
    if (name == c.name) {
      *size = s;
      *digest = std::strtoull(hex.c_str(), nullptr, 16);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quicklz_bench INPUT [ROUNDS] [DIGESTS]\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const Bytes in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (in.empty()) {
    std::fprintf(stderr, "quicklz_bench: cannot read %s\n", argv[1]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const char* digests = argc > 3 ? argv[3] : nullptr;

  std::vector<Codec> codecs(4);
  for (int level = 0; level < 4; ++level) {
    codecs[level].name = kNames[level];
    codecs[level].level = level;
  }
  const size_t blockCount = (in.size() + kBlock - 1) / kBlock;
  Bytes packed(in.size() + blockCount * (kBlock / 255 + 400));
  Bytes out(in.size());
  std::vector<Block> blocks;
  bool ok = true;
  const double mb = static_cast<double>(in.size()) / 1e6;
  for (int r = 0; r < rounds; ++r) {
    for (Codec& c : codecs) {
      Bytes compressState(c.level ? quicklz::CompressStateSize(c.level) : 1);
      Bytes decompressState(c.level ? quicklz::DecompressStateSize(c.level) : 1);
      const auto t0 = Clock::now();
      if (!CompressAll(c, in, packed, blocks, compressState)) {
        std::fprintf(stderr, "quicklz_bench: %s refused a block\n", c.name);
        return 1;
      }
      const auto t1 = Clock::now();
      std::fill(out.begin(), out.end(), 0);
      const auto t2 = Clock::now();
      const bool decoded = DecompressAll(c, packed, blocks, out, decompressState);
      const auto t3 = Clock::now();
      if (!decoded || out != in) {
        std::fprintf(stderr, "quicklz_bench: %s does not round-trip\n", c.name);
        ok = false;
      }
      c.compressMBs.push_back(mb / Seconds(t0, t1));
      c.decompressMBs.push_back(mb / Seconds(t2, t3));
      if (r == 0) {
        c.packed = 0;
        c.digest = 0xCBF29CE484222325ull;
        for (const Block& b : blocks) {
          c.packed += b.size;
          c.digest = Fnv1a(c.digest, packed.data() + b.offset, b.size);
        }
      }
    }
  }

  std::printf("| codec | compress MB/s | decompress MB/s | size / input | compress speed / LZ4 | decompress speed / LZ4 | output as recorded |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---|\n");
  const Codec& lz4 = codecs[0];
  for (const Codec& c : codecs) {
    std::vector<double> rc, rd;
    for (int r = 0; r < rounds; ++r) {
      rc.push_back(c.compressMBs[r] / lz4.compressMBs[r]);
      rd.push_back(c.decompressMBs[r] / lz4.decompressMBs[r]);
    }
    std::string recorded = "-";
    size_t size = 0;
    uint64_t digest = 0;
    if (c.level != 0 && digests != nullptr) {
      if (!Recorded(digests, c, &size, &digest)) {
        recorded = "not recorded";
      } else if (size == c.packed && digest == c.digest) {
        recorded = "yes";
      } else {
        recorded = "**no: output changed**";
        ok = false;
      }
    }
    std::printf("| %s | %.0f | %.0f | %.4f | %.2f | %.2f | %s |\n",
                c.level ? (std::string("QuickLZ ") + char('0' + c.level)).c_str() : "LZ4",
                Median(c.compressMBs), Median(c.decompressMBs),
                static_cast<double>(c.packed) / static_cast<double>(in.size()), Median(rc),
                Median(rd), recorded.c_str());
    if (c.level != 0)
      std::fprintf(stderr, "%s %zu %016llx\n", c.name, c.packed,
                   static_cast<unsigned long long>(c.digest));
  }
  return ok ? 0 : 1;
}
