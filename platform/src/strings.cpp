// The system's code-page conversion calls, on the program's UTF-8 helpers.
#include "platform/strings.h"

#include <cstring>
#include <cwchar>

#include "platform/errors.h"

// Both calls convert the whole input into a temporary string, then either report its length or
// copy it if it fits; nothing is written to a buffer that is too small. The text is treated as
// UTF-8 whatever codePage says, and flags have no effect.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR out, int outChars) {
  if (text == nullptr || outChars < 0 || (outChars > 0 && out == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A length of -1 includes the terminator, as on Windows.
  size_t length = bytes < 0 ? std::strlen(text) + 1 : static_cast<size_t>(bytes);
  std::wstring wide = Utf8ToWide(std::string_view(text, length));
  // A size query: "ab" with a length of -1 gives 3, terminator included.
  if (outChars == 0) return static_cast<int>(wide.size());
  if (wide.size() > static_cast<size_t>(outChars)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // With an explicit length, no terminator is added.
  std::memcpy(out, wide.data(), wide.size() * sizeof(WCHAR));
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int chars, LPSTR out, int outBytes,
                        LPCSTR defaultChar, BOOL* usedDefault) {
  if (text == nullptr || outBytes < 0 || (outBytes > 0 && out == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = chars < 0 ? std::wcslen(text) + 1 : static_cast<size_t>(chars);
  std::string narrow = WideToUtf8(std::wstring_view(text, length));
  // The helper puts U+FFFD for an invalid character and doesn't use defaultChar.
  if (usedDefault != nullptr) *usedDefault = FALSE;
  if (outBytes == 0) return static_cast<int>(narrow.size());
  if (narrow.size() > static_cast<size_t>(outBytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, narrow.data(), narrow.size());
  return static_cast<int>(narrow.size());
}
