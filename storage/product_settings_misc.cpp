// The copy of each master boot record written, and the label of an image version.
#include <cwchar>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/time.h"
#include "storage/product_settings.h"

DWORD DumpToMbrFile(const void* buffer, DWORD length) {
  HANDLE file = CreateFileW(L"C:\\mbr", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  LARGE_INTEGER start{};
  DWORD written = 0;
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !WriteFile(file, buffer, length, &written, nullptr))
    error = GetLastError();
  else if (written != length)
    error = ERROR_WRITE_FAULT;
  CloseHandle(file);
  return error;
}

void FormatImageLabel(const WCHAR* name, const FILETIME* fileTime, WCHAR* label) {
  SYSTEMTIME time{};
  FILETIME local{};
  if (fileTime == nullptr || !FileTimeToLocalFileTime(fileTime, &local) || !FileTimeToSystemTime(&local, &time))
    GetLocalTime(&time);
  // A long name is cut: the label field holds what fits.
  FormatW(label, kImageLabelChars, L"%s|%4d-%02d-%02d %02d:%02d:%02d", name != nullptr ? name : L"", time.wYear,
          time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond);
}
