// PositionedFileIo: synchronous and overlapped positioned transfers with their log lines.
#include "storage/positioned_file_io.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/time.h"
#include "platform/timeouts.h"
#include "storage/async_io.h"
#include "storage/async_wait.h"
#include "storage/scan_stop.h"
#include "storage/trace_log.h"

namespace {

const WCHAR kTag[] = L"HbUtil";

// Keeps 0 reserved for success: a call that fails but leaves the last error at 0 still gives a
// non-zero code. Call it straight after the failing call, before another one can replace the
// value.
DWORD FailureCode() {
  DWORD e = GetLastError();
  return e != 0 ? e : ERROR_GEN_FAILURE;
}

// Seeks, then transfers from the handle's file position. That position belongs to the handle, so
// calls sharing one must not overlap between the two steps.
DWORD SyncIo(HANDLE file, UINT64 offset, void* buffer, DWORD length, int isWrite, DWORD* bytesDone) {
  const WCHAR* verb = isWrite ? L"Write to" : L"Read from";
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) {
    DWORD error = FailureCode();
    Trace(kTag, TRACE_ERROR, L"Could not set file(%p) pointer to %I64u(%u)\n", file, offset, error);
    return error;
  }
  const DWORD started = GetTickCount();
  DWORD moved = 0;
  BOOL ok = isWrite ? WriteFile(file, buffer, length, &moved, nullptr) : ReadFile(file, buffer, length, &moved, nullptr);
  // Taken before the tick count and the trace, which might change the last error.
  DWORD error = ok ? 0 : FailureCode();
  // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ticks.
  const DWORD elapsed = GetTickCount() - started;
  if (moved > length) moved = length;
  *bytesDone = moved;
  // The size logged here is the one asked for; a short transfer also takes this branch, and only
  // *bytesDone shows it.
  if (error == 0)
    Trace(kTag, TRACE_DEBUG, L"Sync %s file %p at %I64u with size %u successfully\n", verb, file, offset, length);
  else
    Trace(kTag, TRACE_ERROR, L"Sync %s file %p at %I64u with size %u failed(%u)\n", verb, file, offset, length, error);
  // Independent of the result, so a slow failure logs both lines.
  if (elapsed > 1000)
    Trace(kTag, TRACE_WARNING, L"Sync %s file %p at %I64u with size %u, elapsed: %u ticks\n", verb, file, offset,
          length, elapsed);
  return error;
}

// The record and request live on this stack frame, so the function must not return while the
// completion could still touch them; after a successful submit each path goes through
// WaitForAsyncIo.
DWORD OverlappedIo(HANDLE file, UINT64 offset, void* buffer, DWORD length, int isWrite, DWORD* bytesDone) {
  const WCHAR* verb = isWrite ? L"Write to" : L"Read from";
  const WCHAR* shortVerb = isWrite ? L"Write" : L"Read";
  AsyncIoWaitRecord record;  // error preset to 997 until the completion runs
  AsyncIoRequest request{};
  request.file = file;
  request.isWrite = isWrite ? 1 : 0;
  request.offset = offset;
  request.buffer = buffer;
  request.length = length;
  request.callback = AsyncIoWaitCallback;
  request.user = &record;
  request.freeRequest = nullptr;  // lives in this call
  // Cleared so that the value read after the submit does not stem from an earlier call.
  SetLastError(0);
  DWORD submitError = StartAsyncIoRequest(&request);
  if (submitError != 0) {
    Trace(kTag, TRACE_ERROR, L"Async %s file %p at %I64u - %u submit failed(%u)\n", verb, file, offset, length,
          submitError);
    // No wait follows a refused submit, and *bytesDone keeps the caller's 0.
    return submitError;
  }
  // Only selects the log line; the wait follows in all three cases.
  DWORD lastError = GetLastError();
  if (lastError == 0)
    Trace(kTag, TRACE_DEBUG, L"Async %s file %p at %I64u - %u submitted\n", verb, file, offset, length);
  else if (lastError == ERROR_IO_PENDING)
    Trace(kTag, TRACE_DEBUG, L"Async %s file %p at %I64u - %u submit, IO pending...\n", verb, file, offset, length);
  else
    Trace(kTag, TRACE_WARNING, L"Async %s file %p at %I64u - %u submit, but GetLastError return %u\n", verb, file,
          offset, length, lastError);

  DWORD cancelError = 0;
  AsyncWaitOutcome outcome = WaitForAsyncIo(file, &record, GetSystemTimeouts().ioTransferMs, &cancelError);
  *bytesDone = record.bytes;
  if (outcome == AsyncWaitOutcome::TimedOut) {
    Trace(kTag, TRACE_WARNING, L"Async %s file %p %I64u - %u timeout\n", verb, file, offset, length);
    if (cancelError != 0) Trace(kTag, TRACE_WARNING, L"Could not cancel timeout IO(%u)\n", cancelError);
    Trace(kTag, TRACE_NOTICE, L"Async %s timeout, set error to ERROR_IO_PENDING(997)\n", shortVerb);
    return ERROR_IO_PENDING;
  }
  if (record.error == 0) return 0;
  Trace(kTag, TRACE_ERROR, L"Async %s file %p at %I64u - %u failed(%u)\n", verb, file, offset, length, record.error);
  // A completion reporting 1460 becomes 997 too, so callers test one code for both kinds of
  // time-out.
  if (record.error == ERROR_TIMEOUT) {
    Trace(kTag, TRACE_NOTICE, L"Async %s timeout, set error to ERROR_IO_PENDING(997)\n", shortVerb);
    return ERROR_IO_PENDING;
  }
  return record.error;
}

}  // namespace

DWORD PositionedFileIo(HANDLE file, UINT64 offset, void* buffer, DWORD length, int isWrite, DWORD* bytesDone,
                       int overlapped) {
  DWORD ignored = 0;
  // Lets both helpers store the count without testing for null.
  if (bytesDone == nullptr) bytesDone = &ignored;
  *bytesDone = 0;
  // Checked once, before the transfer starts, and for reads only; writes go ahead despite a stop
  // request. The count is already 0 here.
  if (!isWrite && ReadStopRequested()) return ERROR_OPERATION_ABORTED;
  return overlapped ? OverlappedIo(file, offset, buffer, length, isWrite, bytesDone)
                    : SyncIo(file, offset, buffer, length, isWrite, bytesDone);
}
