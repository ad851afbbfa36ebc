// Path calls over host paths: delete, move, copy, folders, attributes,
// free space and the find handles of FindFirstFileW.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "file_io.h"
#include "host_file.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "volume_hooks.h"

namespace {

// Carries out Win32 path calls as POSIX calls on the path that ToHostPath yields, and turns errno
// back into a Win32 error for SetLastError. Deleting and moving first ask CheckDeleteShare about
// the file, identified by device and inode, and go on only if it answers 0. A move between file
// systems falls back on the copy loop that CopyFileW uses. A search is a snapshot: FindFirstFileW
// reads the whole folder into a FindObject, and FindNextFileW then steps through that list without
// touching the disk.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Splits ENOENT into the two errors Win32 callers tell apart, by testing whether the parent folder
// exists. For "/a/b/c" it stats "/a/b": if that fails the answer is ERROR_PATH_NOT_FOUND, else
// ERROR_FILE_NOT_FOUND. A name directly under the root, or one without a slash, has no parent to
// test and gives ERROR_FILE_NOT_FOUND.
DWORD MissingPathError(const std::string& hostPath) {
  if (hostPath.empty()) return ERROR_PATH_NOT_FOUND;  // a drive nothing maps
  size_t slash = hostPath.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    struct stat st;
    if (stat(hostPath.substr(0, slash).c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_FILE_NOT_FOUND;
}

// Built from device and inode rather than the path, so two spellings or hard links of one file
// give the same key.
std::wstring ShareKeyOf(const struct stat& st) {
  return L"host:" + std::to_wstring(st.st_dev) + L":" + std::to_wstring(st.st_ino);
}

void ToFileTime(const timespec& ts, FILETIME& ft) {
  // FILETIME counts 100 ns ticks from 1601, so the Unix seconds are shifted to that epoch before
  // scaling. Unix time 0 becomes 116444736000000000, stored as high 0x019DB1DE and low 0xD53E8000.
  ULONGLONG ticks = (static_cast<ULONGLONG>(ts.tv_sec) + 11644473600ull) * 10000000ull + ts.tv_nsec / 100;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

DWORD AttributesOf(const struct stat& st) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  else a |= FILE_ATTRIBUTE_ARCHIVE;
  // Only the owner's write bit counts: a file of mode 0444 gives ARCHIVE and READONLY, while 0644
  // gives ARCHIVE alone.
  if ((st.st_mode & S_IWUSR) == 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

class FindObject : public KernelObject {
 public:
  FindObject() : KernelObject(Kind::Find) {}
  std::vector<WIN32_FIND_DATAW> entries;
  // Index of the entry the next FindNextFileW hands out; equal to entries.size() once the list is
  // used up.
  size_t next = 0;
};

// Returns true with error set to ERROR_SUCCESS, or false with the Win32 error for the caller to
// report; it does not call SetLastError itself.
bool CopyHostFile(const std::string& from, const std::string& to, bool failIfExists, DWORD& error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = errno == ENOENT ? MissingPathError(from) : ErrnoToWin32(errno);
    return false;
  }
  // O_EXCL makes the existence test and the creation one step, so a target that appears in between
  // is not overwritten. Without it, O_TRUNC empties an existing target.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0), 0644);
  if (out < 0) {
    error = errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoToWin32(errno);
    close(in);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  error = ERROR_SUCCESS;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrnoToWin32(errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked. If 1000 are read and 600 written, done becomes 600
    // and the next round sends the other 400.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? ErrnoToWin32(errno) : ERROR_DISK_FULL;
        break;
      }
      done += w;
    }
    // The break inside the write loop leaves only that loop; this one stops the reading too.
    if (error != ERROR_SUCCESS) break;
  }
  close(in);
  // close can report a write error that surfaced late, so it counts as a failed copy, but it must
  // not replace an earlier error.
  if (close(out) != 0 && error == ERROR_SUCCESS) error = ErrnoToWin32(errno);
  return error == ERROR_SUCCESS;
}

}  // namespace

BOOL DeleteFileW(LPCWSTR path) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string host = ToHostPath(path);
  struct stat st;
  // lstat looks at a symbolic link itself, so a link is deleted rather than judged by its target.
  if (lstat(host.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingPathError(host) : ErrnoToWin32(errno));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD shared = CheckDeleteShare(ShareKeyOf(st)); shared != 0) return Fail(shared);
  // Regular files go through DeleteHostFileUnlessHeld, which may refuse; links and other special
  // files are unlinked directly.
  const DWORD removed = S_ISREG(st.st_mode) ? DeleteHostFileUnlessHeld(host)
                                            : (unlink(host.c_str()) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno));
  if (removed != ERROR_SUCCESS) return Fail(removed);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags) {
  if (existing == nullptr || replacement == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string from = ToHostPath(existing), to = ToHostPath(replacement);
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingPathError(from) : ErrnoToWin32(errno));
  if (DWORD shared = CheckDeleteShare(ShareKeyOf(st)); shared != 0) return Fail(shared);
  struct stat target;
  // rename would silently replace an existing target, so without MOVEFILE_REPLACE_EXISTING it has
  // to be looked for first. lstat makes a dangling link count as existing too.
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0 && lstat(to.c_str(), &target) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (rename(from.c_str(), to.c_str()) == 0) return TRUE;
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0) {
    DWORD error;
    // Overwriting is allowed here because the check above has already turned away an existing
    // target unless the flags permit replacing it.
    if (!CopyHostFile(from, to, false, error)) return Fail(error);
    unlink(from.c_str());
    return TRUE;
  }
  if (errno == EXDEV) return Fail(17);  // ERROR_NOT_SAME_DEVICE
  // The source was found above, so ENOENT here is taken to concern the target, and its folder
  // decides the error.
  return Fail(errno == ENOENT ? MissingPathError(to) : ErrnoToWin32(errno));
}

