// Thread tokens, security identifiers, impersonation and the process heap,
// with the Windows names and error codes. This machine gives no thread a
// token (ERROR_NO_TOKEN); tests install a token provider to reach the paths
// behind a token.
#pragma once

#include "platform/token_provider.h"
#include "platform/types.h"

using PSID = void*;
using HLOCAL = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

// A security identifier: 8 bytes of head and SubAuthorityCount 32-bit parts.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
static_assert(sizeof(SID) == 12);

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
};

constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD informationLength, PDWORD returnLength);
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
BOOL EqualSid(PSID first, PSID second);
// The text form "S-1-5-21-..."; the caller frees it with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid);
HLOCAL LocalFree(HLOCAL memory);

constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

// Makes the n-th HeapAlloc from now fail with ERROR_NOT_ENOUGH_MEMORY
// (0 turns it off).
void SetHeapAllocFailureForTest(DWORD nthCall);

// Closes a token handle from OpenThreadToken (tokens are not handles of the
// file and event table here).
BOOL CloseTokenHandle(HANDLE token);

// Whether the process runs with the administrator's rights: as root here.
BOOL IsUserAnAdmin();
