// Path helpers of the image files. Paths may use '\' or '/' as separators:
// the layer accepts both, and host paths come with '/'.
#include "image/image_paths.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/files.h"
#include "platform/strings.h"
#include "platform/uuid.h"
#include "storage/trace_log.h"

namespace {

// Path handling around the life of an image file. CreateFileDirectory makes the folders above it.
// MakeWritingPath builds a random temporary name beside it, and RemoveWritingLeftovers later finds
// such names again through IsWritingNameOf, so those two must agree on tag, digit count, digit
// case and suffix. The other functions only inspect or split the text of a path and never touch
// the disk.
constexpr const WCHAR* kTag = L"ImageBase";

// Compares the text after the last dot without regard to case, so "a.b.HPI" counts as "hpi". A
// null path or one without a dot has no extension and gives false.
bool ExtensionIs(const WCHAR* path, const WCHAR* extension) {
  if (path == nullptr) return false;
  const WCHAR* dot = std::wcsrchr(path, L'.');
  if (dot == nullptr) return false;
  return CompareNoCase(dot + 1, extension) == 0;
}

bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

// Index of the last separator, or -1.
long LastSeparator(const std::wstring& path) {
  // The index is signed so that the loop can run past 0 and end; an empty path starts at -1 and
  // falls straight through.
  for (long i = static_cast<long>(path.size()) - 1; i >= 0; --i)
    if (IsSeparator(path[i])) return i;
  return -1;
}

}  // namespace

bool HbxIsFullImagePath(const WCHAR* path) { return ExtensionIs(path, L"hpi"); }
bool HbxIsDiffImagePath(const WCHAR* path) { return ExtensionIs(path, L"hdi"); }

const WCHAR* GetFileNamePart(const WCHAR* path) {
  const WCHAR* slash = std::wcsrchr(path, L'\\');
  if (slash == nullptr) slash = std::wcsrchr(path, L'/');
  return slash != nullptr ? slash + 1 : path;
}

bool MakeSiblingPath(const WCHAR* path, const WCHAR* fileName, std::wstring* out) {
  const WCHAR* part = GetFileNamePart(path);
  // GetFileNamePart hands back its own argument when it finds no separator, so equal pointers mean
  // there is no folder; out is then left as it was.
  if (part == path) return false;
  // The separator is kept: for "C:\b\x.hpi" the first 5 characters, "C:\b\", are copied before
  // fileName is added.
  out->assign(path, static_cast<size_t>(part - path));
  out->append(fileName);
  return true;
}

bool MakeWritingPath(const WCHAR* path, std::wstring* out) {
  const size_t tag = std::wcslen(HBX_WRITING_TAG), suffix = std::wcslen(HBX_WRITING_SUFFIX);
  // Tag, digits and suffix take 8 + 16 + 4 = 28 characters, so an image name of up to 227
  // characters passes. The check comes first, so out is untouched on failure.
  if (std::wcslen(GetFileNamePart(path)) + tag + HBX_WRITING_DIGITS + suffix > HBX_FILE_NAME_CHARS) return false;
  UUID random{};
  UuidCreate(&random);
  UINT64 bits = 0;
  std::memcpy(&bits, random.Data4, sizeof bits);
  // Folds the other half of the UUID into the 64 bits that the 16 hex digits can carry, so all of
  // its fields influence the name.
  bits ^= (static_cast<UINT64>(random.Data1) << 32) | (static_cast<UINT64>(random.Data2) << 16) | random.Data3;
  *out = path;
  out->append(HBX_WRITING_TAG);
  // Takes the lowest four bits first. The digits are lower case, the only case IsWritingNameOf
  // accepts.
  for (size_t i = 0; i < HBX_WRITING_DIGITS; ++i, bits >>= 4) out->push_back(L"0123456789abcdef"[bits & 15]);
  out->append(HBX_WRITING_SUFFIX);
  return true;
}

bool IsWritingNameOf(const WCHAR* path, const WCHAR* fileName) {
  const std::wstring image = GetFileNamePart(path);
  const std::wstring name = fileName;
  const std::wstring head = image + HBX_WRITING_TAG;
  const size_t suffix = std::wcslen(HBX_WRITING_SUFFIX);
  // The exact length is settled first, which keeps the offsets used below inside the name. For
  // "a.hpi" it must be 5 + 8 + 16 + 4 = 33 characters.
  if (name.size() != head.size() + HBX_WRITING_DIGITS + suffix) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(head.size() + HBX_WRITING_DIGITS, suffix, HBX_WRITING_SUFFIX) != 0) return false;
  for (size_t i = head.size(); i < head.size() + HBX_WRITING_DIGITS; ++i)
    if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'a' && name[i] <= L'f'))) return false;
  return true;
}