// Without MOVEFILE_REPLACE_EXISTING, an existing target makes this fail with ERROR_ALREADY_EXISTS.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR replacement) { return MoveFileExW(existing, replacement, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) {
  if (existing == nullptr || target == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error;
  if (!CopyHostFile(ToHostPath(existing), ToHostPath(target), failIfExists != FALSE, error)) return Fail(error);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string host = ToHostPath(path);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  // Private to the user, as the files the program creates are.
  if (mkdir(host.c_str(), 0700) == 0) return TRUE;
  if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  // mkdir creates one level only, so ENOENT means a missing parent, not a missing file.
  if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
  return Fail(ErrnoToWin32(errno));
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string host = ToHostPath(path);
  if (rmdir(host.c_str()) == 0) return TRUE;
  if (errno == ENOTDIR) return Fail(ERROR_DIRECTORY);
  return Fail(errno == ENOENT ? MissingPathError(host) : ErrnoToWin32(errno));
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string host = ToHostPath(path);
  struct stat st;
  // stat follows links, so a link reports its target's attributes and a dangling link counts as
  // missing.
  if (stat(host.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? MissingPathError(host) : ErrnoToWin32(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st);
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER totalBytes,
                         PULARGE_INTEGER totalFreeBytes) {
  if (directory != nullptr) {
    // A machine volume answers by its file system's counts (volume_hooks.h).
    ULONGLONG freeBytes = 0, total = 0;
    DWORD error = ERROR_SUCCESS;
    // A true result means the volume has answered, perhaps with an error; false leaves the
    // question to statvfs below.
    if (VolumeFreeSpaceOfPath(directory, freeBytes, total, error)) {
      if (error != ERROR_SUCCESS) return Fail(error);
      if (freeToCaller != nullptr) freeToCaller->QuadPart = freeBytes;
      if (totalBytes != nullptr) totalBytes->QuadPart = total;
      if (totalFreeBytes != nullptr) totalFreeBytes->QuadPart = freeBytes;
      return TRUE;
    }
  }
  std::string host = directory == nullptr ? std::string(".") : ToHostPath(directory);
  struct statvfs vfs;
  if (statvfs(host.c_str(), &vfs) != 0) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
  // f_bavail leaves out blocks reserved for privileged users, whereas f_bfree below includes them,
  // so the total free figure can be larger. Widening before the multiplication keeps the product
  // in 64 bits.
  if (freeToCaller != nullptr) freeToCaller->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * vfs.f_frsize;
  if (totalBytes != nullptr) totalBytes->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize;
  if (totalFreeBytes != nullptr) totalFreeBytes->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * vfs.f_frsize;
  return TRUE;
}

namespace {
// For "/tmp/" (5 characters) a capacity of 5 returns 6 and writes nothing; a capacity of 6 copies
// the text with its terminator and returns 5.
DWORD CopyOut(const std::wstring& text, DWORD capacity, LPWSTR buffer) {
  // As Windows: the length without terminator when it fits, else the size needed.
  if (buffer == nullptr || capacity <= text.size()) return static_cast<DWORD>(text.size() + 1);
  wmemcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}
}  // namespace

DWORD GetTempPathW(DWORD capacity, LPWSTR buffer) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::wstring path = Utf8ToWide(tmp != nullptr && *tmp != 0 ? tmp : "/tmp");
  if (path.back() != L'/') path += L'/';
  return CopyOut(path, capacity, buffer);
}

DWORD GetCurrentDirectoryW(DWORD capacity, LPWSTR buffer) {
  // With a null buffer getcwd allocates the result to fit, so it must be freed once converted.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) {
    SetLastError(ErrnoToWin32(errno));
    return 0;
  }
  std::wstring path = Utf8ToWide(cwd);
  free(cwd);
  return CopyOut(path, capacity, buffer);
}

