// SetErrorText: fills the owner's text and logs it under "ImageLib" as an
// error line through the trace writer, so repeat counting applies to it too.
#include "storage/error_text.h"

#include "storage/trace_log.h"

void SetErrorTextV(WCHAR* owner, bool log, const WCHAR* format, const FormatArg* args, size_t count) {
  if (!owner) return;
  FormatV(owner, kErrorTextChars, format ? format : L"", args, count);  // a long text is cut, terminated
  if (!log) return;
  const FormatArg text[] = {FormatArg(static_cast<const WCHAR*>(owner))};
  TraceUnfilteredV(L"ImageLib", TRACE_ERROR, L"%s\n", text, 1);
}
