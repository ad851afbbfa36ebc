// The driver run as the stall tests run it: the engine's transfer time-out
// shortened so a disk that stops answering fails a job in seconds, and a
// guard that stops a job that hangs instead.
#pragma once

#include <string>

#include "support/build_trees.h"
#include "support/test_support.h"

namespace stalltest {

// The ThreadSanitizer build runs every transfer many times slower: a clean
// one must not meet the time-out there either.
#if defined(__SANITIZE_THREAD__)
constexpr int kTimeOutMs = 3000;
#else
constexpr int kTimeOutMs = 500;
#endif
// A job that stopped by its time-out ends well within this; a hang meets it.
constexpr int kHangGuardSeconds = 60;

// The driver in `folder` on the machine `description` (a path); its exit
// status (124 when the guard stopped it), its output in `out`.
inline int RunDriver(const std::string& folder, const std::string& description, const std::string& arguments,
                     std::string* out) {
  int status = -1;
  *out = testsupport::RunShell("TROVEX_MACHINE=" + testsupport::ShellQuote(description) +
                                   " TROVEX_NO_HOST_DISKS=1 TROVEX_IO_TIMEOUT_MS=" + std::to_string(kTimeOutMs) +
                                   " timeout " + std::to_string(kHangGuardSeconds) + " " + testsupport::BinaryDir() +
                                   "/tests/tools/trovex-driver " + arguments,
                               &status, folder, testsupport::Errors::kMerge);
  return status;
}

}  // namespace stalltest
