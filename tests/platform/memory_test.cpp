/*
 * Exercises page allocation, release and explicit zeroing through the Windows-style calls, with
 * real memory and no fixture. Each test makes its own blocks and gives them back, so the tests
 * share no state. The failure cases read GetLastError straight after the failing call, before
 * another call can replace the code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

TEST(VirtualMemory, CommittedPagesAreZeroedAndAligned) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  ASSERT_GE(info.dwPageSize, 4096u);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 10, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  // Ten bytes were asked for, yet the block starts on a page boundary and the loop below reads a
  // whole page.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % info.dwPageSize, 0u);
  for (DWORD i = 0; i < info.dwPageSize; ++i) ASSERT_EQ(p[i], 0) << i;  // the whole page is usable
  p[info.dwPageSize - 1] = 1;
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST(VirtualMemory, ReserveThenCommitInside) {
  auto* base = static_cast<unsigned char*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  auto* page = static_cast<unsigned char*>(VirtualAlloc(base + 65536, 4096, MEM_COMMIT, PAGE_READWRITE));
  // The offset 65536 is a multiple of the page size, so the commit returns exactly the address
  // asked for.
  ASSERT_EQ(page, base + 65536);
  page[0] = 7;
  // 2 MiB past the base lies outside the 1 MiB reservation.
  EXPECT_EQ(VirtualAlloc(base + (2 << 20), 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(VirtualFree(page, 4096, MEM_DECOMMIT));
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(SecureZeroMemory, ZeroesExactlyTheBlockAndReturnsIt) {
  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(SecureZeroMemory(bytes + 1, 6), bytes + 1);
  // The outer bytes 1 and 8 are guards: a write one byte too far on either side would change them.
  const unsigned char expected[8] = {1, 0, 0, 0, 0, 0, 0, 8};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
  EXPECT_EQ(SecureZeroMemory(bytes, 0), bytes);
  EXPECT_EQ(bytes[0], 1);
}

TEST(VirtualMemory, BadRequestsFail) {
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  void* p = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
  EXPECT_FALSE(VirtualFree(p, 4096, MEM_RELEASE));  // release takes size 0
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Sixteen pages on is not the base of the one-page block.
  EXPECT_FALSE(VirtualFree(static_cast<char*>(p) + 4096 * 16, 0, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));  // twice
}

}  // namespace
