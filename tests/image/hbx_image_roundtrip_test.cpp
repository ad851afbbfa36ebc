// Writer-to-reader round trips of the full image over codecs, encryption and
// sources of every shape; each written file's layout is checked on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/support/image_fixture.h"
#include "support/temp_folder.h"

namespace {

using testsupport::TempFolder;

using namespace imagetest;

constexpr uint64_t MiB = 0x100000;

// Builds one named source shape. The generator seed is the length of the name, so a shape has the
// same content in each run.
SparseSource MakeSource(const std::string& kind) {
  SparseSource s;
  if (kind == "aligned") {
    s.size = 8 * MiB;
    // The extent at MiB - 4096 crosses a block border, and the one at 5 MiB is longer than a
    // block, so both have to be split over frames.
    s.extents = {{0, 4096}, {8192, 3 * 4096}, {MiB - 4096, 2 * 4096}, {2 * MiB, MiB / 2}, {5 * MiB, MiB + 4096}};
  } else if (kind == "unaligned") {
    s.size = 8 * MiB - 4096 + 1000;  // not a whole number of units
    // Starts, ends and lengths fall inside units, one extent is a single byte, and the last one
    // ends exactly at the odd source size.
    s.extents = {{1000, 5000}, {20000, 1}, {MiB - 300, 600}, {3 * MiB + 17, 70000}, {s.size - 777, 777}};
  } else if (kind == "fine") {
    s.size = 4 * MiB;
    // 512-byte clusters every 1 KiB, 1 KiB blocks every 3 KiB, lone sectors.
    for (uint64_t at = 0; at < 64 * 1024; at += 1024) s.extents.push_back({at, 512});
    for (uint64_t at = MiB; at < MiB + 96 * 1024; at += 3072) s.extents.push_back({at, 1024});
    s.extents.push_back({2 * MiB + 512, 512});
    // This is the last sector of its unit and the next extent is the first sector of the following
    // one, so the two touch across a unit border.
    s.extents.push_back({2 * MiB + 8192 + 3584, 512});
    s.extents.push_back({2 * MiB + 12288, 512});
  } else if (kind == "alternating128") {
    s.size = 2 * MiB;
    // Puts data in every second unit of block 1: 128 extents with gaps between them, the most
    // stored extents one block may hold.
    for (uint64_t i = 0; i < 128; ++i) s.extents.push_back({MiB + i * 8192, 4096});
  } else if (kind == "large") {
    s.size = 40 * MiB + 12345;  // a partial last chunk
    // The second extent straddles 32 MiB, where the second chunk starts, and the last one fills
    // the partial block at the end.
    s.extents = {{0, MiB / 2}, {32 * MiB - 8192, 16384}, {39 * MiB + 5, 100000}, {40 * MiB, 12345}};
  }
  s.Fill(static_cast<uint32_t>(kind.size()));
  return s;
}

// Decodes one stored frame extent into plain bytes.
std::vector<uint8_t> DecodeExtent(const BASIC_FRAME_HEADER& frame, const BASIC_FRAME_EXTENT& e) {
  // The buffers are shared between calls, so the result is returned as a copy and the function
  // must stay on one thread.
  static PageBuffer plain(0x101000), packed(0x101000);
  const uint8_t* bytes = frame.Buffer + e.Position;
  if (e.Flags & BASIC_FRAME_FLAG_ENCRYPTED) {
    // Ciphertext comes in whole 16-byte blocks while StoredLength counts the bytes before padding:
    // 1000 becomes 1008.
    const DWORD n = (e.StoredLength + 15) / 16 * 16;
    EXPECT_EQ(0u, TlsDecrypt(bytes, n, packed.data));
    bytes = packed.data;
  }
  // A stored length below the source length is the mark of a compressed extent. Decryption has to
  // come first, because the decompressor needs the plain stream.
  if (e.StoredLength < e.SourceLength) {
    DWORD produced = e.SourceLength;
    EXPECT_EQ(0u, TlsDecompress(bytes, e.StoredLength, plain.data, &produced));
    EXPECT_EQ(e.SourceLength, produced);
    bytes = plain.data;
  }
  return std::vector<uint8_t>(bytes, bytes + e.SourceLength);
}

// The parameters are the codec, whether to encrypt, and the name of a source shape.
class RoundTrip : public ::testing::TestWithParam<std::tuple<DWORD, bool, std::string>> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0u, ImageLibInit()); }
  static void TearDownTestSuite() { ImageLibUninit(); }
};

