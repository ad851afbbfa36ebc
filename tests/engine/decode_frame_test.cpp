// DecodeFrame over every codec, with and without encryption, and the frames it
// must refuse: extents outside the block or the buffers, lengths that do not
// add up, and frames whose codec or cipher context is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/decode_frame.h"
#include "image/codec_table.h"
#include "support/fakes.h"

namespace {

// The array is as long as the key field, so copying sizeof(kKey) fills that many bytes and the
// tail after the digits is zeros.
constexpr char kKey[CIPHER_KEY_FIELD] = "0123456789abcdef";

// Holds the codec and cipher contexts for one scope. It has to outlive both AddExtent and Decode,
// since packing and decoding use the same contexts. A constructor cannot hold a fatal assertion,
// so the result is kept in rc for the test to check.
struct Contexts {
  Contexts(DWORD compressionId, bool encrypted) {
    IMAGE_CTX_PARAMS params{};
    params.compressionId = compressionId;
    // Both directions are enabled because the fixture packs the extents that the decoder then
    // unpacks.
    params.codecFlags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS;
    params.encryptAlgorithm = encrypted ? HBX_ENCRYPT_AES128 : HBX_ENCRYPT_NONE;
    std::memcpy(params.encryptKey, kKey, sizeof(kKey));
    std::memcpy(params.decryptKey, kKey, sizeof(kKey));
    params.cipherFlags = CIPHER_FLAG_ENCRYPT | CIPHER_FLAG_DECRYPT;
    params.workBuffer1Size = FRAME_BLOCK_SIZE;
    params.workBuffer2Size = FRAME_BLOCK_SIZE;
    rc = ImageCtxInit(&params);
  }
  ~Contexts() { ImageCtxUninit(); }
  DWORD rc;
};

class DecodeFrameTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  static void TearDownTestSuite() { ImageLibUninit(); }

  // frame.Buffer points into input's storage, so input must keep its size for the life of the
  // fixture.
  DecodeFrameTest() : target(false, FakeConfig{}), input(FRAME_BUFFER_SIZE) {
    frame.Buffer = input.data();
  }

  // Appends one extent as an image stores it: compressed when that saves
  // space and a codec is given, then encrypted when asked.
  void AddExtent(const std::vector<BYTE>& plain, DWORD offset, DWORD compressionId,
                 bool encrypted) {
    // The slot is taken before any step can fail, and the count is not checked against the array.
    // A test that starts a new frame resets ExtentCount, plains and position together, or
    // ExpectPlain compares the wrong extents.
    BASIC_FRAME_EXTENT& extent = frame.Extents[frame.ExtentCount++];
    // The extra 0x10000 bytes leave room for cipher padding here and for a codec that expands its
    // input below.
    std::vector<BYTE> stored(plain.size() + 0x10000);
    DWORD storedLength = static_cast<DWORD>(plain.size());
    std::memcpy(stored.data(), plain.data(), plain.size());
    if (compressionId != 0) {
      std::vector<BYTE> packed(plain.size() + 0x10000);
      DWORD packedLength = static_cast<DWORD>(packed.size());
      // compressionId only decides whether compression is tried. The codec that runs is the one
      // the live Contexts was made with, so the two have to agree.
      ASSERT_EQ(TlsCompress(plain.data(), static_cast<DWORD>(plain.size()), packed.data(),
                            &packedLength),
                0u);
      // Equal length counts as no gain. The extent has no compression flag, so a StoredLength
      // below SourceLength is the only sign of packed bytes, and raw bytes must have equal
      // lengths.
      if (packedLength < plain.size()) {
        std::memcpy(stored.data(), packed.data(), packedLength);
        storedLength = packedLength;
      }
    }
    // Two lengths are kept apart: StoredLength records the bytes before cipher padding, while
    // placed is the room they take in the buffer. For 5 encrypted bytes StoredLength is 5 and
    // placed is TlsCipherBound(5).
    DWORD placed = storedLength;
    if (encrypted) {
      placed = TlsCipherBound(storedLength);
      std::vector<BYTE> sealed(placed);
      ASSERT_EQ(TlsEncrypt(stored.data(), storedLength, sealed.data()), 0u);
      std::memcpy(stored.data(), sealed.data(), placed);
    }
    extent = BASIC_FRAME_EXTENT{encrypted ? BASIC_FRAME_FLAG_ENCRYPTED : 0u, offset, position,
                                static_cast<DWORD>(plain.size()), storedLength, 0};
    std::memcpy(input.data() + position, stored.data(), placed);
    // The next extent starts on a multiple of 16: 5000 placed bytes advance position by 5008.
    position += (placed + 15) & ~15u;
    plains.push_back(plain);
  }

  // decoded goes in pointing at output and may come back pointing at frame when nothing needed
  // decoding. The work buffer is fetched on each call because it belongs to the current Contexts,
  // which tests replace.
  DWORD Decode(BASIC_FRAME_HEADER** decoded) {
    DWORD size = 0;
    output.Buffer = static_cast<BYTE*>(TlsGetWorkBuffer(1, &size));
    *decoded = &output;
    return target.DecodeFrame(&frame, decoded);
  }

