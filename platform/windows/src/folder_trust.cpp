// The folder check for files the program writes beside itself (trace log,
// crash report, settings): the folder, where it really is, and every folder
// above it up to its volume's root must be owned and changeable only by the
// trusted principals.
#include <aclapi.h>

#include <memory>
#include <string>
#include <vector>

#include "folder_security.h"
#include "platform/files.h"

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

UniqueHandle OpenFolder(const std::wstring& path, DWORD flags) {
  HANDLE handle = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The process token's user, in a buffer of its own.
DWORD ProcessUser(std::vector<BYTE>* buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  const UniqueHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer->resize(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer->data(), size, &size)) return GetLastError();
  return ERROR_SUCCESS;
}

// 0 when the folder behind the handle is closed in its place, ERROR_ACCESS_DENIED
// when it is open, or the error that kept its descriptor from being read.
DWORD JudgeFolder(HANDLE folder, PSID user, FolderPlace place) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  return FolderSecurityClosedToOthers(owner, dacl, user, place) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// How much of a final path ("\\?\C:\...", "\\?\UNC\server\share\...",
// "\\?\Volume{...}\...") names its volume's root, its last backslash included;
// 0 for a form this does not know.
size_t RootLength(const std::wstring& path) {
  const std::wstring prefix = L"\\\\?\\";
  if (path.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t at = prefix.size();
  const int components = path.compare(at, 4, L"UNC\\") == 0 ? 3 : 1;
  for (int i = 0; i < components; ++i) {
    at = path.find(L'\\', at);
    if (at == std::wstring::npos) return 0;
    ++at;
  }
  return at;
}

DWORD FolderClosedToOthers(LPCWSTR folder) {
  const std::wstring given = LongPathW(folder);
  const DWORD attributes = GetFileAttributesW(given.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // A link is no folder of ours, nor is a file; the folders on the way are
  // judged where they really are.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return ERROR_ACCESS_DENIED;
  // The link's own entry, should one have been put there since.
  const UniqueHandle handle = OpenFolder(given, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle) return GetLastError();
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle.get(), &information)) return GetLastError();
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return ERROR_ACCESS_DENIED;

  std::vector<BYTE> user;
  DWORD error = ProcessUser(&user);
  if (error != ERROR_SUCCESS) return error;
  const PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  error = JudgeFolder(handle.get(), self, FolderPlace::kHolder);
  if (error != ERROR_SUCCESS) return error;

  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return GetLastError();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length + 1);
  }
  const size_t root = RootLength(path);
  if (root == 0) return ERROR_ACCESS_DENIED;  // no volume root to stop at
  while (path.size() > root) {
    // The folder above: cut the last name ("\\?\C:\a\b" gives "\\?\C:\a",
    // "\\?\C:\a" gives the root "\\?\C:\").
    size_t cut = path.find_last_of(L'\\', path.size() - (path.back() == L'\\' ? 2 : 1));
    if (cut == std::wstring::npos || cut + 1 < root) return ERROR_ACCESS_DENIED;
    path.resize(cut + 1 == root ? root : cut);
    const UniqueHandle above = OpenFolder(path, 0);
    if (!above) return GetLastError();
    error = JudgeFolder(above.get(), self, FolderPlace::kAbove);
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

}  // namespace

BOOL IsFolderClosedToOthersW(LPCWSTR folder) {
  if (folder == nullptr || *folder == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD error = FolderClosedToOthers(folder);
  SetLastError(error);
  return error == ERROR_SUCCESS;
}
