// The folder checks for files the program writes beside itself (trace log,
// crash report, boot record copies): every folder from the file's own up to
// "/" must be one nobody but root or this process's user can change.
#include "folder_trust.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kernel_object.h"
#include "platform/strings.h"

bool FolderChainClosedToOthers(const char* folder) {
  char path[PATH_MAX];
  const size_t length = folder != nullptr ? std::strlen(folder) : 0;
  if (length == 0 || length >= sizeof(path) || folder[0] != '/') return false;
  std::memcpy(path, folder, length + 1);
  const uid_t self = geteuid();
  for (size_t end = length;;) {
    while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" is "a/b"
    path[end] = 0;
    struct stat info {};
    if (lstat(path, &info) != 0) return false;
    if (!FolderClosedToOthers(info, info.st_uid == 0 || info.st_uid == self)) return false;
    if (end == 1) return true;  // "/" itself
    while (end > 1 && path[end - 1] != '/') --end;
  }
}

BOOL IsFolderClosedToOthersW(LPCWSTR folder) {
  if (folder == nullptr || *folder == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string host = ToHostPath(folder);
  struct stat info {};
  if (host.empty() || lstat(host.c_str(), &info) != 0) {
    SetLastError(host.empty() ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
    return FALSE;
  }
  // A link is no folder of ours; the folders on the way are judged where
  // they really are.
  char resolved[PATH_MAX];
  if (S_ISLNK(info.st_mode) || realpath(host.c_str(), resolved) == nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!FolderChainClosedToOthers(resolved)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