std::wstring LongPathW(LPCWSTR path) { return path != nullptr ? std::wstring(path) : std::wstring(); }

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string host = ToHostPath(pattern);
  if (host.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  size_t slash = host.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
  std::string mask = slash == std::string::npos ? host : host.substr(slash + 1);
  if (mask == "*.*") mask = "*";  // Windows matches names without a dot too
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto* find = new FindObject;
  while (dirent* entry = readdir(dir)) {
    if (fnmatch(mask.c_str(), entry->d_name, FNM_CASEFOLD) != 0) continue;
    std::wstring name = Utf8ToWide(entry->d_name);
    // cFileName has room for MAX_PATH characters including the terminator, so a longer name is
    // left out of the results.
    if (name.size() >= MAX_PATH) continue;
    WIN32_FIND_DATAW d{};
    struct stat st;
    std::string full = folder + "/" + entry->d_name;
    // An entry that cannot be examined, such as a dangling link, is still listed, with
    // FILE_ATTRIBUTE_NORMAL and zero times and size.
    if (stat(full.c_str(), &st) == 0) {
      d.dwFileAttributes = AttributesOf(st);
      ToFileTime(st.st_ctim, d.ftCreationTime);
      ToFileTime(st.st_atim, d.ftLastAccessTime);
      ToFileTime(st.st_mtim, d.ftLastWriteTime);
      if (!S_ISDIR(st.st_mode)) {
        // The size is split over two 32-bit fields: 5 GiB, 0x140000000, gives high 1 and low
        // 0x40000000.
        d.nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(st.st_size) >> 32);
        d.nFileSizeLow = static_cast<DWORD>(st.st_size);
      }
    } else {
      d.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    wmemcpy(d.cFileName, name.c_str(), name.size() + 1);
    find->entries.push_back(d);
  }
  closedir(dir);
  if (find->entries.empty()) {
    // No handle was made for this object, so it is released here.
    find->Release();
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = find->entries[0];
  // Entry 0 has just been returned, so FindNextFileW starts at the second.
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(find);
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  KernelRef<FindObject> find = ReferenceHandleAs<FindObject>(handle, KernelObject::Kind::Find);
  if (!find) return FALSE;
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  KernelRef<FindObject> find = ReferenceHandleAs<FindObject>(handle, KernelObject::Kind::Find);
  // A handle that cannot be referenced as a Find object never reaches CloseHandle.
  if (!find) return FALSE;
  return CloseHandle(handle);
}
