// A token is an ordinary handle on Windows.
#include "platform/security.h"

BOOL CloseTokenHandle(HANDLE token) { return CloseHandle(token); }
