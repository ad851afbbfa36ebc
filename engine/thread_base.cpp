#include "engine/thread_base.h"

#include <cwchar>
#include <new>

#include "platform/errors.h"
#include "platform/sync.h"
#include "platform/threads.h"

CThreadBase::~CThreadBase() {
  delete[] name;
  if (thread != INVALID_HANDLE_VALUE) CloseHandle(thread);
}

DWORD CThreadBase::Start(const WCHAR* threadName) {
  if (thread != INVALID_HANDLE_VALUE) return ERROR_NOT_SUPPORTED;
  if (threadName) {
    size_t length = std::wcslen(threadName);
    WCHAR* copy = new (std::nothrow) WCHAR[length + 1];
    if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
    std::wmemcpy(copy, threadName, length + 1);
    delete[] name;
    name = copy;
  }
  HANDLE created = CreateThread(nullptr, 0, &CThreadBase::ThreadEntry, this, 0, nullptr);
  if (!created) return GetLastError();
  thread = created;
  return 0;
}

bool CThreadBase::Wait() {
  if (thread == INVALID_HANDLE_VALUE) return true;
  return WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
}

DWORD CThreadBase::GetExitCode() const {
  DWORD code = STILL_ACTIVE;
  if (thread != INVALID_HANDLE_VALUE && !GetExitCodeThread(thread, &code)) return STILL_ACTIVE;
  return code;
}

DWORD CThreadBase::ThreadEntry(void* self) {
  auto* object = static_cast<CThreadBase*>(self);
  if (object->name) SetThreadDescription(GetCurrentThread(), object->name);
  return RunInsideThreadFilter(
      object->GetName(), [](void* context) { return static_cast<CThreadBase*>(context)->Run(); },
      object);
}
