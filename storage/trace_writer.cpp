// The trace log's file side: prefix, repeat counting, UTF-8 append with CR LF
// line ends and size-based rotation. All state here is touched under the
// trace lock only.
#include "storage/trace_writer.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "storage/trace_log.h"

namespace {

// Whole at any length: a path cut to fit would name another file. Never
// destroyed, so that a line traced while the process ends still finds it.
std::wstring& g_logPath = *new std::wstring;
WCHAR g_prefix[kTracePrefixChars];
WCHAR g_lastMessage[kTraceMessageBufferChars];
int g_repeatCount = 0;

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(LongPathW(path.c_str()).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The file is written as text: every "\n" becomes CR LF on the way out.
void AppendText(std::string& out, const std::wstring& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L'\n', start);
    const size_t stop = end == std::wstring::npos ? text.size() : end;
    out += WideToUtf8(std::wstring_view(text).substr(start, stop - start));
    if (end == std::wstring::npos) break;
    out += "\r\n";
    start = end + 1;
  }
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 0x40000000));
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

}  // namespace

void TraceSetWriterPath(const WCHAR* logPath) {
  g_logPath = logPath != nullptr ? logPath : L"";
  g_lastMessage[0] = 0;
  g_repeatCount = 0;
}

const WCHAR* TraceLogPath() { return g_logPath.c_str(); }

WCHAR TraceLevelLetter(int level) {
  static const WCHAR kLetters[] = L"FACEWNID";
  return level >= TRACE_FATAL && level <= TRACE_DEBUG ? kLetters[level] : L'U';
}

void FormatTracePrefix(int level, const WCHAR* tag) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // A prefix that does not fit is simply cut; FormatW keeps it terminated.
  FormatW(g_prefix, kTracePrefixChars, L"%4d-%02d-%02d %02d:%02d:%02d.%03d (T%04u) |%c| [%s]",
          now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
          GetCurrentThreadId(), TraceLevelLetter(level), tag ? tag : L"");
}

const WCHAR* TracePrefix() { return g_prefix; }

void TraceWriteLineV(const WCHAR* format, const FormatArg* args, size_t count) {
  WCHAR text[kTraceMessageBufferChars];
  FormatTraceMessage(text, format, args, count);
  TraceWriteText(text);
}

void TraceWriteText(const WCHAR* text) {
  int repeated = 0;
  if (g_TraceRepeatSwitch == 1) {
    if (std::wcscmp(text, g_lastMessage) == 0 && g_repeatCount < kTraceMaxRepeats) {
      ++g_repeatCount;
      return;
    }
    repeated = g_repeatCount;
    g_repeatCount = 0;
    const size_t length = std::min(std::wcslen(text), kTraceMessageBufferChars - 1);
    std::wmemcpy(g_lastMessage, text, length);
    g_lastMessage[length] = 0;
  }
  if (g_logPath.empty()) return;

  HANDLE file = CreateFileW(LongPathW(g_logPath.c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;  // the line is lost, as callers expect
  if (GetFileType(file) != FILE_TYPE_DISK) {
    // Only a plain file takes the log: a device planted at its name does not.
    CloseHandle(file);
    return;
  }

  std::string bytes;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart == 0) bytes = "\xEF\xBB\xBF";
  LARGE_INTEGER zero{};
  SetFilePointerEx(file, zero, nullptr, FILE_END);

  if (repeated > 0) {
    // The repeat line carries the new message's time, thread and tag, shown
    // with the letter R in place of the level.
    std::wstring prefix = g_prefix;
    const size_t bar = prefix.find(L'|');
    if (bar != std::wstring::npos && bar + 1 < prefix.size()) prefix[bar + 1] = L'R';
    AppendText(bytes, FormatString(L"%s Last message repeated %d times\n", prefix, repeated));
  }
  AppendText(bytes, FormatString(L"%s %s", g_prefix, text));
  WriteAll(file, bytes);

  const bool sized = GetFileSizeEx(file, &size);
  CloseHandle(file);
  if (sized && static_cast<ULONGLONG>(size.QuadPart) > kTraceRotateBytes) RotateTraceFiles();
}

void RotateTraceFiles() {
  if (g_logPath.empty()) return;  // no log, and no copies beside the working folder either
  auto copy = [](int n) { return g_logPath + L"." + std::to_wstring(n); };
  auto remove = [](const std::wstring& path) {
    if (FileExists(path)) DeleteFileW(LongPathW(path.c_str()).c_str());
  };
  auto move = [](const std::wstring& from, const std::wstring& to) {
    if (FileExists(from)) MoveFileExW(LongPathW(from.c_str()).c_str(), LongPathW(to.c_str()).c_str(), 0);
  };
  for (int n = 8; n >= 1; --n) {
    remove(copy(n + 1));
    move(copy(n), copy(n + 1));
  }
  remove(copy(1));
  move(g_logPath, copy(1));
}
