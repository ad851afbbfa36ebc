// The writer shared by Trace and SetErrorText: the line prefix, repeat
// suppression, the append of one line to the UTF-8 log file and the rotation
// into numbered copies. Every call here is made under the trace lock.
#pragma once

#include <cstddef>

#include "platform/format.h"
#include "platform/types.h"

// Sets the file the lines go to (empty: lines are lost) and forgets the last
// message and its repeat count.
void TraceSetWriterPath(const WCHAR* logPath);

// Fills the shared prefix buffer with the local time, thread id, level letter
// and tag of the line about to be written.
void FormatTracePrefix(int level, const WCHAR* tag);
const WCHAR* TracePrefix();

// The letter a level shows in a line (U for an unknown level).
WCHAR TraceLevelLetter(int level);

// Appends one message behind the current prefix, counting equal messages in
// a row instead of writing them.
void TraceWriteText(const WCHAR* text);
void TraceWriteLineV(const WCHAR* format, const FormatArg* args, size_t count);

template <class... A>
inline void TraceWriteLine(const WCHAR* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    TraceWriteLineV(format, nullptr, 0);
  } else {
    const FormatArg packed[] = {FormatArg(args)...};
    TraceWriteLineV(format, packed, sizeof...(A));
  }
}

// Shifts the log file into the copies .1 (newest) to .9; the oldest is dropped.
void RotateTraceFiles();
