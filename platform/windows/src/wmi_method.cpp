// One method call on a WMI object: the method's in-parameters come from its
// class, are filled, and go to the object's own path; the reply gives the
// return value and the one out value.
#include "wmi_method.h"

#include <cwchar>

namespace {

// Runs a WMI method in three stages: ExecBcdMethod finds the target's class and the method's
// in-parameters, PutParameter fills the one parameter, and OutValue picks the result from the
// reply. ReturnedTrue and ObjectOfValue then let callers judge the return value and turn the out
// value into an object for the next call. A failed HRESULT ends the work at once and goes back to
// the caller.
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(WBEM_E_TYPE_MISMATCH);

// Puts the value with its own type; on a mismatch with the parameter's
// declared type, and on a second mismatch as text.
HRESULT PutParameter(IWbemClassObject* in, const WCHAR* parameter, const VARIANT& value) {
  HRESULT result = in->Put(parameter, 0, const_cast<VARIANT*>(&value), 0);
  if (result != kTypeMismatch) return result;
  CIMTYPE declared = CIM_EMPTY;
  result = in->Get(parameter, 0, nullptr, &declared, nullptr);
  if (FAILED(result)) return result;
  result = in->Put(parameter, 0, const_cast<VARIANT*>(&value), declared);
  if (result != kTypeMismatch) return result;
  OwnedVariant text;
  // Last try: the value as text, so a VT_I4 of 0 goes in as the string "0".
  result = VariantChangeType(&text.value, const_cast<VARIANT*>(&value), 0, VT_BSTR);
  if (FAILED(result)) return result;
  return in->Put(parameter, 0, &text.value, 0);
}

HRESULT TextProperty(IWbemClassObject* object, const WCHAR* name, OwnedVariant* text) {
  const HRESULT result = object->Get(name, 0, &text->value, nullptr, nullptr);
  if (FAILED(result)) return result;
  return V_VT(&text->value) == VT_BSTR && V_BSTR(&text->value) != nullptr ? S_OK : WMI_E_UNEXPECTED_REPLY;
}

// The reply's first own property other than the return value.
HRESULT OutValue(IWbemClassObject* reply, VARIANT* out) {
  // System properties such as __CLASS are left out, or one of them could be taken for the out
  // value.
  HRESULT result = reply->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
  if (FAILED(result)) return result;
  for (;;) {
    BSTR name = nullptr;
    OwnedVariant value;
    result = reply->Next(0, &name, &value.value, nullptr, nullptr);
    if (result != WBEM_S_NO_ERROR) break;
    const bool wanted = name != nullptr && std::wcscmp(name, L"ReturnValue") != 0;
    SysFreeString(name);
    if (wanted) {
      reply->EndEnumeration();
      // Copied because the enumerated value belongs to this pass of the loop.
      return VariantCopy(out, &value.value);
    }
  }
  reply->EndEnumeration();
  // Running out of properties is a success code, so it has to be turned into an error here: no out
  // value was found.
  return FAILED(result) ? result : WMI_E_UNEXPECTED_REPLY;
}

}  // namespace

HRESULT ExecBcdMethod(const BcdObject& target, const WCHAR* method, const WCHAR* parameter, const VARIANT& value,
                      VARIANT* out, VARIANT* returnValue) {
  if (!target.object || !target.services) return WMI_E_NO_OBJECT;
  OwnedVariant className;
  HRESULT result = TextProperty(target.object.get(), L"__CLASS", &className);
  if (FAILED(result)) return result;
  ComRef<IWbemClassObject> classObject;
  // The definition is fetched by class name because GetMethod works on a class, not on an
  // instance.
  result = target.services->GetObject(V_BSTR(&className.value), 0, nullptr, classObject.Out(), nullptr);
  if (FAILED(result)) return result;
  if (!classObject) return WMI_E_UNEXPECTED_REPLY;
  ComRef<IWbemClassObject> definition;
  result = classObject->GetMethod(method, 0, definition.Out(), nullptr);
  if (FAILED(result)) return result;
  ComRef<IWbemClassObject> in;
  // A method without in-parameters has no definition; the call then goes out with a null input and
  // the given value is not used.
  if (definition) {
    result = definition->SpawnInstance(0, in.Out());
    if (FAILED(result)) return result;
    result = PutParameter(in.get(), parameter, value);
    if (FAILED(result)) return result;
  }
  OwnedVariant path;
  // For an instance this is its key path, for a class its name, so static methods such as
  // OpenStore on BCDStore take the same route.
  result = TextProperty(target.object.get(), L"__RELPATH", &path);
  if (FAILED(result)) return result;
  const OwnedString methodName(method);
  ComRef<IWbemClassObject> reply;
  result = target.services->ExecMethod(V_BSTR(&path.value), methodName.value, 0, nullptr, in.get(), reply.Out(),
                                       nullptr);
  if (FAILED(result)) return result;
  if (!reply) return WMI_E_UNEXPECTED_REPLY;
  // Only handed over, not judged: a method that returned false still gives S_OK here, so callers
  // must ask ReturnedTrue.
  if (returnValue != nullptr) {
    result = reply->Get(L"ReturnValue", 0, returnValue, nullptr, nullptr);
    if (FAILED(result)) return result;
  }
  return out != nullptr ? OutValue(reply.get(), out) : S_OK;
}

bool ReturnedTrue(const VARIANT& returnValue) {
  // A value of another type, an empty one included, counts as not true.
  return V_VT(&returnValue) == VT_BOOL && V_BOOL(&returnValue) != VARIANT_FALSE;
}

HRESULT ObjectOfValue(const VARIANT& value, ComRef<IWbemClassObject>* object) {
  IUnknown* unknown = nullptr;
  if (V_VT(&value) == VT_UNKNOWN) unknown = V_UNKNOWN(&value);
  else if (V_VT(&value) == VT_DISPATCH) unknown = V_DISPATCH(&value);
  if (unknown == nullptr) return WMI_E_UNEXPECTED_REPLY;
  // QueryInterface adds a reference of its own, so the object outlives the variant it came from.
  return unknown->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(object->Out()));
}
