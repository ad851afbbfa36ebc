// The executable's path (with a test override) and debug output.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace {
// Finds the executable's path, preferring an override that g_moduleLock guards, and writes debug
// text to stderr when the environment asks for it.
std::mutex g_moduleLock;
std::wstring* g_modulePath = nullptr;  // set by tests
}  // namespace

void SetModuleFileNameForTest(LPCWSTR path) {
  std::lock_guard<std::mutex> guard(g_moduleLock);
  delete g_modulePath;
  g_modulePath = path != nullptr ? new std::wstring(path) : nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD capacity) {
  if (module != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::wstring path;
  {
    std::lock_guard<std::mutex> guard(g_moduleLock);
    // Copied under the lock, because a later override deletes this string. An empty override falls
    // through to the link below.
    if (g_modulePath != nullptr) path = *g_modulePath;
  }
  if (path.empty()) {
    char link[PATH_MAX];
    // readlink adds no terminator, so the text is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    if (n <= 0) {
      SetLastError(ErrnoToWin32(errno));
      return 0;
    }
    path = Utf8ToWide(std::string(link, static_cast<size_t>(n)));
  }
  if (buffer == nullptr || capacity == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A 10-character path returns 10 both when cut to a capacity of 10 and when it fits in 11; only
  // the last error tells the two apart, which is why success sets it as well.
  if (path.size() >= capacity) {
    // Cut and terminated, returning the capacity, as Windows does.
    wmemcpy(buffer, path.c_str(), capacity - 1);
    buffer[capacity - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return capacity;
  }
  wmemcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

void OutputDebugStringW(LPCWSTR text) {
  // Read once, at the first call; later changes to the variable have no effect.
  static const bool enabled = [] {
    const char* v = std::getenv("TROVEX_DEBUG_OUTPUT");
    return v != nullptr && v[0] == '1';
  }();
  if (!enabled || text == nullptr) return;
  std::string utf8 = WideToUtf8(text);
  fwrite(utf8.data(), 1, utf8.size(), stderr);
}
