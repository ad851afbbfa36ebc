// RecordExceptionInfo and its report text. Everything here is safe in signal
// context: fixed buffers, FormatW with wide strings and integers only, and
// the platform's Crash* calls. The memory dump is deliberately not written:
// it would hold the user's encryption key.
#include "storage/crash_report.h"

#include <atomic>
#include <cwchar>

#include "platform/threads.h"

namespace {

// 1 while a report may still be written. The first exception to be reported sets it to 0, and a
// report file that cannot be created uses the turn up as well.
std::atomic<int> g_reportOnce{1};

bool IsSeparator(WCHAR c) { return c == L'/' || c == L'\\'; }

const WCHAR* FileNameOf(const WCHAR* path) {
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p; ++p)
    if (IsSeparator(*p)) name = p + 1;
  return name;
}

// "%d/%d/%d %02d:%02d:%02d", seconds rounded down to even as the system's
// file-date form has them.
void FormatReportDate(const SYSTEMTIME& time, WCHAR* out, size_t capacity) {
  FormatW(out, capacity, L"%d/%d/%d %02d:%02d:%02d", time.wMonth, time.wDay, time.wYear, time.wHour, time.wMinute,
          time.wSecond & ~1);
}

// Rounds up to whole units of 1048576 bytes: 1048576 gives 1 and 1048577 gives 2.
ULONGLONG MBytes(ULONGLONG bytes) { return (bytes + 0xFFFFF) >> 20; }

struct ModuleListing {
  CReportText* text;
  int number;
};

// Called through CrashEnumModules with the listing as context; number goes up before it is
// printed, so a start of 0 makes the first module 1.
BOOL ReportModule(const CRASH_MODULE* module, PVOID context) {
  auto* listing = static_cast<ModuleListing*>(context);
  CReportText& text = *listing->text;
  const ULONGLONG ticks =
      (static_cast<ULONGLONG>(module->lastWriteTime.dwHighDateTime) << 32) | module->lastWriteTime.dwLowDateTime;
  // A file time counts 100 ns ticks from 1601; dividing by 10000000 gives seconds, and 11644473600
  // seconds lead up to 1970. So 116444736010000000 ticks give the stamp 1.
  const DWORD timeStamp = static_cast<DWORD>(ticks / 10000000ULL - 11644473600ULL);
  SYSTEMTIME local;
  CrashFileTimeToLocalTime(&module->lastWriteTime, &local);
  WCHAR date[64];
  FormatReportDate(local, date, 64);

  text.WriteReportText(L"Module %d\r\n", ++listing->number);
  text.WriteReportText(L"%s\r\n", static_cast<const WCHAR*>(module->path));
  text.WriteReportText(L"Image Base: 0x%016I64x  Image Size: 0x%08I64x\r\n", module->base, module->size);
  // Executables here carry no checksum; the stamp is the file's modification time.
  text.WriteReportText(L"Checksum:   0x%08x  Time Stamp: 0x%08x\r\n", 0u, timeStamp);
  text.WriteReportText(L"File Size:  %-10I64u  File Time:  %s\r\n", module->fileSize, static_cast<const WCHAR*>(date));
  // Nor do they carry version resources: the fields stay empty.
  text.WriteReportText(L"Version Information:\r\n");
  text.WriteReportText(L"   Company:    %s\r\n", L"");
  text.WriteReportText(L"   Product:    %s\r\n", L"");
  text.WriteReportText(L"   FileDesc:   %s\r\n", L"");
  text.WriteReportText(L"   FileVer:    %d.%d.%d.%d\r\n", 0, 0, 0, 0);
  text.WriteReportText(L"   ProdVer:    %d.%d.%d.%d\r\n", 0, 0, 0, 0);
  text.WriteReportText(L"\r\n");
  return TRUE;
}

LONG CrashReportFilter(EXCEPTION_POINTERS* exception, PVOID threadName) {
  return RecordExceptionInfo(exception, static_cast<const WCHAR*>(threadName));
}

