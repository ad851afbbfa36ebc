// "FileStore": the store's device over a platform file, with overlapped
// transfers completed by routines on the issuing thread.
#include <new>

#include "image/diff_store_device.h"
#include "image/diff_store_format.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/timeouts.h"
#include "storage/async_wait.h"
#include "storage/trace_log.h"

namespace {

// Moves blocks between the store and a platform file and keeps the device's size in step with
// writes that extend it. The open functions fill a DaDevice and install one table of operations,
// through which the store then works. On an asynchronous handle each transfer carries a heap
// request that the completion routine frees, and a synchronous call is an asynchronous one
// followed by a bounded wait. On other handles the transfer is done directly at an explicit
// offset.
const WCHAR kTag[] = L"DiffArea";

struct FileStoreRequest {
  OVERLAPPED overlapped;  // first: the completion routine gets its address
  DaDevice* device;
  UINT64 offset;
  bool isWrite;
  DaIoCallback callback;
  void* user;
};

// Makes sure a failed call is never reported as 0, which callers take for success.
DWORD LastErrorOr(DWORD fallback) {
  const DWORD e = GetLastError();
  return e != 0 ? e : fallback;
}

// Runs on the issuing thread while it is in an alertable wait; a thread that never waits so never
// sees its transfers finish.
void Completion(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* request = reinterpret_cast<FileStoreRequest*>(overlapped);
  DaDevice* device = request->device;
  // The size grows only by bytes really written: 8192 bytes at 65536 on a device of 65536 make it
  // 73728.
  if (error == 0 && request->isWrite && (device->flags & DA_DEVICE_GROWABLE) != 0 &&
      request->offset + bytes > device->size)
    device->size = request->offset + bytes;
  // Copied out first because the request is freed before the callback runs.
  DaIoCallback callback = request->callback;
  void* user = request->user;
  delete request;
  callback(error, bytes, user);
}

// Closes the handle only if the device owns it; one passed to FileStoreAttach stays open for its
// owner. Clearing file keeps a second close from closing it twice.
void FileClose(DaDevice* device) {
  device->size = 0;
  if ((device->flags & DA_DEVICE_OWNS_HANDLE) != 0 && device->file != nullptr &&
      device->file != INVALID_HANDLE_VALUE)
    CloseHandle(device->file);
  device->file = nullptr;
}

DWORD FileAsyncIo(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite,
                  DaIoCallback callback, void* user) {
  if (!device->async) {
    Trace(kTag, TRACE_WARNING, L"Aysnc IO to file store, but it is not async\n");
    callback(DA_INVALID_PARAMETER, 0, user);
    return DA_INVALID_PARAMETER;
  }
  if (isWrite && (device->flags & DA_DEVICE_WRITABLE) == 0) {
    Trace(kTag, TRACE_WARNING, L"Aysnc write to file store, but it is read only(0x%016I64X)\n",
          device->flags);
    return DA_READ_ONLY;
  }
  // A device of fixed size refuses the whole transfer if any part lies past its end: with size
  // 65536, 8192 bytes at 61440 move nothing.
  if ((device->flags & DA_DEVICE_GROWABLE) == 0 && offset + length > device->size) {
    callback(DA_SHORT_IO, 0, user);
    return DA_SHORT_IO;
  }
  auto* request = new (std::nothrow) FileStoreRequest{};
  if (request == nullptr) {
    callback(DA_NO_MEMORY, 0, user);
    return DA_NO_MEMORY;
  }
  request->device = device;
  request->offset = offset;
  request->isWrite = isWrite;
  request->callback = callback;
  request->user = user;
  request->overlapped.Offset = DWORD(offset);
  // The platform takes the 64-bit offset in two halves; without the upper one, transfers past 4 GB
  // would land near the start.
  request->overlapped.OffsetHigh = DWORD(offset >> 32);
  SetLastError(0);
  // Once this succeeds the request belongs to Completion and must not be touched or freed here.
  const BOOL ok = isWrite ? WriteFileEx(device->file, buffer, length, &request->overlapped, Completion)
                          : ReadFileEx(device->file, buffer, length, &request->overlapped, Completion);
  if (!ok) {
    const DWORD error = LastErrorOr(ERROR_GEN_FAILURE);
    // No completion routine runs for a transfer that failed to start, so the request is freed and
    // the callback called here.
    delete request;
    callback(error, 0, user);
    return error;
  }
  return 0;
}

void WaitCallback(DWORD status, DWORD bytes, void* user) {
  AsyncIoWaitCallback(status, bytes, user);
}

DWORD FileSyncIo(DaDevice* device, void* buffer, UINT64 offset, DWORD length, bool isWrite, DWORD* done) {
  *done = 0;
  if (isWrite && (device->flags & DA_DEVICE_WRITABLE) == 0) {
    Trace(kTag, TRACE_WARNING, L"Sync write to file store, but it is read only(0x%016I64X)\n",
          device->flags);
    return DA_READ_ONLY;
  }
  if (device->async) {
    AsyncIoWaitRecord record;
    const DWORD submit = FileAsyncIo(device, buffer, offset, length, isWrite, WaitCallback, &record);
    // Nothing is pending after a failed submission, so waiting for it would be wrong.
    if (submit != 0) return submit;
    // Bounded like every other transfer: a stalled file is cancelled, and the
    // routine is awaited so the record on this stack is never written late.
    DWORD cancelError = 0;
    const AsyncWaitOutcome outcome =
        WaitForAsyncIo(device->file, &record, GetSystemTimeouts().ioTransferMs, &cancelError);
    *done = record.bytes;
    // A timeout is reported by its own status, not by the error the record holds.
    if (outcome == AsyncWaitOutcome::TimedOut) return ERROR_IO_PENDING;
    return record.error;
  }
  const WCHAR* verb = isWrite ? L"Write to" : L"Read from";
  // The offset travels with the transfer: readers of several threads share
  // the image's handle, and a seek of one would move another's read.
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  DWORD moved = 0;
  const BOOL ok = isWrite ? WriteFile(device->file, buffer, length, &moved, &at)
                          : ReadFile(device->file, buffer, length, &moved, &at);
  if (!ok) {
    const DWORD error = LastErrorOr(ERROR_GEN_FAILURE);
    Trace(kTag, TRACE_ERROR, L"Sync %s file %p at %I64u with size %u failed(%u)\n", verb, device->file,
          offset, length, error);
    return error;
  }
  Trace(kTag, TRACE_DEBUG, L"Sync %s file %p at %I64u with size %u successfully\n", verb, device->file,
        offset, length);
  *done = moved;
  // Uses moved, not length, so a short write does not overstate the size. A short transfer still
  // returns 0 and shows only in done.
  if (isWrite && (device->flags & DA_DEVICE_GROWABLE) != 0 && offset + moved > device->size)
    device->size = offset + moved;
  return 0;
}

// Filled by position, so the order must follow the members of DaDeviceOps.
const DaDeviceOps kFileStoreOps = {"FileStore", FileClose, FileAsyncIo, FileSyncIo};

}  // namespace

