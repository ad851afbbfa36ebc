// The copy of each master boot record written, and the label of an image version.
#include <cwchar>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/time.h"
#include "storage/product_settings.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"HbUtil";

// The copy replaces the start of the file at path; 0 or the error.
DWORD WriteMbrCopy(const WCHAR* path, const void* buffer, DWORD length) {
  // New files are made without following a link at the name (the layer's
  // rule for every file it creates).
  HANDLE file = CreateFileW(LongPathW(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return ERROR_ACCESS_DENIED;
  }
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

// The Conf folder, made when missing; it must be closed to other users.
DWORD PrivateConfFolder(WCHAR* folder) {
  DWORD error = ProductConfDirectory(folder);
  if (error != ERROR_SUCCESS) return error;
  if (!CreateDirectoryW(LongPathW(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return GetLastError();
  return IsFolderClosedToOthersW(folder) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

DWORD DumpToMbrFile(const void* buffer, DWORD length) {
  // Where C: holds this machine's files the copy stays where it always was.
  if (WriteMbrCopy(L"C:\\mbr", buffer, length) == ERROR_SUCCESS) return ERROR_SUCCESS;
  WCHAR folder[kProductPathChars] = {};
  WCHAR path[kProductPathChars + 8] = {};
  DWORD error = PrivateConfFolder(folder);
  if (error == ERROR_SUCCESS && PathCchCombine(path, kProductPathChars + 8, folder, L"mbr") != S_OK)
    error = ERROR_FILENAME_EXCED_RANGE;
  if (error == ERROR_SUCCESS) error = WriteMbrCopy(path, buffer, length);
  if (error != ERROR_SUCCESS)
    Trace(kTag, TRACE_ERROR, L"Could not write the copy of the boot record in %s(%u)\n",
          folder[0] != 0 ? folder : L"the Conf folder", error);
  return error;
}

void FormatImageLabel(const WCHAR* name, const FILETIME* fileTime, WCHAR* label) {
  SYSTEMTIME utc{}, time{};
  // The zone's offset at that time, not today's: a summer backup shows summer time in winter.
  if (fileTime == nullptr || !FileTimeToSystemTime(fileTime, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &time))
    GetLocalTime(&time);
  // A long name is cut: the label field holds what fits.
  FormatW(label, kImageLabelChars, L"%s|%4d-%02d-%02d %02d:%02d:%02d", name != nullptr ? name : L"", time.wYear,
          time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond);
}
