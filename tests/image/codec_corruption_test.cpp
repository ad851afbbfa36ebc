// Decoding damaged blocks of every codec through the thread's table row:
// deterministic byte flips, truncations and plain garbage must fail cleanly
// or decode to exactly the expected length, never touching memory outside the
// buffers (the output is a heap buffer of exactly that length, so the
// sanitizers see any stray write).
#include "image/codec_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image/support/codec_samples.h"

namespace {

struct Sample {
  SampleKind kind;
  size_t length;
};

const Sample kSamples[] = {
    {SampleKind::kText, 5000}, {SampleKind::kBinary, 65536}, {SampleKind::kRandom, 3000},
    {SampleKind::kZero, 20000}, {SampleKind::kText, 150},
};

class CorruptBlockTest : public ::testing::TestWithParam<DWORD> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  static void TearDownTestSuite() { ImageLibUninit(); }

  void SetUp() override {
    IMAGE_CTX_PARAMS params{};
    params.compressionId = GetParam();
    params.codecFlags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS;
    ASSERT_EQ(ImageCtxInit(&params), 0u);
  }
  void TearDown() override { ImageCtxUninit(); }

  std::vector<uint8_t> Compress(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> out(FindCodecOps(GetParam())->Bound(static_cast<DWORD>(input.size())));
    DWORD stored = static_cast<DWORD>(out.size());
    EXPECT_EQ(TlsCompress(input.data(), static_cast<DWORD>(input.size()), out.data(), &stored),
              0u);
    out.resize(stored);
    return out;
  }

  // The block is copied into a heap buffer of exactly its length so a read
  // past its end is caught as well. Returns the codec's result.
  static DWORD Decode(const std::vector<uint8_t>& block, size_t length, size_t expected) {
    auto in = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length), in.get());
    auto out = std::make_unique<uint8_t[]>(expected);
    DWORD produced = static_cast<DWORD>(expected);
    const DWORD rc = TlsDecompress(in.get(), static_cast<DWORD>(length), out.get(), &produced);
    if (rc == 0) {
      EXPECT_EQ(produced, expected);
    }
    EXPECT_LE(produced, expected);
    return rc;
  }
};

TEST_P(CorruptBlockTest, TruncatedBlocksFail) {
  for (const Sample& sample : kSamples) {
    const std::vector<uint8_t> input = MakeSample(sample.kind, sample.length);
    const std::vector<uint8_t> block = Compress(input);
    ASSERT_EQ(Decode(block, block.size(), input.size()), 0u);
    const size_t step = block.size() > 400 ? block.size() / 97 : 1;
    for (size_t cut = 0; cut < block.size(); cut += step) {
      EXPECT_NE(Decode(block, cut, input.size()), 0u)
          << SampleKindName(sample.kind) << " cut to " << cut << " of " << block.size();
    }
    EXPECT_NE(Decode(block, block.size() - 1, input.size()), 0u);
  }
}

TEST_P(CorruptBlockTest, FlippedBytesFailOrKeepTheLength) {
  SampleRandom random(GetParam());
  for (const Sample& sample : kSamples) {
    const std::vector<uint8_t> input = MakeSample(sample.kind, sample.length);
    const std::vector<uint8_t> block = Compress(input);
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> damaged = block;
      const int flips = 1 + static_cast<int>(random.Below(4));
      for (int i = 0; i < flips; ++i) {
        // Half the damage lands in the first bytes, where headers and the
        // first control words steer everything after them.
        const size_t at = random.Below(2) == 0 ? random.Below(std::min<size_t>(16, damaged.size()))
                                               : random.Below(damaged.size());
        damaged[at] ^= static_cast<uint8_t>(1 + random.Below(255));
      }
      Decode(damaged, damaged.size(), input.size());
    }
  }
}

TEST_P(CorruptBlockTest, GarbageBlocksNeverOverrun) {
  SampleRandom random(100 + GetParam());
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> garbage(1 + random.Below(600));
    for (auto& b : garbage) b = static_cast<uint8_t>(random.Next() >> 32);
    // Make some blocks look like a plausible header for the QuickLZ ids.
    if (GetParam() >= HBX_COMPRESS_QUICKLZ1 && round % 2 == 0) {
      const DWORD level = GetParam() - HBX_COMPRESS_QUICKLZ1 + 1;
      garbage[0] = static_cast<uint8_t>(0x40 | (level << 2) | (round % 4 == 0 ? 3 : 1));
    }
    Decode(garbage, garbage.size(), 1 + random.Below(8192));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, CorruptBlockTest,
                         ::testing::Values(HBX_COMPRESS_LZO, HBX_COMPRESS_LZ4,
                                           HBX_COMPRESS_QUICKLZ1, HBX_COMPRESS_QUICKLZ2,
                                           HBX_COMPRESS_QUICKLZ3),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                           return "id" + std::to_string(info.param);
                         });

}  // namespace
