// What the driver's commands share: the progress interface that keeps the
// totals and the finish result of the one operation a command runs, for the
// command to print, and the parser of numeric arguments.
#pragma once

#include <cstdlib>
#include <string>

#include "engine/task_displayer.h"
#include "platform/files.h"
#include "platform/strings.h"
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

// An image path as it was typed, a relative one taken from the working
// folder: the engine makes the folders of a new image from the root, so it
// takes absolute paths only.
inline std::wstring ImagePathArgument(const char* text) {
  std::wstring path = Utf8ToWide(text);
  auto separator = [](WCHAR c) { return c == L'/' || c == L'\\'; };
  const bool absolute = (!path.empty() && separator(path[0])) || (path.size() >= 2 && path[1] == L':');
  if (absolute || path.empty()) return path;
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(needed, L'\0');
  const DWORD length = needed != 0 ? GetCurrentDirectoryW(needed, folder.data()) : 0;
  if (length == 0 || length >= needed) return path;
  folder.resize(length);
  while (path.size() >= 2 && path[0] == L'.' && separator(path[1])) path.erase(0, 2);
  if (!separator(folder.back())) folder += folder.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
  return folder + path;
}
