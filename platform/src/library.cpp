// LoadLibraryExW over dlopen. A library is code that runs in this process
// with its rights, so the file must be reachable only through folders that
// nobody but root can change: an absolute path whose file and every folder
// up to "/" are owned by root and writable by neither group nor others.
// Loaded handles are tracked, so GetProcAddress can tell them from the
// built-in module handles and FreeLibrary refuses a handle it never gave.
#include "platform/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <map>
#include <string>

#include "folder_trust.h"
#include "kernel_object.h"
#include "platform/errors.h"

// Test programs that cannot run as root define this to also trust files of
// their own user; product programs never define it.
extern "C" int TrovexTrustLibraryOwnerForTest(unsigned owner) __attribute__((weak));

namespace {

std::mutex g_lock;
// Handle -> loads not yet freed (dlopen gives one handle per file).
std::map<void*, int>& Loaded() {
  static auto* handles = new std::map<void*, int>;
  return *handles;
}

bool TrustedOwner(const struct stat& info) {
  if (info.st_uid == 0) return true;
  return TrovexTrustLibraryOwnerForTest != nullptr && TrovexTrustLibraryOwnerForTest(info.st_uid) != 0;
}

bool Protected(const struct stat& info) { return TrustedOwner(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool ProtectedFolder(const struct stat& info) { return FolderClosedToOthers(info, TrustedOwner(info)); }

// The resolved path's file and each folder above it.
DWORD CheckTrusted(const std::string& resolved) {
  struct stat info {};
  if (stat(resolved.c_str(), &info) != 0) return ErrnoToWin32(errno) == ERROR_FILE_NOT_FOUND ? ERROR_MOD_NOT_FOUND
                                                                                               : ErrnoToWin32(errno);
  if (!S_ISREG(info.st_mode) || !Protected(info)) return ERROR_ACCESS_DENIED;
  std::string folder = resolved;
  for (;;) {
    size_t slash = folder.find_last_of('/');
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (stat(folder.c_str(), &info) != 0) return ErrnoToWin32(errno);
    if (!S_ISDIR(info.st_mode) || !ProtectedFolder(info)) return ERROR_ACCESS_DENIED;
    if (folder == "/") return ERROR_SUCCESS;
  }
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD) {
  if (path == nullptr || *path == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string host = ToHostPath(path);
  if (host.empty() || host[0] != '/') {
    SetLastError(ERROR_BAD_PATHNAME);
    return nullptr;
  }
  // The checks apply to the file a link leads to, and to its folders.
  char resolved[PATH_MAX];
  if (realpath(host.c_str(), resolved) == nullptr) {
    DWORD error = ErrnoToWin32(errno);
    SetLastError(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_MOD_NOT_FOUND : error);
    return nullptr;
  }
  DWORD error = CheckTrusted(resolved);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  void* handle = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  ++Loaded()[handle];
  SetLastError(ERROR_SUCCESS);
  return handle;
}

HMODULE LoadLibraryW(LPCWSTR path) { return LoadLibraryExW(path, nullptr, 0); }

BOOL FreeLibrary(HMODULE module) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Loaded().find(module);
    if (it == Loaded().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second == 0) Loaded().erase(it);
  }
  if (dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetLoadedLibraryProcAddress(HMODULE module, LPCSTR name) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Loaded().count(module) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  if (name == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}
