// AES-128 ECB through the cipher table and the calling thread's contexts:
// the standard's example vectors, zero padding in place, key handling and the
// answers of a thread without a cipher.
#include "image/codec_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/support/codec_samples.h"

namespace {

// Checks the thread-bound AES calls with known vectors, edge lengths and keys. A fixture test
// binds a key to the calling thread with Init, then calls TlsEncrypt, TlsDecrypt or
// TlsCipherBound, which take no key and work on what that thread holds; TearDown releases it. The
// suite's ImageLibInit has to run before the first Init. Expected blocks stand as hex text that
// FromHex turns into bytes, and keys pass through KeyField, so Init copies a full field whatever
// the key's length.
std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  // Both characters of a pair are tested before the step, so an odd last digit is dropped and the
  // pointer stays inside the text. "2b7e" gives 0x2b, then 0x7e.
  for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
    unsigned value = 0;
    std::sscanf(hex, "%2x", &value);
    out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

// The zero fill defines the bytes behind a short key. A vector must fit the field, while a text is
// cut to it and gets no terminator when it fills it.
struct KeyField {
  char text[CIPHER_KEY_FIELD] = {};
  explicit KeyField(const std::vector<uint8_t>& key) { std::memcpy(text, key.data(), key.size()); }
  explicit KeyField(const char* key) { std::memcpy(text, key, std::min(std::strlen(key), sizeof(text))); }
};

class CipherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  static void TearDownTestSuite() { ImageLibUninit(); }
  void TearDown() override { ImageCtxUninit(); }

  // Both directions get the same key, so a block encrypted after this call can be decrypted
  // without another one.
  static void Init(const KeyField& key, DWORD flags = CIPHER_FLAG_ENCRYPT | CIPHER_FLAG_DECRYPT) {
    IMAGE_CTX_PARAMS params{};
    params.encryptAlgorithm = HBX_ENCRYPT_AES128;
    params.cipherFlags = flags;
    std::memcpy(params.encryptKey, key.text, sizeof(key.text));
    std::memcpy(params.decryptKey, key.text, sizeof(key.text));
    ASSERT_EQ(ImageCtxInit(&params), 0u);
  }
};

// The cipher example and the AES-128 example vector of the standard.
TEST_F(CipherTest, StandardExampleVectors) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  for (const auto& c : cases) {
    // The second pass binds its key with no ImageCtxUninit in between, so it also relies on a new
    // init replacing the thread's old key.
    Init(KeyField(FromHex(c.key)));
    std::vector<uint8_t> plain = FromHex(c.plain);
    std::vector<uint8_t> out(16);
    ASSERT_EQ(TlsEncrypt(plain.data(), 16, out.data()), 0u);
    EXPECT_TRUE(out == FromHex(c.cipher)) << c.key;
    std::vector<uint8_t> back(16);
    ASSERT_EQ(TlsDecrypt(out.data(), 16, back.data()), 0u);
    EXPECT_TRUE(back == FromHex(c.plain)) << c.key;
  }
}

// ECB: equal plain blocks give equal cipher blocks wherever they stand.
TEST_F(CipherTest, BlocksAreIndependent) {
  Init(KeyField(FromHex("000102030405060708090a0b0c0d0e0f")));
  std::vector<uint8_t> plain;
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint8_t> block = FromHex("00112233445566778899aabbccddeeff");
    plain.insert(plain.end(), block.begin(), block.end());
  }
  std::vector<uint8_t> out(64);
  ASSERT_EQ(TlsEncrypt(plain.data(), 64, out.data()), 0u);
  const std::vector<uint8_t> expected = FromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + i * 16)) << i;
}

