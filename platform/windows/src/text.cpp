// UTF-8 and UTF-16 forms of wide text on Windows: wchar_t is UTF-16 here, so
// the UTF-16 forms are copies and UTF-8 goes through the system's conversion
// (ill-formed input becomes U+FFFD, as on every build).
#include "platform/strings.h"

namespace {

std::wstring Convert(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Convert(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) { return Convert(text); }

std::string WideToUtf8(std::wstring_view text) { return Convert(text); }

std::u16string WideToUtf16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

std::wstring Utf16ToWide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
