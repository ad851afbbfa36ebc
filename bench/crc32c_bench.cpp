// Throughput of CRC-32C on frame-sized and small buffers, for the
// instruction path and the table path. Prints MiB/s; asserts nothing.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "storage/crc32c.h"

namespace {

double MiBPerSecond(bool table, size_t bufferBytes, size_t totalBytes) {
  std::vector<uint8_t> data(bufferBytes);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Selects the path before the clock starts. The setting outlives this call, which is why it is
  // put back to false after the timing.
  Crc32cForceTable(table);
  // Folding every checksum into a value that is printed keeps the calls from being optimized away.
  uint32_t sink = 0;
  // Rounds down: 1 GiB over 0x101000 bytes gives 1020 rounds, 16384 bytes short of the total. The
  // rate is therefore computed from rounds * bufferBytes, not totalBytes.
  const size_t rounds = totalBytes / bufferBytes;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rounds; ++i) sink ^= Crc32c(data.data(), data.size());
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Crc32cForceTable(false);
  std::printf("  (check %08x)\n", sink);
  return static_cast<double>(rounds * bufferBytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main() {
  const size_t sizes[] = {512, 4096, 0x101000};
  std::printf("crc32c hardware available: %s\n", Crc32cHardwareAvailable() ? "yes" : "no");
  for (size_t size : sizes) {
    double hw = MiBPerSecond(false, size, size_t{1} << 30);
    double table = MiBPerSecond(true, size, size_t{256} << 20);
    std::printf("buffer %7zu bytes: best path %9.0f MiB/s, table %7.0f MiB/s\n", size, hw, table);
  }
  return 0;
}
