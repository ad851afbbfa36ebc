// What the driver's commands share: the progress interface that keeps the
// totals and the finish result of the one operation a command runs, for the
// command to print, and the parser of numeric arguments.
#pragma once

#include <cstdio>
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

// The value of --version: the version inside a differential image, counted
// from 0 (info lists the full image first, so version N is its entry N + 1).
// A negative number, or anything else, is refused in words on standard
// error; false then.
inline bool ParseVersionArgument(const char* text, int* version) {
  char* end = nullptr;
  const long long v = text != nullptr ? std::strtoll(text, &end, 10) : 0;
  if (text == nullptr || end == text || *end != 0 || v > 0x7FFFFFFF) {
    std::fprintf(stderr, "trovex-driver: --version takes a version number, not \"%s\"\n", text != nullptr ? text : "");
    return false;
  }
  if (v < 0) {
    std::fprintf(stderr,
                 "trovex-driver: --version %lld is no version: versions are counted from 0, the first version "
                 "inside a .hdi (info lists it as entry 1, after the full image)\n",
                 v);
    return false;
  }
  *version = static_cast<int>(v);
  return true;
}

// What the usage of every command with --version says of it.
constexpr const char* kVersionUsage =
    "  --version N: the N-th version inside a .hdi, counted from 0; info lists the full image\n"
    "    as entry 0, so version N is its entry N + 1 (its \"version\" field). The full image\n"
    "    itself is restored or checked from its .hpi, which holds that one version.\n";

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