void WriteReport(HANDLE file, const WCHAR* reportPath, const EXCEPTION_RECORD* record, const WCHAR* threadName) {
  const CRASH_PROCESS_FACTS* facts = GetCrashProcessFacts();
  static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
  // Goes straight to the file before any buffered text. These two bytes mark UTF-16 with the low
  // byte first, the order in which Flush writes.
  CrashWriteFile(file, kByteOrderMark, 2);

  CReportText text(file);
  DWORD threadId = CrashCurrentThreadId();
  if (threadId == 0) threadId = GetCurrentThreadId();  // called outside a filter
  text.WriteReportText(L"Exception handler called in thread \"%s\", id: %u.\r\n", threadName ? threadName : L"",
                       threadId);

  SYSTEMTIME now;
  CrashGetLocalTime(&now);
  WCHAR date[64];
  FormatReportDate(now, date, 64);
  text.WriteReportText(L"Error occurred at %s.\r\n", static_cast<const WCHAR*>(date));
  text.WriteReportText(L"%s, run by %s.\r\n", facts->executablePath[0] ? facts->executablePath : L"Unknown",
                       facts->userName[0] ? facts->userName : L"Unknown");
  text.WriteReportText(L"%d processor(s), type %d.\r\n", facts->processorCount, facts->processorType);

  CRASH_MEMORY_STATUS memory;
  CrashGetMemoryStatus(&memory);
  text.WriteReportText(L"%d%% memory in use.\r\n", memory.memoryLoad);
  text.WriteReportText(L"%I64u MBytes physical memory.\r\n", MBytes(memory.totalPhys));
  text.WriteReportText(L"%I64u MBytes physical memory free.\r\n", MBytes(memory.availPhys));
  text.WriteReportText(L"%I64u MBytes paging file.\r\n", MBytes(memory.totalPageFile));
  text.WriteReportText(L"%I64u MBytes paging file free.\r\n", MBytes(memory.availPageFile));
  text.WriteReportText(L"%I64u MBytes user address space.\r\n", MBytes(memory.totalVirtual));
  text.WriteReportText(L"%I64u MBytes user address space free.\r\n", MBytes(memory.availVirtual));

  // The parameter count is checked first because both entries are read below; the first is zero
  // for a read, the second is the address.
  if (record && record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
    // Addresses are shown whole: the low 32 bits alone would name another place.
    text.WriteReportText(L"%s location %016I64x caused an access violation.\r\n",
                         record->ExceptionInformation[0] ? L"Write to" : L"Read from",
                         static_cast<ULONGLONG>(record->ExceptionInformation[1]));
  }

  ModuleListing listing{&text, 0};
  CrashEnumModules(ReportModule, &listing);

  text.WriteReportText(L"\r\n===== [end of %s] =====\r\n", FileNameOf(reportPath));
  text.Flush();
}

}  // namespace

// Replaces the extension with .dmp.log. The backward search stops at a separator, so a dot in a
// folder name is left alone: C:\app.d\tool.exe gives C:\app.d\tool.dmp.log, and C:\app.d\tool
// gives the same. On failure out holds an empty string, unless it is null or has no capacity.
bool MakeCrashReportPath(const WCHAR* executablePath, WCHAR* out, size_t capacity) {
  if (!out || capacity == 0) return false;
  out[0] = 0;
  if (!executablePath || !executablePath[0]) return false;
  size_t keep = std::wcslen(executablePath);
  for (size_t i = keep; i > 0; --i) {
    const WCHAR c = executablePath[i - 1];
    if (IsSeparator(c)) break;
    if (c == L'.') {
      keep = i - 1;  // the name without its extension
      break;
    }
  }
  static const WCHAR kSuffix[] = L".dmp.log";
  const size_t suffix = sizeof(kSuffix) / sizeof(kSuffix[0]);  // terminator included
  // For that example keep is 13 and suffix 9, so a capacity of 22 just fits and 21 is refused;
  // nothing is cut.
  if (keep + suffix > capacity) return false;
  std::wmemcpy(out, executablePath, keep);
  std::wmemcpy(out + keep, kSuffix, suffix);
  return true;
}

