// DeviceIoControlEx: overlapped controls waited for on a private event.
#include "storage/device_io_control.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"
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

}  // namespace

BOOL DeviceIoControlEx(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       LPDWORD bytesReturned, int overlapped) {
  return DeviceIoControlWithin(device, code, in, inSize, out, outSize, bytesReturned, overlapped, INFINITE);
}

BOOL DeviceIoControlWithin(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                           LPDWORD bytesReturned, int overlapped, DWORD budgetMs) {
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
      DWORD wait = WaitForSingleObject(event, budgetMs);
      if (wait == WAIT_OBJECT_0) {
        error = GetOverlappedResult(device, &record, bytesReturned, FALSE) ? 0 : FailureCode();
        if (error != 0) Trace(kTag, TRACE_ERROR, L"DeviceIoControlEx, operation failed(%u)\n", error);
      } else {
        if (wait == WAIT_FAILED) {
          error = FailureCode();
          Trace(kTag, TRACE_ERROR, L"DeviceIoControlEx, wait pending IO result failed(%u)\n", error);
        } else {
          error = wait == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_GEN_FAILURE;
          Trace(kTag, TRACE_ERROR, L"DeviceIoControlEx, wait pending IO return: %u\n", wait);
        }
        // The control still owns the record and the caller's buffers: stop
        // it and let it finish before they go away. One that finished in
        // the meantime did its work.
        CancelIoEx(device, &record);
        if (GetOverlappedResult(device, &record, bytesReturned, TRUE) && wait == WAIT_TIMEOUT) error = 0;
      }
    }
  }
  CloseHandle(event);
  return Outcome(error);
}
