// CStorageBitmap: allocation sizes, OR and clear of ranges at every bit
// alignment (against a plain bool model), clamping of ranges that run past
// the end, and counting that ignores the bits past bitCount.
#include "storage/storage_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/memory.h"

namespace {

// Checks the bitmap by driving it through its public fields and calls and comparing the result
// with fixed byte values, hand-worked counts or a plain bool vector that is updated alongside it.
// This helper turns a bitmap into such a vector with one TestBit call per valid bit, so a failed
// comparison covers the bits below bitCount and not the spare bits of the last byte. Those spare
// bits are checked separately through the raw buffer. Tests that read the buffer or its bits first
// assert that Allocate or Assign returned 1.
std::vector<bool> Bits(const CStorageBitmap& b) {
  std::vector<bool> v(b.bitCount);
  for (uint32_t i = 0; i < b.bitCount; ++i) v[i] = b.TestBit(i);
  return v;
}

TEST(StorageBitmap, AllocateNineBitsOnHeapAndPages) {
  for (int pages : {0, 1}) {
    SCOPED_TRACE(pages);
    CStorageBitmap b(pages);
    ASSERT_EQ(b.Allocate(9), 1);
    EXPECT_EQ(b.bitCount, 9u);
    EXPECT_EQ(b.byteSize, 2u);
    EXPECT_EQ(b.bits[0], 0);
    EXPECT_EQ(b.bits[1], 0);
    if (pages) {
      // A whole zeroed page that may be written to its end.
      SYSTEM_INFO info;
      GetSystemInfo(&info);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bits) % info.dwPageSize, 0u);
      for (DWORD i = 0; i < info.dwPageSize; ++i) ASSERT_EQ(b.bits[i], 0) << i;
      // The bitmap needs 2 bytes here, so this write shows that the rest of the page is usable as
      // well; it would fault if it were not.
      b.bits[info.dwPageSize - 1] = 0xFF;
    }
  }
}

TEST(StorageBitmap, AllocateAgainReplacesAndZeroes) {
  CStorageBitmap b;
  ASSERT_EQ(b.Allocate(64), 1);
  b.bits[3] = 0xFF;
  ASSERT_EQ(b.Allocate(20), 1);
  EXPECT_EQ(b.byteSize, 3u);
  EXPECT_EQ(b.CountSetBits(), 0u);
  ASSERT_EQ(b.Allocate(0), 1);
  EXPECT_EQ(b.byteSize, 0u);
  EXPECT_EQ(b.CountSetBits(), 0u);
}

TEST(StorageBitmap, OrBitsFiveForElevenSetsFiveToFifteenOnly) {
  CStorageBitmap b;
  ASSERT_EQ(b.Allocate(32), 1);
  const uint8_t ones[2] = {0xFF, 0xFF};
  // Bits 5 to 7 take source bits 0 to 2, and bits 8 to 15 take source bits 3 to 10, so the source
  // is shifted across a byte border.
  b.OrBits(5, ones, 11);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(b.TestBit(i), i >= 5 && i <= 15) << i;
  EXPECT_EQ(b.bits[0], 0xE0);
  EXPECT_EQ(b.bits[1], 0xFF);
  EXPECT_EQ(b.bits[2], 0x00);
}

TEST(StorageBitmap, CountSetBitsIgnoresBitsPastTheCount) {
  CStorageBitmap b;
  ASSERT_EQ(b.Allocate(10), 1);
  // 0x81 gives two set bits and bits 8 and 9 give two more, hence 4.
  b.bits[0] = 0x81;
  b.bits[1] = 0xFF;  // bits 8 and 9 count, 10 to 15 do not
  EXPECT_EQ(b.CountSetBits(), 4u);
}

TEST(StorageBitmap, CountSetBitsOverLargeSparseBuffer) {
  CStorageBitmap b(1);
  ASSERT_EQ(b.Allocate(1000003), 1);
  uint32_t expected = 0;
  for (uint32_t i = 0; i < b.bitCount; i += 997) {
    b.SetBit(i);
    ++expected;
  }
  // The last valid bit. The loop ends at 997 * 1003 = 999991, so this bit is not set already and
  // the extra count is right.
  b.SetBit(1000002);
  ++expected;
  EXPECT_EQ(b.CountSetBits(), expected);
}

