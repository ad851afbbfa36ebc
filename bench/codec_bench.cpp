// Compress and decompress throughput and ratio of our QuickLZ (levels 1-3)
// beside LZO1X-1 and LZ4, on 1 MiB blocks of text, binaries, zeros and random
// bytes, one thread. It reports figures only; nothing here asserts a speed.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "image/quicklz.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 1 << 20;

// Up to `each` bytes of every regular file below `root` whose name passes
// `take`, until a block is full.
template <class Take>
Bytes Gather(const char* root, size_t each, Take take) {
  // The size is tested only between files, so the last one can carry the result past kBlock by up
  // to each - 1 bytes, and a small tree can leave it short. Fill evens out both cases.
  Bytes data;
  std::error_code ec;
  // With an error code the iterator does not throw: if root cannot be opened it starts out equal
  // to the end iterator, and a failed increment also makes it the end. A missing directory thus
  // gives an empty result, not an aborted run.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator() && data.size() < kBlock;
       it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || !take(it->path())) continue;
    std::ifstream file(it->path(), std::ios::binary);
    Bytes part(each);
    file.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(each));
    // A file shorter than `each` sets the stream's fail state but still reports what it delivered,
    // so gcount cuts the buffer to the real bytes.
    part.resize(static_cast<size_t>(file.gcount()));
    data.insert(data.end(), part.begin(), part.end());
  }
  return data;
}

Bytes Fill(Bytes data, uint32_t seed) {
  // Pads a short gathering with pseudo-random bytes so every block is 1 MiB.
  std::mt19937 rng(seed);
  while (data.size() < kBlock) data.push_back(uint8_t(rng()));
  // Trims the overshoot of Gather; after the loop above the size is at least kBlock, so this never
  // extends the data.
  data.resize(kBlock);
  return data;
}

const Bytes& Data(int kind) {
  // The first call builds all four blocks, whichever kind it asks for, and later calls return the
  // same objects. The benchmarks call this before their timed loops, so the directory walk is not
  // measured.
  static const Bytes text = Fill(Gather("/usr/include", 64 << 10, [](const auto& p) {
                                   return p.extension() == ".h";
                                 }),
                                 1);
  static const Bytes binary =
      Fill(Gather("/usr/bin", 128 << 10, [](const auto&) { return true; }), 2);
  static const Bytes zeros(kBlock, 0);
  static const Bytes random = Fill(Bytes(), 3);
  switch (kind) {
    case 0: return text;
    case 1: return binary;
    case 2: return zeros;
    default: return random;
  }
}

// Indexed by the same kind number that Data switches on, so both must keep one order.
const char* const kKinds[] = {"text", "binary", "zeros", "random"};

// One codec behind a common shape: compress returns the stored size.
struct Codec {
  const char* name;
  // Size of the output buffer, which has to hold the worst case because compress is not told a
  // capacity.
  size_t bound;
  size_t workSize;
  size_t (*compress)(const Bytes& in, uint8_t* out, void* work);
  // Returns the bytes produced; the LZO and LZ4 wrappers turn a library error into 0.
  size_t (*decompress)(const uint8_t* in, size_t size, uint8_t* out, size_t capacity, void* work);
};

template <int Level>
size_t QuickCompress(const Bytes& in, uint8_t* out, void* work) {
  return quicklz::Compress(Level, in.data(), in.size(), out, work);
}

template <int Level>
size_t QuickDecompress(const uint8_t* in, size_t size, uint8_t* out, size_t capacity, void* work) {
  return quicklz::Decompress(Level, in, size, out, capacity, work);
}

size_t LzoCompress(const Bytes& in, uint8_t* out, void* work) {
  lzo_uint size = 0;
  if (lzo1x_1_compress(in.data(), in.size(), out, &size, work) != LZO_E_OK) return 0;
  return size;
}

size_t LzoDecompress(const uint8_t* in, size_t size, uint8_t* out, size_t capacity, void*) {
  // Goes in as the room in out and comes back as the length written; the safe decoder uses it to
  // stop before the buffer's end.
  lzo_uint produced = capacity;
  if (lzo1x_decompress_safe(in, size, out, &produced, nullptr) != LZO_E_OK) return 0;
  return produced;
}

