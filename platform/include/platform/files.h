// Files and devices behind handles: CreateFileW with access, sharing (32 on
// conflict between handles of this process), dispositions and the unbuffered,
// write-through and overlapped flags; synchronous and overlapped transfers,
// completion routines, cancel, I/O controls; and the path calls. Paths accept
// both '/' and '\' as separators; "\\.\..." and "\\?\..." names reach the
// devices the machine provides.
#pragma once

#include <string>

#include "platform/sync.h"
#include "platform/types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD DELETE = 0x00010000;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
// Opens a link itself, not what it leads to; taken by opens without data
// access, which is all the program asks of a link.
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// Called on the submitting thread during one of its alertable waits.
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped);

inline bool HasOverlappedIoCompleted(const OVERLAPPED* o) {
  return o->Internal != static_cast<ULONG_PTR>(STATUS_PENDING);
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// With an overlapped record on an overlapped handle the transfer runs at the
// record's offset and the call returns FALSE with ERROR_IO_PENDING; the
// completion sets hEvent (when given) and posts to the handle's completion
// port (when associated). On other handles the record's offset is used and
// the call completes before it returns.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
// The routine is queued to the calling thread when the transfer ends.
BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD length, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine);
BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD length, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine);
// Cancels the calling thread's transfers on the handle: those not started
// complete with ERROR_OPERATION_ABORTED, running ones finish; every
// completion is still delivered.
BOOL CancelIo(HANDLE file);
// As CancelIo for every thread's transfers (only the one record, when given).
// Without a record it also ends a synchronous transfer that another thread
// is stuck in on the handle: that call fails with ERROR_OPERATION_ABORTED.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
// Ends the synchronous transfer the thread is stuck in (its call fails with
// ERROR_OPERATION_ABORTED); FALSE with ERROR_NOT_FOUND when it is in none.
BOOL CancelSynchronousIo(HANDLE thread);
// Without wait a running transfer gives FALSE and ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);

constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;
// Locks of files and of the machine's disks (a disk's lock is its backing
// file's), seen by every process: a shared lock beside other shared ones, an
// exclusive one alone; with LOCKFILE_FAIL_IMMEDIATELY a lock another handle
// holds gives ERROR_LOCK_VIOLATION at once. The layer locks the whole file
// whatever range is named: its callers lock one byte past the end as a claim,
// which never stands in the way of a transfer. Closing the handle unlocks.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped);

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
// The volume serial number and file index name the file: two handles with
// equal ones are open on the same file, through whatever links. A disk of
// the machine answers with its backing file's (an image file or block
// device).
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;
// FILE_TYPE_DISK for files, disks and volumes, FILE_TYPE_CHAR for character
// devices; FILE_TYPE_UNKNOWN with the last error for a bad handle.
DWORD GetFileType(HANDLE file);

BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags);
BOOL MoveFileW(LPCWSTR existing, LPCWSTR replacement);
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL RemoveDirectoryW(LPCWSTR path);
DWORD GetFileAttributesW(LPCWSTR path);
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER totalBytes,
                         PULARGE_INTEGER totalFreeBytes);
DWORD GetTempPathW(DWORD capacity, LPWSTR buffer);
// Whether nobody but the administrator and this process's user can change
// what the folder holds: the folder (not a link) and every folder above it
// are theirs and writable by nobody else, or are the administrator's and
// sticky (a shared temporary folder, where no user can replace another's
// files). For folders the program writes its own files into. FALSE with
// ERROR_ACCESS_DENIED when others could, or the error of the query.
BOOL IsFolderClosedToOthersW(LPCWSTR folder);
DWORD GetCurrentDirectoryW(DWORD capacity, LPWSTR buffer);
// The form of a file path that the path calls take at any length. Here the
// path as it is: host paths have no length limit below the host's own.
std::wstring LongPathW(LPCWSTR path);

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
// Patterns: '*' and '?' in the last component ("dir\*.hpi"). 18 at the end.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// The executable's path (module null only). Tests may set the path the
// process reports, e.g. to place files beside a pretend executable; null
// restores the real one.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD capacity);
void SetModuleFileNameForTest(LPCWSTR path);

// Debug output: written to standard error when TROVEX_DEBUG_OUTPUT=1.
void OutputDebugStringW(LPCWSTR text);
