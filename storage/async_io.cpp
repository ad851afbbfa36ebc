// Overlapped submission and the per-class completion routines.
#include "storage/async_io.h"

#include <cstddef>
#include <new>

#include "platform/errors.h"
#include "platform/files.h"
#include "storage/trace_log.h"

namespace {

const WCHAR kTag[] = L"ImageLib";

const WCHAR* LowerVerb(const AsyncIoRequest* r) { return r->isWrite ? L"write" : L"read"; }
const WCHAR* UpperVerb(const AsyncIoRequest* r) { return r->isWrite ? L"Write" : L"Read"; }

// A platform call that failed must never read as success downstream.
DWORD FailureCode() {
  DWORD e = GetLastError();
  // Zero means accepted to SubmitStorageAsyncIo, which would then run no callback and leave the
  // request allocated.
  return e != 0 ? e : ERROR_GEN_FAILURE;
}

// Reads what it needs from r before the callback and releases the request last. Callers must log
// beforehand, since r may be gone on return; a null callback or freeRequest is skipped.
void Finish(AsyncIoRequest* r, DWORD error, DWORD bytes) {
  AsyncIoCallback callback = r->callback;
  void* user = r->user;
  auto freeRequest = r->freeRequest;
  if (callback != nullptr) callback(error, bytes, user);
  if (freeRequest != nullptr) freeRequest(r);
}

// A count above the length is not a transfer that happened; cut it so the
// callback never walks past its buffer.
DWORD CheckedBytes(const AsyncIoRequest* r, DWORD bytes) { return bytes > r->length ? r->length : bytes; }

void FileCompletion(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  AsyncIoRequest* r = AsyncIoRequestFromOverlapped(overlapped);
  Finish(r, error, CheckedBytes(r, bytes));
}

void DiskCompletion(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  AsyncIoRequest* r = AsyncIoRequestFromOverlapped(overlapped);
  bytes = CheckedBytes(r, bytes);
  // A short transfer is logged as an error, yet error stays 0 for the callback, which has to
  // compare the byte count itself.
  if (error != 0 || bytes != r->length)
    Trace(kTag, TRACE_ERROR, L"Disk, %s %I64u - %u, return %u, bytes transfered: %u\n", UpperVerb(r), r->offset,
          r->length, error, bytes);
  Finish(r, error, bytes);
}

const WCHAR kPartitionCompletionLine[] = L"Partition, %s %I64u - %u, return %u, bytes transfered: %u\n";

// A short count without an error is checked a second time against the overlapped record, and the
// second answer replaces the first. With length 4096 and a first count of 512, a second count of
// 4096 is passed on with just the info line; a second count of 512 adds the error line.
void PartitionCompletion(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  AsyncIoRequest* r = AsyncIoRequestFromOverlapped(overlapped);
  bytes = CheckedBytes(r, bytes);
  if (error != 0) {
    Trace(kTag, TRACE_ERROR, kPartitionCompletionLine, UpperVerb(r), r->offset, r->length, error, bytes);
  } else if (bytes < r->length) {
    DWORD again = 0;
    // FALSE asks without waiting, as the transfer has already ended. If the query fails, the count
    // given to the routine stands.
    if (GetOverlappedResult(r->file, &r->overlapped, &again, FALSE)) {
      bytes = CheckedBytes(r, again);
      Trace(kTag, TRACE_INFO, L"Partition, %s %I64u - %u, bytes transfered: %u\n", UpperVerb(r), r->offset,
            r->length, bytes);
    } else {
      Trace(kTag, TRACE_INFO, L"Partition, %s %I64u - %u, error: %u\n", UpperVerb(r), r->offset, r->length,
            GetLastError());
    }
    if (bytes < r->length)
      Trace(kTag, TRACE_ERROR, kPartitionCompletionLine, UpperVerb(r), r->offset, r->length, error, bytes);
  }
  Finish(r, error, bytes);
}

void VolumeCompletion(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  AsyncIoRequest* r = AsyncIoRequestFromOverlapped(overlapped);
  bytes = CheckedBytes(r, bytes);
  if (error != 0 || bytes < r->length)
    Trace(kTag, TRACE_ERROR, kPartitionCompletionLine, UpperVerb(r), r->offset, r->length, error, bytes);
  Finish(r, error, bytes);
}

LPOVERLAPPED_COMPLETION_ROUTINE RoutineFor(AsyncIoOwnerKind kind) {
  switch (kind) {
    case AsyncIoOwnerKind::Disk:
      return DiskCompletion;
    case AsyncIoOwnerKind::Partition:
      return PartitionCompletion;
    case AsyncIoOwnerKind::Volume:
      return VolumeCompletion;
    // File requests leave the switch for the return below, which also serves a kind outside the
    // enumeration; their routine logs nothing.
    case AsyncIoOwnerKind::File:
      break;
  }
  return FileCompletion;
}

void DeleteRequest(AsyncIoRequest* r) { delete r; }

}  // namespace

