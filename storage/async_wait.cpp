// The bounded alertable wait for one overlapped transfer.
#include "storage/async_wait.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "platform/timeouts.h"
#include "storage/scan_stop.h"

void AsyncIoWaitCallback(DWORD error, DWORD bytesTransferred, void* user) {
  auto* record = static_cast<AsyncIoWaitRecord*>(user);
  record->error = error;
  record->bytes = bytesTransferred;
  record->done = 1;
}

AsyncWaitOutcome WaitForAsyncIo(HANDLE file, AsyncIoWaitRecord* record, DWORD budgetMs, DWORD* cancelError,
                                bool (*giveUp)()) {
  if (cancelError != nullptr) *cancelError = 0;
  // Long enough that a disk that answers is not given up on a loaded
  // machine, short enough that a Cancel is felt at once.
  constexpr DWORD kGiveUpStepMs = 200;
  const ULONGLONG start = GetTickCount64();
  bool gaveUp = false;
  while (record->done == 0) {
    ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= budgetMs) break;
    const ULONGLONG left = budgetMs - elapsed;
    SleepEx(giveUp != nullptr && left > kGiveUpStepMs ? kGiveUpStepMs : static_cast<DWORD>(left), TRUE);
    // Only a transfer still unanswered after a step is given up: one the
    // disk answers at once is taken.
    if (record->done == 0 && giveUp != nullptr && giveUp()) {
      gaveUp = true;
      break;
    }
  }
  if (record->done != 0) return AsyncWaitOutcome::Completed;
  if (!CancelIo(file) && cancelError != nullptr) *cancelError = GetLastError();
  // The completion still comes (995 for a transfer that never started);
  // returning before it would leave it writing into a dead record.
  while (record->done == 0) SleepEx(INFINITE, TRUE);
  return gaveUp ? AsyncWaitOutcome::GaveUp : AsyncWaitOutcome::TimedOut;
}

DWORD TransferAndWait(const AsyncIoOwner& owner, HANDLE file, UINT64 offset, void* buffer, DWORD length, int isWrite,
                      DWORD* bytesDone) {
  AsyncIoWaitRecord record;
  if (bytesDone != nullptr) *bytesDone = 0;
  DWORD error = SubmitStorageAsyncIo(owner, file, offset, buffer, length, isWrite, AsyncIoWaitCallback, &record);
  if (error != 0) return error;
  // A read the job no longer wants is given up at its Cancel: a disk that
  // stopped answering a check's read then does not hold the job either.
  AsyncWaitOutcome outcome =
      WaitForAsyncIo(file, &record, GetSystemTimeouts().ioTransferMs, nullptr, isWrite ? nullptr : ReadStopRequested);
  if (bytesDone != nullptr) *bytesDone = record.bytes;
  if (outcome == AsyncWaitOutcome::GaveUp) return ERROR_OPERATION_ABORTED;
  return outcome == AsyncWaitOutcome::TimedOut ? ERROR_TIMEOUT : record.error;
}
