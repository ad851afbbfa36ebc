// Token and SID calls over an optional provider. Without one the machine
// behaves like a Windows thread that runs without impersonation: no thread
// has a token, and reverting is a no-op that succeeds.
#include "platform/security.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/format.h"

namespace {

// Each token call loads the provider once, checks its arguments and turns the provider's code into
// a last error and a BOOL through Result. The SID functions need no provider: they read the binary
// layout directly, eight header bytes followed by four-byte sub-authorities, and rely on
// IsValidSid before they trust the count. The heap calls accept only the address of
// g_processHeapTag as their handle and take memory from the C heap, as does the string that
// ConvertSidToStringSidW returns for LocalFree. Provider and failure countdown are process-wide
// atomics, so a change reaches all threads.
std::atomic<CTokenProvider*> g_provider{nullptr};
// Zero means that no failure is planned; n makes the n-th HeapAlloc from now fail.
std::atomic<DWORD> g_heapFailCountdown{0};

// With 3 stored, three calls take the counter from 3 to 0 and only the last, which saw 1, returns
// true; later calls find 0 and succeed.
bool HeapAllocShouldFail() {
  DWORD remaining = g_heapFailCountdown.load();
  while (remaining > 0) {
    // A failed exchange reloads remaining, so the loop tests the fresh value and the counter can't
    // wrap below zero when threads race.
    if (g_heapFailCountdown.compare_exchange_weak(remaining, remaining - 1)) return remaining == 1;
  }
  return false;
}

// The process heap is the C heap; this is only a recognisable non-null value.
int g_processHeapTag;

BOOL Result(DWORD code) {
  SetLastError(code);
  return code == ERROR_SUCCESS ? TRUE : FALSE;
}

const SID* AsSid(PSID sid) { return static_cast<const SID*>(sid); }

}  // namespace

// Only the pointer is kept, so the provider must outlive every call that may use it; null restores
// the behaviour without one.
void SetTokenProviderForTest(CTokenProvider* provider) { g_provider.store(provider); }

void SetHeapAllocFailureForTest(DWORD nthCall) { g_heapFailCountdown.store(nthCall); }

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token) {
  if (!token) return Result(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  CTokenProvider* provider = g_provider.load();
  if (!provider) return Result(ERROR_NO_TOKEN);
  // The result goes to a local first, so the caller's token stays null whenever the provider
  // reports an error.
  HANDLE opened = nullptr;
  const DWORD code = provider->OpenThreadToken(desiredAccess, openAsSelf, &opened);
  if (code == ERROR_SUCCESS) *token = opened;
  return Result(code);
}

BOOL CloseTokenHandle(HANDLE token) {
  CTokenProvider* provider = g_provider.load();
  if (!provider || !token) return Result(ERROR_INVALID_HANDLE);
  provider->CloseToken(token);
  return Result(ERROR_SUCCESS);
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD informationLength, PDWORD returnLength) {
  CTokenProvider* provider = g_provider.load();
  if (!provider || !token) return Result(ERROR_INVALID_HANDLE);
  if (informationClass != TokenUser) return Result(ERROR_NOT_SUPPORTED);
  std::vector<BYTE> sid;
  const DWORD code = provider->GetTokenUserSid(token, &sid);
  if (code != ERROR_SUCCESS) return Result(code);
  // The record is TOKEN_USER with the SID's bytes right behind it, as Windows lays it out.
  const size_t needed = sizeof(TOKEN_USER) + sid.size();
  // The size is reported in a DWORD, so it must fit before the cast below.
  if (needed > 0xFFFFFFFFu) return Result(ERROR_INVALID_DATA);
  // Stored before the buffer is tested, so a first call with no buffer learns the size. If
  // TOKEN_USER takes 16 bytes, a 28-byte SID needs 44.
  if (returnLength) *returnLength = static_cast<DWORD>(needed);
  if (!information || informationLength < needed) return Result(ERROR_INSUFFICIENT_BUFFER);
  BYTE* bytes = static_cast<BYTE*>(information);
  std::memcpy(bytes + sizeof(TOKEN_USER), sid.data(), sid.size());
  TOKEN_USER user{};
  // The pointer leads into the caller's own buffer, so it holds only while that buffer stays in
  // place.
  user.User.Sid = bytes + sizeof(TOKEN_USER);
  std::memcpy(bytes, &user, sizeof(user));
  return Result(ERROR_SUCCESS);
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  CTokenProvider* provider = g_provider.load();
  if (!provider || !token) return Result(ERROR_INVALID_HANDLE);
  return Result(provider->ImpersonateLoggedOnUser(token));
}

BOOL RevertToSelf() {
  CTokenProvider* provider = g_provider.load();
  if (!provider) return Result(ERROR_SUCCESS);
  return Result(provider->RevertToSelf());
}

BOOL IsValidSid(PSID sid) {
  if (!sid) return FALSE;
  const SID* s = AsSid(sid);
  return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // One byte of revision, one of count and six of authority make the 8; five sub-authorities give
  // 8 + 20 = 28.
  return 8u + 4u * AsSid(sid)->SubAuthorityCount;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  if (!destination || !IsValidSid(source)) return Result(ERROR_INVALID_PARAMETER);
  const DWORD length = GetLengthSid(source);
  if (destinationLength < length) return Result(ERROR_INSUFFICIENT_BUFFER);
  // memmove, because the two buffers may overlap.
  std::memmove(destination, source, length);
  return Result(ERROR_SUCCESS);
}

BOOL EqualSid(PSID first, PSID second) {
  if (!IsValidSid(first) || !IsValidSid(second)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Clearing the error lets a caller tell unequal SIDs (FALSE, no error) from an invalid one.
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetLengthSid(first);
  return length == GetLengthSid(second) && std::memcmp(first, second, length) == 0;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
  if (!stringSid || !IsValidSid(sid)) return Result(ERROR_INVALID_PARAMETER);
  *stringSid = nullptr;
  const SID* s = AsSid(sid);
  ULONGLONG authority = 0;
  // The six bytes are stored most significant first: 0,0,0,0,0,5 gives 5.
  for (BYTE b : s->IdentifierAuthority.Value) authority = (authority << 8) | b;
  std::wstring text = L"S-" + std::to_wstring(s->Revision) + L"-";
  if (authority >> 32) {
    // Large authorities are shown in hexadecimal, as the system does.
    text += FormatString(L"0x%012I64X", authority);
  } else {
    text += std::to_wstring(authority);
  }
  for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
    DWORD part;
    // Copied bytewise from offset 8 + 4 * i, which needs no alignment of the SID.
    std::memcpy(&part, reinterpret_cast<const BYTE*>(s) + 8 + 4 * i, sizeof(part));
    text += L"-" + std::to_wstring(part);
  }
  auto* out = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
  if (!out) return Result(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *stringSid = out;
  return Result(ERROR_SUCCESS);
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

HANDLE GetProcessHeap() { return &g_processHeapTag; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != &g_processHeapTag) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (HeapAllocShouldFail()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A request for zero bytes takes one, so null can only mean failure.
  void* memory = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
  if (heap != &g_processHeapTag) return Result(ERROR_INVALID_HANDLE);
  std::free(memory);
  return TRUE;
}

BOOL IsUserAnAdmin() { return ::geteuid() == 0; }
