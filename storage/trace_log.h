// The trace log: one rotating UTF-8 text file beside the executable that the
// storage layer, the image files and the engine write through Trace, plus the
// plain debugger-output channel DebugTrace.
#pragma once

#include <cstddef>

#include "platform/format.h"
#include "platform/types.h"

enum TraceLevel {
  TRACE_FATAL = 0,
  TRACE_ALERT = 1,
  TRACE_CRITICAL = 2,
  TRACE_ERROR = 3,
  TRACE_WARNING = 4,
  TRACE_NOTICE = 5,
  TRACE_INFO = 6,
  TRACE_DEBUG = 7,
};

// Messages above this level are dropped; read without the lock.
extern int g_TraceLevel;
// 1 once TraceInit ran: repeat suppression works only then.
extern int g_TraceRepeatSwitch;

// A message is formatted into kTraceMessageChars (terminator included); a
// longer one is cut to 1020 characters and "...", and keeps the line end of
// its format, so message buffers hold one character more than that.
constexpr size_t kTraceMessageChars = 1024;
constexpr size_t kTraceMessageBufferChars = kTraceMessageChars + 1;
constexpr size_t kTracePrefixChars = 256;
// At most this many equal messages in a row are dropped and counted.
constexpr int kTraceMaxRepeats = 200;
// A log file larger than this after a write moves to the numbered copies.
constexpr ULONGLONG kTraceRotateBytes = 0x200000;

// Sets the log path from the executable's path, creates the lock and writes
// the banner. Called once, before anything else is logged.
void TraceInit();
// Same as TraceInit with the executable's path given, so tests can place the
// log in a folder of their own.
void TraceInitForExecutable(const WCHAR* executablePath);
// Deletes the lock; no Trace may follow.
void TraceShutdown();

// The log path TraceInit chose (empty before it).
const WCHAR* TraceLogPath();
// The log path for an executable: the text behind the last "." of the file
// name becomes "log", a name without one gets ".log" appended. False when the
// result does not fit the capacity.
bool MakeTraceLogPath(const WCHAR* executablePath, WCHAR* out, size_t capacity);

// The non-template cores the templates below forward to.
void TraceV(const WCHAR* tag, int level, const WCHAR* format, const FormatArg* args, size_t count);
// Writes one line whatever the trace level (error lines that must not be lost).
void TraceUnfilteredV(const WCHAR* tag, int level, const WCHAR* format, const FormatArg* args,
                      size_t count);
void DebugTraceV(const WCHAR* format, const FormatArg* args, size_t count);

// Formats into out (kTraceMessageBufferChars); a text that does not fit is
// cut to 1020 characters and "...", keeping the format's line end.
// Returns the length of the text.
size_t FormatTraceMessage(WCHAR* out, const WCHAR* format, const FormatArg* args, size_t count);

template <class... A>
inline void Trace(const WCHAR* tag, int level, const WCHAR* format, const A&... args) {
  if (level > g_TraceLevel) return;  // the whole cost of a filtered message
  if constexpr (sizeof...(A) == 0) {
    TraceV(tag, level, format, nullptr, 0);
  } else {
    const FormatArg packed[] = {FormatArg(args)...};
    TraceV(tag, level, format, packed, sizeof...(A));
  }
}

template <class... A>
inline void DebugTrace(const WCHAR* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    DebugTraceV(format, nullptr, 0);
  } else {
    const FormatArg packed[] = {FormatArg(args)...};
    DebugTraceV(format, packed, sizeof...(A));
  }
}
