// The handle table: handle values are never reused, so a closed or made-up
// handle always gives ERROR_INVALID_HANDLE instead of reaching another object.
// Every call on a handle looks it up, from every thread: look-ups share the
// lock, so they never wait for one another.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kernel_object.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "wait_core.h"

namespace {

struct Table {
  std::shared_mutex lock;
  std::unordered_map<uintptr_t, KernelObject*> objects;
  uintptr_t next = 0x1000;
};

Table& TheTable() {
  static Table* table = new Table;  // outlives every static user at exit
  return *table;
}

}  // namespace

HANDLE NewHandle(KernelObject* object) {
  Table& t = TheTable();
  std::lock_guard<std::shared_mutex> guard(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, object);
  object->handleCount.fetch_add(1);
  return reinterpret_cast<HANDLE>(value);
}

KernelRef<KernelObject> ReferenceHandle(HANDLE handle) {
  Table& t = TheTable();
  std::shared_lock<std::shared_mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return KernelRef<KernelObject>();
  }
  it->second->AddRef();
  return KernelRef<KernelObject>(it->second);
}

BOOL CloseHandle(HANDLE handle) {
  KernelObject* object = nullptr;
  {
    Table& t = TheTable();
    std::lock_guard<std::shared_mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it != t.objects.end()) {
      object = it->second;
      t.objects.erase(it);
    }
  }
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object->handleCount.fetch_sub(1) == 1) object->OnHandleClosed();
  object->Release();
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD access,
                     BOOL inherit, DWORD options) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The calling thread's pseudo handle becomes a real handle to it.
  if (source == GetCurrentThread()) {
    *target = NewHandle(ReferenceCurrentThread());
    return TRUE;
  }
  KernelRef<KernelObject> ref = ReferenceHandle(source);
  if (!ref) return FALSE;
  *target = NewHandle(ref.release());
  return TRUE;
}
