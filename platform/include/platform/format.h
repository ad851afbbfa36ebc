// The system's printf convention, type-checked: in a wide format %s is a wide
// string and %S a narrow one, %I64u/%I64d/%I64x/%I64X are 64-bit, %Iu/%Id/%Ix
// pointer-sized; also %u %d %i %x %X %o %p %c %C %f %e %g %%, the flags - 0 + space #,
// width and precision (both may be *). An argument of the wrong kind prints
// as "(?)" and a missing one as "(missing)", so a bad format never crashes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/types.h"

// One argument of a format call, with its kind kept so the formatter can check it.
struct FormatArg {
  enum Kind : int { kSigned, kUnsigned, kDouble, kWide, kNarrow, kPointer };
  Kind kind;
  int size;  // bytes of an integer argument: 1, 2, 4 or 8
  union {
    LONGLONG s;
    ULONGLONG u;
    double d;
    const WCHAR* w;
    const char* n;
    const void* p;
  };

  FormatArg(const WCHAR* v) : kind(kWide), size(8), w(v) {}
  FormatArg(WCHAR* v) : kind(kWide), size(8), w(v) {}
  FormatArg(const char* v) : kind(kNarrow), size(8), n(v) {}
  FormatArg(char* v) : kind(kNarrow), size(8), n(v) {}
  FormatArg(const std::wstring& v) : kind(kWide), size(8), w(v.c_str()) {}
  FormatArg(const std::string& v) : kind(kNarrow), size(8), n(v.c_str()) {}
  FormatArg(std::nullptr_t) : kind(kPointer), size(8), p(nullptr) {}
  FormatArg(bool v) : kind(kSigned), size(4), s(v ? 1 : 0) {}
  FormatArg(float v) : kind(kDouble), size(8), d(v) {}
  FormatArg(double v) : kind(kDouble), size(8), d(v) {}
  FormatArg(long double v) : kind(kDouble), size(8), d(static_cast<double>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
  FormatArg(T v) : size(static_cast<int>(sizeof(T))) {
    if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      Set(static_cast<U>(v));
    } else {
      Set(v);
    }
  }
  template <class T, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char> &&
                                          !std::is_same_v<std::remove_cv_t<T>, WCHAR>, int> = 0>
  FormatArg(T* v) : kind(kPointer), size(8), p(v) {}

 private:
  template <class T>
  void Set(T v) {
    if constexpr (std::is_same_v<T, wchar_t>) {
      kind = kUnsigned;
      u = static_cast<ULONGLONG>(static_cast<std::make_unsigned_t<wchar_t>>(v));
    } else if constexpr (std::is_signed_v<T>) {
      kind = kSigned;
      s = static_cast<LONGLONG>(v);
    } else {
      kind = kUnsigned;
      u = static_cast<ULONGLONG>(v);
    }
  }
};

// Formats into out (capacity characters, terminator included). Returns the
// characters written, or -1 when the text was cut; out always holds what fits
// and is terminated (when capacity is at least 1).
int FormatV(WCHAR* out, size_t capacity, const WCHAR* format, const FormatArg* args, size_t count);

// Formats into a growing string.
std::wstring FormatStringV(const WCHAR* format, const FormatArg* args, size_t count);

template <class... A>
int FormatW(WCHAR* out, size_t capacity, const WCHAR* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatV(out, capacity, format, nullptr, 0);
  } else {
    const FormatArg packed[] = {FormatArg(args)...};
    return FormatV(out, capacity, format, packed, sizeof...(A));
  }
}

template <class... A>
std::wstring FormatString(const WCHAR* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatStringV(format, nullptr, 0);
  } else {
    const FormatArg packed[] = {FormatArg(args)...};
    return FormatStringV(format, packed, sizeof...(A));
  }
}
