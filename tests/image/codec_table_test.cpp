// The compression table through the calling thread's contexts: a round-trip
// matrix of every id, the bounds, capacity and expected-length failures, the
// original QuickLZ blocks, and contexts of two threads kept apart.
#include "image/codec_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "image/support/codec_samples.h"
#include "support/build_trees.h"
#include "support/thread_barrier.h"

namespace {

// Takes each compression id through compressing and decoding, and through the ways both may fail.
// A test binds an id to its thread with ImageCtxInit, compresses into a buffer sized by that id's
// Bound and decodes with the length it expects. The length argument works both ways, capacity or
// expected size going in and the stored or produced size coming out, so it is set again before
// each new use. Contexts made directly with CreateCodecContext decode where the thread's own must
// stay out of the check. The last test stands outside the fixture because it takes the
// process-wide slots away itself.
constexpr DWORD kAllCodecs[] = {HBX_COMPRESS_LZO, HBX_COMPRESS_LZ4, HBX_COMPRESS_QUICKLZ1,
                                HBX_COMPRESS_QUICKLZ2, HBX_COMPRESS_QUICKLZ3};

// The other fields stay zero, which asks for no cipher and no work buffers; tests that want them
// set them on the returned copy.
IMAGE_CTX_PARAMS CodecParams(DWORD id, DWORD flags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS) {
  IMAGE_CTX_PARAMS params{};
  params.compressionId = id;
  params.codecFlags = flags;
  return params;
}

class ThreadContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  static void TearDownTestSuite() { ImageLibUninit(); }
  void TearDown() override { ImageCtxUninit(); }

  // Compresses into a buffer of exactly the row's bound (so any write past it
  // is caught) and returns the stored block.
  static std::vector<uint8_t> Compress(DWORD id, const std::vector<uint8_t>& input) {
    // The bound comes from the row of id, but TlsCompress uses the codec bound to the thread, so
    // id has to be the one given to the latest ImageCtxInit.
    const DWORD bound = FindCodecOps(id)->Bound(static_cast<DWORD>(input.size()));
    std::vector<uint8_t> out(bound);
    DWORD stored = bound;
    EXPECT_EQ(TlsCompress(input.data(), static_cast<DWORD>(input.size()), out.data(), &stored),
              0u);
    EXPECT_LE(stored, bound);
    // Cut to the stored size, because the decoder is given the block's length and the unused rest
    // of the bound is not part of the block.
    out.resize(stored);
    return out;
  }
};

using RoundTripCase = std::tuple<DWORD, SampleKind, size_t>;

// Adds a parameter to the shared fixture, so each combination gets the same setup and release as
// the plain tests.
class RoundTripTest : public ThreadContextTest,
                      public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, DecodesToTheInput) {
  const auto [id, kind, length] = GetParam();
  const IMAGE_CTX_PARAMS params = CodecParams(id);
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  const std::vector<uint8_t> input = MakeSample(kind, length);
  const std::vector<uint8_t> block = Compress(id, input);
  ASSERT_FALSE(block.empty());
  // Shows that zeros really shrink: 4096 bytes must give a block under 512. The short lengths are
  // left out since overhead dominates there; for length 1 the limit would be 0, which a non-empty
  // block cannot meet.
  if (kind == SampleKind::kZero && length >= 4096) {
    EXPECT_LT(block.size(), length / 8);
  }

  std::vector<uint8_t> output(length);
  DWORD produced = static_cast<DWORD>(length);
  ASSERT_EQ(TlsDecompress(block.data(), static_cast<DWORD>(block.size()), output.data(),
                          &produced),
            0u);
  EXPECT_EQ(produced, length);
  EXPECT_TRUE(output == input);
}

// 5 ids by 4 kinds by 4 lengths make 80 cases. The name is built from all three values because
// test names must be unique.
INSTANTIATE_TEST_SUITE_P(
    EveryCodec, RoundTripTest,
    ::testing::Combine(::testing::ValuesIn(kAllCodecs),
                       ::testing::Values(SampleKind::kText, SampleKind::kBinary,
                                         SampleKind::kRandom, SampleKind::kZero),
                       ::testing::Values(size_t{1}, size_t{100}, size_t{4096}, size_t{1} << 20)),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
      return "id" + std::to_string(std::get<0>(info.param)) + "_" +
             SampleKindName(std::get<1>(info.param)) + "_" +
             std::to_string(std::get<2>(info.param));
    });

