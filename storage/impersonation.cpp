// Impersonation over the token calls: each line goes both to the trace log
// under "ImageLib" and to the debugger output.
#include "storage/impersonation.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/threads.h"
#include "storage/trace_log.h"

CImpersonation* g_Impersonation = nullptr;

namespace {

template <class... A>
void Report(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
  DebugTrace(format, args...);
}

// Accepts null, so the methods can free their copy on every path without asking whether one was
// made.
void FreeSidCopy(PSID sid) {
  if (sid) HeapFree(GetProcessHeap(), 0, sid);
}

bool SameSid(PSID a, PSID b) {
  // Null matches nothing, not even another null. The SID of a thread without a token stays null,
  // so Impersonate takes it as not yet impersonating.
  if (!a || !b) return false;
  return EqualSid(a, b) != FALSE;
}

// The largest token-user record we accept from the system: a TOKEN_USER and
// the longest valid SID, with room to spare.
constexpr DWORD kMaxTokenUserBytes = 4096;

// Asks for the size first, then for the record, and copies the SID into a heap block of its own.
// That copy is needed because the SID lies inside the record, which is freed at the end. *sid is
// written only when everything worked.
DWORD CopyTokenUserSid(HANDLE token, PSID* sid) {
  DWORD needed = 0;
  // A size query is expected to fail with ERROR_INSUFFICIENT_BUFFER and to deliver the size that
  // way; any other outcome is treated as an error.
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    DWORD rc = GetLastError();
    if (rc == ERROR_SUCCESS) rc = ERROR_INVALID_DATA;  // a size query cannot succeed
    Report(TRACE_ERROR, L"Could not get thread token user(%u)\n", rc);
    return rc;
  }
  // The lower bound guarantees that the copy of a TOKEN_USER out of the block stays inside it.
  if (needed < sizeof(TOKEN_USER) || needed > kMaxTokenUserBytes) {
    Report(TRACE_ERROR, L"Could not get thread token user(%u)\n", ERROR_INVALID_DATA);
    return ERROR_INVALID_DATA;
  }
  auto* info = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, needed));
  if (!info) {
    const DWORD rc = GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    Report(TRACE_ERROR, L"Could not allocate %u bytes for token user info from process heap(%u)\n", needed, rc);
    return rc;
  }
  DWORD rc = ERROR_SUCCESS;
  DWORD returned = 0;
  if (!GetTokenInformation(token, TokenUser, info, needed, &returned)) {
    rc = GetLastError();
    Report(TRACE_ERROR, L"Could not get thread token user(%u)\n", rc);
  } else {
    TOKEN_USER user;
    // Only the fixed part is copied. Its Sid pointer still leads into info, so info has to live
    // until CopySid is done.
    std::memcpy(&user, info, sizeof(user));
    // The length is taken only from a SID that passed validation. An invalid one gives 0, which
    // skips the allocation and selects the first branch below.
    const DWORD length = IsValidSid(user.User.Sid) ? GetLengthSid(user.User.Sid) : 0;
    PSID copy = length ? HeapAlloc(GetProcessHeap(), 0, length) : nullptr;
    if (length == 0) {
      rc = ERROR_INVALID_DATA;
      Report(TRACE_ERROR, L"Could not copy %u bytes SID(%u)\n", length, rc);
    } else if (!copy) {
      rc = GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
      Report(TRACE_ERROR, L"Could not allocate %u bytes for SID from process heap(%u)\n", length, rc);
    } else if (!CopySid(length, copy, user.User.Sid)) {
      rc = GetLastError();
      Report(TRACE_ERROR, L"Could not copy %u bytes SID(%u)\n", length, rc);
      // Ownership has not passed to the caller yet, so the block is released here.
      FreeSidCopy(copy);
    } else {
      Report(TRACE_INFO, L"%u bytes SID copied\n", length);
      *sid = copy;
      // The text form serves the log alone: if the conversion fails, the result is still success
      // and the caller keeps the SID. The string comes from the system and must be freed with
      // LocalFree.
      LPWSTR text = nullptr;
      if (ConvertSidToStringSidW(copy, &text)) {
        Report(TRACE_INFO, L"Token Sid: %s\n", static_cast<const WCHAR*>(text));
        LocalFree(text);
      } else {
        Report(TRACE_ERROR, L"Could not convert Sid to string(%u)\n", GetLastError());
      }
    }
  }
  HeapFree(GetProcessHeap(), 0, info);
  return rc;
}

}  // namespace

