// Completion ports: a FIFO of packets under its own lock. Closing the last
// handle of a port wakes every waiter; packets posted after that are dropped.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "file_io.h"
#include "spin_lock.h"
#include "platform/iocp.h"


// Moves completion packets from posters to waiting threads through a port's queue.
// CreateIoCompletionPort makes a port, ties a file to one, or does both, and the file then holds
// its own port reference and key. Packets enter through PostToPort and leave through
// GetQueuedCompletionStatus, which sleeps until there is a packet, the port closes or the deadline
// passes. The port's spin lock guards its queue and closed flag, while the tie between file and
// port is made under the separate WaitLock.
bool PostToPort(PortObject& port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped, DWORD error) {
  {
    SpinGuard guard(port.lock);
    if (port.closed) return false;
    port.packets.push_back({bytes, key, overlapped, error});
  }
  // After the unlock, so the woken waiter does not block on the lock; the
  // caller holds a reference, so the port is still there.
  port.changed.NotifyOne();
  return true;
}

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD concurrentThreads) {
  KernelRef<PortObject> port;
  HANDLE result = existingPort;
  if (existingPort != nullptr) {
    port = ReferenceHandleAs<PortObject>(existingPort, KernelObject::Kind::Port);
    if (!port) return nullptr;
  }
  if (file == INVALID_HANDLE_VALUE) {
    if (existingPort != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return NewHandle(new PortObject);
  }
  KernelRef<FileObject> target = ReferenceHandleAs<FileObject>(file, KernelObject::Kind::File);
  if (!target) return nullptr;
  if (!port) {
    port = KernelRef<PortObject>(new PortObject);
    // NewHandle takes over one reference, and the added one stays with `port` for the file to
    // keep.
    port->AddRef();
    result = NewHandle(port.get());
  }
  {
    // Test and assignment share one lock hold, so two threads cannot both tie the same file to a
    // port.
    std::lock_guard<std::mutex> guard(WaitLock());
    if (target->io().port) {
      SetLastError(ERROR_INVALID_PARAMETER);  // a handle joins one port only
      if (existingPort == nullptr) CloseHandle(result);
      return nullptr;
    }
    target->io().port = port;
    target->io().key = key;
  }
  SetLastError(ERROR_SUCCESS);
  return result;
}

BOOL GetQueuedCompletionStatus(HANDLE handle, LPDWORD bytesTransferred, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds) {
  if (bytesTransferred == nullptr || key == nullptr || overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *overlapped = nullptr;
  KernelRef<PortObject> port = ReferenceHandleAs<PortObject>(handle, KernelObject::Kind::Port);
  if (!port) return FALSE;
  std::unique_lock<std::mutex> lock = SpinUniqueLock(port->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!port->closed && port->packets.empty()) {
    // A packet may arrive just as the deadline passes, so a timeout counts only if the queue is
    // still empty. With 0 milliseconds this amounts to a poll.
    if (!port->changed.Wait(lock, milliseconds == INFINITE ? nullptr : &deadline) && !port->closed &&
        port->packets.empty()) {
      SetLastError(WAIT_TIMEOUT);
      return FALSE;
    }
  }
  // An empty queue here means the port was closed; packets still queued are handed out first.
  if (port->packets.empty()) {
    SetLastError(ERROR_ABANDONED_WAIT_0);
    return FALSE;
  }
  PortObject::Packet packet = port->packets.front();
  port->packets.pop_front();
  *bytesTransferred = packet.bytes;
  *key = packet.key;
  *overlapped = packet.overlapped;
  // A failed transfer also returns FALSE, but its packet is consumed and the outputs are filled. A
  // non-null overlapped tells it from a timeout.
  if (packet.error != 0) {
    SetLastError(packet.error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE handle, DWORD bytesTransferred, ULONG_PTR key, LPOVERLAPPED overlapped) {
  KernelRef<PortObject> port = ReferenceHandleAs<PortObject>(handle, KernelObject::Kind::Port);
  if (!port) return FALSE;
  if (!PostToPort(*port.get(), bytesTransferred, key, overlapped, 0)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
