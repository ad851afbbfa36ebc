// Tokens and security identifiers: the system's calls, and the program's
// own token hooks (the Windows build needs no provider: it has tokens).
#pragma once

#include "platform/types.h"

#include <vector>

#include <sddl.h>

class CTokenProvider {
 public:
  virtual ~CTokenProvider() = default;
  virtual DWORD OpenThreadToken(DWORD desiredAccess, BOOL openAsSelf, HANDLE* token) = 0;
  virtual DWORD GetTokenUserSid(HANDLE token, std::vector<BYTE>* sid) = 0;
  virtual DWORD ImpersonateLoggedOnUser(HANDLE token) = 0;
  virtual DWORD RevertToSelf() = 0;
  virtual void CloseToken(HANDLE token) = 0;
};
void SetTokenProviderForTest(CTokenProvider* provider);
void SetHeapAllocFailureForTest(DWORD nthCall);
// A token is an ordinary handle here.
BOOL CloseTokenHandle(HANDLE token);
