/*
 * Checks GUID text and bytes, then conversions between wide text, UTF-8 and UTF-16, against fixed
 * expected values. The GUID tests go from text to memory and back, so they pin the byte layout as
 * well as the spelling. The text tests cover whole characters, malformed input and buffers too
 * small for the result, where the return value tells what happened. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/errors.h"
#include "platform/strings.h"
#include "platform/uuid.h"

namespace {

// The system's RPC_WSTR is a mutable pointer, on Windows to unsigned short.
RPC_STATUS UuidFromText(const wchar_t* text, UUID* uuid) {
  return UuidFromStringW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(text)), uuid);
}

TEST(Uuid, TextRoundTripKeepsWindowsByteOrder) {
  GUID g;
  ASSERT_EQ(UuidFromText(L"00112233-4455-6677-8899-aabbccddeeff", &g), RPC_S_OK);
  // The first three fields are stored little-endian, so 00112233 becomes 33 22 11 00; the last
  // eight bytes keep the order of the text.
  const unsigned char expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(std::memcmp(&g, expected, 16), 0);
  EXPECT_EQ(GuidToString(g), L"00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(GuidToString(g, true, true), L"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  wchar_t text[39];
  // 38 characters with the braces plus the terminator make 39, so a buffer of 38 gets 0.
  EXPECT_EQ(StringFromGUID2(g, text, 39), 39);
  EXPECT_STREQ(text, L"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
  GUID back;
  ASSERT_TRUE(GuidFromString(L"{00112233-4455-6677-8899-AABBCCDDEEFF}", &back));
  EXPECT_EQ(back, g);
}

TEST(Uuid, MalformedTextIsRefused) {
  // In turn: empty, one digit short, one digit too many, a wrong separator, a digit that is not
  // hexadecimal, and braces, which GuidFromString takes but this call does not.
  const wchar_t* bad[] = {L"", L"00112233-4455-6677-8899-aabbccddeef",   L"00112233-4455-6677-8899-aabbccddeeff0",
                          L"00112233x4455-6677-8899-aabbccddeeff", L"0011223g-4455-6677-8899-aabbccddeeff",
                          L"{00112233-4455-6677-8899-aabbccddeeff}"};
  GUID g;
  for (const wchar_t* text : bad) EXPECT_EQ(UuidFromText(text, &g), RPC_S_INVALID_STRING_UUID) << text;
  EXPECT_FALSE(GuidFromString(L"{00112233-4455-6677-8899-aabbccddeeff", &g));
  // Null text is not an error: it succeeds and gives the nil UUID.
  ASSERT_EQ(UuidFromText(nullptr, &g), RPC_S_OK);
  EXPECT_EQ(g, GUID_NULL);
}

TEST(Uuid, CreateGivesDistinctVersion4Values) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g;
    ASSERT_EQ(UuidCreate(&g), RPC_S_OK);
    // The top four bits of Data3 hold the version, the top two bits of Data4[0] the variant,
    // binary 10.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(GuidToString(g));
  }
  // The set drops duplicates, so 64 entries mean that no value came twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Text, Utf8AndUtf16Conversions) {
  const std::wstring text = L"A\u00E9\u20AC\U0001F600";
  EXPECT_EQ(WideToUtf8(text), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToWide("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), text);
  std::u16string units = WideToUtf16(text);
  // Three characters take one unit each and U+1F600 takes two. Less 0x10000 it is 0xF600: the
  // upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give DE00.
  ASSERT_EQ(units.size(), 5u);
  EXPECT_EQ(units[3], 0xD83D);
  EXPECT_EQ(units[4], 0xDE00);
  EXPECT_EQ(Utf16ToWide(units), text);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
  // The literal is split because b is a hexadecimal digit and would otherwise join the \xFF
  // escape.
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(Utf8ToWide("\xE2\x82"), L"\uFFFD\uFFFD");      // cut sequence
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), L"\uFFFD");            // over-long form
  EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), L"\uFFFD");        // encoded surrogate
  EXPECT_EQ(Utf16ToWide(std::u16string(1, u'\xD800')), L"\uFFFD");  // lone surrogate
}

TEST(Text, FixedUtf16LeFields) {
  unsigned char field[8];
  // The filler shows that the units behind the text are really zeroed.
  std::memset(field, 0xAA, sizeof field);
  EXPECT_EQ(WideToUtf16Le(L"ab", field, 4), 2);
  const unsigned char expected[8] = {'a', 0, 'b', 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(field, expected, 8), 0);
  EXPECT_EQ(Utf16LeToWide(field, 4), L"ab");
  // A full field has no terminator and is read up to its size.
  EXPECT_EQ(WideToUtf16Le(L"wxyz", field, 4), 4);
  EXPECT_EQ(Utf16LeToWide(field, 4), L"wxyz");
  // A pair that does not fit whole is left out.
  EXPECT_EQ(WideToUtf16Le(L"abc\U0001F600", field, 4), -1);
  // -1 reports the cut, yet the three units before the pair were written.
  EXPECT_EQ(Utf16LeToWide(field, 4), L"abc");
}

TEST(Text, CopyAndCompare) {
  wchar_t out[4];
  EXPECT_TRUE(CopyWide(out, 4, L"abc"));
  EXPECT_FALSE(CopyWide(out, 4, L"abcd"));
  EXPECT_STREQ(out, L"abc");
  EXPECT_EQ(CompareNoCase(L"PhysicalDrive0", L"physicaldrive0"), 0);
  // By character code 'a' (0x61) comes after 'B' (0x42); only a comparison that ignores case puts
  // it first.
  EXPECT_LT(CompareNoCase(L"a", L"B"), 0);
  EXPECT_GT(CompareNoCase(L"abc", L"ab"), 0);
}

TEST(Text, WindowsConversionCalls) {
  wchar_t wide[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, wide, 8), 3);  // with the terminator
  EXPECT_STREQ(wide, L"h\u00E9");
  // With no buffer and size 0 the call only returns the length needed; a given length of 5 counts
  // no terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", 5, nullptr, 0), 5);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", 5, wide, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char narrow[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00E9", 1, narrow, 8, nullptr, nullptr), 2);
}

}  // namespace
