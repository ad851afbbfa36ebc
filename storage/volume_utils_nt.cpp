// The native object namespace: which volume device a disk's partition is.
#include <algorithm>
#include <cwchar>

#include "platform/errors.h"
#include "platform/format.h"
#include "platform/ntapi.h"
#include "platform/sysinfo.h"
#include "storage/volume_utils.h"

namespace {

// The six native calls, taken once; all of them or none count.
struct NtApi {
  decltype(&NtOpenSymbolicLinkObject) openSymbolicLink = nullptr;
  decltype(&NtQuerySymbolicLinkObject) querySymbolicLink = nullptr;
  decltype(&NtOpenDirectoryObject) openDirectory = nullptr;
  decltype(&NtQueryDirectoryObject) queryDirectory = nullptr;
  decltype(&NtCreateFile) createFile = nullptr;
  decltype(&NtClose) close = nullptr;
  bool available = false;
};

// F is deduced from the field, so each pointer gets its own signature; a missing export leaves it
// null.
template <class F>
void Resolve(HMODULE module, const char* name, F& function) {
  function = reinterpret_cast<F>(GetProcAddress(module, name));
}

const NtApi& Api() {
  // The static local is initialized once, even when threads race to the first call, and is
  // constant afterwards.
  static const NtApi api = [] {
    NtApi a;
    // Takes no reference on the module, so there is nothing to release; ntdll stays loaded for the
    // life of the process.
    HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
    if (ntdll == nullptr) return a;
    Resolve(ntdll, "NtOpenSymbolicLinkObject", a.openSymbolicLink);
    Resolve(ntdll, "NtQuerySymbolicLinkObject", a.querySymbolicLink);
    Resolve(ntdll, "NtOpenDirectoryObject", a.openDirectory);
    Resolve(ntdll, "NtQueryDirectoryObject", a.queryDirectory);
    Resolve(ntdll, "NtCreateFile", a.createFile);
    Resolve(ntdll, "NtClose", a.close);
    a.available = a.openSymbolicLink && a.querySymbolicLink && a.openDirectory && a.queryDirectory && a.createFile &&
                  a.close;
    return a;
  }();
  return api;
}

}  // namespace

int LoadNtApi() { return Api().available ? 1 : 0; }

// Opens the partition's symbolic link and copies out its target. Once the arguments pass, target
// is a terminated string on every return, empty on failure.
DWORD QueryPartitionDeviceLink(int disk, int partition, WCHAR* target, size_t capacity) {
  if (target == nullptr || capacity == 0) return ERROR_INVALID_PARAMETER;
  target[0] = L'\0';
  if (!LoadNtApi()) return ERROR_PROC_NOT_FOUND;
  WCHAR linkName[64];
  FormatW(linkName, 64, L"\\Device\\Harddisk%d\\Partition%d", disk, partition);
  UNICODE_STRING name;
  // Only points name at linkName without copying, so linkName must outlive the open call.
  RtlInitUnicodeString(&name, linkName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE link = nullptr;
  NTSTATUS status = Api().openSymbolicLink(&link, SYMBOLIC_LINK_QUERY, &attributes);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
  // Other failures come back as the raw NTSTATUS, not translated to a Win32 code.
  if (status != STATUS_SUCCESS) return static_cast<DWORD>(status);

  // At most MAX_PATH characters with the terminator; a caller with less room
  // gets the target cut to what it holds.
  WCHAR buffer[MAX_PATH] = {};
  UNICODE_STRING text;
  text.Buffer = buffer;
  text.Length = 0;
  // Counted in bytes: 259 characters are 518 bytes, which keeps the last element of buffer zero.
  text.MaximumLength = static_cast<USHORT>((MAX_PATH - 1) * sizeof(WCHAR));
  ULONG returned = 0;
  status = Api().querySymbolicLink(link, &text, &returned);
  // Closed before the status is checked, so a failed query does not leak the handle.
  Api().close(link);
  if (status != STATUS_SUCCESS) return static_cast<DWORD>(status);
  // Length is in bytes and excludes any terminator. A 46-byte target is 23 characters; with a
  // capacity of 10, 9 are copied and the terminator takes the tenth place.
  const size_t chars = std::min<size_t>({text.Length / sizeof(WCHAR), MAX_PATH - 1, capacity - 1});
  std::wmemcpy(target, buffer, chars);
  target[chars] = L'\0';
  return ERROR_SUCCESS;
}
