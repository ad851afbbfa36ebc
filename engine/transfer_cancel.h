// CTransferCancel: the abort side of a source or target. Once cancelled, its
// worker pool gives the requests still queued back unserved (995) and the
// transfers in flight on its storage are cancelled, so a Cancel neither waits
// for queued work nor for a stuck transfer. Safe from any thread while the
// task runs, and again when a transfer started just after a first call.
#pragma once

#include <atomic>

#include "platform/files.h"
#include "platform/types.h"

class CTransferCancel {
 public:
  void CancelTransfers() {
    cancelled.store(true);
    CancelStorageIo();
  }
  bool TransfersCancelled() const { return cancelled.load(); }

 protected:
  CTransferCancel() = default;
  virtual ~CTransferCancel() = default;
  // Cancels every transfer on the handles the storage is read or written
  // through (overlapped ones, and a synchronous one stuck on the handle).
  virtual void CancelStorageIo() {}
  static void CancelHandleIo(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CancelIoEx(handle, nullptr);
  }

 private:
  std::atomic<bool> cancelled{false};
};
