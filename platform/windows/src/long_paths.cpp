// Long paths on Windows: the system's path calls refuse a path of MAX_PATH
// characters or more unless it comes in the "\\?\" form, which the system
// takes as it stands (no '/' separators, no "." or ".." folders), so the
// path is made full first.
#include <cwctype>
#include <string>

#include "platform/files.h"

namespace {
// CreateDirectoryW leaves room for an 8.3 file name in the folder.
constexpr size_t kShortPathChars = MAX_PATH - 12;
}  // namespace

std::wstring LongPathW(LPCWSTR path) {
  if (path == nullptr) return std::wstring();
  const std::wstring given(path);
  if (given.size() < kShortPathChars || given.compare(0, 4, L"\\\\?\\") == 0 || given.compare(0, 4, L"\\\\.\\") == 0)
    return given;
  const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (needed == 0) return given;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path, needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return given;
  full.resize(length);
  if (full.size() >= 3 && std::iswalpha(full[0]) && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
  return given;
}
