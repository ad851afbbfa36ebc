/*
 * Checks the printf-style formatter through its three entry points: one returns a string, one
 * fills a fixed buffer from typed arguments, and one fills a buffer from a ready-made argument
 * array. The arguments carry their own type, so most cases pin down what happens when that type
 * and the conversion letter agree, differ in width, or clash. The rest cover the limits: short
 * buffers, absent arguments and absurd widths.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/format.h"

namespace {

// The text in actual is produced while the table is being built, so every format call has run
// before the first comparison.
struct Row {
  const wchar_t* expected;
  std::wstring actual;
};

TEST(Format, ConversionsAndFlags) {
  const wchar_t* wide = L"disk";
  const char* narrow = "vol\xC3\xA9";  // UTF-8 e-acute
  void* pointer = reinterpret_cast<void*>(0x12FF40);
  // The low half is 0x9ABCDEF0, or 2596069104, which is what plain %u must print. The 64-bit
  // conversions print all sixteen hex digits.
  unsigned long long big = 0x123456789ABCDEF0ull;
  const Row rows[] = {
      {L"disk", FormatString(L"%s", wide)},
      {L"vol\u00E9", FormatString(L"%S", narrow)},
      {L"vol\u00E9", FormatString(L"%hs", narrow)},
      {L"disk", FormatString(L"%ls", wide)},
      {L"[  disk]", FormatString(L"[%6s]", wide)},
      {L"[disk  ]", FormatString(L"[%-6s]", wide)},
      {L"[di]", FormatString(L"[%.2s]", wide)},
      {L"(null)", FormatString(L"%s", static_cast<const wchar_t*>(nullptr))},
      {L"18446744073709551615", FormatString(L"%I64u", ~0ull)},
      {L"-9223372036854775808", FormatString(L"%I64d", static_cast<long long>(0x8000000000000000ull))},
      {L"123456789ABCDEF0", FormatString(L"%I64X", big)},
      {L"123456789abcdef0", FormatString(L"%I64x", big)},
      {L"123456789ABCDEF0", FormatString(L"%llX", big)},
      {L"1311768467463790320", FormatString(L"%Iu", static_cast<size_t>(big))},
      {L"4294967295", FormatString(L"%u", -1)},
      {L"-1", FormatString(L"%d", -1)},
      {L"-7", FormatString(L"%i", -7)},
      {L"2596069104", FormatString(L"%u", big)},  // a 32-bit conversion reads 32 bits
      {L"ff", FormatString(L"%x", 255)},
      {L"FF", FormatString(L"%X", 255u)},
      {L"0x00000FF", FormatString(L"0x%07X", 255)},
      {L"0x000000FF", FormatString(L"0x%08X", 0xFFu)},
      {L"[   42]", FormatString(L"[%5d]", 42)},
      {L"[42   ]", FormatString(L"[%-5d]", 42)},
      {L"[-0042]", FormatString(L"[%05d]", -42)},
      {L"[+42]", FormatString(L"[%+d]", 42)},
      {L"[ 42]", FormatString(L"[% d]", 42)},
      {L"[  007]", FormatString(L"[%5.3d]", 7)},
      {L"0x1f", FormatString(L"%#x", 31)},
      {L"17", FormatString(L"%o", 15)},
      {L"[   42]", FormatString(L"[%*d]", 5, 42)},
      {L"[di]", FormatString(L"[%.*s]", 2, wide)},
      {L"000000000012FF40", FormatString(L"%p", pointer)},
      {L"0000000000000000", FormatString(L"%p", nullptr)},
      {L"A", FormatString(L"%c", L'A')},
      {L"\u00E9", FormatString(L"%c", L'\u00E9')},
      {L"Z", FormatString(L"%C", 'Z')},
      {L"100%", FormatString(L"%u%%", 100)},
      {L"3.14", FormatString(L"%.2f", 3.14159)},
      {L"  2.5", FormatString(L"%5.1f", 2.5)},
      {L"1 2 3", FormatString(L"%u %I64u %Iu", 1u, 2ull, static_cast<size_t>(3))},
      {L"%q", FormatString(L"%q")},
      {L"trail %", FormatString(L"trail %")},
      {L"255", FormatString(L"%u", static_cast<unsigned char>(255))},
      {L"-3", FormatString(L"%d", static_cast<short>(-3))},
      {L"true 1", FormatString(L"true %d", true)},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected);
}

TEST(Format, MismatchedAndMissingArgumentsDoNotCrash) {
  // The number must not be taken for a string pointer. A clash of types puts a marker in the text
  // and formatting goes on.
  EXPECT_EQ(FormatString(L"%s", 42), L"(?)");
  EXPECT_EQ(FormatString(L"%d", L"text"), L"(?)");
  EXPECT_EQ(FormatString(L"%u", 2.5), L"(?)");
  EXPECT_EQ(FormatString(L"%c", L"x"), L"(?)");
  EXPECT_EQ(FormatString(L"%s and %u"), L"(missing) and (missing)");
  EXPECT_EQ(FormatString(L"%u %u", 1u), L"1 (missing)");
  // A narrow string given to %s is still read as what it is.
  EXPECT_EQ(FormatString(L"%s", "abc"), L"abc");
  EXPECT_EQ(FormatString(L"%S", L"abc"), L"abc");
  // Arguments that no conversion asks for are ignored.
  EXPECT_EQ(FormatString(L"extra", 1, 2), L"extra");
}

TEST(Format, FixedBufferCutsAndTerminates) {
  wchar_t out[8];
  // The size counts the terminator and the result does not: "12-ab" returns 5 and occupies six of
  // the eight elements.
  EXPECT_EQ(FormatW(out, 8, L"%u-%s", 12u, L"ab"), 5);
  EXPECT_STREQ(out, L"12-ab");
  EXPECT_EQ(FormatW(out, 8, L"%s", L"0123456789"), -1);
  EXPECT_STREQ(out, L"0123456");  // seven characters and the terminator
  EXPECT_EQ(FormatW(out, 7, L"abcdef"), 6);  // exactly fits
  EXPECT_STREQ(out, L"abcdef");
  // One element has room for the terminator alone, so the text is cut to nothing and the call
  // reports -1.
  EXPECT_EQ(FormatW(out, 1, L"x"), -1);
  EXPECT_STREQ(out, L"");
  EXPECT_EQ(FormatW(out, 8, nullptr), 0);
  EXPECT_STREQ(out, L"");
}

TEST(Format, HugeWidthIsBounded) {
  // The width is capped instead of being honoured with a billion characters. The digit must
  // survive at the end, so the cap may shorten only the padding before it.
  std::wstring text = FormatString(L"%999999999d", 1);
  EXPECT_LE(text.size(), 4097u);
  EXPECT_EQ(text.back(), L'1');
}

TEST(Format, ForwardsThroughFormatV) {
  const std::wstring y = L"y";
  FormatArg args[] = {FormatArg(7u), FormatArg(L"x"), FormatArg(y)};
  wchar_t out[32];
  EXPECT_EQ(FormatV(out, 32, L"%u%s%s", args, 3), 3);
  EXPECT_STREQ(out, L"7xy");
  // A scoped enum has no implicit conversion to a number, so the argument type has to accept it
  // explicitly and print its underlying value.
  enum class Code : unsigned { Five = 5 };
  EXPECT_EQ(FormatString(L"%u", Code::Five), L"5");
  // The array has sixteen elements, but only the five before its terminator may be printed.
  wchar_t name[16] = L"array";
  EXPECT_EQ(FormatString(L"%s", name), L"array");
}

}  // namespace
