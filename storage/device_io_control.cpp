// DeviceIoControlEx: overlapped controls waited for on a private event.
#include "storage/device_io_control.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "platform/timeouts.h"
#include "storage/scan_stop.h"
#include "storage/trace_log.h"

namespace {

const WCHAR kTag[] = L"HbUtil";

DWORD FailureCode() {
  DWORD e = GetLastError();
  return e != 0 ? e : ERROR_GEN_FAILURE;
}

BOOL Outcome(DWORD error) {
  SetLastError(error);
  return error == 0 ? TRUE : FALSE;
}

// What AwaitControl answers when the job's stop ended the wait: no wait on
// an event gives it.
constexpr DWORD kStoppedWithTheJob = 0xFFFF0001u;

// Waits for the control's event within budgetMs, in short steps when the
// job's stop may end it.
DWORD AwaitControl(HANDLE event, DWORD budgetMs, ControlStop stop) {
  if (stop == ControlStop::AtTimeOut || budgetMs == 0) return WaitForSingleObject(event, budgetMs);
  constexpr DWORD kStepMs = 50;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (budgetMs != INFINITE && elapsed >= budgetMs) return WAIT_TIMEOUT;
    const DWORD left = budgetMs == INFINITE ? kStepMs : static_cast<DWORD>(budgetMs - elapsed);
    const DWORD wait = WaitForSingleObject(event, left < kStepMs ? left : kStepMs);
    if (wait != WAIT_TIMEOUT) return wait;
    if (JobStopRequested()) return kStoppedWithTheJob;
  }
}

BOOL ControlWithin(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                   LPDWORD bytesReturned, int overlapped, DWORD budgetMs, ControlStop stop);

}  // namespace

BOOL DeviceIoControlEx(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       LPDWORD bytesReturned, int overlapped) {
  return DeviceIoControlBounded(device, code, in, inSize, out, outSize, bytesReturned, overlapped);
}

BOOL DeviceIoControlBounded(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                            LPDWORD bytesReturned, int overlapped, ControlStop stop) {
  return ControlWithin(device, code, in, inSize, out, outSize, bytesReturned, overlapped,
                       GetSystemTimeouts().ioTransferMs, stop);
}

namespace {

// The wait for a request on `record` that is pending: its answer within
// budgetMs, else (or at the job's stop, as `stop` allows) it is cancelled and
// awaited, as the caller's buffers are its own until it finishes. A request
// that finished in the meantime did its work. `code` names it in the log.
DWORD AwaitPending(HANDLE device, OVERLAPPED* record, DWORD budgetMs, ControlStop stop, LPDWORD bytes, DWORD code) {
  DWORD error = 0;
  DWORD wait = AwaitControl(record->hEvent, budgetMs, stop);
  if (wait == WAIT_OBJECT_0) {
    error = GetOverlappedResult(device, record, bytes, FALSE) ? 0 : FailureCode();
    if (error != 0) Trace(kTag, TRACE_ERROR, L"DeviceIoControlEx, operation failed(%u)\n", error);
    return error;
  }
  if (wait == WAIT_FAILED) {
    error = FailureCode();
    Trace(kTag, TRACE_ERROR, L"DeviceIoControlEx, wait pending IO result failed(%u)\n", error);
  } else if (wait == kStoppedWithTheJob) {
    error = ERROR_OPERATION_ABORTED;
    Trace(kTag, TRACE_WARNING, L"DeviceIoControlEx, control %u stopped with the job\n", code);
  } else {
    error = wait == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_GEN_FAILURE;
    Trace(kTag, TRACE_ERROR, L"DeviceIoControlEx, wait pending IO return: %u\n", wait);
  }
  CancelIoEx(device, record);
  const bool gaveUp = wait == WAIT_TIMEOUT || wait == kStoppedWithTheJob;
  if (GetOverlappedResult(device, record, bytes, TRUE) && gaveUp) error = 0;
  return error;
}

BOOL ControlWithin(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                   LPDWORD bytesReturned, int overlapped, DWORD budgetMs, ControlStop stop) {
  DWORD localBytes = 0;
  if (bytesReturned == nullptr) bytesReturned = &localBytes;
  if (!overlapped) {
    BOOL ok = DeviceIoControl(device, code, in, inSize, out, outSize, bytesReturned, nullptr);
    return Outcome(ok ? 0 : FailureCode());
  }

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    DWORD error = FailureCode();
    Trace(kTag, TRACE_ERROR, L"DeviceIoControlEx, could not create overlapped event(%u)\n", error);
    return Outcome(error);
  }
  OVERLAPPED record{};
  record.hEvent = event;
  DWORD error = 0;
  if (!DeviceIoControl(device, code, in, inSize, out, outSize, bytesReturned, &record)) {
    error = FailureCode();
    if (error != ERROR_IO_PENDING) {
      Trace(kTag, TRACE_ERROR, L"DeviceIoControlEx, error: %u\n", error);
    } else {
      error = AwaitPending(device, &record, budgetMs, stop, bytesReturned, code);
    }
  }
  CloseHandle(event);
  return Outcome(error);
}

}  // namespace

namespace {

// One transfer on an overlapped handle, waited for as a bounded control is.
DWORD TransferBounded(HANDLE device, UINT64 offset, void* buffer, DWORD bytes, bool isWrite, ControlStop stop) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return FailureCode();
  OVERLAPPED record{};
  record.hEvent = event;
  record.Offset = static_cast<DWORD>(offset);
  record.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0, error = 0;
  const BOOL started =
      isWrite ? WriteFile(device, buffer, bytes, &done, &record) : ReadFile(device, buffer, bytes, &done, &record);
  if (started) {
    GetOverlappedResult(device, &record, &done, TRUE);
  } else {
    error = FailureCode();
    if (error == ERROR_IO_PENDING)
      error = AwaitPending(device, &record, GetSystemTimeouts().ioTransferMs, stop, &done, 0);
  }
  CloseHandle(event);
  if (error == 0 && done != bytes) error = isWrite ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
  return error;
}

}  // namespace

DWORD WriteBounded(HANDLE device, UINT64 offset, const void* buffer, DWORD bytes, ControlStop stop) {
  return TransferBounded(device, offset, const_cast<void*>(buffer), bytes, true, stop);
}

DWORD ReadBounded(HANDLE device, UINT64 offset, void* buffer, DWORD bytes, ControlStop stop) {
  return TransferBounded(device, offset, buffer, bytes, false, stop);
}
