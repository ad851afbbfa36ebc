// Read-only registry over the machine description's values: keys are the
// description's key paths and every prefix of them, compared without regard
// to case; key handles are the layer's handles.
#include "platform/src/machine.h"
// The description already names the value types.
#define TROVEX_REG_TYPES
#include "platform/registry.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/src/kernel_object.h"

namespace {

// Answers registry opens and queries from the list of values in a machine description.
// RegOpenKeyExW joins the parent's path and the subkey, checks that some value lies at or below
// the result, and wraps the path in a RegistryKey behind a handle. RegQueryValueExW turns the
// handle back into that path and searches the list for key and name. Root keys are constants
// without an object behind them, so they take their own route in each call.
class RegistryKey : public KernelObject {
 public:
  explicit RegistryKey(std::wstring path) : KernelObject(Kind::Find), path(std::move(path)) {}
  std::wstring path;  // "HKEY_LOCAL_MACHINE\SOFTWARE\..."
  // The machine current when the key was opened; queries through this handle keep reading it even
  // if CurrentMachine later returns another.
  std::shared_ptr<MachineState> machine;
};

std::wstring Upper(std::wstring_view s) {
  std::wstring out(s);
  for (WCHAR& c : out) c = static_cast<WCHAR>(std::towupper(c));
  return out;
}

// The path of a root or an open key; empty when the handle is neither.
std::wstring PathOf(HKEY key, KernelRef<KernelObject>& hold) {
  if (key == HKEY_LOCAL_MACHINE) return L"HKEY_LOCAL_MACHINE";
  if (key == HKEY_CURRENT_USER) return L"HKEY_CURRENT_USER";
  if (key == HKEY_CLASSES_ROOT) return L"HKEY_CLASSES_ROOT";
  if (key == HKEY_USERS) return L"HKEY_USERS";
  hold = ReferenceHandle(key);
  // The caller's hold keeps the object referenced while it uses the key; for the roots above, hold
  // stays empty.
  auto* k = dynamic_cast<RegistryKey*>(hold.get());
  return k != nullptr ? k->path : std::wstring();
}

bool KeyExists(const MachineState& m, const std::wstring& path) {
  std::wstring want = Upper(path);
  for (const MachineRegistryValue& v : m.description.registry) {
    std::wstring key = Upper(v.key);
    // The backslash test keeps a prefix to whole parts: "A\SOFT" is not found through
    // "A\SOFTWARE", but "A" is.
    if (key == want || (key.size() > want.size() && key.compare(0, want.size(), want) == 0 && key[want.size()] == L'\\'))
      return true;
  }
  return false;
}

// Lays a value out as the bytes a Win32 caller expects, with string terminators counted in.
std::vector<std::uint8_t> DataOf(const MachineRegistryValue& v) {
  std::vector<std::uint8_t> out;
  auto text = [&out](const std::wstring& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.c_str());
    out.insert(out.end(), p, p + (s.size() + 1) * sizeof(WCHAR));
  };
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      text(v.text);
      break;
    case REG_MULTI_SZ:
      // Each string keeps its own terminator and an empty one ends the list: "a" and "bc" take 2 +
      // 3 + 1 = 6 characters.
      for (const std::wstring& s : v.texts) text(s);
      text(std::wstring());
      break;
    case REG_DWORD: {
      DWORD n = static_cast<DWORD>(v.number);
      out.resize(4);
      std::memcpy(out.data(), &n, 4);
      break;
    }
    case REG_QWORD:
      out.resize(8);
      std::memcpy(out.data(), &v.number, 8);
      break;
    default:
      out = v.bytes;
  }
  return out;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KernelRef<KernelObject> hold;
  std::wstring path = PathOf(key, hold);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  // Outer backslashes are dropped so that the join yields exactly one. A null or empty subkey
  // reopens the key itself.
  std::wstring sub = subKey != nullptr ? subKey : L"";
  while (!sub.empty() && sub.front() == L'\\') sub.erase(sub.begin());
  while (!sub.empty() && sub.back() == L'\\') sub.pop_back();
  if (!sub.empty()) path += L"\\" + sub;
  // Nothing here is written back.
  if (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000u /* DELETE */ | 0x00040000u | 0x00080000u))
    return ERROR_ACCESS_DENIED;
  std::shared_ptr<MachineState> m = CurrentMachine();
  // A key exists only through the values at or below it, so even a root without values is not
  // found.
  if (!KeyExists(*m, path)) return ERROR_FILE_NOT_FOUND;
  auto* k = new RegistryKey(path);
  k->machine = m;
  *result = NewHandle(k);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  KernelRef<KernelObject> hold;
  std::wstring path = PathOf(key, hold);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  std::shared_ptr<MachineState> m;
  // A root has no object to remember a machine, so it reads the current one.
  if (auto* k = dynamic_cast<RegistryKey*>(hold.get())) m = k->machine;
  else m = CurrentMachine();
  // A null value name is searched as the empty name.
  std::wstring wantKey = Upper(path), wantName = Upper(valueName != nullptr ? valueName : L"");
  for (const MachineRegistryValue& v : m->description.registry) {
    if (Upper(v.key) != wantKey || Upper(v.name) != wantName) continue;
    std::vector<std::uint8_t> bytes = DataOf(v);
    if (type != nullptr) *type = v.type;
    // The caller's capacity is saved before *size is overwritten with the length needed. For 8
    // bytes of data and *size 4, *size becomes 8 and the call returns ERROR_MORE_DATA with data
    // untouched; a null data pointer just asks for the length.
    DWORD capacity = size != nullptr ? *size : 0;
    if (size != nullptr) *size = static_cast<DWORD>(bytes.size());
    if (data == nullptr) return ERROR_SUCCESS;
    if (capacity < bytes.size()) return ERROR_MORE_DATA;
    std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegCloseKey(HKEY key) {
  // The roots are constants with nothing to release, so closing them succeeds.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT || key == HKEY_USERS)
    return ERROR_SUCCESS;
  KernelRef<KernelObject> hold = ReferenceHandle(key);
  if (dynamic_cast<RegistryKey*>(hold.get()) == nullptr) return ERROR_INVALID_HANDLE;
  // Drops this function's own reference before the handle is closed.
  hold = KernelRef<KernelObject>();
  return CloseHandle(key) ? ERROR_SUCCESS : GetLastError();
}
