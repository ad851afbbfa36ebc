// CRC-32C: slicing-by-8 tables and, on x86-64 with SSE4.2, the crc32
// instruction over three interleaved streams whose results are joined with
// precomputed "append N zero bytes" operators.
#include "storage/crc32c.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#define TROVEX_CRC32C_X86 1
#endif

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables MakeSliceTables() {
  SliceTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    t[0][b] = c;
  }
  for (uint32_t b = 0; b < 256; ++b)
    for (int s = 1; s < 8; ++s) t[s][b] = (t[s - 1][b] >> 8) ^ t[0][t[s - 1][b] & 0xFF];
  return t;
}

constexpr SliceTables kSlice = MakeSliceTables();
static_assert(kSlice[0][1] == 0xF26B8303u);

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host: byte 0 is the low byte, as the reflected CRC wants
}

// Works on the raw register (no pre or post complement).
uint32_t TableRaw(uint32_t c, const uint8_t* p, size_t n) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = (c >> 8) ^ kSlice[0][(c ^ *p++) & 0xFF];
    --n;
  }
  while (n >= 8) {
    uint64_t v = Load64(p) ^ c;
    c = kSlice[7][v & 0xFF] ^ kSlice[6][(v >> 8) & 0xFF] ^ kSlice[5][(v >> 16) & 0xFF] ^
        kSlice[4][(v >> 24) & 0xFF] ^ kSlice[3][(v >> 32) & 0xFF] ^ kSlice[2][(v >> 40) & 0xFF] ^
        kSlice[1][(v >> 48) & 0xFF] ^ kSlice[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kSlice[0][(c ^ *p++) & 0xFF];
  return c;
}

#if TROVEX_CRC32C_X86

// A 32x32 matrix over GF(2), one column per input bit, for the linear map
// "register after n more zero bytes".
using Gf2Matrix = std::array<uint32_t, 32>;

uint32_t Gf2Apply(const Gf2Matrix& m, uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; v != 0; ++i, v >>= 1)
    if (v & 1) r ^= m[i];
  return r;
}

Gf2Matrix Gf2Multiply(const Gf2Matrix& a, const Gf2Matrix& b) {  // a after b
  Gf2Matrix r{};
  for (int i = 0; i < 32; ++i) r[i] = Gf2Apply(a, b[i]);
  return r;
}

Gf2Matrix ZeroBytesOperator(size_t bytes) {
  Gf2Matrix oneBit{};  // one zero bit through the reflected register
  oneBit[0] = kPolynomial;
  for (int i = 1; i < 32; ++i) oneBit[i] = 1u << (i - 1);
  Gf2Matrix result{};
  for (int i = 0; i < 32; ++i) result[i] = 1u << i;
  Gf2Matrix power = oneBit;
  for (size_t bits = bytes * 8; bits != 0; bits >>= 1) {
    if (bits & 1) result = Gf2Multiply(power, result);
    power = Gf2Multiply(power, power);
  }
  return result;
}

// The operator as four byte-indexed tables, so applying it costs four lookups.
struct ShiftTable {
  std::array<std::array<uint32_t, 256>, 4> t;
  explicit ShiftTable(size_t bytes) {
    Gf2Matrix m = ZeroBytesOperator(bytes);
    for (int k = 0; k < 4; ++k)
      for (uint32_t b = 0; b < 256; ++b) t[k][b] = Gf2Apply(m, b << (8 * k));
  }
  uint32_t operator()(uint32_t c) const {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
  }
};

constexpr size_t kLongStream = 8192;
constexpr size_t kShortStream = 256;

const ShiftTable& LongShift() {
  static const ShiftTable table(kLongStream);
  return table;
}
const ShiftTable& ShortShift() {
  static const ShiftTable table(kShortStream);
  return table;
}

__attribute__((target("sse4.2"))) inline uint64_t HwStream(uint64_t c, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i += 8) c = _mm_crc32_u64(c, Load64(p + i));
  return c;
}

// Three independent streams hide the instruction's latency; the streams'
// results are joined by shifting the earlier ones past the later bytes.
__attribute__((target("sse4.2"))) size_t HwTriple(uint32_t& crc, const uint8_t*& p, size_t n,
                                                  size_t stream, const ShiftTable& shift) {
  size_t done = 0;
  while (n - done >= 3 * stream) {
    uint64_t c0 = crc, c1 = 0, c2 = 0;
    const uint8_t* q = p + done;
    for (size_t i = 0; i < stream; i += 8) {
      c0 = _mm_crc32_u64(c0, Load64(q + i));
      c1 = _mm_crc32_u64(c1, Load64(q + stream + i));
      c2 = _mm_crc32_u64(c2, Load64(q + 2 * stream + i));
    }
    uint32_t joined = shift(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
    crc = shift(joined) ^ static_cast<uint32_t>(c2);
    done += 3 * stream;
  }
  p += done;
  return n - done;
}

__attribute__((target("sse4.2"))) uint32_t HardwareRaw(uint32_t c, const uint8_t* p, size_t n) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(c, *p++);
    --n;
  }
  if (n >= 3 * kLongStream) n = HwTriple(c, p, n, kLongStream, LongShift());
  if (n >= 3 * kShortStream) n = HwTriple(c, p, n, kShortStream, ShortShift());
  size_t words = n & ~size_t{7};
  c = static_cast<uint32_t>(HwStream(c, p, words));
  p += words;
  n -= words;
  while (n-- > 0) c = _mm_crc32_u8(c, *p++);
  return c;
}

bool DetectHardware() { return __builtin_cpu_supports("sse4.2"); }

#else

uint32_t HardwareRaw(uint32_t c, const uint8_t* p, size_t n) { return TableRaw(c, p, n); }
bool DetectHardware() { return false; }

#endif

std::atomic<bool> g_forceTable{false};

}  // namespace

bool Crc32cHardwareAvailable() {
  static const bool available = DetectHardware();
  return available;
}

void Crc32cForceTable(bool force) { g_forceTable.store(force, std::memory_order_relaxed); }

uint32_t Crc32cExtendTable(uint32_t crc, const void* data, size_t length) {
  return ~TableRaw(~crc, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32cExtendHardware(uint32_t crc, const void* data, size_t length) {
  return ~HardwareRaw(~crc, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t length) {
  if (length == 0) return crc;
  if (Crc32cHardwareAvailable() && !g_forceTable.load(std::memory_order_relaxed))
    return Crc32cExtendHardware(crc, data, length);
  return Crc32cExtendTable(crc, data, length);
}

uint32_t Crc32c(const void* data, size_t length) { return Crc32cExtend(0, data, length); }
