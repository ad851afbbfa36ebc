// Internal: the object services' pieces the boot manager's lookup is made of:
// owned interface and value holders, and one method call on a WMI object.
#pragma once

#include "platform/types.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <utility>

// No connection or no object to call a method on.
constexpr HRESULT WMI_E_NO_OBJECT = static_cast<HRESULT>(0xAFFF0001);
// A reply of a type the caller does not take.
constexpr HRESULT WMI_E_UNEXPECTED_REPLY = static_cast<HRESULT>(0xAFFF0000);

// One reference to an interface, released with the holder.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComRef& operator=(ComRef other) {
    std::swap(p_, other.p_);
    return *this;
  }
  // Where a call puts a new reference (the old one is let go first).
  T** Out() {
    Reset();
    return &p_;
  }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A VARIANT cleared with the holder.
struct OwnedVariant {
  OwnedVariant() { VariantInit(&value); }
  ~OwnedVariant() { VariantClear(&value); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  VARIANT value;
};

// A BSTR freed with the holder.
struct OwnedString {
  explicit OwnedString(const WCHAR* text) : value(SysAllocString(text)) {}
  ~OwnedString() { SysFreeString(value); }
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;
  BSTR value;
};

// A boot configuration object: its WMI object, the connection it came
// through, and the element type asked of it (the application device).
struct BcdObject {
  ComRef<IWbemClassObject> object;
  ComRef<IWbemServices> services;
  DWORD elementType = 0x11000001;
};

// Calls `method` on the holder's object with its one in-parameter set to
// `value`, reads the reply's "ReturnValue" into *returnValue (when asked)
// and its one out value into *out (when asked): WMI_E_NO_OBJECT without an
// object or connection, the call's error, or WMI_E_UNEXPECTED_REPLY.
HRESULT ExecBcdMethod(const BcdObject& target, const WCHAR* method, const WCHAR* parameter, const VARIANT& value,
                      VARIANT* out, VARIANT* returnValue);
// Whether a method's return value says it succeeded (the store's methods
// answer true or false).
bool ReturnedTrue(const VARIANT& returnValue);
// The object behind an interface value (VT_UNKNOWN or VT_DISPATCH).
HRESULT ObjectOfValue(const VARIANT& value, ComRef<IWbemClassObject>* object);