TEST_P(RoundTrip, ReadGivesBackEveryByteAndFramesDecodeToTheSame) {
  const auto [codec, encrypted, kind] = GetParam();
  const char* key = encrypted ? "secret key text " : nullptr;
  // The contexts carry the codec and key for this thread and must exist before the writer or
  // DecodeExtent uses them.
  ThreadContexts contexts(codec, key);
  ASSERT_EQ(0u, contexts.result);
  TempFolder folder;
  const std::wstring path = folder.File(L"disk.hpi");
  SparseSource source = MakeSource(kind);
  {
    // The inner scope ends the writer before the finished file is checked and opened for reading.
    CHbxImage writer(path.c_str(), 0, 0, 0);
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(source.size, codec, key);
    ASSERT_EQ(0u, writer.Initialize(&params));
    ASSERT_EQ(0u, WriteSource(writer, source));
  }
  CheckLayout(folder / "disk.hpi", codec, encrypted);

  const std::vector<uint8_t> expected = source.Expected();
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  EXPECT_EQ(codec, reader.GetCompressionType());
  EXPECT_EQ(source.size, reader.GetDiskSize());
  if (encrypted) { EXPECT_TRUE(reader.CheckEncryptKey(key)); }

  // Pieces of an odd size, so reads start and end inside extents and holes.
  PageBuffer buffer(3 * MiB);
  // The second read starts at 1052673, one byte into unit 257, and later ones drift further from
  // the unit borders.
  const DWORD piece = static_cast<DWORD>(MiB + 4097);
  for (uint64_t at = 0; at < source.size; at += piece) {
    DWORD done = 0;
    ASSERT_EQ(0u, reader.Read(at, buffer.data, piece, &done)) << at;
    // The last piece is cut at the end of the source, and the reader must report that shorter
    // count.
    const uint64_t want = std::min<uint64_t>(piece, source.size - at);
    ASSERT_EQ(want, done);
    ASSERT_EQ(0, std::memcmp(buffer.data, expected.data() + at, want)) << "at " << at;
  }

  PageBuffer frameBuffer(0x101000);
  for (uint64_t block = 0; block < source.size; block += MiB) {
    BASIC_FRAME_HEADER frame{};
    frame.Buffer = frameBuffer.data;
    const DWORD rc = reader.ReadFrame(block, static_cast<DWORD>(MiB), &frame);
    bool hasData = false;
    for (const SourceExtent& e : source.extents)
      if (e.offset < block + MiB && block < e.offset + e.length) hasData = true;
    if (!hasData) {
      EXPECT_EQ(HBX_ERROR_NO_DATA, rc) << block;
      EXPECT_EQ(0u, reader.HasData(block, static_cast<DWORD>(MiB)));
      continue;
    }
    ASSERT_EQ(0u, rc) << block;
    EXPECT_NE(0u, reader.HasData(block, static_cast<DWORD>(MiB)));
    EXPECT_EQ(block, frame.Key);
    // Starts as zeros, because the ranges between stored extents are holes that read as zero.
    std::vector<uint8_t> rebuilt(MiB, 0);
    for (DWORD i = 0; i < frame.ExtentCount; ++i) {
      const BASIC_FRAME_EXTENT& e = frame.Extents[i];
      EXPECT_EQ(encrypted, (e.Flags & BASIC_FRAME_FLAG_ENCRYPTED) != 0);
      // Checked before the copy, so a bad extent cannot write outside the rebuilt block. The sum
      // is 64-bit so that it cannot wrap.
      ASSERT_LE(e.Offset + static_cast<uint64_t>(e.SourceLength), MiB);
      const std::vector<uint8_t> plain = DecodeExtent(frame, e);
      std::memcpy(rebuilt.data() + e.Offset, plain.data(), plain.size());
    }
    // The last block may be partial, as with the 12345 bytes of the large shape, so only bytes
    // that exist in the source are compared.
    const uint64_t blockBytes = std::min<uint64_t>(MiB, source.size - block);
    EXPECT_EQ(0, std::memcmp(rebuilt.data(), expected.data() + block, blockBytes)) << "frame " << block;
  }
}

// Forms names such as codec2_aes_fine, made of letters, digits and underscores as GoogleTest
// requires.
std::string Name(const ::testing::TestParamInfo<RoundTrip::ParamType>& info) {
  return "codec" + std::to_string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_aes_" : "_plain_") +
         std::get<2>(info.param);
}

// Four codecs, encryption off and on, and five shapes make 40 combinations.
INSTANTIATE_TEST_SUITE_P(Matrix, RoundTrip,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 4u), ::testing::Bool(),
                                            ::testing::Values("aligned", "unaligned", "fine", "alternating128",
                                                              "large")),
                         Name);

}  // namespace
