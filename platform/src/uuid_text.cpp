// GUID text as the program writes and reads it: 36 hex digits and dashes,
// optionally in braces. Both builds share it.
#include <cstdio>
#include <cwchar>

#include "platform/uuid.h"

namespace {

// Turns GUIDs into text and back. GuidFromString picks the 36 characters by length and outer
// braces and passes them to Parse36, which checks the dashes and reads the five groups through
// ReadHex and HexValue. The GUID is written only after all groups have parsed, so a failure leaves
// it unchanged. Digits are accepted in either case.
int HexValue(WCHAR c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads n hex digits at text; false on any other character.
bool ReadHex(const WCHAR* text, int n, ULONGLONG& value) {
  value = 0;
  for (int i = 0; i < n; ++i) {
    int v = HexValue(text[i]);
    if (v < 0) return false;
    // Each digit moves the value up by 4 bits: 1F gives 1 * 16 + 15 = 31. The longest group has 12
    // digits, 48 bits, so nothing overflows.
    value = value << 4 | static_cast<ULONGLONG>(v);
  }
  return true;
}

bool Parse36(const WCHAR* t, GUID* guid) {
  for (int i = 0; i < 36; ++i) {
    if (t[i] == 0) return false;
  }
  if (t[8] != L'-' || t[13] != L'-' || t[18] != L'-' || t[23] != L'-') return false;
  ULONGLONG a, b, c, d, e;
  if (!ReadHex(t, 8, a) || !ReadHex(t + 9, 4, b) || !ReadHex(t + 14, 4, c) || !ReadHex(t + 19, 4, d) ||
      !ReadHex(t + 24, 12, e))
    return false;
  guid->Data1 = static_cast<uint32_t>(a);
  guid->Data2 = static_cast<uint16_t>(b);
  guid->Data3 = static_cast<uint16_t>(c);
  // Data4 keeps the order of the text: a fourth group of A1B2 gives 0xA1, then 0xB2.
  guid->Data4[0] = static_cast<uint8_t>(d >> 8);
  guid->Data4[1] = static_cast<uint8_t>(d);
  // Takes the 48 bits from the top, with shifts of 40, 32 and so on down to 0.
  for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<uint8_t>(e >> (40 - 8 * i));
  return true;
}

}  // namespace

std::wstring GuidToString(const GUID& g, bool braces, bool upperCase) {
  // Holds the 36 characters and the terminator; braces are added afterwards.
  wchar_t text[40];
  const wchar_t* format = upperCase ? L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                                    : L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
  swprintf(text, 40, format, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
           g.Data4[5], g.Data4[6], g.Data4[7]);
  return braces ? L"{" + std::wstring(text) + L"}" : std::wstring(text);
}

bool GuidFromString(const std::wstring& text, GUID* guid) {
  if (guid == nullptr) return false;
  if (text.size() == 38 && text.front() == L'{' && text.back() == L'}') return Parse36(text.c_str() + 1, guid);
  return text.size() == 36 && Parse36(text.c_str(), guid);
}