// Steps back from the member to the start of the structure that holds it, so the pointer must be
// to the overlapped field of an AsyncIoRequest; another OVERLAPPED would give a wrong address.
AsyncIoRequest* AsyncIoRequestFromOverlapped(LPOVERLAPPED overlapped) {
  return reinterpret_cast<AsyncIoRequest*>(reinterpret_cast<char*>(overlapped) -
                                           offsetof(AsyncIoRequest, overlapped));
}

DWORD StartAsyncIoRequest(AsyncIoRequest* r) {
  r->overlapped = OVERLAPPED{};
  // The platform takes the offset in two halves: 0x180000200 becomes Offset 0x80000200 and
  // OffsetHigh 1.
  r->overlapped.Offset = static_cast<DWORD>(r->offset);
  r->overlapped.OffsetHigh = static_cast<DWORD>(r->offset >> 32);
  LPOVERLAPPED_COMPLETION_ROUTINE routine = RoutineFor(r->owner.kind);
  BOOL accepted = r->isWrite ? WriteFileEx(r->file, r->buffer, r->length, &r->overlapped, routine)
                             : ReadFileEx(r->file, r->buffer, r->length, &r->overlapped, routine);
  return accepted ? 0 : FailureCode();
}

DWORD SubmitStorageAsyncIo(const AsyncIoOwner& owner, HANDLE file, UINT64 offset, void* buffer, DWORD length,
                           int isWrite, AsyncIoCallback callback, void* user) {
  AsyncIoRequest* r = new (std::nothrow) AsyncIoRequest{};
  if (r == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  r->file = file;
  r->isWrite = isWrite ? 1 : 0;
  r->offset = offset;
  r->buffer = buffer;
  r->length = length;
  r->callback = callback;
  r->user = user;
  r->freeRequest = DeleteRequest;
  r->owner = owner;
  DWORD error = StartAsyncIoRequest(r);
  if (error != 0) {
    if (owner.kind == AsyncIoOwnerKind::Disk)
      Trace(kTag, TRACE_ERROR, L"Disk %u, async %s, %I64u - %u, buffer %p, failed(%u)\n", owner.diskNumber,
            LowerVerb(r), offset, length, buffer, error);
    else if (owner.kind != AsyncIoOwnerKind::File)
      Trace(kTag, TRACE_ERROR, L"%s async %s, %I64u - %u, buffer %p, failed(%u)\n",
            owner.name != nullptr ? owner.name : L"", LowerVerb(r), offset, length, buffer, error);
    // StartAsyncIoRequest calls nothing on refusal, so this is the one callback. It also deletes
    // r, so the lines above, which read the verb from r, have to come first.
    Finish(r, error, 0);
    return error;
  }
  // An accepted request now belongs to its completion routine, which frees it, so this line reads
  // the arguments and not r.
  if (owner.kind == AsyncIoOwnerKind::Disk)
    Trace(kTag, TRACE_DEBUG, L"Disk %u, async %s %I64u - %u submitted...\n", owner.diskNumber,
          isWrite ? L"write" : L"read", offset, length);
  return 0;
}