void ResetCrashReportForTest() { g_reportOnce.store(1); }

// Writes the one report and lets the exception go on: each path returns EXCEPTION_CONTINUE_SEARCH.
// Control-C and Control-Break leave before the flag is taken, so they do not use up the report. A
// null exception counts as code 0 and is still reported.
LONG RecordExceptionInfo(EXCEPTION_POINTERS* exception, const WCHAR* threadName) {
  const EXCEPTION_RECORD* record = exception ? exception->ExceptionRecord : nullptr;
  const DWORD code = record ? record->ExceptionCode : 0;
  if (code == DBG_CONTROL_C || code == DBG_CONTROL_BREAK) return EXCEPTION_CONTINUE_SEARCH;
  // Taken atomically, so two threads faulting together write one report.
  if (g_reportOnce.exchange(0) == 0) return EXCEPTION_CONTINUE_SEARCH;
  CrashDebugOutput(L"RecordExceptionInfo, the first time...");

  const CRASH_PROCESS_FACTS* facts = GetCrashProcessFacts();
  const WCHAR* executable = facts->executablePath[0] ? facts->executablePath : L"Unknown";
  WCHAR reportPath[560];
  // With no known executable path the name becomes Unknown.dmp.log. A path too long for the buffer
  // ends in the same branch as a file that cannot be created.
  HANDLE file = MakeCrashReportPath(executable, reportPath, 560) ? CrashCreateReportFile(reportPath)
                                                                 : INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    CrashDebugOutput(L"Error creating exception report\r\n");
    return EXCEPTION_CONTINUE_SEARCH;
  }
  WriteReport(file, reportPath, record, threadName);
  CrashCloseFile(file);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The const is cast away just to fit the untyped context; CrashReportFilter casts it back.
// threadName must stay valid while body runs.
DWORD RunWithCrashReport(const WCHAR* threadName, DWORD (*body)(void*), void* context) {
  return RunWithExceptionFilter(body, context, CrashReportFilter, const_cast<WCHAR*>(threadName));
}

void CReportText::WriteReportTextV(const WCHAR* format, const FormatArg* args, size_t count) {
  WCHAR piece[kCallChars];
  FormatV(piece, kCallChars, format ? format : L"", args, count);  // a longer piece is cut
  // Room is made before the piece is added, so text can stay buffered after the call. The loop
  // stops at kChars and drops what is left of the piece.
  if (m_count > kFlushAbove) Flush();
  for (const WCHAR* p = piece; *p && m_count < kChars; ++p) m_text[m_count++] = *p;
}

// Turns the buffer into UTF-16 bytes, low byte first. A character above 0xFFFF takes a surrogate
// pair: 0x1F600 less 0x10000 is 0xF600, giving high 0xD83D and low 0xDE00, written 3D D8 00 DE.
// m_bytes needs four bytes for each such character.
BOOL CReportText::Flush() {
  size_t n = 0;
  for (size_t i = 0; i < m_count; ++i) {
    unsigned long c = static_cast<unsigned long>(m_text[i]);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      const unsigned high = 0xD800 + static_cast<unsigned>(c >> 10);
      const unsigned low = 0xDC00 + static_cast<unsigned>(c & 0x3FF);
      m_bytes[n++] = static_cast<BYTE>(high);
      m_bytes[n++] = static_cast<BYTE>(high >> 8);
      m_bytes[n++] = static_cast<BYTE>(low);
      m_bytes[n++] = static_cast<BYTE>(low >> 8);
    } else {
      m_bytes[n++] = static_cast<BYTE>(c);
      m_bytes[n++] = static_cast<BYTE>(c >> 8);
    }
  }
  // Emptied before the write, so a failed write loses this text and the next Flush does not try it
  // again. An empty buffer counts as success without calling the sink.
  m_count = 0;
  return n == 0 || m_sink(m_file, m_bytes, static_cast<DWORD>(n));
}
