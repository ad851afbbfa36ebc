// Trace entry points: the level filter, the process-wide trace lock, the
// set-up with its banner, and the debugger-output channel.
#include "storage/trace_log.h"

#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/sync.h"
#include "storage/trace_writer.h"

#define TROVEX_WIDEN2(x) L##x
#define TROVEX_WIDEN(x) TROVEX_WIDEN2(x)

int g_TraceLevel = TRACE_NOTICE;
int g_TraceRepeatSwitch = 0;

namespace {

// The longest path the system takes (in its long form).
constexpr size_t kLongestPathChars = 32768;

CRITICAL_SECTION g_traceLock;
std::atomic<int> g_traceLockFlag{0};

// Before the trace is set up (or after it is shut down) threads still format
// into the writer's shared buffers, so a lock that always exists guards them.
std::mutex g_unsetLock;

// Returns whether the set-up lock was taken; the matching unlock gets it.
bool LockTrace() {
  if (g_traceLockFlag == 1) {
    EnterCriticalSection(&g_traceLock);
    return true;
  }
  g_unsetLock.lock();
  return false;
}

void UnlockTrace(bool setUp) {
  if (setUp) LeaveCriticalSection(&g_traceLock);
  else g_unsetLock.unlock();
}

bool IsSeparator(WCHAR c) { return c == L'/' || c == L'\\'; }

bool LogFolderClosedToOthers(const WCHAR* logPath) {
  std::wstring folder = logPath;
  size_t cut = folder.size();
  while (cut > 0 && !IsSeparator(folder[cut - 1])) --cut;
  if (cut == 0) return false;  // no folder named: the working folder is nobody's choice
  folder.resize(cut == 1 ? 1 : cut - 1);
  return IsFolderClosedToOthersW(folder.c_str()) != FALSE;
}

}  // namespace

bool MakeTraceLogPath(const WCHAR* executablePath, WCHAR* out, size_t capacity) {
  if (!out || capacity == 0) return false;
  out[0] = 0;
  if (!executablePath || !executablePath[0]) return false;
  const size_t length = std::wcslen(executablePath);
  // Only a dot in the file name counts: a dot in a folder name is no extension.
  size_t keep = length;
  for (size_t i = length; i > 0; --i) {
    const WCHAR c = executablePath[i - 1];
    if (IsSeparator(c)) break;
    if (c == L'.') {
      keep = i;  // keeps the dot itself
      break;
    }
  }
  // A name without a dot (the program on Linux) gets ".log", as an extension.
  const WCHAR* suffix = keep == length && (length == 0 || executablePath[length - 1] != L'.') ? L".log" : L"log";
  const size_t suffixLength = std::wcslen(suffix);
  if (keep + suffixLength >= capacity) return false;
  std::wmemcpy(out, executablePath, keep);
  std::wmemcpy(out + keep, suffix, suffixLength + 1);
  return true;
}

void TraceInit() {
  // Room until the whole path fits: a cut path would name some other file.
  std::vector<WCHAR> executable(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
    if (length != 0 && length < executable.size()) break;
    if (length == 0 || executable.size() >= kLongestPathChars) {
      executable[0] = 0;  // rather write no log at all
      break;
    }
    executable.resize(executable.size() * 2);
  }
  TraceInitForExecutable(executable.data());
}

void TraceInitForExecutable(const WCHAR* executablePath) {
  // The log's name is the executable's with "log" for its extension.
  const size_t capacity = (executablePath != nullptr ? std::wcslen(executablePath) : 0) + 8;
  std::vector<WCHAR> logPathText(capacity);
  WCHAR* logPath = logPathText.data();
  if (!MakeTraceLogPath(executablePath, logPath, capacity)) logPath[0] = 0;
  if (logPath[0] != 0 && !LogFolderClosedToOthers(logPath)) {
    // Another user could plant a pipe or a link there, or replace the
    // rotated copies: no log rather than one written where others decide.
    OutputDebugStringW(L"The trace log's folder is open to other users: no log is written\n");
    logPath[0] = 0;
  }

  if (g_traceLockFlag == 1) {
    // Set up again (tests do): swap the path under the lock already there.
    const bool setUp = LockTrace();
    TraceSetWriterPath(logPath);
    UnlockTrace(setUp);
  } else {
    const bool setUp = LockTrace();
    TraceSetWriterPath(logPath);
    UnlockTrace(setUp);
    if (InitializeCriticalSectionAndSpinCount(&g_traceLock, 0x80000400)) {
      g_traceLockFlag = 1;
    } else {
      OutputDebugStringW(L"Could not initialize critical section for trace\n");
    }
  }
  g_TraceRepeatSwitch = 1;
  Trace(L"trovex", TRACE_NOTICE, L"TROVEX, %u.%u.%u, %s %s\n", 1u, 0u, 0u, TROVEX_WIDEN(__DATE__),
        TROVEX_WIDEN(__TIME__));
}

void TraceShutdown() {
  if (g_traceLockFlag == 1) {
    g_traceLockFlag = 0;
    DeleteCriticalSection(&g_traceLock);
  }
}

size_t FormatTraceMessage(WCHAR* out, const WCHAR* format, const FormatArg* args, size_t count) {
  const int written = FormatV(out, kTraceMessageChars, format ? format : L"", args, count);
  if (written >= 0) return static_cast<size_t>(written);
  std::wmemcpy(out + 1020, L"...", 3);
  size_t length = 1023;
  // Lines carry their own line end; a cut one keeps it so the next line starts
  // on a line of its own.
  const size_t formatLength = format ? std::wcslen(format) : 0;
  if (formatLength > 0 && format[formatLength - 1] == L'\n') out[length++] = L'\n';
  out[length] = 0;
  return length;
}

void TraceV(const WCHAR* tag, int level, const WCHAR* format, const FormatArg* args, size_t count) {
  if (level > g_TraceLevel) return;
  TraceUnfilteredV(tag, level, format, args, count);
}

void TraceUnfilteredV(const WCHAR* tag, int level, const WCHAR* format, const FormatArg* args,
                      size_t count) {
  const bool setUp = LockTrace();
  FormatTracePrefix(level, tag);
  WCHAR message[kTraceMessageBufferChars];
  FormatTraceMessage(message, format, args, count);
  TraceWriteText(message);
  UnlockTrace(setUp);
}

void DebugTraceV(const WCHAR* format, const FormatArg* args, size_t count) {
  WCHAR message[kTraceMessageBufferChars];
  FormatTraceMessage(message, format, args, count);
  OutputDebugStringW(message);
}
