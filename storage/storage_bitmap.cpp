// CStorageBitmap: allocation, range edits and counting of a used-unit bitmap.
#include "storage/storage_bitmap.h"

#include <cstring>
#include <new>

#include "platform/memory.h"

namespace {

// Both kinds return zeroed memory. A request for 0 bytes is raised to 1, because VirtualAlloc
// refuses a size of zero and an empty bitmap would then look like a lack of memory.
uint8_t* AllocateBytes(bool pageMemory, uint32_t bytes) {
  if (pageMemory) {
    // Page memory comes zeroed and in whole pages.
    size_t size = bytes == 0 ? 1 : bytes;
    return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  uint8_t* p = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
  if (p != nullptr) std::memset(p, 0, bytes == 0 ? 1 : bytes);
  return p;
}

// pageMemory must be the value the block was allocated with, since the two kinds are released
// differently.
void FreeBytes(bool pageMemory, uint8_t* p) {
  if (p == nullptr) return;
  if (pageMemory)
    VirtualFree(p, 0, MEM_RELEASE);
  else
    delete[] p;
}

// Widened before the addition: for a count of 0xFFFFFFFF a 32-bit sum would wrap to 6 and give 0
// bytes instead of 0x20000000.
uint32_t BytesFor(uint32_t count) { return static_cast<uint32_t>((uint64_t{count} + 7) / 8); }

// Sets or clears [startBit, startBit + count) of a bitmap of bitCount bits,
// whole bytes at once; the part outside is ignored.
void FillRange(uint8_t* bits, uint32_t bitCount, uint32_t startBit, uint32_t count, bool set) {
  // Also covers a bitmap without a buffer: its bitCount is 0, so bits is not touched.
  if (startBit >= bitCount) return;
  // Compared by subtraction because startBit + count could wrap; after the clamp the sum below
  // cannot.
  if (count > bitCount - startBit) count = bitCount - startBit;
  uint32_t bit = startBit;
  uint32_t end = startBit + count;
  auto one = [&](uint32_t b) {
    const auto mask = static_cast<uint8_t>(1u << (b & 7));
    bits[b >> 3] = static_cast<uint8_t>(set ? bits[b >> 3] | mask : bits[b >> 3] & ~mask);
  };
  // Single bits up to a byte boundary, then whole bytes, then the rest. Start 5 and count 20 set
  // bits 5 to 7 singly, bytes 1 and 2 by memset, and bit 24 singly.
  for (; bit < end && (bit & 7) != 0; ++bit) one(bit);
  uint32_t wholeBytes = (end - bit) / 8;
  if (wholeBytes > 0) {
    std::memset(bits + (bit >> 3), set ? 0xFF : 0, wholeBytes);
    bit += wholeBytes * 8;
  }
  for (; bit < end; ++bit) one(bit);
}

}  // namespace

CStorageBitmap::~CStorageBitmap() { Free(); }

CStorageBitmap::CStorageBitmap(CStorageBitmap&& other) noexcept
    : useVirtualAlloc(other.useVirtualAlloc), bits(other.bits), bitCount(other.bitCount), byteSize(other.byteSize) {
  // The source is emptied so that its destructor does not free the bytes that now belong here.
  other.bits = nullptr;
  other.bitCount = 0;
  other.byteSize = 0;
}

CStorageBitmap& CStorageBitmap::operator=(CStorageBitmap&& other) noexcept {
  if (this != &other) {
    // Must come before useVirtualAlloc is overwritten, as the old flag decides how the old bytes
    // are released.
    Free();
    useVirtualAlloc = other.useVirtualAlloc;
    bits = other.bits;
    bitCount = other.bitCount;
    byteSize = other.byteSize;
    other.bits = nullptr;
    other.bitCount = 0;
    other.byteSize = 0;
  }
  return *this;
}

void CStorageBitmap::Free() {
  FreeBytes(useVirtualAlloc != 0, bits);
  bits = nullptr;
  bitCount = 0;
  byteSize = 0;
}

int CStorageBitmap::Allocate(uint32_t count) {
  Free();
  uint32_t bytes = BytesFor(count);
  bits = AllocateBytes(useVirtualAlloc != 0, bytes);
  // Free has already set both sizes to 0, so after a failure the range edits and TestBit ignore
  // every position.
  if (bits == nullptr) return 0;
  bitCount = count;
  byteSize = bytes;
  return 1;
}

int CStorageBitmap::Assign(const uint8_t* sourceBits, uint32_t count) {
  if (Allocate(count) == 0) return 0;
  // A null source leaves the bitmap all clear. The source must not lie in this object's own
  // buffer, which Allocate has just freed.
  if (sourceBits != nullptr) std::memcpy(bits, sourceBits, byteSize);
  return 1;
}


void CStorageBitmap::ClearRange(uint32_t startBit, uint32_t count) { FillRange(bits, bitCount, startBit, count, false); }

void CStorageBitmap::SetRange(uint32_t startBit, uint32_t count) { FillRange(bits, bitCount, startBit, count, true); }

void CStorageBitmap::OrBits(uint32_t startBit, const uint8_t* sourceBits, uint32_t count) {
  if (startBit >= bitCount || sourceBits == nullptr) return;
  if (count > bitCount - startBit) count = bitCount - startBit;
  // A source byte straddles two target bytes unless startBit is a multiple of 8. For startBit 13
  // the shift is 5: a source byte 0xFF puts 0xE0 into byte 1 and 0x1F into byte 2.
  uint32_t shift = startBit & 7;
  uint8_t* out = bits + (startBit >> 3);
  uint32_t wholeBytes = count / 8;
  // Every bit of a whole source byte lands inside the clamped range, so the
  // spill into the next byte stays inside the buffer.
  for (uint32_t j = 0; j < wholeBytes; ++j) {
    uint8_t v = sourceBits[j];
    if (v == 0) continue;
    out[j] |= static_cast<uint8_t>(v << shift);
    if (shift != 0) out[j + 1] |= static_cast<uint8_t>(v >> (8 - shift));
  }
  // The last count % 8 bits go singly, so source bits beyond count are not taken over.
  for (uint32_t i = wholeBytes * 8; i < count; ++i) {
    if ((sourceBits[i >> 3] >> (i & 7)) & 1) {
      uint32_t bit = startBit + i;
      bits[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
    }
  }
}

uint32_t CStorageBitmap::CountSetBits() const {
  if (bits == nullptr) return 0;
  uint32_t whole = bitCount / 8;
  uint32_t total = 0;
  uint32_t i = 0;
  for (; i + 8 <= whole; i += 8) {
    uint64_t word;
    // Copied out because bits + i need not be aligned for a 64-bit load; byte order does not
    // affect the count.
    std::memcpy(&word, bits + i, 8);
    if (word != 0) total += static_cast<uint32_t>(__builtin_popcountll(word));
  }
  for (; i < whole; ++i) total += static_cast<uint32_t>(__builtin_popcount(bits[i]));
  // Stops at bitCount, so stray bits that Assign copied into the last byte's unused positions are
  // not counted.
  for (uint32_t bit = whole * 8; bit < bitCount; ++bit) total += (bits[bit >> 3] >> (bit & 7)) & 1;
  return total;
}
