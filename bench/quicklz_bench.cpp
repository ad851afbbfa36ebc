// QuickLZ levels 1-3 against LZ4 on one input file cut into 1 MiB blocks, one
// thread, every block compressed and decompressed on its own (fresh state).
// In each round the codecs take turns on runs of 8 blocks; the figures are
// medians over the rounds of each codec's speed and of its speed over LZ4's
// in the same round, so the load of a shared machine cancels out of the
// ratios.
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
#include <string>
#include <vector>

#include "image/quicklz.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1 << 20;

const char* const kNames[] = {"lz4", "quicklz1", "quicklz2", "quicklz3"};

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

// One block through one codec; the compressed size, or 0 when refused.
size_t CompressBlock(const Codec& c, const uint8_t* in, size_t n, uint8_t* out, Bytes& state) {
  if (c.level != 0) return quicklz::Compress(c.level, in, n, out, state.data());
  const int r = LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                     static_cast<int>(n), LZ4_compressBound(static_cast<int>(n)));
  return r > 0 ? static_cast<size_t>(r) : 0;
}

size_t DecompressBlock(const Codec& c, const uint8_t* in, size_t size, uint8_t* out, size_t n,
                       Bytes& state) {
  if (c.level != 0) return quicklz::Decompress(c.level, in, size, out, n, state.data());
  const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                    static_cast<int>(size), static_cast<int>(n));
  return r > 0 ? static_cast<size_t>(r) : 0;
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
  std::ifstream file(argv[1], std::ios::binary | std::ios::ate);
  Bytes in(file ? static_cast<size_t>(file.tellg()) : 0);
  file.seekg(0);
  if (in.empty() || !file.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()))) {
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
  // Every codec has its own output and states. The codecs take turns on
  // runs of kRun blocks (the first one rotating), so a burst of load on the
  // machine falls on all of them alike, while each still meets its blocks
  // one after another as it would alone.
  constexpr size_t kRun = 8;
  const size_t blockCount = (in.size() + kBlock - 1) / kBlock;
  const size_t slot = kBlock + kBlock / 255 + 400;
  std::vector<Bytes> packed(codecs.size(), Bytes(blockCount * slot));
  std::vector<std::vector<size_t>> sizes(codecs.size(), std::vector<size_t>(blockCount));
  std::vector<Bytes> compressStates, decompressStates;
  for (const Codec& c : codecs) {
    compressStates.emplace_back(c.level ? quicklz::CompressStateSize(c.level) : 1);
    decompressStates.emplace_back(c.level ? quicklz::DecompressStateSize(c.level) : 1);
  }
  Bytes out(kRun * kBlock);
  bool ok = true;
  const double mb = static_cast<double>(in.size()) / 1e6;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> compressTime(codecs.size()), decompressTime(codecs.size());
    for (size_t first = 0; first < blockCount; first += kRun) {
      const size_t last = std::min(blockCount, first + kRun);
      for (size_t turn = 0; turn < codecs.size(); ++turn) {
        const size_t i = (first / kRun + turn) % codecs.size();
        const Codec& c = codecs[i];
        bool fine = true;
        const auto t0 = Clock::now();
        for (size_t b = first; b < last; ++b) {
          const size_t n = std::min(kBlock, in.size() - b * kBlock);
          sizes[i][b] = CompressBlock(c, in.data() + b * kBlock, n, packed[i].data() + b * slot,
                                      compressStates[i]);
        }
        const auto t1 = Clock::now();
        for (size_t b = first; b < last; ++b) {
          const size_t n = std::min(kBlock, in.size() - b * kBlock);
          fine &= DecompressBlock(c, packed[i].data() + b * slot, sizes[i][b],
                                  out.data() + (b - first) * kBlock, n, decompressStates[i]) == n;
        }
        const auto t2 = Clock::now();
        const size_t bytes = std::min(in.size(), last * kBlock) - first * kBlock;
        if (!fine || std::memcmp(out.data(), in.data() + first * kBlock, bytes) != 0) {
          std::fprintf(stderr, "quicklz_bench: %s does not round-trip blocks %zu..%zu\n", c.name,
                       first, last - 1);
          ok = false;
        }
        compressTime[i] += Seconds(t0, t1);
        decompressTime[i] += Seconds(t1, t2);
      }
    }
    for (size_t i = 0; i < codecs.size(); ++i) {
      codecs[i].compressMBs.push_back(mb / compressTime[i]);
      codecs[i].decompressMBs.push_back(mb / decompressTime[i]);
    }
  }
  for (size_t i = 0; i < codecs.size(); ++i) {
    Codec& c = codecs[i];
    c.digest = 0xCBF29CE484222325ull;
    for (size_t b = 0; b < blockCount; ++b) {
      c.packed += sizes[i][b];
      c.digest = Fnv1a(c.digest, packed[i].data() + b * slot, sizes[i][b]);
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
