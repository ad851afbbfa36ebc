// What the driver's commands share: the progress interface that keeps the
// totals and the finish result of the one operation a command runs, for the
// command to print, and the parser of numeric arguments.
#pragma once

#include <cstdlib>

#include "engine/task_displayer.h"
#include "platform/types.h"

class ConsoleDisplayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64 total) override { totalBytes.store(total); }
  void SetProgress(const WCHAR*, UINT64 processed) override { processedBytes.store(processed); }
  void Finish(DWORD result) override { finished = result; }
  DWORD finished = 0;
};

// A 32-bit number in decimal, hexadecimal (0x) or octal; false for anything
// else, trailing text included.
inline bool ParseNumber(const char* text, DWORD* value) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (*end != 0 || v > 0xFFFFFFFFull) return false;
  *value = static_cast<DWORD>(v);
  return true;
}
