// The crash report's calls on Win32. The thread filters run from the
// process's unhandled-exception filter: the innermost filter of the faulting
// thread is asked, then the search goes on to the system's default action.
#include "platform/crash.h"

#include <tlhelp32.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files.h"
#include "platform/strings.h"

namespace {

// Keeps a chain of exception filters for each thread and gathers what a crash report needs:
// process facts, times, memory status, modules, and file and debug output. RunWithExceptionFilter
// links a FilterFrame on its own stack into t_frame, runs the body, then unlinks it;
// UnhandledFilter runs on the faulting thread and so finds that thread's innermost frame. The
// first run captures the process facts before it installs the process-wide filter. The time calls
// add the captured UTC offset, so before the capture they give UTC.
struct FilterFrame {
  PEXCEPTION_FILTER filter;
  PVOID context;
  DWORD threadId;
  FilterFrame* previous;
};

thread_local FilterFrame* t_frame = nullptr;
std::once_flag g_installOnce;
CRASH_PROCESS_FACTS g_facts{};
bool g_debugOutput = false;

constexpr LONGLONG kTicksPerSecond = 10000000;

// The registered filter's own return value is dropped: it can report the crash but cannot resume
// execution.
LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* exception) {
  if (t_frame != nullptr) t_frame->filter(exception, t_frame->context);
  return EXCEPTION_CONTINUE_SEARCH;
}

void ToLocalSystemTime(ULONGLONG utcTicks, SYSTEMTIME* time) {
  // A negative offset wraps in the unsigned cast, and the wrapping addition then subtracts it:
  // -18000 seconds takes 180000000000 ticks off.
  const ULONGLONG local = utcTicks + static_cast<ULONGLONG>(g_facts.utcOffsetSeconds * kTicksPerSecond);
  FILETIME fileTime{static_cast<DWORD>(local), static_cast<DWORD>(local >> 32)};
  if (!FileTimeToSystemTime(&fileTime, time)) *time = SYSTEMTIME{};
}

ULONGLONG Ticks(const FILETIME& time) { return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

}  // namespace

void CaptureCrashProcessFacts() {
  CRASH_PROCESS_FACTS facts{};
  WCHAR path[520];
  const DWORD length = GetModuleFileNameW(nullptr, path, 520);
  // A path that does not fit returns the full buffer size, 520, so a cut-off path is replaced by
  // "Unknown" too.
  CopyWide(facts.executablePath, 520, length > 0 && length < 520 ? path : L"Unknown");
  WCHAR user[128];
  DWORD userChars = 128;
  CopyWide(facts.userName, 128, GetUserNameW(user, &userChars) ? user : L"Unknown");
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  facts.processorCount = system.dwNumberOfProcessors;
  facts.processorType = system.dwProcessorType;
  TIME_ZONE_INFORMATION zone{};
  const DWORD mode = GetTimeZoneInformation(&zone);
  // Windows counts the bias in minutes from local time to UTC, hence the sign change below: a bias
  // of -60 with a daylight bias of -60 gives -120, stored as +7200 seconds.
  LONG bias = zone.Bias + (mode == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);
  if (mode == TIME_ZONE_ID_INVALID) bias = 0;
  facts.utcOffsetSeconds = -static_cast<LONGLONG>(bias) * 60;
  const char* debug = std::getenv("TROVEX_DEBUG_OUTPUT");
  g_debugOutput = debug && std::strcmp(debug, "1") == 0;
  g_facts = facts;
}

const CRASH_PROCESS_FACTS* GetCrashProcessFacts() { return &g_facts; }

DWORD CrashCurrentThreadId() { return t_frame ? t_frame->threadId : 0; }

DWORD RunWithExceptionFilter(DWORD (*body)(LPVOID), LPVOID parameter, PEXCEPTION_FILTER filter,
                             PVOID filterContext) {
  std::call_once(g_installOnce, [] {
    CaptureCrashProcessFacts();
    SetUnhandledExceptionFilter(UnhandledFilter);
  });
  // The frame remembers the one it covers, so nested runs on one thread fall back to the outer
  // filter when the inner body returns.
  FilterFrame frame{filter, filterContext, GetCurrentThreadId(), t_frame};
  t_frame = &frame;
  const DWORD result = body(parameter);
  t_frame = frame.previous;
  return result;
}

