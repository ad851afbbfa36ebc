#include "ui/app/key_text.h"

#include <cstring>

#include "platform/memory.h"

namespace {

// The UTF-8 bytes of one code point; what is no character becomes U+FFFD.
size_t EncodeUtf8(wxUint32 c, unsigned char (&out)[4]) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

void KeyTextToBytes(const wxString& text, char (&key)[OPERATION_KEY_BYTES]) {
  CopyKeyText(key, nullptr);
  size_t used = 0;
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    wxUint32 c = static_cast<wxUint32>((*it).GetValue());
    // Where the toolkit's text is UTF-16 (Windows), a character beyond the
    // first 65536 comes as a pair of surrogates: it is one character.
    if (c >= 0xD800 && c <= 0xDBFF && it + 1 != text.end()) {
      const wxUint32 low = static_cast<wxUint32>((*(it + 1)).GetValue());
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++it;
      }
    }
    // A NUL would end the key early; the engine reads it as a C text.
    if (c == 0) break;
    unsigned char bytes[4];
    const size_t n = EncodeUtf8(c, bytes);
    const bool fits = used + n <= OPERATION_KEY_BYTES - 1;
    if (fits) std::memcpy(key + used, bytes, n);
    SecureZeroMemory(bytes, sizeof bytes);
    if (!fits) break;
    used += n;
  }
}

void WipeKeyText(wxString& text) {
  for (wxString::iterator it = text.begin(); it != text.end(); ++it) *it = wxUniChar(0);
  text.clear();
}
