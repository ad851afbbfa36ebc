// The Windows Boot Manager's device, from the boot configuration store that
// WMI serves in "root\WMI": the store's boot-manager object, its application
// device element, and that device's NT path. The thread's object services
// are set up around the lookup and left as the caller had them.
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/sysinfo.h"
#include "wmi_method.h"

namespace {

constexpr WCHAR kBootManagerObjectId[] = L"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

std::mutex g_testPathLock;
std::wstring g_testPath;
bool g_testPathSet = false;

struct Lookup {
  DWORD step = BOOT_MANAGER_STEP_NONE;
  HRESULT result = S_OK;
  std::wstring path;
};

HRESULT Fail(Lookup* lookup, DWORD step, HRESULT result) {
  lookup->step = step;
  lookup->result = result;
  return result;
}

// Calls a method whose out value is one object, which must report success.
HRESULT ObjectFromMethod(const BcdObject& target, const WCHAR* method, const WCHAR* parameter, const VARIANT& value,
                         BcdObject* object) {
  OwnedVariant out;
  OwnedVariant returned;
  HRESULT result = ExecBcdMethod(target, method, parameter, value, &out.value, &returned.value);
  if (FAILED(result)) return result;
  if (!ReturnedTrue(returned.value)) return WMI_E_UNEXPECTED_REPLY;
  result = ObjectOfValue(out.value, &object->object);
  if (FAILED(result)) return result;
  object->services = target.services;
  return S_OK;
}

// The connection to "root\WMI" and the system store, opened through the
// store class's static method.
HRESULT OpenStore(BcdObject* store) {
  HRESULT result = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // Someone in the process set the security up already: theirs stands.
  if (FAILED(result) && result != RPC_E_TOO_LATE) return result;
  ComRef<IWbemLocator> locator;
  result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_SERVER, IID_IWbemLocator,
                            reinterpret_cast<void**>(locator.Out()));
  if (FAILED(result)) return result;
  BcdObject storeClass;
  const OwnedString space(L"root\\WMI");
  result = locator->ConnectServer(space.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                  storeClass.services.Out());
  if (FAILED(result)) return result;
  result = CoSetProxyBlanket(storeClass.services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                             RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(result)) return result;
  const OwnedString className(L"BCDStore");
  result = storeClass.services->GetObject(className.value, 0, nullptr, storeClass.object.Out(), nullptr);
  if (FAILED(result)) return result;
  OwnedVariant file;
  V_VT(&file.value) = VT_BSTR;
  V_BSTR(&file.value) = SysAllocString(L"");  // the system store
  return ObjectFromMethod(storeClass, L"OpenStore", L"File", file.value, store);
}

// The store object whose "Id" is the boot manager's, or ERROR_NOT_SUPPORTED
// (as a result) when the store has none.
HRESULT FindBootManager(const BcdObject& store, BcdObject* bootManager) {
  OwnedVariant type;
  V_VT(&type.value) = VT_I4;
  V_I4(&type.value) = 0;
  OwnedVariant objects;
  OwnedVariant returned;
  HRESULT result = ExecBcdMethod(store, L"EnumerateObjects", L"Type", type.value, &objects.value, &returned.value);
  if (FAILED(result)) return result;
  const VARTYPE kind = V_VT(&objects.value);
  if (!ReturnedTrue(returned.value) || (kind != (VT_ARRAY | VT_UNKNOWN) && kind != (VT_ARRAY | VT_DISPATCH)) ||
      V_ARRAY(&objects.value) == nullptr || SafeArrayGetDim(V_ARRAY(&objects.value)) != 1)
    return WMI_E_UNEXPECTED_REPLY;
  SAFEARRAY* array = V_ARRAY(&objects.value);
  LONG first = 0;
  LONG last = -1;
  result = SafeArrayGetLBound(array, 1, &first);
  if (SUCCEEDED(result)) result = SafeArrayGetUBound(array, 1, &last);
  if (FAILED(result)) return result;
  for (LONG i = first; i <= last; ++i) {
    OwnedVariant entry;
    V_VT(&entry.value) = static_cast<VARTYPE>(kind & ~VT_ARRAY);
    // Both kinds are one interface pointer, which the holder releases.
    result = SafeArrayGetElement(array, &i, &V_UNKNOWN(&entry.value));
    if (FAILED(result)) return result;
    ComRef<IWbemClassObject> object;
    if (FAILED(ObjectOfValue(entry.value, &object))) continue;
    OwnedVariant id;
    if (FAILED(object->Get(L"Id", 0, &id.value, nullptr, nullptr)) || V_VT(&id.value) != VT_BSTR ||
        V_BSTR(&id.value) == nullptr || std::wcscmp(V_BSTR(&id.value), kBootManagerObjectId) != 0)
      continue;
    bootManager->object = object;
    bootManager->services = store.services;
    return S_OK;
  }
  return static_cast<HRESULT>(ERROR_NOT_SUPPORTED);
}