// Uses the offset stored at capture instead of asking for the time zone again, so a later daylight
// change does not show.
void CrashGetLocalTime(SYSTEMTIME* time) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ToLocalSystemTime(Ticks(now), time);
}

void CrashFileTimeToLocalTime(const FILETIME* fileTime, SYSTEMTIME* time) { ToLocalSystemTime(Ticks(*fileTime), time); }

BOOL CrashGetMemoryStatus(CRASH_MEMORY_STATUS* status) {
  MEMORYSTATUSEX memory{};
  // The call fails unless the structure's size is set first.
  memory.dwLength = sizeof(memory);
  if (status == nullptr || !GlobalMemoryStatusEx(&memory)) return FALSE;
  *status = CRASH_MEMORY_STATUS{memory.dwMemoryLoad,    memory.ullTotalPhys,    memory.ullAvailPhys,
                                memory.ullTotalPageFile, memory.ullAvailPageFile, memory.ullTotalVirtual,
                                memory.ullAvailVirtual};
  return TRUE;
}

HANDLE CrashCreateReportFile(LPCWSTR path) {
  if (path == nullptr) return INVALID_HANDLE_VALUE;
  // Only into a folder nobody else can plant files in.
  std::wstring folder = path;
  const size_t slash = folder.find_last_of(L"\\/");
  // A bare file name is refused, since it names no folder to check; a slash at index 0 keeps that
  // one character as the root.
  if (slash == std::wstring::npos) return INVALID_HANDLE_VALUE;
  folder.resize(slash == 0 ? 1 : slash);
  if (!IsFolderClosedToOthersW(folder.c_str())) return INVALID_HANDLE_VALUE;
  // Never through a link planted at the name, and only a plain file.
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

BOOL CrashWriteFile(HANDLE file, LPCVOID data, DWORD length) {
  const BYTE* bytes = static_cast<const BYTE*>(data);
  // One write may take fewer bytes than asked, so the rest is sent again. A write of zero bytes
  // counts as failure, or the loop would not end; a length of zero succeeds without a write.
  while (length > 0) {
    DWORD wrote = 0;
    if (!WriteFile(file, bytes, length, &wrote, nullptr) || wrote == 0) return FALSE;
    bytes += wrote;
    length -= wrote;
  }
  return TRUE;
}

void CrashCloseFile(HANDLE file) {
  if (file != INVALID_HANDLE_VALUE && file != nullptr) CloseHandle(file);
}

void CrashDebugOutput(LPCWSTR text) {
  if (text == nullptr) return;
  OutputDebugStringW(text);
  // The debugger gets the text either way; standard error gets it only when TROVEX_DEBUG_OUTPUT
  // was exactly "1" at capture.
  if (!g_debugOutput) return;
  const std::string bytes = WideToUtf8(text);
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
}

DWORD CrashEnumModules(BOOL (*visit)(const CRASH_MODULE* module, PVOID context), PVOID context) {
  if (!visit) return 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  DWORD visited = 0;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
    // Made anew for each module, so the visitor must copy what it wants to keep. Size and write
    // time stay zero when the file's attributes cannot be read.
    CRASH_MODULE module{};
    module.base = reinterpret_cast<DWORD64>(entry.modBaseAddr);
    module.size = entry.modBaseSize;
    CopyWide(module.path, 520, entry.szExePath);
    WIN32_FILE_ATTRIBUTE_DATA file{};
    if (GetFileAttributesExW(entry.szExePath, GetFileExInfoStandard, &file)) {
      module.fileSize = (static_cast<ULONGLONG>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
      module.lastWriteTime = file.ftLastWriteTime;
    }
    // Counted before the visit, so a visitor that stops at the third module gives 3.
    ++visited;
    if (!visit(&module, context)) break;
  }
  CloseHandle(snapshot);
  return visited;
}