  void ExpectPlain(const BASIC_FRAME_HEADER& decoded) {
    ASSERT_EQ(decoded.ExtentCount, plains.size());
    EXPECT_EQ(decoded.Key, frame.Key);
    DWORD expectedPosition = 0;
    for (size_t i = 0; i < plains.size(); ++i) {
      const BASIC_FRAME_EXTENT& extent = decoded.Extents[i];
      EXPECT_EQ(extent.Flags, 0u) << i;
      EXPECT_EQ(extent.Offset, frame.Extents[i].Offset) << i;
      EXPECT_EQ(extent.SourceLength, plains[i].size()) << i;
      EXPECT_EQ(extent.StoredLength, plains[i].size()) << i;
      // Decoded extents are packed without gaps, so each starts at the sum of the lengths before
      // it. A frame passed through keeps its 16-byte aligned input positions, so this check does
      // not apply to it.
      if (&decoded != &frame) { EXPECT_EQ(extent.Position, expectedPosition) << i; }
      expectedPosition += extent.SourceLength;
      EXPECT_EQ(std::memcmp(decoded.Buffer + extent.Position, plains[i].data(), plains[i].size()),
                0)
          << "extent " << i;
    }
  }

  // Runs of 64 equal bytes cycle through seven values, repeating every 448 bytes. Seed 1 gives 64
  // ones, then 64 twos, up to seven.
  static std::vector<BYTE> Compressible(size_t size, BYTE seed) {
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + (i / 64) % 7);
    return bytes;
  }
  // A linear congruential generator gives the same bytes on every run. Bits 16 to 23 are taken
  // because the lowest bits of such a generator repeat after short periods.
  static std::vector<BYTE> Noise(size_t size, unsigned seed) {
    std::vector<BYTE> bytes(size);
    for (auto& b : bytes) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<BYTE>(seed >> 16);
    }
    return bytes;
  }

  FakeTarget target;
  std::vector<BYTE> input;
  BASIC_FRAME_HEADER frame{};
  BASIC_FRAME_HEADER output{};
  // What each extent must decode to, in the same order as frame.Extents.
  std::vector<std::vector<BYTE>> plains;
  DWORD position = 0;
};

TEST_F(DecodeFrameTest, EveryCodecWithAndWithoutEncryption) {
  for (DWORD id = 0; id <= HBX_COMPRESS_QUICKLZ3; ++id) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(testing::Message() << "codec " << id << (encrypted ? " encrypted" : ""));
      // Made inside the loop so that one codec's contexts are released before the next are set up.
      Contexts contexts(id, encrypted);
      ASSERT_EQ(contexts.rc, 0u);
      frame.ExtentCount = 0;
      // output starts as zeros, so a non-zero Key shows at its first use that the decoder copies
      // the Key across.
      frame.Key = 0x300000;
      plains.clear();
      position = 0;
      AddExtent(Compressible(4096, 1), 0, id, encrypted);
      AddExtent(Noise(5000, id), 0x2000, id, encrypted);  // no codec gains: kept as it is
      AddExtent(Compressible(65536, 9), 0x10000, id, encrypted);
      BASIC_FRAME_HEADER* decoded = nullptr;
      ASSERT_EQ(Decode(&decoded), 0u);
      if (id == 0 && !encrypted)
        EXPECT_EQ(decoded, &frame) << "plain frames pass without a copy";
      else
        EXPECT_EQ(decoded, &output);
      ExpectPlain(*decoded);
    }
  }
}

TEST_F(DecodeFrameTest, OneCompressedExtentCopiesThePlainOnesToo) {
  Contexts contexts(HBX_COMPRESS_QUICKLZ2, false);
  AddExtent(Noise(3000, 5), 0, 0, false);
  AddExtent(Compressible(8192, 3), 0x1000, HBX_COMPRESS_QUICKLZ2, false);
  AddExtent(Noise(100, 6), 0x4000, 0, false);
  // Guards the premise: had the middle extent been stored raw, the frame would need no decoding
  // and the test would prove nothing.
  ASSERT_LT(frame.Extents[1].StoredLength, frame.Extents[1].SourceLength);
  BASIC_FRAME_HEADER* decoded = nullptr;
  ASSERT_EQ(Decode(&decoded), 0u);
  EXPECT_EQ(decoded, &output);
  ExpectPlain(*decoded);
  // The input puts the second extent at 3008 after rounding, but the output packs it at 3000, so
  // the third starts at 11192.
  EXPECT_EQ(decoded->Extents[2].Position, 3000u + 8192u);
}

