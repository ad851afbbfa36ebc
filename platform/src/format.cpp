// The formatter behind FormatW, FormatString and every trace line: the
// Windows printf convention over type-tagged arguments, so a format that
// disagrees with its arguments prints a marker instead of reading garbage.
#include "platform/format.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/strings.h"

namespace {

// Expands a format string into a Sink, which writes either to a caller's fixed array or to a
// growing string. Run walks the format once, parses each conversion into a fresh Spec, takes
// arguments strictly left to right and hands the Spec and one argument to a Put function. Each of
// those checks the argument's kind before reading its value and pads its result to the width.
// FormatV and FormatStringV differ only in the Sink they build, and Run ends by calling Finish,
// which terminates a fixed array.
constexpr const WCHAR* kBadArgument = L"(?)";
constexpr const WCHAR* kMissingArgument = L"(missing)";

// Collects output into a fixed array or a string.
class Sink {
 public:
  Sink(WCHAR* out, size_t capacity) : out_(out), capacity_(capacity) {}
  explicit Sink(std::wstring* text) : text_(text) {}

  void Put(WCHAR c) {
    if (text_ != nullptr) {
      text_->push_back(c);
      return;
    }
    // One slot is held back for the terminator: a capacity of 5 takes four characters, and the
    // fifth only sets cut_. Later output is dropped, so the array keeps the start of the text.
    if (capacity_ == 0 || length_ + 1 >= capacity_) {
      cut_ = true;
      return;
    }
    out_[length_++] = c;
  }
  void Put(const WCHAR* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
  void Repeat(WCHAR c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  // The count excludes the terminator. Cut output gives -1, but the array still holds the
  // terminated part that fitted; with a capacity of 0 nothing is written to it.
  int Finish() {
    if (text_ != nullptr) return static_cast<int>(text_->size());
    if (capacity_ > 0) out_[length_] = 0;
    return cut_ ? -1 : static_cast<int>(length_);
  }

 private:
  WCHAR* out_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;
  bool cut_ = false;
  std::wstring* text_ = nullptr;
};

struct Spec {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = 0;
  int precision = -1;
  // Stays 32 for the "l" modifier, as a Windows long is 32 bits; only the I64, I, ll, z, j and t
  // forms raise it to 64.
  int bits = 32;  // integer width the conversion reads
  int charKind = 0;  // -1 narrow, 1 wide, 0 the conversion's default
};

void PadAndPut(Sink& sink, const Spec& spec, const WCHAR* body, size_t n) {
  // The comparison comes before the subtraction because n is unsigned. A body longer than the
  // width is put whole, and the padding here is spaces even when the zero flag is set.
  size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > n ? spec.width - n : 0;
  if (!spec.left) sink.Repeat(L' ', pad);
  sink.Put(body, n);
  if (spec.left) sink.Repeat(L' ', pad);
}

ULONGLONG Truncate(ULONGLONG v, int bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width returns early.
  if (bits >= 64) return v;
  return v & ((1ull << bits) - 1);
}

LONGLONG SignExtend(ULONGLONG v, int bits) {
  if (bits >= 64) return static_cast<LONGLONG>(v);
  ULONGLONG m = 1ull << (bits - 1);
  v = Truncate(v, bits);
  // Flipping the sign bit and subtracting it carries the sign upwards. For 8 bits, 0xFF ^ 0x80 is
  // 0x7F, and 0x7F - 0x80 is -1.
  return static_cast<LONGLONG>((v ^ m) - m);
}

void PutInteger(Sink& sink, const Spec& spec, WCHAR conv, const FormatArg& arg) {
  ULONGLONG raw;
  if (arg.kind == FormatArg::kSigned || arg.kind == FormatArg::kUnsigned) {
    raw = arg.u;
  } else if (arg.kind == FormatArg::kPointer && conv != L'd' && conv != L'i') {
    raw = reinterpret_cast<ULONGLONG>(arg.p);
  } else {
    // The 3 is the length of kBadArgument, here and in the other Put functions, so the two must
    // change together. The argument has already been taken, so later conversions still get their
    // own.
    PadAndPut(sink, spec, kBadArgument, 3);
    return;
  }
  bool negative = false;
  ULONGLONG magnitude;
  int base = 10;
  bool upper = false;
  if (conv == L'd' || conv == L'i') {
    LONGLONG v = SignExtend(raw, spec.bits);
    negative = v < 0;
    // Negating as unsigned also works for the lowest 64-bit value, whose positive counterpart a
    // LONGLONG can't hold.
    magnitude = negative ? 0ull - static_cast<ULONGLONG>(v) : static_cast<ULONGLONG>(v);
  } else {
    magnitude = Truncate(raw, spec.bits);
    if (conv == L'x') base = 16;
    if (conv == L'X') base = 16, upper = true;
    if (conv == L'o') base = 8;
  }
  WCHAR digits[72];
  int n = 0;
  const WCHAR* set = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  // Digits are stored lowest first and put in reverse at the end. Zero yields none here; the
  // minimum digit count supplies its "0", so a precision of 0 prints zero as no digits.
  for (ULONGLONG v = magnitude; v != 0; v /= base) digits[n++] = set[v % base];
  int minDigits = spec.precision >= 0 ? spec.precision : 1;
  // Together with the array of 72 this leaves room for the padded digits and an added octal zero.
  if (minDigits > 64) minDigits = 64;
  while (n < minDigits) digits[n++] = L'0';

  WCHAR prefix[3];
  int p = 0;
  if (negative) prefix[p++] = L'-';
  else if (spec.plus && (conv == L'd' || conv == L'i')) prefix[p++] = L'+';
  else if (spec.space && (conv == L'd' || conv == L'i')) prefix[p++] = L' ';
  if (spec.alt && magnitude != 0 && base == 16) prefix[p++] = L'0', prefix[p++] = upper ? L'X' : L'x';
  if (spec.alt && base == 8 && digits[n - 1] != L'0') digits[n++] = L'0';

  int total = p + n;
  int pad = spec.width > total ? spec.width - total : 0;
  // A precision or left alignment turns zero padding off. The zeros go between sign and digits:
  // "%08d" with -42 has a total of 3 and a pad of 5, giving "-0000042".
  bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
  if (!spec.left && !zeroPad) sink.Repeat(L' ', pad);
  sink.Put(prefix, p);
  if (zeroPad) sink.Repeat(L'0', pad);
  while (n > 0) sink.Put(digits[--n]);
  if (spec.left) sink.Repeat(L' ', pad);
}

void PutPointer(Sink& sink, const Spec& spec, const FormatArg& arg) {
  ULONGLONG v;
  if (arg.kind == FormatArg::kPointer) v = reinterpret_cast<ULONGLONG>(arg.p);
  else if (arg.kind == FormatArg::kWide) v = reinterpret_cast<ULONGLONG>(arg.w);
  else if (arg.kind == FormatArg::kNarrow) v = reinterpret_cast<ULONGLONG>(arg.n);
  else if (arg.kind == FormatArg::kSigned || arg.kind == FormatArg::kUnsigned) v = arg.u;
  else {
    PadAndPut(sink, spec, kBadArgument, 3);
    return;
  }
  WCHAR body[16];
  // Filled from the last place back, four bits a step, so the result is always 16 upper-case
  // digits with leading zeros.
  for (int i = 15; i >= 0; --i, v >>= 4) body[i] = L"0123456789ABCDEF"[v & 15];
  PadAndPut(sink, spec, body, 16);
}

void PutString(Sink& sink, const Spec& spec, bool narrowByDefault, const FormatArg& arg) {
  // Declared outside the branch because text points into it until the final PadAndPut.
  std::wstring converted;
  const WCHAR* text;
  if (arg.kind == FormatArg::kWide) {
    text = arg.w;
  } else if (arg.kind == FormatArg::kNarrow) {
    if (arg.n != nullptr) converted = Utf8ToWide(arg.n);
    text = arg.n != nullptr ? converted.c_str() : nullptr;
  } else if (arg.kind == FormatArg::kPointer && arg.p == nullptr) {
    text = nullptr;
  } else {
    PadAndPut(sink, spec, kBadArgument, 3);
    return;
  }
  (void)narrowByDefault;  // the argument's own kind decides how its bytes are read
  if (text == nullptr) text = L"(null)";
  // Precision counts wide characters after conversion, not the UTF-8 bytes of a narrow argument.
  size_t n = 0;
  while (text[n] != 0 && (spec.precision < 0 || n < static_cast<size_t>(spec.precision))) ++n;
  PadAndPut(sink, spec, text, n);
}

void PutChar(Sink& sink, const Spec& spec, bool narrow, const FormatArg& arg) {
  if (arg.kind != FormatArg::kSigned && arg.kind != FormatArg::kUnsigned) {
    PadAndPut(sink, spec, kBadArgument, 3);
    return;
  }
  // Narrow keeps only the low byte, so 0x141 prints as 0x41, "A".
  WCHAR c = narrow ? static_cast<WCHAR>(static_cast<unsigned char>(arg.u))
                   : static_cast<WCHAR>(static_cast<uint32_t>(arg.u));
  PadAndPut(sink, spec, &c, 1);
}

void PutDouble(Sink& sink, const Spec& spec, WCHAR conv, const FormatArg& arg) {
  double v;
  if (arg.kind == FormatArg::kDouble) v = arg.d;
  else if (arg.kind == FormatArg::kSigned) v = static_cast<double>(arg.s);
  else if (arg.kind == FormatArg::kUnsigned) v = static_cast<double>(arg.u);
  else {
    PadAndPut(sink, spec, kBadArgument, 3);
    return;
  }
  char format[32];
  int f = 0;
  format[f++] = '%';
  if (spec.left) format[f++] = '-';
  if (spec.zero) format[f++] = '0';
  if (spec.plus) format[f++] = '+';
  if (spec.space) format[f++] = ' ';
  if (spec.alt) format[f++] = '#';
  format[f] = 0;
  // These caps keep the result inside body: the largest double under "%f" needs 309 digits, a
  // point, 64 decimals and a sign, 375 characters, and the width adds padding only up to 512.
  int width = spec.width > 512 ? 512 : spec.width;
  int precision = spec.precision > 64 ? 64 : spec.precision;
  char body[700];
  char conversion[2] = {static_cast<char>(conv), 0};
  if (precision >= 0) {
    std::snprintf(body, sizeof body, (std::string(format) + "*.*" + conversion).c_str(), width, precision, v);
  } else {
    std::snprintf(body, sizeof body, (std::string(format) + "*" + conversion).c_str(), width, v);
  }
  for (const char* c = body; *c; ++c) sink.Put(static_cast<WCHAR>(*c));
}

int Run(Sink& sink, const WCHAR* format, const FormatArg* args, size_t count) {
  if (format == nullptr) return sink.Finish();
  size_t next = 0;
  // Running out gives null without moving next. Width and precision stars draw from the same list,
  // ahead of the value they apply to.
  auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
  for (const WCHAR* f = format; *f;) {
    if (*f != L'%') {
      sink.Put(*f++);
      continue;
    }
    // Kept so that an unfinished or unknown conversion can be printed exactly as written.
    const WCHAR* start = f++;
    if (*f == L'%') {
      sink.Put(L'%');
      ++f;
      continue;
    }
    Spec spec;
    for (;; ++f) {
      if (*f == L'-') spec.left = true;
      else if (*f == L'0') spec.zero = true;
      else if (*f == L'+') spec.plus = true;
      else if (*f == L' ') spec.space = true;
      else if (*f == L'#') spec.alt = true;
      else break;
    }
    if (*f == L'*') {
      const FormatArg* a = take();
      if (a != nullptr && (a->kind == FormatArg::kSigned || a->kind == FormatArg::kUnsigned)) {
        LONGLONG w = SignExtend(a->u, 32);
        // A negative starred width means left alignment with its absolute value. Negating in 64
        // bits can't overflow for any 32-bit input.
        if (w < 0) spec.left = true, w = -w;
        spec.width = static_cast<int>(w > 4096 ? 4096 : w);
      }
      ++f;
    } else {
      while (*f >= L'0' && *f <= L'9') {
        spec.width = spec.width * 10 + (*f - L'0');
        // Capping after every digit keeps the next multiplication from overflowing, while the loop
        // still consumes the rest of the number.
        if (spec.width > 4096) spec.width = 4096;
        ++f;
      }
    }
    if (*f == L'.') {
      ++f;
      // A point with no digits after it means precision 0, so "%.s" prints an empty string.
      spec.precision = 0;
      if (*f == L'*') {
        const FormatArg* a = take();
        if (a != nullptr && (a->kind == FormatArg::kSigned || a->kind == FormatArg::kUnsigned)) {
          LONGLONG p = SignExtend(a->u, 32);
          // A negative starred precision counts as none given.
          spec.precision = p < 0 ? -1 : static_cast<int>(p > 4096 ? 4096 : p);
        }
        ++f;
      } else {
        while (*f >= L'0' && *f <= L'9') {
          spec.precision = spec.precision * 10 + (*f - L'0');
          if (spec.precision > 4096) spec.precision = 4096;
          ++f;
        }
      }
    }
    // Length modifiers, Windows and C forms.
    if (f[0] == L'I' && f[1] == L'6' && f[2] == L'4') spec.bits = 64, f += 3;
    else if (f[0] == L'I' && f[1] == L'3' && f[2] == L'2') spec.bits = 32, f += 3;
    else if (f[0] == L'I') spec.bits = 64, f += 1;
    else if (f[0] == L'l' && f[1] == L'l') spec.bits = 64, f += 2;
    else if (f[0] == L'h' && f[1] == L'h') spec.bits = 8, spec.charKind = -1, f += 2;
    else if (f[0] == L'h') spec.bits = 16, spec.charKind = -1, f += 1;
    else if (f[0] == L'l' || f[0] == L'w') spec.charKind = 1, f += 1;
    else if (f[0] == L'z' || f[0] == L'j' || f[0] == L't') spec.bits = 64, f += 1;
    else if (f[0] == L'L') f += 1;

    WCHAR conv = *f;
    // This test must precede the wcschr look-up, which would find the set's own terminator for a
    // zero character and take it as known.
    if (conv == 0) {
      // A lone '%' at the end is printed as it stands.
      sink.Put(start, f - start);
      break;
    }
    ++f;
    const bool known = wcschr(L"diuxXocCsSpfFeEgGaA", conv) != nullptr;
    // No value argument is taken for an unknown conversion, though any stars before it have used
    // theirs.
    if (!known) {
      sink.Put(start, f - start);
      continue;
    }
    const FormatArg* arg = take();
    if (arg == nullptr) {
      PadAndPut(sink, spec, kMissingArgument, wcslen(kMissingArgument));
      continue;
    }
    switch (conv) {
      case L'd': case L'i': case L'u': case L'x': case L'X': case L'o':
        PutInteger(sink, spec, conv, *arg);
        break;
      case L'c':
        PutChar(sink, spec, spec.charKind < 0, *arg);
        break;
      case L'C':
        // The capital form is narrow unless "l" or "w" made it wide, while "%c" is wide unless "h"
        // made it narrow.
        PutChar(sink, spec, spec.charKind <= 0, *arg);
        break;
      case L's':
        PutString(sink, spec, spec.charKind < 0, *arg);
        break;
      case L'S':
        PutString(sink, spec, spec.charKind <= 0, *arg);
        break;
      case L'p':
        PutPointer(sink, spec, *arg);
        break;
      default:
        PutDouble(sink, spec, conv, *arg);
        break;
    }
  }
  return sink.Finish();
}

}  // namespace

int FormatV(WCHAR* out, size_t capacity, const WCHAR* format, const FormatArg* args, size_t count) {
  Sink sink(out, capacity);
  return Run(sink, format, args, count);
}

std::wstring FormatStringV(const WCHAR* format, const FormatArg* args, size_t count) {
  std::wstring text;
  Sink sink(&text);
  // The returned length isn't needed, as a string Sink never cuts.
  Run(sink, format, args, count);
  return text;
}