TEST_F(CipherTest, EncryptPadsTheSourceTailWithZerosInPlace) {
  Init(KeyField("pad test key...."));
  // 5000 is 312 blocks and 8 bytes, so the bound is 313 * 16 = 5008 and 8 bytes of padding are
  // due.
  EXPECT_EQ(TlsCipherBound(5000), 5008u);
  std::vector<uint8_t> source = MakeSample(SampleKind::kRandom, 5100);
  const std::vector<uint8_t> original = source;
  std::vector<uint8_t> out(5100, 0xEE);
  ASSERT_EQ(TlsEncrypt(source.data(), 5000, out.data()), 0u);
  // The padding is written into the caller's source, not into a copy: a source must be writable
  // and have room up to the bound. The 92 bytes behind 5008 must stay as they were.
  for (size_t i = 5000; i < 5008; ++i) EXPECT_EQ(source[i], 0) << i;
  EXPECT_TRUE(std::equal(source.begin() + 5008, source.end(), original.begin() + 5008));
  EXPECT_TRUE(std::all_of(out.begin() + 5008, out.end(), [](uint8_t b) { return b == 0xEE; }));

  std::vector<uint8_t> back(5008);
  ASSERT_EQ(TlsDecrypt(out.data(), 5008, back.data()), 0u);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 5000, original.begin()));
  // Decryption gives the padding back as data. The true length, 5000 here, is not in the cipher
  // text and has to be kept by the caller.
  EXPECT_TRUE(std::all_of(back.begin() + 5000, back.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(CipherTest, CipherBoundRoundsUpToWholeBlocks) {
  Init(KeyField("k"));
  // 0xFFFFFFF0 is the largest multiple of 16 a DWORD holds. One more would round up to 2^32, so
  // the answer is 0 and not a wrapped size.
  const struct {
    DWORD n, bound;
  } cases[] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {0x100000, 0x100000}, {0xFFFFFFF0u, 0xFFFFFFF0u},
               {0xFFFFFFF1u, 0}};
  for (const auto& c : cases) EXPECT_EQ(TlsCipherBound(c.n), c.bound) << c.n;
}

TEST_F(CipherTest, InPlaceOneBlockRoundTrip) {
  Init(KeyField("in place"));
  // 1 << 20 is a multiple of 16, so no padding is written behind the buffer that serves as source
  // and target.
  const std::vector<uint8_t> original = MakeSample(SampleKind::kText, 1 << 20);
  std::vector<uint8_t> data = original;
  ASSERT_EQ(TlsEncrypt(data.data(), 1 << 20, data.data()), 0u);
  EXPECT_FALSE(data == original);
  ASSERT_EQ(TlsDecrypt(data.data(), 1 << 20, data.data()), 0u);
  EXPECT_TRUE(data == original);
}

TEST_F(CipherTest, DecryptRefusesAPartialBlock) {
  Init(KeyField("k"));
  // 40 is two blocks and 8 bytes. The untouched 0xEE shows that not even the two whole blocks are
  // decrypted before the refusal.
  std::vector<uint8_t> in(40, 1), out(40, 0xEE);
  EXPECT_NE(TlsDecrypt(in.data(), 40, out.data()), 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
}

// Only the first 16 bytes of the key field are the key; a shorter text
// reaches into the field's zero fill.
TEST_F(CipherTest, KeyIsTheFirstSixteenBytesOfTheField) {
  // Each call ends with ImageCtxUninit, so no key is left over for the next. The checks inside are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  auto encryptWith = [&](const KeyField& key) {
    Init(key);
    std::vector<uint8_t> plain(16, 0x42), out(16);
    EXPECT_EQ(TlsEncrypt(plain.data(), 16, out.data()), 0u);
    ImageCtxUninit();
    return out;
  };
  // The two texts first differ at index 21, behind the 16 bytes that count.
  KeyField longer("0123456789abcdefTAIL ONE");
  KeyField other("0123456789abcdefTAIL TWO");
  EXPECT_EQ(encryptWith(longer), encryptWith(other));
  std::vector<uint8_t> zeroFilled(16, 0);
  std::memcpy(zeroFilled.data(), "short", 5);
  EXPECT_EQ(encryptWith(KeyField("short")), encryptWith(KeyField(zeroFilled)));
  EXPECT_NE(encryptWith(KeyField("short")), encryptWith(KeyField("shorT")));
}

TEST_F(CipherTest, ThreadWithoutACipherGetsFailures) {
  IMAGE_CTX_PARAMS params{};
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  EXPECT_FALSE(TlsHasCipher());
  uint8_t in[32] = {}, out[32];
  EXPECT_EQ(TlsCipherBound(100), 0u);
  // 16 is a valid length, so the failure comes from the missing cipher and not from the size.
  EXPECT_EQ(TlsEncrypt(in, 16, out), CODEC_FAILURE);
  EXPECT_EQ(TlsDecrypt(in, 16, out), CODEC_FAILURE);
}

TEST_F(CipherTest, OneDirectionOnly) {
  Init(KeyField("k"), CIPHER_FLAG_ENCRYPT);
  uint8_t in[16] = {}, out[16];
  EXPECT_EQ(TlsEncrypt(in, 16, out), 0u);
  EXPECT_EQ(TlsDecrypt(out, 16, in), CODEC_FAILURE);
  Init(KeyField("k"), CIPHER_FLAG_DECRYPT);
  EXPECT_EQ(TlsDecrypt(out, 16, in), 0u);
  EXPECT_EQ(TlsEncrypt(in, 16, out), CODEC_FAILURE);
}

TEST(CipherContextTest, OnlyAes128HasARow) {
  // Starts as a non-null value that is never dereferenced, so the null check proves that the
  // failing call itself cleared the pointer.
  THREAD_CIPHER* cipher = reinterpret_cast<THREAD_CIPHER*>(1);
  char key[CIPHER_KEY_FIELD] = "k";
  for (DWORD algorithm : {0u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(CreateCipherContext(algorithm, key, key, CIPHER_FLAG_ENCRYPT, &cipher), 50u);
    EXPECT_EQ(cipher, nullptr);
  }
  IMAGE_CTX_PARAMS params{};
  params.encryptAlgorithm = 2;
  params.cipherFlags = CIPHER_FLAG_ENCRYPT;
  EXPECT_EQ(ImageCtxInit(&params), 50u);
}

// A typed key is filled with spaces, unlike the zero fill of KeyField. An algorithm other than 1
// returns false and leaves the text alone.
TEST(PadCipherKeyTest, PadsOrCutsToSixteenCharacters) {
  const struct {
    const char* typed;
    DWORD algorithm;
    bool result;
    const char* expected;
  } cases[] = {
      {"abcde", 1, true, "abcde           "},
      {"abcdefghijklmnopqrst", 1, true, "abcdefghijklmnop"},
      {"exactly16chars!!", 1, true, "exactly16chars!!"},
      {"", 1, true, "                "},
      {"abcde", 0, false, "abcde"},
      {"abcde", 2, false, "abcde"},
  };
  for (const auto& c : cases) {
    char field[CIPHER_KEY_FIELD] = {};
    std::memcpy(field, c.typed, std::strlen(c.typed));
    EXPECT_EQ(PadCipherKey(field, c.algorithm), c.result) << c.typed;
    EXPECT_STREQ(field, c.expected) << c.typed;
    if (c.result) {
      // The string comparison stops at the terminator at index 16. This looks behind it: of the 20
      // typed letters, the last four must be wiped, not just hidden.
      EXPECT_TRUE(std::all_of(field + 16, field + CIPHER_KEY_FIELD, [](char ch) { return ch == 0; }))
          << c.typed;
    }
  }
}

}  // namespace
