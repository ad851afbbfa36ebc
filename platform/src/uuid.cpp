// UUIDs from the host's random source, with the Windows field byte order.
#include <sys/random.h>

#include <cstdio>
#include <cwchar>

#include "platform/errors.h"
#include "platform/uuid.h"

namespace {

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
  guid->Data4[0] = static_cast<uint8_t>(d >> 8);
  guid->Data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<uint8_t>(e >> (40 - 8 * i));
  return true;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return ERROR_INVALID_PARAMETER;
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return ERROR_GEN_FAILURE;
    got += static_cast<size_t>(n);
  }
  __builtin_memcpy(uuid, bytes, sizeof bytes);
  uuid->Data3 = static_cast<uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);
  uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);
  return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(const WCHAR* text, UUID* uuid) {
  if (uuid == nullptr) return ERROR_INVALID_PARAMETER;
  if (text == nullptr) {
    *uuid = GUID_NULL;
    return RPC_S_OK;
  }
  if (wcslen(text) != 36 || !Parse36(text, uuid)) return RPC_S_INVALID_STRING_UUID;
  return RPC_S_OK;
}

std::wstring GuidToString(const GUID& g, bool braces, bool upperCase) {
  wchar_t text[40];
  const wchar_t* format = upperCase ? L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                                    : L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
  swprintf(text, 40, format, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
           g.Data4[5], g.Data4[6], g.Data4[7]);
  return braces ? L"{" + std::wstring(text) + L"}" : std::wstring(text);
}

int StringFromGUID2(const GUID& guid, LPOLESTR out, int capacity) {
  if (out == nullptr || capacity < 39) return 0;
  std::wstring text = GuidToString(guid, true, true);
  wmemcpy(out, text.c_str(), 39);
  return 39;
}

bool GuidFromString(const std::wstring& text, GUID* guid) {
  if (guid == nullptr) return false;
  if (text.size() == 38 && text.front() == L'{' && text.back() == L'}') return Parse36(text.c_str() + 1, guid);
  return text.size() == 36 && Parse36(text.c_str(), guid);
}
