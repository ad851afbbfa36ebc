// The error text of an engine source or target: set by SetErrorText and, on
// request, written to the trace log as an error line whatever the trace level;
// and the words a failure's code is told to the user in.
#pragma once

#include <cstddef>
#include <string>

#include "platform/format.h"
#include "platform/types.h"

// Characters of an owner's error text, terminator included.
constexpr size_t kErrorTextChars = 256;

void SetErrorTextV(WCHAR* owner, bool log, const WCHAR* format, const FormatArg* args, size_t count);

// owner holds kErrorTextChars; the text is cut to 255 characters.
template <class... A>
inline void SetErrorText(WCHAR* owner, bool log, const WCHAR* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    SetErrorTextV(owner, log, format, nullptr, 0);
  } else {
    const FormatArg packed[] = {FormatArg(args)...};
    SetErrorTextV(owner, log, format, packed, sizeof...(A));
  }
}

// What a failure's code means, in words a user reads after a failed step:
// "the disk stopped answering", "the disk is full", "an I/O error", "access
// is denied"...; for a code without words, "error N".
std::wstring FailureWords(DWORD code);
// Whether the code is one of a request the disk did not answer in time.
bool IsUnansweredRequest(DWORD code);
// Whether the code is one a disk that does not answer as it should gives
// (an I/O error, not ready, a time-out, access denied, gone), as opposed to
// a disk whose contents are unusual.
bool IsDeviceFailure(DWORD code);