DWORD GetThreadTokenSid(PSID* sid) {
  if (!sid) return ERROR_INVALID_PARAMETER;
  *sid = nullptr;
  HANDLE token = nullptr;
  // FALSE makes the access check run against the thread's current identity, not the process's. A
  // thread acting as a user can therefore be refused its own token, and Revert makes allowance for
  // that error.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
    // Saved before logging, because the calls made by Report may change the last error.
    const DWORD rc = GetLastError();
    if (rc == ERROR_NO_TOKEN) {
      Report(TRACE_INFO, L"The current thread has no token\n");
    } else {
      Report(TRACE_ERROR, L"Could not open current thread token(%u)\n", rc);
    }
    return rc;
  }
  const DWORD rc = CopyTokenUserSid(token, sid);
  CloseTokenHandle(token);
  return rc;
}

CImpersonation::~CImpersonation() { FreeSidCopy(m_savedSid); }

DWORD CImpersonation::Impersonate() {
  if (!m_token) {
    DebugTrace(L"ImpersonateLoggedOnUser, no token\n");
    return ERROR_SUCCESS;
  }
  // Stays null when the thread has no token, so the single release at the end suits every path
  // that gets there.
  PSID current = nullptr;
  const DWORD query = GetThreadTokenSid(&current);
  // Impersonating blindly after a failed query could leave the thread under
  // a wrong identity unnoticed: the caller hears of the failure instead.
  if (query != ERROR_SUCCESS && query != ERROR_NO_TOKEN) return query;

  DWORD rc = ERROR_SUCCESS;
  // Compares identities, not token handles: a thread already running under the saved SID is left
  // as it is, and the call still succeeds.
  if (SameSid(current, m_savedSid)) {
    Report(TRACE_WARNING, L"ImpersonateLoggedOnUser, but already same SID\n");
  } else if (ImpersonateLoggedOnUser(m_token)) {
    Report(TRACE_INFO, L"ImpersonateLoggedOnUser successfully\n");
  } else {
    rc = GetLastError();
    Report(TRACE_ERROR, L"ImpersonateLoggedOnUser failed, rc: %u\n", rc);
  }
  FreeSidCopy(current);
  return rc;
}

DWORD CImpersonation::Revert() {
  if (!m_token) {
    DebugTrace(L"RevertToSelf, no token\n");
    return ERROR_SUCCESS;
  }
  PSID current = nullptr;
  const DWORD query = GetThreadTokenSid(&current);
  if (query == ERROR_NO_TOKEN) {
    Report(TRACE_WARNING, L"RevertToSelf, current thread no token, skipped\n");
    return ERROR_SUCCESS;
  }
  // A thread whose token cannot be read may still act as the user: saying
  // "reverted" then would be wrong, so the failure goes to the caller.
  if (query != ERROR_SUCCESS && query != ERROR_ACCESS_DENIED) return query;

  DWORD rc = ERROR_SUCCESS;
  // A comparison makes sense only if the SID could be read. A thread running as somebody other
  // than the saved user is not touched, and the call returns success. After ERROR_ACCESS_DENIED
  // there is nothing to compare, so RevertToSelf is called regardless.
  if (query == ERROR_SUCCESS && !SameSid(current, m_savedSid)) {
    Report(TRACE_WARNING, L"RevertToSelf, but already different SID\n");
  } else if (RevertToSelf()) {
    Report(TRACE_INFO, L"RevertToSelf successfully\n");
    FreeSidCopy(m_savedSid);
    m_savedSid = nullptr;
  } else {
    rc = GetLastError();
    Report(TRACE_ERROR, L"RevertToSelf failed, rc: %u\n", rc);
  }
  FreeSidCopy(current);
  return rc;
}