TEST(StorageBitmap, OrClearAndSetMatchAModelAtEveryAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> source(16);
  for (auto& s : source) s = static_cast<uint8_t>(rng());
  for (uint32_t start = 0; start < 24; ++start) {
    // Lengths run 0 to 20 one by one, then 29, 38 and so on to 92. From start 9 on, the longest
    // runs pass bit 100 and are clamped.
    for (uint32_t count = 0; count <= 100; count += (count < 20 ? 1 : 9)) {
      CStorageBitmap b;
      ASSERT_EQ(b.Allocate(100), 1);
      std::vector<bool> model(100, false);
      b.OrBits(start, source.data(), count);
      for (uint32_t i = 0; i < count && start + i < 100; ++i)
        if ((source[i >> 3] >> (i & 7)) & 1) model[start + i] = true;
      ASSERT_EQ(Bits(b), model) << "or " << start << " " << count;
      // Stepping by 7 here and by 13 below, both odd, takes the starts through all eight bit
      // positions within a byte.
      uint32_t clearStart = (start * 7) % 100;
      b.ClearRange(clearStart, count);
      for (uint32_t i = clearStart; i < clearStart + count && i < 100; ++i) model[i] = false;
      ASSERT_EQ(Bits(b), model) << "clear " << clearStart << " " << count;
      uint32_t setStart = (start * 13) % 100;
      b.SetRange(setStart, count);
      for (uint32_t i = setStart; i < setStart + count && i < 100; ++i) model[i] = true;
      ASSERT_EQ(Bits(b), model) << "set " << setStart << " " << count;
    }
  }
}

TEST(StorageBitmap, RangesFromOutsideAreClampedToTheBitmap) {
  // Ranges come from disks and drivers; none may write past the buffer.
  struct Case {
    uint32_t start, count;
  };
  const Case cases[] = {{90, 100}, {99, 2}, {100, 1}, {1000, 8}, {0, 0xFFFFFFFFu}, {0xFFFFFFF0u, 0xFFu}};
  std::vector<uint8_t> ones(1024, 0xFF);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.count);
    CStorageBitmap b;
    ASSERT_EQ(b.Allocate(100), 1);  // 13 bytes; the last holds 4 bits
    // The source holds 1024 bytes, which is 8192 bits; a larger count would allow reads past its
    // end.
    b.OrBits(c.start, ones.data(), c.count > 8192 ? 8192 : c.count);
    // Testing start against 100 first keeps the subtraction from wrapping. For 90+100 the result
    // is 10.
    uint32_t expected = c.start >= 100 ? 0 : std::min<uint32_t>(100 - c.start, std::min<uint32_t>(c.count, 8192));
    EXPECT_EQ(b.CountSetBits(), expected);
    EXPECT_EQ(b.bits[12] & 0xF0, 0) << "bits past the count were written";
    // Fills the bitmap, so that what remains after the clear is 100 less the clamped length.
    b.OrBits(0, ones.data(), 100);
    b.ClearRange(c.start, c.count);
    uint32_t cleared = c.start >= 100 ? 0 : std::min<uint32_t>(100 - c.start, c.count);
    EXPECT_EQ(b.CountSetBits(), 100 - cleared);
    b.ClearRange(0, 100);
    b.SetRange(c.start, c.count);
    EXPECT_EQ(b.CountSetBits(), cleared);
    EXPECT_EQ(b.bits[12] & 0xF0, 0) << "bits past the count were set";
  }
}

TEST(StorageBitmap, AssignCopiesAndMoveTransfersOwnership) {
  const uint8_t source[3] = {0x0F, 0xF0, 0x01};
  CStorageBitmap b(1);
  // 17 bits take 4 from 0x0F, 4 from 0xF0 and bit 16 from 0x01, hence 9.
  ASSERT_EQ(b.Assign(source, 17), 1);
  EXPECT_EQ(b.byteSize, 3u);
  EXPECT_EQ(b.CountSetBits(), 9u);
  CStorageBitmap moved(std::move(b));
  EXPECT_EQ(b.bits, nullptr);
  EXPECT_EQ(moved.useVirtualAlloc, 1);
  EXPECT_EQ(moved.CountSetBits(), 9u);
  ASSERT_EQ(moved.Assign(source, 4), 1);
  EXPECT_EQ(moved.CountSetBits(), 4u);
}

}  // namespace
