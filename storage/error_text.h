// The error text of an engine source or target: set by SetErrorText and, on
// request, written to the trace log as an error line whatever the trace level.
#pragma once

#include <cstddef>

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