void RemoveWritingLeftovers(const WCHAR* path) {
  const std::wstring full(path);
  // Without a separator the index is -1, so the folder becomes empty and the search runs in the
  // current directory.
  const std::wstring folder = full.substr(0, static_cast<size_t>(LastSeparator(full) + 1));
  // Every "*.tmp" of the folder, told apart by the exact name: the image's
  // own name may hold characters that a pattern would read as wildcards.
  const std::wstring pattern = folder + L"*" + HBX_WRITING_SUFFIX;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(LongPathW(pattern.c_str()).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    // In a do-while loop, continue still evaluates the condition, so a skipped entry moves on to
    // the next one.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !IsWritingNameOf(path, data.cFileName)) continue;
    const std::wstring leftover = folder + data.cFileName;
    if (DeleteFileW(LongPathW(leftover.c_str()).c_str())) {
      Trace(kTag, TRACE_NOTICE, L"Delete temporary file %s left by an earlier backup\n", leftover.c_str());
    } else {
      Trace(kTag, TRACE_INFO, L"Keep temporary file %s(%u)\n", leftover.c_str(), GetLastError());
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

bool IsRemotePath(const WCHAR* path) {
  const size_t length = std::wcslen(path);
  // Five characters is the shortest form with a host and a share, "\\a\b". The test below also
  // refuses an empty host or an empty share.
  if (length >= 5 && path[0] == L'\\' && path[1] == L'\\') {
    const WCHAR* share = std::wcschr(path + 2, L'\\');
    if (share != nullptr && share > path + 2 && share[1] != 0) return true;
  }
  // This machine has no network drive letters: only UNC paths are remote.
  return false;
}

DWORD CreateFileDirectory(const WCHAR* path) {
  const std::wstring full(path);
  const long cut = LastSeparator(full);
  if (cut < 0) {
    Trace(kTag, TRACE_ERROR, L"Invalid file path: %s\n", path);
    return ERROR_INVALID_PARAMETER;
  }
  const std::wstring folder = full.substr(0, static_cast<size_t>(cut));
  // "\\host" is no folder that could be made or searched.
  if (LastSeparator(folder) == 1 && full[0] == L'\\') {
    Trace(kTag, TRACE_ERROR, L"Network path, only hostname left: %s\n", path);
    return ERROR_INVALID_PARAMETER;
  }
  // A file directly under the root, such as "/x.hpi", leaves nothing before the separator and
  // nothing to make.
  if (folder.empty()) return 0;  // the host root
  WIN32_FIND_DATAW data;
  const std::wstring pattern = folder + full[static_cast<size_t>(cut)] + L"*";
  HANDLE find = FindFirstFileW(LongPathW(pattern.c_str()).c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    FindClose(find);
    return 0;
  }
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return 0;  // the folder exists and is empty
  if (error != ERROR_PATH_NOT_FOUND) {
    Trace(kTag, TRACE_ERROR, L"CreateFileDirectory, find file %s, return %u\n", pattern.c_str(), error);
    return error;
  }
  // Ends the climb: a missing folder this short, such as "C:", is reported rather than created.
  if (folder.size() <= 3) return ERROR_INVALID_PARAMETER;
  // The folder is passed as if it were a file, so the call makes the folder above it. With "C:\a"
  // missing, "C:\a\b\x.hpi" recurses with "C:\a\b" and then "C:\a", finds "C:\" present, and
  // creates "C:\a" and then "C:\a\b" on the way back.
  const DWORD parent = CreateFileDirectory(folder.c_str());
  if (parent != 0) return parent;
  if (!CreateDirectoryW(LongPathW(folder.c_str()).c_str(), nullptr)) {
    // Saved before Trace runs, since later calls may replace the thread's last error.
    error = GetLastError();
    Trace(kTag, TRACE_NOTICE, L"Could not create directory %s(%u)\n", folder.c_str(), error);
    return error;
  }
  Trace(kTag, TRACE_NOTICE, L"Directory %s created\n", folder.c_str());
  return 0;
}
