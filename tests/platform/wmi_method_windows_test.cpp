// One method call on a WMI object, as the boot manager's lookup makes it:
// on no object at all, and on what Wine's WMI serves (the registry
// provider's static method, a process's own), whose answers the registry
// and account calls check.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/windows/src/wmi_method.h"

namespace {

TEST(WmiMethod, NoObjectOrNoConnectionIsRefusedBeforeAnyCall) {
  OwnedVariant value;
  BcdObject none;
  EXPECT_EQ(ExecBcdMethod(none, L"OpenStore", L"File", value.value, nullptr, nullptr), WMI_E_NO_OBJECT);
  EXPECT_EQ(static_cast<DWORD>(WMI_E_NO_OBJECT), 0xAFFF0001u);
  EXPECT_EQ(static_cast<DWORD>(WMI_E_UNEXPECTED_REPLY), 0xAFFF0000u);
}

// The names of the keys right below HKEY_LOCAL_MACHINE, as the registry
// itself lists them.
std::set<std::wstring> MachineKeys() {
  std::set<std::wstring> names;
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    DWORD length = 256;
    if (RegEnumKeyExW(HKEY_LOCAL_MACHINE, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.insert(name);
  }
  return names;
}

// The object at `path` in a WMI namespace, with the connection it came
// through; the thread's object services are up while the fixture lives.
class WmiObject : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override {
    target_ = BcdObject();
    CoUninitialize();
  }
  void Open(const WCHAR* space, const std::wstring& path) {
    ComRef<IWbemLocator> locator;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(locator.Out())),
              S_OK);
    const OwnedString spaceName(space);
    ASSERT_EQ(locator->ConnectServer(spaceName.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     target_.services.Out()),
              S_OK);
    const OwnedString objectPath(path.c_str());
    ASSERT_EQ(target_.services->GetObject(objectPath.value, 0, nullptr, target_.object.Out(), nullptr), S_OK);
  }

  BcdObject target_;
};

TEST_F(WmiObject, AStaticMethodTakesItsParameterAndGivesItsOutValue) {
  ASSERT_NO_FATAL_FAILURE(Open(L"root\\default", L"StdRegProv"));
  // The root key as a 32-bit integer (the parameter is declared unsigned);
  // no subkey named is the root key itself.
  OwnedVariant root;
  V_VT(&root.value) = VT_I4;
  V_I4(&root.value) = static_cast<LONG>(0x80000002u);
  OwnedVariant names;
  OwnedVariant returned;
  ASSERT_EQ(ExecBcdMethod(target_, L"EnumKey", L"hDefKey", root.value, &names.value, &returned.value), S_OK);
  // The provider answers 0 for success, which is no "true".
  ASSERT_TRUE(V_VT(&returned.value) == VT_I4 || V_VT(&returned.value) == VT_UI4) << V_VT(&returned.value);
  EXPECT_EQ(V_I4(&returned.value), 0);
  EXPECT_FALSE(ReturnedTrue(returned.value));
  ASSERT_EQ(V_VT(&names.value), VT_ARRAY | VT_BSTR);
  SAFEARRAY* array = V_ARRAY(&names.value);
  LONG first = 0;
  LONG last = -1;
  ASSERT_EQ(SafeArrayGetLBound(array, 1, &first), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(array, 1, &last), S_OK);
  std::set<std::wstring> listed;
  for (LONG i = first; i <= last; ++i) {
    BSTR name = nullptr;
    ASSERT_EQ(SafeArrayGetElement(array, &i, &name), S_OK);
    listed.insert(name);
    SysFreeString(name);
  }
  const std::set<std::wstring> expected = MachineKeys();
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(listed, expected);
}

// The account name and domain of this process's user, as the account calls
// give them.
std::set<std::wstring> OwnAccountNames() {
  std::set<std::wstring> names;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return names;
  BYTE buffer[256];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    WCHAR name[256];
    WCHAR domain[256];
    DWORD nameLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &nameLength, domain,
                          &domainLength, &use)) {
      names.insert(name);
      names.insert(domain);
    }
  }
  CloseHandle(token);
  return names;
}

TEST_F(WmiObject, AnInstancesMethodWithoutParametersIsCalledAtItsOwnPath) {
  ASSERT_NO_FATAL_FAILURE(
    Open(L"root\\cimv2", L"Win32_Process.Handle=\"" + std::to_wstring(GetCurrentProcessId()) + L"\""));
  OwnedVariant unused;
  OwnedVariant owner;
  OwnedVariant returned;
  ASSERT_EQ(ExecBcdMethod(target_, L"GetOwner", L"none", unused.value, &owner.value, &returned.value), S_OK);
  EXPECT_EQ(V_I4(&returned.value), 0);
  ASSERT_EQ(V_VT(&owner.value), VT_BSTR);
  const std::set<std::wstring> expected = OwnAccountNames();
  EXPECT_EQ(expected.count(V_BSTR(&owner.value)), 1u) << V_BSTR(&owner.value);
}

}  // namespace
