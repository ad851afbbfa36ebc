/*
 * Checks that the last-error code is kept per thread and that errno values map to fixed Win32
 * codes.
 */
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_CRC);
  std::thread other([] {
    // A new thread starts from success, not from its creator's ERROR_CRC.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_DISK_FULL);
  });
  other.join();
  EXPECT_EQ(GetLastError(), ERROR_CRC);
}

TEST(LastError, ErrnoTable) {
  struct Case { int err; DWORD code; };
  const Case cases[] = {{ENOENT, 2}, {EACCES, 5}, {EPERM, 5}, {ENOMEM, 8}, {EINVAL, 87},
                        {EBUSY, 32}, {ENOSPC, 112}, {EIO, 1117}, {EROFS, 19}};
  for (const Case& c : cases) EXPECT_EQ(ErrnoToWin32(c.err), c.code) << c.err;
}
