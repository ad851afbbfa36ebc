// The text helpers that hold for any width of wchar_t: UTF-16LE fields of
// on-disk records, bounded copies, case-blind comparison. Both builds share them.
#include <cstring>

#include "platform/strings.h"

// Converts text to and from fixed-size UTF-16LE fields, copies it into bounded buffers and
// compares it without regard to case. The two field functions mirror each other: the writer fills
// unused units with zeros and the reader stops at the first zero or at the field's end, so a text
// that fills the field exactly needs no terminator. Text that does not fit is shortened, and the
// result says so with -1 or false.
int WideToUtf16Le(std::wstring_view text, void* field, size_t capacityUnits) {
  std::u16string units = WideToUtf16(text);
  auto* bytes = static_cast<unsigned char*>(field);
  size_t n = units.size();
  bool cut = false;
  if (n > capacityUnits) {
    n = capacityUnits;
    cut = true;
    // With room for 3 units, two letters and an emoji make 4; the third is a high surrogate, so n
    // drops to 2 and the last unit is zeroed.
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
  // There is no room even for the terminator: out stays untouched, and only an empty text counts
  // as copied.
  if (capacity == 0) return text.empty();
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = 0;
  return n == text.size();
}

namespace {
// Folds ASCII and the Latin-1 capitals, whose small letters lie 32 higher; 0xD7 is the
// multiplication sign. Other characters compare by value.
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
