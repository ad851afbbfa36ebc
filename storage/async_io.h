// Overlapped transfers with a completion callback, shared by disks,
// partitions and volumes: one heap request per transfer, submitted with
// ReadFileEx/WriteFileEx. The completion routine runs on the submitting
// thread during one of its alertable waits, logs as its storage class does,
// then calls the callback once and frees the request.
#pragma once

#include "platform/types.h"

// Called exactly once per request: from the completion routine, or at once
// from the submit call (bytes 0) when the platform refuses the transfer.
// A short transfer arrives with error 0 and the bytes actually moved.
using AsyncIoCallback = void (*)(DWORD error, DWORD bytesTransferred, void* user);

// Which storage class a request belongs to; chooses its log lines.
enum class AsyncIoOwnerKind : int { File = 0, Disk = 1, Partition = 2, Volume = 3 };

struct AsyncIoOwner {
  AsyncIoOwnerKind kind = AsyncIoOwnerKind::File;
  DWORD diskNumber = 0;         // disk lines
  const WCHAR* name = nullptr;  // partition and volume lines; must outlive the request
};

struct AsyncIoRequest {
  HANDLE file;
  OVERLAPPED overlapped;  // carries the 64-bit offset
  int isWrite;
  UINT64 offset;
  void* buffer;
  DWORD length;
  AsyncIoCallback callback;
  void* user;
  void (*freeRequest)(AsyncIoRequest* request);  // called after the callback
  AsyncIoOwner owner;
};

// The request around an overlapped record that a completion routine receives.
AsyncIoRequest* AsyncIoRequestFromOverlapped(LPOVERLAPPED overlapped);

// Submits a filled request (its overlapped record is set from offset here).
// On refusal nothing is called and the error is returned (never 0); else 0.
DWORD StartAsyncIoRequest(AsyncIoRequest* request);

// The storage objects' SubmitAsyncIo: allocates, logs and submits one
// request. 0 when accepted; 8 without memory (no callback then); on refusal
// the callback runs at once with the error and 0 bytes and the error is returned.
DWORD SubmitStorageAsyncIo(const AsyncIoOwner& owner, HANDLE file, UINT64 offset, void* buffer, DWORD length,
                           int isWrite, AsyncIoCallback callback, void* user);
