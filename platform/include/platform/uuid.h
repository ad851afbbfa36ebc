// UUIDs in the Windows GUID byte order: Data1, Data2 and Data3 are held
// little-endian in memory, so the text "00112233-4455-6677-8899-aabbccddeeff"
// is stored as 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff.
#pragma once

#include <string>

#include "platform/types.h"

using RPC_STATUS = LONG;
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
constexpr RPC_STATUS RPC_S_UUID_LOCAL_ONLY = 1824;

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// A random (version 4) UUID.
RPC_STATUS UuidCreate(UUID* uuid);
// Parses 36 characters "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (no braces;
// null text gives the nil UUID). The text is a mutable pointer, as the
// system declares it.
using RPC_WSTR = WCHAR*;
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case, 39 characters
// with the terminator); returns that count, or 0 when capacity is too small.
int StringFromGUID2(const GUID& guid, LPOLESTR out, int capacity);

// Text form helpers: lower case without braces unless asked otherwise.
std::wstring GuidToString(const GUID& guid, bool braces = false, bool upperCase = false);
// Accepts the 36-character form with or without braces.
bool GuidFromString(const std::wstring& text, GUID* guid);
