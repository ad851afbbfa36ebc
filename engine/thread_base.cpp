/*
 * Start passes the object itself to the new thread, where ThreadEntry sets the thread's name and
 * calls the virtual Run. The stored handle serves waiting, cancelling and the exit code, and stays
 * until destruction, so an object whose thread has ended cannot be started again. The destructor
 * does not wait: the thread must have ended before the object goes.
 */
#include "engine/thread_base.h"

#include <cwchar>
#include <new>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/threads.h"

CThreadBase::~CThreadBase() {
  delete[] name;
  if (thread.load() != INVALID_HANDLE_VALUE) CloseHandle(thread.load());
}

DWORD CThreadBase::Start(const WCHAR* threadName) {
  if (thread != INVALID_HANDLE_VALUE) return ERROR_NOT_SUPPORTED;
  if (threadName) {
    size_t length = std::wcslen(threadName);
    WCHAR* copy = new (std::nothrow) WCHAR[length + 1];
    if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
    std::wmemcpy(copy, threadName, length + 1);
    delete[] name;
    // Set before CreateThread, because ThreadEntry may read it at once.
    name = copy;
  }
  HANDLE created = CreateThread(nullptr, 0, &CThreadBase::ThreadEntry, this, 0, nullptr);
  // CreateThread fails with null, not INVALID_HANDLE_VALUE; thread keeps its old value and Start
  // may be tried again.
  if (!created) return GetLastError();
  thread = created;
  return 0;
}

bool CThreadBase::Wait() { return WaitFor(INFINITE); }

bool CThreadBase::WaitFor(DWORD ms) {
  HANDLE running = thread.load();
  if (running == INVALID_HANDLE_VALUE) return true;
  return WaitForSingleObject(running, ms) == WAIT_OBJECT_0;
}

void CThreadBase::CancelSynchronousTransfer() {
  HANDLE running = thread.load();
  if (running != INVALID_HANDLE_VALUE) CancelSynchronousIo(running);
}

DWORD CThreadBase::GetExitCode() const {
  DWORD code = STILL_ACTIVE;
  HANDLE ended = thread.load();
  if (ended != INVALID_HANDLE_VALUE && !GetExitCodeThread(ended, &code)) return STILL_ACTIVE;
  return code;
}

DWORD CThreadBase::ThreadEntry(void* self) {
  auto* object = static_cast<CThreadBase*>(self);
  if (object->name) SetThreadDescription(GetCurrentThread(), object->name);
  return RunInsideThreadFilter(
      object->GetName(), [](void* context) { return static_cast<CThreadBase*>(context)->Run(); },
      object);
}
