// The program's own text helpers, shared by both builds: UTF-8 and UTF-16
// forms of wide text, UTF-16LE fields of on-disk records, bounded copies,
// case-blind comparison.
#include <cstring>

#include "platform/strings.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// wchar_t is UTF-16 on Windows and UTF-32 here: wide text is read and
// written one scalar value at a time, so both give the same bytes.
constexpr bool kWideIsUtf16 = sizeof(WCHAR) == 2;

bool IsScalar(char32_t c) { return c < 0x110000 && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(std::string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at text[i], advancing i; malformed bytes give
// one replacement character each.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  unsigned char b = static_cast<unsigned char>(text[i++]);
  if (b < 0x80) return b;
  int extra;
  char32_t c;
  char32_t minimum;
  if ((b & 0xE0) == 0xC0) extra = 1, c = b & 0x1F, minimum = 0x80;
  else if ((b & 0xF0) == 0xE0) extra = 2, c = b & 0x0F, minimum = 0x800;
  else if ((b & 0xF8) == 0xF0) extra = 3, c = b & 0x07, minimum = 0x10000;
  else return kReplacement;
  size_t j = i;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
  }
  i = j;
  if (c < minimum || !IsScalar(c)) return kReplacement;
  return c;
}

// Decodes one UTF-16 unit or pair at units[i], advancing i; a lone
// surrogate gives a replacement character.
template <class Unit>
char32_t DecodeUtf16(std::basic_string_view<Unit> units, size_t& i) {
  const char32_t u = static_cast<char16_t>(units[i++]);
  if (u >= 0xD800 && u <= 0xDBFF && i < units.size()) {
    const char32_t low = static_cast<char16_t>(units[i]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++i;
      return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return u >= 0xD800 && u <= 0xDFFF ? kReplacement : u;
}

template <class Unit>
void AppendUtf16(std::basic_string<Unit>& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<Unit>(0xD800 + (c >> 10)));
    out.push_back(static_cast<Unit>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<Unit>(c));
  }
}

// The next scalar value of wide text at text[i], advancing i.
char32_t NextWide(std::wstring_view text, size_t& i) {
  if constexpr (kWideIsUtf16) return DecodeUtf16(text, i);
  return static_cast<char32_t>(text[i++]);
}

void AppendWide(std::wstring& out, char32_t c) {
  if constexpr (kWideIsUtf16) {
    AppendUtf16(out, c);
  } else {
    out.push_back(static_cast<WCHAR>(IsScalar(c) ? c : kReplacement));
  }
}

// Reads text one scalar value at a time and writes each in the other form.
template <class Out, class In>
Out Transcode(In text, char32_t (*next)(In, size_t&), void (*append)(Out&, char32_t)) {
  Out out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) append(out, next(text, i));
  return out;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) { return Transcode<std::wstring>(text, DecodeUtf8, AppendWide); }

std::string WideToUtf8(std::wstring_view text) { return Transcode<std::string>(text, NextWide, AppendUtf8); }

std::u16string WideToUtf16(std::wstring_view text) {
  return Transcode<std::u16string>(text, NextWide, AppendUtf16<char16_t>);
}

std::wstring Utf16ToWide(std::u16string_view text) {
  return Transcode<std::wstring>(text, DecodeUtf16<char16_t>, AppendWide);
}

int WideToUtf16Le(std::wstring_view text, void* field, size_t capacityUnits) {
  std::u16string units = WideToUtf16(text);
  auto* bytes = static_cast<unsigned char*>(field);
  size_t n = units.size();
  bool cut = false;
  if (n > capacityUnits) {
    n = capacityUnits;
    cut = true;
    if (n > 0 && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) --n;  // keep pairs whole
  }
  for (size_t i = 0; i < capacityUnits; ++i) {
    char16_t u = i < n ? units[i] : 0;
    bytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
  }
  return cut ? -1 : static_cast<int>(n);
}

std::wstring Utf16LeToWide(const void* field, size_t maxUnits) {
  const auto* bytes = static_cast<const unsigned char*>(field);
  std::u16string units;
  for (size_t i = 0; i < maxUnits; ++i) {
    char16_t u = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return Utf16ToWide(units);
}

bool CopyWide(WCHAR* out, size_t capacity, std::wstring_view text) {
  if (capacity == 0) return text.empty();
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = 0;
  return n == text.size();
}

namespace {
WCHAR FoldCase(WCHAR c) {
  if (c >= L'A' && c <= L'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}
}  // namespace

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
