// UUIDs from the host's random source, with the Windows field byte order.
#include <sys/random.h>

#include <cwchar>

#include "platform/errors.h"
#include "platform/uuid.h"

// Creates random UUIDs and converts them to and from text, leaving parsing and formatting to
// GuidFromString and GuidToString. UuidCreate collects all 16 bytes in a local buffer first, so a
// failed read leaves the caller's UUID unchanged. The text functions take one form each: 36
// characters without braces in, 38 with braces plus a terminator out.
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
  // Marks version 4, a random UUID: 0xABCD becomes 0x4BCD. The next line sets the top two bits of
  // Data4[0] to binary 10, the standard variant, so 0xFF becomes 0xBF.
  uuid->Data3 = static_cast<uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);
  uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);
  return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
  if (uuid == nullptr) return ERROR_INVALID_PARAMETER;
  if (text == nullptr) {
    *uuid = GUID_NULL;
    return RPC_S_OK;
  }
  if (wcslen(text) != 36 || !GuidFromString(text, uuid)) return RPC_S_INVALID_STRING_UUID;
  return RPC_S_OK;
}

int StringFromGUID2(const GUID& guid, LPOLESTR out, int capacity) {
  if (out == nullptr || capacity < 39) return 0;
  std::wstring text = GuidToString(guid, true, true);
  wmemcpy(out, text.c_str(), 39);
  return 39;
}