// For a block of 1048576 bytes, id 1 adds a sixteenth and 67 bytes (1114179), id 2 adds 1/255 and
// 16 (1052704), and ids 3 to 5 add 400 (1048976). Ids without a row answer 0.
TEST(CompressBoundTest, BoundOfOneBlockPerId) {
  const struct {
    DWORD id;
    DWORD bound;
  } cases[] = {{0, 0},       {1, 1114179}, {2, 1052704}, {3, 1048976},
               {4, 1048976}, {5, 1048976}, {6, 0},       {0xFFFFFFFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(GetCompressBound(c.id), c.bound) << "id " << c.id;
}

// 0xFFFFFF00 is 256 below 2^32. Adding the 400 bytes of the QuickLZ ids in 32 bits would wrap to
// 144, and a buffer of that size would be far too small for the output.
TEST(CompressBoundTest, HugeLengthsSaturateInsteadOfWrapping) {
  for (DWORD id : kAllCodecs) EXPECT_EQ(FindCodecOps(id)->Bound(0xFFFFFF00u), 0xFFFFFFFFu);
}

TEST(CodecContextTest, IdsWithoutARowAreNotSupported) {
  THREAD_CODEC codec;
  EXPECT_EQ(CreateCodecContext(0, CODEC_FLAG_COMPRESS, &codec), 50u);
  EXPECT_EQ(CreateCodecContext(6, CODEC_FLAG_COMPRESS, &codec), 50u);
  // A failed call leaves no row behind, so a caller can tell from ops that there is nothing to
  // use.
  EXPECT_EQ(codec.ops, nullptr);
}

TEST(CodecContextTest, FlagsSayWhichContextsExist) {
  for (DWORD id : kAllCodecs) {
    // Flags of 0 succeed as well: the row is found and ops is set, but no context is made. After
    // the free, flags read 0 again.
    for (DWORD flags : {0u, 1u, 2u, 3u}) {
      THREAD_CODEC codec;
      ASSERT_EQ(CreateCodecContext(id, flags, &codec), 0u);
      EXPECT_EQ(codec.flags, flags);
      EXPECT_EQ(codec.ops->id, id);
      FreeCodecContext(&codec);
      EXPECT_EQ(codec.flags, 0u);
    }
  }
}

TEST_F(ThreadContextTest, CompressionIdZeroMakesNoCodec) {
  // ImageCtxInit takes id 0 as a thread without a codec, whereas CreateCodecContext refuses the
  // same id with 50.
  const IMAGE_CTX_PARAMS params = CodecParams(HBX_COMPRESS_NONE);
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  EXPECT_FALSE(TlsHasCodec());
  uint8_t in[16] = {}, out[512];
  // 512 bytes are ample for 16, so a failure cannot be blamed on the room.
  DWORD length = sizeof(out);
  EXPECT_EQ(TlsCompress(in, sizeof(in), out, &length), CODEC_FAILURE);
  EXPECT_EQ(TlsDecompress(in, sizeof(in), out, &length), CODEC_FAILURE);
}

TEST_F(ThreadContextTest, UnknownCompressionIdFailsTheInit) {
  const IMAGE_CTX_PARAMS params = CodecParams(6);
  EXPECT_EQ(ImageCtxInit(&params), 50u);
  EXPECT_FALSE(TlsHasCodec());
  // Null parameters give 87, apart from the 50 of an unknown id.
  EXPECT_EQ(ImageCtxInit(nullptr), 87u);
}

TEST_F(ThreadContextTest, OneDirectionOnlyRefusesTheOther) {
  const std::vector<uint8_t> input = MakeSample(SampleKind::kText, 4096);
  for (DWORD id : kAllCodecs) {
    IMAGE_CTX_PARAMS params = CodecParams(id, CODEC_FLAG_COMPRESS);
    ASSERT_EQ(ImageCtxInit(&params), 0u);
    // The block made in the compress-only half is the input of the decompress-only half, so the
    // second half needs no compressor.
    const std::vector<uint8_t> block = Compress(id, input);
    std::vector<uint8_t> output(input.size());
    DWORD length = static_cast<DWORD>(output.size());
    EXPECT_EQ(TlsDecompress(block.data(), static_cast<DWORD>(block.size()), output.data(),
                            &length),
              CODEC_FAILURE)
        << "id " << id;

    params = CodecParams(id, CODEC_FLAG_DECOMPRESS);
    ASSERT_EQ(ImageCtxInit(&params), 0u);
    // The refused call may have changed length, so the expected size is set anew before the call
    // that must succeed.
    length = static_cast<DWORD>(output.size());
    EXPECT_EQ(TlsDecompress(block.data(), static_cast<DWORD>(block.size()), output.data(),
                            &length),
              0u);
    length = static_cast<DWORD>(output.size());
    EXPECT_EQ(TlsCompress(input.data(), 4096, output.data(), &length), CODEC_FAILURE);
    ImageCtxUninit();
  }
}

TEST_F(ThreadContextTest, Lz4OverCapacityFails) {
  const IMAGE_CTX_PARAMS params = CodecParams(HBX_COMPRESS_LZ4);
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  // Random bytes do not shrink, so 4096 of them cannot fit into 100.
  const std::vector<uint8_t> input = MakeSample(SampleKind::kRandom, 4096);
  std::vector<uint8_t> out(100);
  DWORD length = static_cast<DWORD>(out.size());
  EXPECT_EQ(TlsCompress(input.data(), 4096, out.data(), &length), CODEC_FAILURE);
}

// LZO and QuickLZ write up to their bound with no limit of their own; a
// capacity below the bound must still never be overrun. Compressible data
// that fits is stored, incompressible data fails. The heap buffers are
// exactly the capacity, so the sanitizer sees any overrun.
TEST_F(ThreadContextTest, UnlimitedEncodersKeepToASmallCapacity) {
  for (DWORD id : kAllCodecs) {
    const IMAGE_CTX_PARAMS params = CodecParams(id);
    ASSERT_EQ(ImageCtxInit(&params), 0u);
    // The sample named text is all zeros: 65536 of them pack into 4096 bytes although that is far
    // below the bound.
    const std::vector<uint8_t> text = MakeSample(SampleKind::kZero, 65536);
    const std::vector<uint8_t> noise = MakeSample(SampleKind::kRandom, 65536);

    std::vector<uint8_t> small(4096);
    DWORD length = static_cast<DWORD>(small.size());
    ASSERT_EQ(TlsCompress(text.data(), 65536, small.data(), &length), 0u) << "id " << id;
    std::vector<uint8_t> output(65536);
    DWORD produced = 65536;
    // length now holds the stored size, not the 4096 of capacity, and the decoder needs exactly
    // that.
    ASSERT_EQ(TlsDecompress(small.data(), length, output.data(), &produced), 0u);
    EXPECT_TRUE(output == text);

    // Room equal to the input is still too little for noise, since the block's own overhead comes
    // on top of bytes that do not shrink.
    std::vector<uint8_t> tight(65536);
    length = static_cast<DWORD>(tight.size());
    EXPECT_NE(TlsCompress(noise.data(), 65536, tight.data(), &length), 0u) << "id " << id;
    ImageCtxUninit();
  }
}

// Every codec, LZO and QuickLZ included, fails a block that gives fewer or
// more bytes than the reader expects, even when the block itself is sound.
TEST_F(ThreadContextTest, ExpectedLengthMustComeOutExactly) {
  const std::vector<uint8_t> input = MakeSample(SampleKind::kBinary, 4096);
  for (DWORD id : kAllCodecs) {
    const IMAGE_CTX_PARAMS params = CodecParams(id);
    ASSERT_EQ(ImageCtxInit(&params), 0u);
    const std::vector<uint8_t> block = Compress(id, input);
    // The block holds 4096 bytes. 4095 stops one byte short of its end and 5000 asks for more than
    // it has; both must fail, and the reported length must stay within the buffer.
    for (DWORD expected : {4095u, 5000u}) {
      std::vector<uint8_t> output(expected);
      DWORD length = expected;
      EXPECT_NE(TlsDecompress(block.data(), static_cast<DWORD>(block.size()), output.data(),
                              &length),
                0u)
          << "id " << id << " expecting " << expected;
      EXPECT_LE(length, expected);
    }
    ImageCtxUninit();
  }
}

TEST_F(ThreadContextTest, Lz4ShortOutputReportsWhatCameOut) {
  const IMAGE_CTX_PARAMS params = CodecParams(HBX_COMPRESS_LZ4);
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  const std::vector<uint8_t> input = MakeSample(SampleKind::kText, 4096);
  const std::vector<uint8_t> block = Compress(HBX_COMPRESS_LZ4, input);
  std::vector<uint8_t> output(8192);
  // Twice what the block holds. The call fails, yet length comes back as the 4096 bytes decoded,
  // so a caller can see how far it got.
  DWORD length = 8192;
  EXPECT_EQ(TlsDecompress(block.data(), static_cast<DWORD>(block.size()), output.data(), &length),
            CODEC_FAILURE);
  EXPECT_EQ(length, 4096u);
}

TEST_F(ThreadContextTest, QuickLzRefusesAnEmptyInput) {
  for (DWORD id : {HBX_COMPRESS_QUICKLZ1, HBX_COMPRESS_QUICKLZ2, HBX_COMPRESS_QUICKLZ3}) {
    const IMAGE_CTX_PARAMS params = CodecParams(id);
    ASSERT_EQ(ImageCtxInit(&params), 0u);
    // The array has one byte because C++ has no empty arrays; the length passed is 0.
    uint8_t in[1] = {}, out[512];
    DWORD length = sizeof(out);
    EXPECT_EQ(TlsCompress(in, 0, out, &length), CODEC_FAILURE);
    ImageCtxUninit();
  }
}

TEST_F(ThreadContextTest, QuickLzLevelMustMatchTheId) {
  const std::vector<uint8_t> input = MakeSample(SampleKind::kText, 4096);
  IMAGE_CTX_PARAMS params = CodecParams(HBX_COMPRESS_QUICKLZ1);
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  const std::vector<uint8_t> block = Compress(HBX_COMPRESS_QUICKLZ1, input);
  params = CodecParams(HBX_COMPRESS_QUICKLZ2);
  // Replaces the level 1 codec. The block is sound and the expected length is right, so the level
  // is what makes it fail.
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  std::vector<uint8_t> output(4096);
  DWORD length = 4096;
  EXPECT_EQ(TlsDecompress(block.data(), static_cast<DWORD>(block.size()), output.data(), &length),
            CODEC_FAILURE);
}

// Blocks made by the original QuickLZ library decode exactly at every level.
TEST_F(ThreadContextTest, OriginalQuickLzBlocksDecode) {
  const std::string folder = testsupport::SourceDir() + "/tests/image/data/quicklz/";
  const char* const names[] = {"one-byte",     "tail-17",       "text-100",     "text-215",
                               "text-216",     "run-3000",      "pattern-4096", "zeros-65536",
                               "random-262144", "mixed-1048576"};
  for (DWORD level = 1; level <= 3; ++level) {
    // The three QuickLZ ids follow each other, so level 1 to 3 maps to the first id plus 0 to 2.
    const DWORD id = HBX_COMPRESS_QUICKLZ1 + level - 1;
    const IMAGE_CTX_PARAMS params = CodecParams(id, CODEC_FLAG_DECOMPRESS);
    ASSERT_EQ(ImageCtxInit(&params), 0u);
    for (const char* name : names) {
      const std::vector<uint8_t> plain = ReadCodecFixture(folder + name + ".bin");
      const std::vector<uint8_t> block =
          ReadCodecFixture(folder + name + ".q" + std::to_string(level));
      // An empty fixture stops the test here, by name, instead of showing up later as a decoding
      // error.
      ASSERT_FALSE(plain.empty()) << name;
      ASSERT_FALSE(block.empty()) << name;
      std::vector<uint8_t> output(plain.size());
      DWORD length = static_cast<DWORD>(plain.size());
      EXPECT_EQ(TlsDecompress(block.data(), static_cast<DWORD>(block.size()), output.data(),
                              &length),
                0u)
          << name << ".q" << level;
      EXPECT_TRUE(output == plain) << name << ".q" << level;
    }
    ImageCtxUninit();
  }
}

TEST_F(ThreadContextTest, WorkBuffersArePageAlignedAndSized) {
  IMAGE_CTX_PARAMS params = CodecParams(HBX_COMPRESS_NONE);
  // 1114179 is 272 pages and 67 bytes. The size must be reported as asked for, not rounded up to
  // whole pages.
  params.workBuffer1Size = GetCompressBound(HBX_COMPRESS_LZO);
  params.workBuffer2Size = 0x100000;
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  for (DWORD n : {1u, 2u}) {
    DWORD size = 0;
    auto* buffer = static_cast<uint8_t*>(TlsGetWorkBuffer(n, &size));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
    EXPECT_EQ(size, n == 1 ? 1114179u : 0x100000u);
    // Writes the whole reported size, so a buffer shorter than its size would show up here.
    std::memset(buffer, 0xA5, size);
  }
  ImageCtxUninit();
  // Starts at 1 so that the later 0 proves the call wrote it even though it returned null.
  DWORD size = 1;
  EXPECT_EQ(TlsGetWorkBuffer(1, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TlsGetWorkBuffer(3, &size), nullptr);
}

TEST_F(ThreadContextTest, InitAgainReplacesTheThreadsContexts) {
  IMAGE_CTX_PARAMS params = CodecParams(HBX_COMPRESS_LZO);
  params.workBuffer1Size = 8192;
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  params = CodecParams(HBX_COMPRESS_LZ4);
  params.workBuffer1Size = 4096;
  ASSERT_EQ(ImageCtxInit(&params), 0u);
  const std::vector<uint8_t> input = MakeSample(SampleKind::kText, 1000);
  const std::vector<uint8_t> block = Compress(HBX_COMPRESS_LZ4, input);
  std::vector<uint8_t> output(1000);
  DWORD length = 1000;
  // Decodes with a context of its own, known to be LZ4. Going through the thread would prove less,
  // as a codec left over from the first init could read its own blocks.
  THREAD_CODEC lz4;
  ASSERT_EQ(CreateCodecContext(HBX_COMPRESS_LZ4, CODEC_FLAG_DECOMPRESS, &lz4), 0u);
  EXPECT_EQ(lz4.ops->Decompress(block.data(), static_cast<DWORD>(block.size()), output.data(),
                                &length, lz4.decompressContext),
            0u);
  FreeCodecContext(&lz4);
  DWORD size = 0;
  TlsGetWorkBuffer(1, &size);
  // 4096 and not 8192: the first init's buffer is gone too, not kept because it was large enough.
  EXPECT_EQ(size, 4096u);
}

// Two engine threads with different images: each keeps its own codec,
// cipher and buffers while the other sets up and works.
TEST_F(ThreadContextTest, ContextsOfTwoThreadsStayApart) {
  // Holds what a thread made, so it can be checked once the thread has ended. The buffer is freed
  // by then, and its address is compared but not read.
  struct Side {
    DWORD id;
    const char* key;
    std::vector<uint8_t> block;
    std::vector<uint8_t> cipher;
    void* buffer = nullptr;
  } sides[2] = {{HBX_COMPRESS_LZO, "first key", {}, {}}, {HBX_COMPRESS_QUICKLZ3, "second key", {}, {}}};
  const std::vector<uint8_t> input = MakeSample(SampleKind::kText, 65536);
  testsupport::ThreadBarrier sync(2);
  // The checks in here are EXPECT: an ASSERT would return early and leave the other thread waiting
  // at the barrier.
  auto work = [&](Side& side) {
    IMAGE_CTX_PARAMS params = CodecParams(side.id);
    params.encryptAlgorithm = HBX_ENCRYPT_AES128;
    params.cipherFlags = CIPHER_FLAG_ENCRYPT;
    std::memcpy(params.encryptKey, side.key, std::strlen(side.key));
    params.workBuffer1Size = 4096;
    EXPECT_EQ(ImageCtxInit(&params), 0u);
    sync.arrive_and_wait();  // both threads have their contexts
    side.block = Compress(side.id, input);
    // A copy, since the source of TlsEncrypt is written when it needs padding. 64 bytes are four
    // whole blocks, so none is added here.
    std::vector<uint8_t> plain(input.begin(), input.begin() + 64);
    side.cipher.resize(64);
    EXPECT_EQ(TlsEncrypt(plain.data(), 64, side.cipher.data()), 0u);
    side.buffer = TlsGetWorkBuffer(1, nullptr);
    sync.arrive_and_wait();  // neither frees before the other is done
    ImageCtxUninit();
  };
  // A thread copies its arguments; std::ref makes each one fill its own entry of sides.
  std::thread a(work, std::ref(sides[0]));
  std::thread b(work, std::ref(sides[1]));
  a.join();
  b.join();

  // Means something because both buffers were alive at the second barrier. Had one been freed
  // earlier, the allocator could have handed out its address again.
  EXPECT_NE(sides[0].buffer, sides[1].buffer);
  // Both threads encrypt the same 64 bytes, so a difference can come from the keys alone.
  EXPECT_NE(sides[0].cipher, sides[1].cipher);
  for (const Side& side : sides) {
    // The test thread decodes with contexts it makes itself, so each block is tried with the id
    // its thread was meant to use, and the thread slots play no part.
    THREAD_CODEC codec;
    ASSERT_EQ(CreateCodecContext(side.id, CODEC_FLAG_DECOMPRESS, &codec), 0u);
    std::vector<uint8_t> output(input.size());
    DWORD length = static_cast<DWORD>(output.size());
    EXPECT_EQ(codec.ops->Decompress(side.block.data(), static_cast<DWORD>(side.block.size()),
                                    output.data(), &length, codec.decompressContext),
              0u)
        << "id " << side.id;
    EXPECT_TRUE(output == input);
    FreeCodecContext(&codec);

    THREAD_CIPHER* cipher = nullptr;
    char key[CIPHER_KEY_FIELD] = {};
    std::memcpy(key, side.key, std::strlen(side.key));
    // With the decrypt flag alone, the encrypt key may be null.
    ASSERT_EQ(CreateCipherContext(HBX_ENCRYPT_AES128, nullptr, key, CIPHER_FLAG_DECRYPT, &cipher),
              0u);
    std::vector<uint8_t> plain(64);
    EXPECT_EQ(cipher->ops->Decrypt(cipher->decryptContext, side.cipher.data(), 64, plain.data()),
              0u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), input.begin()));
    FreeCipherContext(cipher);
  }
  EXPECT_FALSE(TlsHasCodec());  // the test thread never made one
}

// Without the process-wide slots nothing can be kept per thread, and the
// thread-local operations answer as for a thread without contexts.
TEST(ImageLibTest, ContextsNeedTheSlots) {
  // Puts the process into the state under test, whatever ran before: without slots.
  ImageLibUninit();
  const IMAGE_CTX_PARAMS params = CodecParams(HBX_COMPRESS_LZ4);
  EXPECT_NE(ImageCtxInit(&params), 0u);
  uint8_t in[16] = {}, out[64];
  DWORD length = sizeof(out);
  EXPECT_EQ(TlsCompress(in, sizeof(in), out, &length), CODEC_FAILURE);
  EXPECT_EQ(TlsCipherBound(100), 0u);
  EXPECT_EQ(AllocThreadBuffer(1, 4096), 87u);

  ASSERT_EQ(ImageLibInit(), 0u);
  ASSERT_EQ(ImageLibInit(), 0u);  // a second init keeps the slots it has
  // The same parameters that failed above now work, so the missing slots were the cause.
  EXPECT_EQ(ImageCtxInit(&params), 0u);
  EXPECT_TRUE(TlsHasCodec());
  ImageCtxUninit();
  ImageLibUninit();
}

}  // namespace
