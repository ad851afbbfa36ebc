// The shell functions the scripts that damage a disk or a file system write
// single bytes with, so that every fixture writes them alike.
#pragma once

#include <string>

namespace testsupport {

// put OFFSET BYTE writes one byte (a number from 0 to 255) at byte OFFSET of
// `file`; put32 OFFSET VALUE writes VALUE's four bytes, little-endian. Each
// definition is followed by `joint`: a newline, or " && " inside a chain of
// commands that stops at the first that fails.
inline std::string ShellPutBytes(const std::string& file, const std::string& joint = "\n") {
  return "put() { printf \"\\\\$(printf %o \"$2\")\" | dd of=" + file + " bs=1 seek=\"$1\" conv=notrunc status=none; }" +
         joint + "put32() { for i in 0 1 2 3; do put $(($1 + i)) $(( ($2 >> (8 * i)) & 255 )); done; }" + joint;
}

}  // namespace testsupport
