// PathCchCombine over the machine's two forms of path: a host path joins
// with '/', a path of the machine's volumes ("C:\x", "\\?\Volume{...}\",
// "\\server\share\") with '\'. The form is that of the path joined onto, so
// the program's folders beside the executable stay host paths throughout.
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDrive(const std::wstring& p) { return p.size() >= 2 && p[1] == L':' && std::iswalpha(p[0]); }

bool IsMachineForm(const std::wstring& p) { return IsDrive(p) || (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\'); }

// How many characters of p (its separators already unified) name its root.
size_t RootLength(const std::wstring& p, wchar_t sep) {
  if (sep == L'/') return !p.empty() && p[0] == L'/' ? 1 : 0;
  if (IsDrive(p)) return p.size() > 2 && p[2] == sep ? 3 : 2;
  if (p.size() < 2 || p[0] != sep || p[1] != sep) return !p.empty() && p[0] == sep ? 1 : 0;
  // "\\?\X\" and "\\.\X\" take one part after the prefix, "\\server\share\" two.
  const bool device = p.size() >= 4 && (p[2] == L'?' || p[2] == L'.') && p[3] == sep;
  size_t at = device ? 4 : 2;
  for (int part = device ? 1 : 2; part > 0 && at < p.size(); --part) {
    const size_t next = p.find(sep, at);
    at = next == std::wstring::npos ? p.size() : next + 1;
  }
  return at;
}

// The root, then the parts without "." and with each ".." taking away the
// part before it; a trailing separator stays.
std::wstring Canonical(std::wstring p, wchar_t sep) {
  for (wchar_t& c : p)
    if (IsSeparator(c)) c = sep;
  const size_t root = RootLength(p, sep);
  std::vector<std::wstring> parts;
  for (size_t at = root; at < p.size();) {
    size_t end = p.find(sep, at);
    if (end == std::wstring::npos) end = p.size();
    const std::wstring part = p.substr(at, end - at);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::wstring out = p.substr(0, root);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!out.empty() && out.back() != sep) out += sep;
    out += parts[i];
  }
  if (!parts.empty() && p.size() > root && p.back() == sep) out += sep;
  return out;
}

}  // namespace

HRESULT PathCchCombineEx(PWSTR pathOut, size_t capacity, PCWSTR pathIn, PCWSTR more, ULONG flags) {
  if (pathOut == nullptr || capacity == 0 || capacity > PATHCCH_MAX_CCH) return E_INVALIDARG;
  pathOut[0] = L'\0';
  if (pathIn == nullptr && more == nullptr) return E_INVALIDARG;
  const std::wstring base = pathIn != nullptr ? pathIn : L"";
  const std::wstring add = more != nullptr ? more : L"";
  const wchar_t baseSep = IsMachineForm(base) ? L'\\' : L'/';
  std::wstring joined;
  if (IsMachineForm(add)) {
    joined = add;  // a path of its own
  } else if (!add.empty() && IsSeparator(add[0])) {
    // From the root of the path joined onto.
    std::wstring unified = base;
    for (wchar_t& c : unified)
      if (IsSeparator(c)) c = baseSep;
    joined = unified.substr(0, RootLength(unified, baseSep)) + add;
  } else {
    joined = base.empty() || add.empty() ? base + add : base + baseSep + add;
  }
  const wchar_t sep = IsMachineForm(joined) ? L'\\' : L'/';
  const std::wstring text = Canonical(joined, sep);
  if ((flags & PATHCCH_ALLOW_LONG_PATHS) == 0 && text.size() > MAX_PATH - 1)
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  if (text.size() + 1 > capacity) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  wmemcpy(pathOut, text.c_str(), text.size() + 1);
  return S_OK;
}

HRESULT PathCchCombine(PWSTR pathOut, size_t capacity, PCWSTR pathIn, PCWSTR more) {
  return PathCchCombineEx(pathOut, capacity, pathIn, more, 0);
}
