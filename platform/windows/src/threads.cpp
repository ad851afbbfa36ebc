// The calling thread's name, as SetThreadDescription gave it.
#include "platform/threads.h"

#include <string>

// Returns a per-thread copy of the description, empty on failure, whose pointer lasts until the
// same thread asks again or ends.
extern "C" HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);

const WCHAR* GetCurrentThreadName() {
  thread_local std::wstring name;
  PWSTR text = nullptr;
  if (SUCCEEDED(GetThreadDescription(GetCurrentThread(), &text)) && text != nullptr) {
    name = text;
    LocalFree(text);
  } else {
    name.clear();
  }
  return name.c_str();
}