TEST_F(DecodeFrameTest, EncryptedTailWhosePaddingPassesTheOutputEnd) {
  // The last extent ends exactly at the output's end: its cipher padding must
  // go through scratch, not past the buffer.
  Contexts contexts(HBX_COMPRESS_QUICKLZ1, true);
  // Zeros pack small in the input yet decode to all but the last 5 bytes of the block, which
  // brings the output position right up to its end.
  AddExtent(std::vector<BYTE>(FRAME_BLOCK_SIZE - 5, 0), 0, HBX_COMPRESS_QUICKLZ1, false);
  AddExtent(Noise(5, 1), FRAME_BLOCK_SIZE - 5, 0, true);
  BASIC_FRAME_HEADER* decoded = nullptr;
  ASSERT_EQ(Decode(&decoded), 0u);
  ExpectPlain(*decoded);
}

struct BadFrame {
  const char* name;
  void (*spoil)(BASIC_FRAME_HEADER& frame);
};

// Each entry spoils one property of a good frame: extent 0 is 1000 raw bytes and extent 1 is 8192
// bytes stored compressed. The overflow cases catch sums done in 32 bits: 0xFFFFFFF0 + 1000 wraps
// to 984, which looks like a valid end inside the block.
const BadFrame kBadFrames[] = {
    {"129 extents", [](BASIC_FRAME_HEADER& f) { f.ExtentCount = 129; }},
    {"huge extent count", [](BASIC_FRAME_HEADER& f) { f.ExtentCount = 0xFFFFFFFF; }},
    {"extent past the block",
     [](BASIC_FRAME_HEADER& f) { f.Extents[1].Offset = FRAME_BLOCK_SIZE - 100; }},
    {"offset overflowing",
     [](BASIC_FRAME_HEADER& f) { f.Extents[0].Offset = 0xFFFFFFF0u; }},
    {"bytes past the frame buffer",
     [](BASIC_FRAME_HEADER& f) { f.Extents[0].Position = FRAME_BUFFER_SIZE - 10; }},
    {"position overflowing", [](BASIC_FRAME_HEADER& f) { f.Extents[1].Position = 0xFFFFFF00u; }},
    {"stored above source",
     [](BASIC_FRAME_HEADER& f) { f.Extents[0].StoredLength = f.Extents[0].SourceLength + 1; }},
    {"decompressed length short of the source",
     [](BASIC_FRAME_HEADER& f) { f.Extents[1].SourceLength += 16; }},
    {"garbage compressed bytes",
     [](BASIC_FRAME_HEADER& f) { std::memset(f.Buffer + f.Extents[1].Position, 0xA5, 32); }},
    {"encrypted flag without a cipher",
     [](BASIC_FRAME_HEADER& f) { f.Extents[0].Flags = BASIC_FRAME_FLAG_ENCRYPTED; }},
};

TEST_F(DecodeFrameTest, BadExtentsAreRefused) {
  for (const BadFrame& bad : kBadFrames) {
    SCOPED_TRACE(bad.name);
    Contexts contexts(HBX_COMPRESS_QUICKLZ2, false);
    // The frame is rebuilt for each case. AddExtent rewrites whole extents and their bytes, so no
    // earlier damage carries over.
    frame.ExtentCount = 0;
    plains.clear();
    position = 0;
    AddExtent(Noise(1000, 2), 0, 0, false);
    AddExtent(Compressible(8192, 4), 0x1000, HBX_COMPRESS_QUICKLZ2, false);
    bad.spoil(frame);
    BASIC_FRAME_HEADER* decoded = nullptr;
    EXPECT_EQ(Decode(&decoded), DECODE_FRAME_FAILED);
    EXPECT_EQ(decoded, &output) << "the caller's frame is left alone";
  }
}

TEST_F(DecodeFrameTest, CompressedExtentWithoutACodecIsRefused) {
  {
    // The inner scope ends the LZ4 contexts before the codec-less ones begin. The packed bytes
    // survive in input, which the fixture owns.
    Contexts packer(HBX_COMPRESS_LZ4, false);
    AddExtent(Compressible(8192, 4), 0, HBX_COMPRESS_LZ4, false);
  }
  Contexts none(0, false);
  BASIC_FRAME_HEADER* decoded = nullptr;
  EXPECT_EQ(Decode(&decoded), DECODE_FRAME_FAILED);
}

TEST_F(DecodeFrameTest, DecodedExtentsThatOverflowTheOutputAreRefused) {
  Contexts contexts(HBX_COMPRESS_QUICKLZ2, false);
  // Two whole blocks of zeros, each inside the block by itself.
  AddExtent(std::vector<BYTE>(FRAME_BLOCK_SIZE, 0), 0, HBX_COMPRESS_QUICKLZ2, false);
  // Both extents sit at offset 0 and end exactly at the block's end, so each passes a check made
  // on it alone. Only the running output total, twice FRAME_BLOCK_SIZE, shows that the second does
  // not fit.
  AddExtent(std::vector<BYTE>(FRAME_BLOCK_SIZE, 0), 0, HBX_COMPRESS_QUICKLZ2, false);
  BASIC_FRAME_HEADER* decoded = nullptr;
  EXPECT_EQ(Decode(&decoded), DECODE_FRAME_FAILED);
}

}  // namespace
