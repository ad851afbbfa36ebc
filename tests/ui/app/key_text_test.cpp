// A typed key's bytes: UTF-8 in every locale, at most 63 of them, never a
// character cut in half.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "ui/app/key_text.h"

namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(KeyTextTest, BytesAreUtf8CutAtACharacterBoundary) {
  // The C locale, where a locale's conversion could not even encode "ü".
  std::setlocale(LC_ALL, "C");
  const struct {
    const char* name;
    wxString text;
    std::string bytes;
  } cases[] = {
      {"empty", wxString(), ""},
      {"ASCII", "a key", "a key"},
      {"a 70-character key", wxString(70, 'k'), std::string(63, 'k')},
      {"two-byte characters", wxString::FromUTF8("schl\xC3\xBC" "ssel"), "schl\xC3\xBC" "ssel"},
      {"31 of 40 two-byte characters fit", wxString::FromUTF8(Repeat("\xC3\xBC", 40)), Repeat("\xC3\xBC", 31)},
      {"three-byte characters fill 63 bytes", wxString::FromUTF8(Repeat("\xE4\xB8\xAD", 30)), Repeat("\xE4\xB8\xAD", 21)},
      {"four-byte characters", wxString::FromUTF8(Repeat("\xF0\x9F\x94\x91", 20)), Repeat("\xF0\x9F\x94\x91", 15)},
      {"61 ASCII then a three-byte character", wxString(61, 'a') + wxString::FromUTF8("\xE4\xB8\xAD"),
       std::string(61, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char key[OPERATION_KEY_BYTES];
    std::fill(std::begin(key), std::end(key), 'x');
    KeyTextToBytes(c.text, key);
    EXPECT_EQ(c.bytes, std::string(key));
    // Zero-filled behind the text.
    for (size_t i = c.bytes.size(); i < OPERATION_KEY_BYTES; ++i) ASSERT_EQ(0, key[i]) << i;
  }
}

}  // namespace
