// Swap signatures at the end of the first page of each page size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/swap_partition.h"

namespace {

TEST(SwapProbeTest, SignaturesByPageSize) {
  struct Case {
    size_t page;
    const char* signature;
    size_t length;
    DWORD units;
    int hibernated;
  } cases[] = {
      {4096, "SWAPSPACE2", 4096, 8, 0},    {8192, "SWAPSPACE2", 65536, 16, 0}, {65536, "SWAPSPACE2", 65536, 128, 0},
      {65536, "SWAPSPACE2", 16384, 0, 0},  // beyond what was read
      {4096, "SWAP-SPACE", 65536, 0, 0},   // version 1 is not read
      {4096, "S1SUSPEND\0", 65536, 0, 1},  {16384, "LINHIB0001", 65536, 0, 1}, {4096, "NOTASWAP!!", 65536, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    SCOPED_TRACE(c.signature);
    std::vector<BYTE> data(65536, 0);
    std::memcpy(data.data() + c.page - 10, c.signature, 10);
    int hibernated = -1;
    EXPECT_EQ(FindSwapSignature(data.data(), c.length, &hibernated), c.units);
    EXPECT_EQ(hibernated, c.hibernated);
  }
}

}  // namespace
