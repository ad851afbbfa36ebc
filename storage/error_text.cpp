// SetErrorText: fills the owner's text and logs it under "ImageLib" as an
// error line through the trace writer, so repeat counting applies to it too.
// FailureWords: a code in the words the job's message uses.
#include "storage/error_text.h"

#include "storage/trace_log.h"

void SetErrorTextV(WCHAR* owner, bool log, const WCHAR* format, const FormatArg* args, size_t count) {
  if (!owner) return;
  FormatV(owner, kErrorTextChars, format ? format : L"", args, count);  // a long text is cut, terminated
  if (!log) return;
  const FormatArg text[] = {FormatArg(static_cast<const WCHAR*>(owner))};
  TraceUnfilteredV(L"ImageLib", TRACE_ERROR, L"%s\n", text, 1);
}

bool IsUnansweredRequest(DWORD code) {
  // The semaphore time-out of a request the disk never answered, a wait
  // that ran out, a transfer that did not finish in time.
  return code == 121 || code == 258 || code == 1460;
}

std::wstring FailureWords(DWORD code) {
  if (IsUnansweredRequest(code)) return L"the disk stopped answering";
  switch (code) {
    case 112:
    case 39:
      return L"the disk is full";
    case 23:
    case 29:
    case 30:
    case 31:
    case 1117:
      return L"an I/O error";
    case 5:
      return L"access is denied";
    case 19:
      return L"the disk is write-protected";
    case 21:
      return L"the disk is not ready";
    case 1167:
      return L"the disk is no longer connected";
    case 8:
    case 14:
      return L"not enough memory";
    case 995:
      return L"the transfer was cancelled";
    default: {
      // The product's own codes read as they are listed, in hex.
      if (code >= 0x70000000u) return FormatString(L"error 0x%08X", code);
      return L"error " + std::to_wstring(code);
    }
  }
}

bool IsDeviceFailure(DWORD code) {
  switch (code) {
    case 5: case 19: case 21: case 23: case 29: case 30: case 31: case 121: case 258: case 1117: case 1167:
    case 1460:
      return true;
    default:
      return false;
  }
}
