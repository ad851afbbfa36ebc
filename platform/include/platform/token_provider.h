// The token provider tests install, on every build: what a machine with
// user tokens answers.
#pragma once

#include <vector>

#include "platform/types.h"

// What a machine with user tokens answers. Each call returns 0 or a Windows
// error code; the layer turns that into the Windows result and last error.
class CTokenProvider {
 public:
  virtual ~CTokenProvider() = default;
  virtual DWORD OpenThreadToken(DWORD desiredAccess, BOOL openAsSelf, HANDLE* token) = 0;
  // The user's SID of the token, as the bytes of a SID record.
  virtual DWORD GetTokenUserSid(HANDLE token, std::vector<BYTE>* sid) = 0;
  virtual DWORD ImpersonateLoggedOnUser(HANDLE token) = 0;
  virtual DWORD RevertToSelf() = 0;
  // Ends a token handle that OpenThreadToken gave out.
  virtual void CloseToken(HANDLE token) = 0;
};

// Installs a provider for every thread (null restores the token-less
// machine); the caller keeps ownership.
void SetTokenProviderForTest(CTokenProvider* provider);
