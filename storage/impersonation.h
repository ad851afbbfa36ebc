// Acting as a logged-on user around file access: CImpersonation holds that
// user's token and SID, GetThreadTokenSid reads the SID the calling thread
// runs as. Only used when someone installs g_Impersonation.
#pragma once

#include "platform/security.h"
#include "platform/types.h"

// The SID of the calling thread's token, copied to the process heap (the
// caller frees it with HeapFree). 0, ERROR_NO_TOKEN when the thread runs as
// itself, or another error; *sid is null unless the result is 0.
DWORD GetThreadTokenSid(PSID* sid);

class CImpersonation {
 public:
  // Takes over savedSid (a process-heap block, may be null); the token stays the caller's.
  CImpersonation(HANDLE token, PSID savedSid) : m_token(token), m_savedSid(savedSid) {}
  ~CImpersonation();
  CImpersonation(const CImpersonation&) = delete;
  CImpersonation& operator=(const CImpersonation&) = delete;

  // Makes the calling thread act as the user, unless it already does.
  DWORD Impersonate();
  // Returns the calling thread to its own identity when it acts as the user.
  DWORD Revert();

  HANDLE Token() const { return m_token; }
  PSID SavedSid() const { return m_savedSid; }

 private:
  HANDLE m_token;
  PSID m_savedSid;
};

// Null in this program: nothing installs an impersonation.
extern CImpersonation* g_Impersonation;