// The NT path of the boot manager's application device.
HRESULT DevicePath(const BcdObject& bootManager, std::wstring* path) {
  OwnedVariant type;
  V_VT(&type.value) = VT_I4;
  V_I4(&type.value) = static_cast<LONG>(bootManager.elementType);
  BcdObject element;
  HRESULT result = ObjectFromMethod(bootManager, L"GetElement", L"Type", type.value, &element);
  if (FAILED(result)) return result;
  OwnedVariant device;
  result = element.object->Get(L"Device", 0, &device.value, nullptr, nullptr);
  if (FAILED(result)) return result;
  ComRef<IWbemClassObject> deviceObject;
  result = ObjectOfValue(device.value, &deviceObject);
  if (FAILED(result)) return result;
  OwnedVariant text;
  result = deviceObject->Get(L"Path", 0, &text.value, nullptr, nullptr);
  if (FAILED(result)) return result;
  if (V_VT(&text.value) != VT_BSTR || V_BSTR(&text.value) == nullptr) return WMI_E_UNEXPECTED_REPLY;
  path->assign(V_BSTR(&text.value), SysStringLen(V_BSTR(&text.value)));
  return S_OK;
}

void FindDevicePath(Lookup* lookup) {
  {
    const std::lock_guard<std::mutex> hold(g_testPathLock);
    if (g_testPathSet) {
      lookup->path = g_testPath;
      return;
    }
  }
  BcdObject store;
  HRESULT result = OpenStore(&store);
  if (FAILED(result)) {
    Fail(lookup, BOOT_MANAGER_STEP_STORE, result);
    return;
  }
  BcdObject bootManager;
  result = FindBootManager(store, &bootManager);
  if (result != S_OK) {
    Fail(lookup, BOOT_MANAGER_STEP_OBJECT, result);
    return;
  }
  result = DevicePath(bootManager, &lookup->path);
  if (FAILED(result)) Fail(lookup, BOOT_MANAGER_STEP_DEVICE, result);
}

}  // namespace

void SetBootManagerDevicePathForTest(LPCWSTR path) {
  const std::lock_guard<std::mutex> hold(g_testPathLock);
  g_testPathSet = path != nullptr;
  g_testPath = path != nullptr ? path : L"";
}

DWORD QueryBootManagerDevicePath(LPWSTR path, DWORD capacity, DWORD* failedStep) {
  if (failedStep != nullptr) *failedStep = BOOT_MANAGER_STEP_NONE;
  if (path != nullptr && capacity > 0) path[0] = 0;
  Lookup lookup;
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread already in another mode keeps it; the lookup works there too.
  if (FAILED(initialized) && initialized != RPC_E_CHANGED_MODE) {
    Fail(&lookup, BOOT_MANAGER_STEP_COM, initialized);
  } else {
    FindDevicePath(&lookup);
    if (SUCCEEDED(initialized)) CoUninitialize();
  }
  if (lookup.step != BOOT_MANAGER_STEP_NONE) {
    if (failedStep != nullptr) *failedStep = lookup.step;
    return static_cast<DWORD>(lookup.result);
  }
  if (path == nullptr || lookup.path.size() + 1 > capacity) return ERROR_INSUFFICIENT_BUFFER;
  std::wmemcpy(path, lookup.path.c_str(), lookup.path.size() + 1);
  return ERROR_SUCCESS;
}