size_t Lz4Compress(const Bytes& in, uint8_t* out, void*) {
  // For a 1 MiB block this is 1048576 + 4112 + 16 = 1052704, the same as the bound in the lz4 row
  // of kCodecs, so the limit passed on matches the real buffer.
  const int bound = LZ4_compressBound(static_cast<int>(in.size()));
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                        reinterpret_cast<char*>(out), static_cast<int>(in.size()),
                                        bound);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

size_t Lz4Decompress(const uint8_t* in, size_t size, uint8_t* out, size_t capacity, void*) {
  const int produced =
      LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                          static_cast<int>(size), static_cast<int>(capacity));
  return produced > 0 ? static_cast<size_t>(produced) : 0;
}

// BenchDecompress picks out the quicklz3 row by its position, so reordering or inserting rows
// means changing the index there too.
const Codec kCodecs[] = {
    {"quicklz1", kBlock + 400, 36872, QuickCompress<1>, QuickDecompress<1>},
    {"quicklz2", kBlock + 400, 67592, QuickCompress<2>, QuickDecompress<2>},
    {"quicklz3", kBlock + 400, 528392, QuickCompress<3>, QuickDecompress<3>},
    {"lzo1x_1", kBlock + kBlock / 16 + 67, 0x20000, LzoCompress, LzoDecompress},
    {"lz4", kBlock + kBlock / 255 + 16, 0, Lz4Compress, Lz4Decompress},
};

void BenchCompress(benchmark::State& state, const Codec* codec, int kind) {
  const Bytes& in = Data(kind);
  Bytes out(codec->bound);
  // The extra byte keeps the vector non-empty for lz4, whose workSize is 0.
  Bytes work(codec->workSize + 1);
  size_t size = 0;
  for (auto _ : state) {
    size = codec->compress(in, out.data(), work.data());
    // Together with ClobberMemory this makes the compiler treat the result and the written buffer
    // as used, so the call cannot be dropped from the loop.
    benchmark::DoNotOptimize(size);
    benchmark::ClobberMemory();
  }
  // Looks at the size from the last iteration, where 0 means the codec refused the block.
  if (size == 0) state.SkipWithError("compression failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(in.size());
}

void BenchDecompress(benchmark::State& state, const Codec* codec, int kind) {
  const Bytes& in = Data(kind);
  Bytes block(codec->bound);
  Bytes work(codec->workSize + 1);
  // Compressed once, outside the timed loop, so that only decoding is measured.
  const size_t size = codec->compress(in, block.data(), work.data());
  block.resize(size);
  Bytes out(in.size());
  // The level 3 decoder is given just 8 bytes of state instead of the compressor's work size. The
  // address comparison works because main registers pointers into kCodecs itself.
  Bytes decodeWork(codec == &kCodecs[2] ? 8 : codec->workSize + 1);
  for (auto _ : state) {
    const size_t produced =
        codec->decompress(block.data(), block.size(), out.data(), out.size(), decodeWork.data());
    benchmark::DoNotOptimize(produced);
    benchmark::ClobberMemory();
  }
  // Compared after the loop, so the check costs no measured time; it sees the output of the last
  // iteration.
  if (out != in) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(in.size());
}

}  // namespace

int main(int argc, char** argv) {
  // LZO requires this call to succeed before any of its other functions is used.
  if (lzo_init() != LZO_E_OK) {
    std::fprintf(stderr, "lzo_init failed\n");
    return 1;
  }
  // Taken by reference because the registered benchmarks keep the address and run after this loop
  // has ended; a copy would leave them with a dangling pointer.
  for (const Codec& codec : kCodecs) {
    for (int kind = 0; kind < 4; ++kind) {
      const std::string suffix = std::string(codec.name) + "/" + kKinds[kind];
      benchmark::RegisterBenchmark(("compress/" + suffix).c_str(), BenchCompress, &codec, kind)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("decompress/" + suffix).c_str(), BenchDecompress, &codec,
                                   kind)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
