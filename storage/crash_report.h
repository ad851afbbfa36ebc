// The crash report of engine threads: the first fault of the process writes
// "<executable>.dmp.log" beside the executable, a UTF-16LE text naming the
// faulting thread, the fault, the machine and every loaded module. It runs
// in signal context, so it formats into fixed buffers only.
#pragma once

#include <cstddef>

#include "platform/crash.h"
#include "platform/format.h"
#include "platform/types.h"

// Writes the report for the first exception of the process (console breaks
// aside); always EXCEPTION_CONTINUE_SEARCH, so the fault goes on as before.
LONG RecordExceptionInfo(EXCEPTION_POINTERS* exception, const WCHAR* threadName);

// Runs body(context) on the calling thread with RecordExceptionInfo as its
// filter under threadName (kept by the caller while body runs). The engine's
// thread base wraps each engine thread in it.
DWORD RunWithCrashReport(const WCHAR* threadName, DWORD (*body)(void*), void* context);

// The report's path: the executable's folder and file name, without the
// name's extension, followed by ".dmp.log". False when it does not fit.
bool MakeCrashReportPath(const WCHAR* executablePath, WCHAR* out, size_t capacity);

// Makes the next exception write a report again.
void ResetCrashReportForTest();

// The report's text buffer: formatted pieces collect in it and go to the
// file as UTF-16LE whenever it fills past kFlushAbove characters.
class CReportText {
 public:
  using Sink = BOOL (*)(HANDLE file, LPCVOID data, DWORD length);
  static constexpr size_t kChars = 8192;
  static constexpr size_t kFlushAbove = 7168;
  static constexpr size_t kCallChars = 1024;  // at most this much per call

  explicit CReportText(HANDLE file, Sink sink = CrashWriteFile) : m_file(file), m_sink(sink) {}

  void WriteReportTextV(const WCHAR* format, const FormatArg* args, size_t count);
  template <class... A>
  void WriteReportText(const WCHAR* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      WriteReportTextV(format, nullptr, 0);
    } else {
      const FormatArg packed[] = {FormatArg(args)...};
      WriteReportTextV(format, packed, sizeof...(A));
    }
  }
  // Writes what the buffer holds; false when the file refused it.
  BOOL Flush();

 private:
  HANDLE m_file;
  Sink m_sink;
  WCHAR m_text[kChars];
  size_t m_count = 0;
  BYTE m_bytes[kChars * 4];  // UTF-16LE of a full buffer, surrogate pairs included
};