DWORD FileStoreOpen(DaDevice* device, const WCHAR* path) {
  *device = DaDevice{};
  // Share mode 0 keeps others from opening the file meanwhile. Unbuffered access requires
  // sector-aligned offsets, lengths and buffers, which callers must supply.
  HANDLE file = CreateFileW(LongPathW(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_GEN_FAILURE);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    const DWORD error = LastErrorOr(ERROR_GEN_FAILURE);
    CloseHandle(file);
    return error;
  }
  device->ops = &kFileStoreOps;
  device->flags = DA_DEVICE_WRITABLE | DA_DEVICE_BIT32 | DA_DEVICE_GROWABLE | DA_DEVICE_OWNS_HANDLE;
  device->size = UINT64(size.QuadPart);
  device->async = 1;
  device->file = file;
  return 0;
}

// Wraps a handle the caller keeps and must close. The async argument must match how the handle was
// opened, as it decides between the overlapped and the direct path.
DWORD FileStoreAttach(DaDevice* device, HANDLE file, int async) {
  *device = DaDevice{};
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return LastErrorOr(ERROR_GEN_FAILURE);
  device->ops = &kFileStoreOps;
  device->flags = DA_DEVICE_WRITABLE | DA_DEVICE_BIT32 | DA_DEVICE_GROWABLE;
  device->size = UINT64(size.QuadPart);
  device->async = async;
  device->file = file;
  return 0;
}
