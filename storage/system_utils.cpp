#include "storage/system_utils.h"

#include "platform/memory.h"

namespace {

int HexValue(WCHAR c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at text; false at the first other character.
bool ReadHex(const WCHAR* text, int digits, ULONGLONG& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<ULONGLONG>(v);
  }
  return true;
}

}  // namespace

OsVersionCode OsVersionCodeFor(DWORD major, DWORD minor, WORD productType, WORD architecture) {
  const bool amd64 = architecture == PROCESSOR_ARCHITECTURE_AMD64;
  if (!amd64 && architecture != kProcessorArchitectureIntel) return 0;
  const bool workstation = productType == kProductTypeWorkstation;
  OsVersionCode code = 0;
  if (major == 5 && minor == 0) code = workstation ? 1 : 2;
  else if (major == 5 && minor == 1) code = 3;
  // 64-bit XP reports itself as a 5.2 workstation.
  else if (major == 5 && minor == 2) code = (workstation && amd64) ? 0x80000003u : 4;
  else if (major == 6 && minor == 0) code = workstation ? 5 : 6;
  else if (major == 6 && minor == 1) code = workstation ? 7 : 8;
  else if (major == 6 && minor == 2) code = workstation ? 9 : 10;
  if (code == 0) return 0;
  return amd64 ? (code | kOsVersion64Bit) : code;
}

int ParseGuidString(const WCHAR* text, GUID* guid) {
  if (text == nullptr || guid == nullptr) return 0;
  // Exactly 38 characters: look no further than the 39th.
  for (int i = 0; i < 38; ++i)
    if (text[i] == L'\0') return 0;
  if (text[38] != L'\0' || text[0] != L'{' || text[37] != L'}') return 0;
  if (text[9] != L'-' || text[14] != L'-' || text[19] != L'-' || text[24] != L'-') return 0;
  ULONGLONG data1 = 0, data2 = 0, data3 = 0, high = 0, low = 0;
  if (!ReadHex(text + 1, 8, data1) || !ReadHex(text + 10, 4, data2) || !ReadHex(text + 15, 4, data3) ||
      !ReadHex(text + 20, 4, high) || !ReadHex(text + 25, 12, low))
    return 0;
  GUID parsed{};
  parsed.Data1 = static_cast<DWORD>(data1);
  parsed.Data2 = static_cast<WORD>(data2);
  parsed.Data3 = static_cast<WORD>(data3);
  parsed.Data4[0] = static_cast<BYTE>(high >> 8);
  parsed.Data4[1] = static_cast<BYTE>(high);
  for (int i = 0; i < 6; ++i) parsed.Data4[2 + i] = static_cast<BYTE>(low >> (8 * (5 - i)));
  *guid = parsed;
  return 1;
}
