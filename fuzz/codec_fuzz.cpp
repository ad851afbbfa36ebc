// The decode paths of every codec (LZO, LZ4, QuickLZ 1-3) and the AES
// cipher over stored bytes from the input, then the same bytes compressed
// and decoded again, which must give them back.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image/codec_table.h"
#include "image/image_format.h"
#include "image/quicklz.h"
#include "support/fuzz_support.h"

namespace {

constexpr DWORD kBlock = 0x100000;

void DecodeStored(DWORD codec, const uint8_t* stored, DWORD storedLength, DWORD expected) {
  // Exactly the expected length (not zeroed: that costs more than the
  // decoding), so a write past it is caught.
  std::unique_ptr<uint8_t[]> out(new uint8_t[expected]);
  DWORD produced = expected;
  if (TlsDecompress(stored, storedLength, out.get(), &produced) == 0 && produced != expected) std::abort();
  if (codec >= HBX_COMPRESS_QUICKLZ1 && storedLength >= 9) {
    const int level = static_cast<int>(codec - HBX_COMPRESS_QUICKLZ1 + 1);
    (void)quicklz::SizeCompressed(stored);
    (void)quicklz::SizeDecompressed(stored);
    static std::vector<uint8_t> states[3];
    std::vector<uint8_t>& state = states[level - 1];
    if (state.empty()) state.resize(quicklz::DecompressStateSize(level));
    if (quicklz::Decompress(level, stored, storedLength, out.get(), expected, state.data()) > expected)
      std::abort();
  }
}

void RoundTrip(const uint8_t* data, DWORD length) {
  static std::vector<uint8_t> packed(GetCompressBound(HBX_COMPRESS_QUICKLZ3) + 0x1000);
  DWORD packedLength = static_cast<DWORD>(packed.size());
  if (TlsCompress(data, length, packed.data(), &packedLength) != 0) return;
  std::unique_ptr<uint8_t[]> back(new uint8_t[length]);
  DWORD produced = length;
  if (TlsDecompress(packed.data(), packedLength, back.get(), &produced) != 0 || produced != length ||
      std::memcmp(back.get(), data, length) != 0)
    std::abort();
}

void Decrypt(const uint8_t* data, DWORD length) {
  const DWORD bound = TlsCipherBound(length);
  if (bound < length) return;
  std::vector<uint8_t> sealed(bound), plain(bound);
  if (length > 0) std::memcpy(sealed.data(), data, length);
  (void)TlsDecrypt(sealed.data(), bound, plain.data());
  // Odd lengths must be refused, not read past.
  (void)TlsDecrypt(data, length, plain.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitImageLibrary();
  fuzz::InputBytes in(data, size);
  const uint8_t choice = in.Take<uint8_t>();
  const DWORD codec = HBX_COMPRESS_LZO + choice % 5;
  const bool encrypted = (choice & 0x80) != 0;
  const DWORD expected = in.Take<uint32_t>() % (kBlock + 1);
  if (in.size() > kBlock) return 0;
  fuzz::UseThreadCodec(codec, encrypted);
  const DWORD length = static_cast<DWORD>(in.size());
  DecodeStored(codec, in.data(), length, expected);
  if (length > 0) RoundTrip(in.data(), length);
  if (encrypted) Decrypt(in.data(), length);
  return 0;
}
