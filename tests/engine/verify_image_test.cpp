// Checking whole images end to end: every codec with and without a key, keys
// padded and cut at 16 characters, damaged extents anywhere (the last frame
// included), extension rules and the processed figure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/current_task.h"
#include "engine/support/verify_images.h"
#include "support/test_support.h"
#include "engine/verify_image.h"
#include "image/codec_table.h"
#include "platform/strings.h"

using namespace verifytest;

namespace {

using testsupport::TempFolder;

// Each test gets its own folder and displayer, and the global pointer is set only while the test
// runs. The displayer adds up Finish calls, so a test that verifies several times and counts them
// calls Reset in between.
class VerifyImageTest : public ::testing::Test {
 protected:
  void SetUp() override { g_TaskDisplayer = &displayer; }
  void TearDown() override { g_TaskDisplayer = nullptr; }

  // Runs one check with a fresh parameter record and returns its code. The key check below runs
  // for each call, so tests of failing images cover it as well.
  DWORD Verify(const std::wstring& path, const char* key = "", int version = 0) {
    VerifyImageParams params;
    params.imagePath = path;
    params.versionIndex = version;
    std::strncpy(params.key, key, sizeof(params.key) - 1);
    const DWORD rc = VerifyImage(params);
    // The operation leaves no key in the record, whatever the result.
    EXPECT_EQ(std::string(params.key, sizeof params.key), std::string(sizeof params.key, '\0'));
    return rc;
  }

  // Data in three partitions, the first block of the disk and the last one.
  static ImageSpec ThreeBlocks(DWORD compressionId, const std::string& key) {
    ImageSpec spec;
    spec.size = 8ull << 20;
    spec.partitions = {{1, 1ull << 20, 2ull << 20}, {2, 3ull << 20, 2ull << 20}, {3, 5ull << 20, 2ull << 20}};
    // The extents lie in blocks 0, 1, 3 and 7, so the image is written as four frames, and the
    // last one ends exactly at the 8 MiB disk end. Together they hold 8192 + 196608 + 131072 +
    // 65536 = 401408 bytes.
    spec.data = {{0, 8192}, {(1ull << 20) + 4096, 0x30000}, {(3ull << 20), 0x20000}, {(7ull << 20) + 0xF0000, 0x10000}};
    spec.compressionId = compressionId;
    spec.key = key;
    return spec;
  }

  TempFolder folder;
  RecordingDisplayer displayer;
};

TEST_F(VerifyImageTest, EveryCodecWithAndWithoutKeyVerifiesAndCountsPlainBytes) {
  const DWORD codecs[] = {HBX_COMPRESS_NONE, HBX_COMPRESS_LZO, HBX_COMPRESS_LZ4, HBX_COMPRESS_QUICKLZ1,
                          HBX_COMPRESS_QUICKLZ2, HBX_COMPRESS_QUICKLZ3};
  for (DWORD codec : codecs) {
    for (const char* key : {"", "secret"}) {
      SCOPED_TRACE(testing::Message() << "codec " << codec << " key '" << key << "'");
      const ImageSpec spec = ThreeBlocks(codec, key);
      // Each combination has its own file, such as c0.hpi for codec 0 without a key and c0k.hpi
      // with one.
      const std::wstring path = folder.File("c" + std::to_string(codec) + (*key ? "k" : "") + ".hpi");
      ASSERT_EQ(0u, WriteImage(path, spec));
      displayer.Reset();
      EXPECT_EQ(0u, Verify(path, key));
      EXPECT_EQ(1, displayer.finishCalls);
      EXPECT_EQ(0u, displayer.finishResult);
      // The figures count source bytes, so they are 401408 for each codec, however small the
      // stored data became and whether or not it is encrypted.
      EXPECT_EQ(DataBytes(spec), displayer.GetProcessedBytes());
      EXPECT_EQ(DataBytes(spec), displayer.GetTotalBytes());
    }
  }
}

// The sixteenth character is the last that counts: a given key with other text after
// "0123456789abcdef" passes, while one with X in place of that f fails. An empty key on an
// encrypted image ends with the same code as a wrong one.
TEST_F(VerifyImageTest, KeysArePaddedAndCutAtSixteenCharacters) {
  struct Case {
    const char* written;
    const char* given;
    DWORD expected;
  } cases[] = {
      {"abc", "abc", 0},
      {"abc", "abc             ", 0},  // the padded form is the same key
      {"abc", "abd", 0x70000013},
      {"0123456789abcdefXYZ", "0123456789abcdefQQQQ", 0},  // only 16 count
      {"0123456789abcdefXYZ", "0123456789abcdeX", 0x70000013},
      {"secret", "", 0x70000013},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written << " / " << c.given);
    const std::wstring path = folder.File("key.hpi");
    // The same file is written anew for each case, so no key from the case before remains in it.
    ASSERT_EQ(0u, WriteImage(path, ThreeBlocks(HBX_COMPRESS_QUICKLZ2, c.written)));
    displayer.Reset();
    EXPECT_EQ(c.expected, Verify(path, c.given));
    EXPECT_EQ(c.expected, displayer.finishResult);
    EXPECT_EQ(1, displayer.finishCalls);
  }
}

TEST_F(VerifyImageTest, UnencryptedImageIgnoresAnyKeyAndCapitalExtensionIsFull) {
  const std::wstring path = folder.File("PLAIN.HPI");
  ASSERT_EQ(0u, WriteImage(path, ThreeBlocks(HBX_COMPRESS_LZ4, "")));
  EXPECT_EQ(0u, Verify(path, "whatever key is typed here"));
  EXPECT_EQ(0u, Verify(path, "", 3));  // a full image ignores the version
}

// None of these files is created; the refusal comes from the name alone. Only the last extension
// of the last path component counts, so neither a folder named folder.hpi nor the .hpi in
// image.hpi.bak helps.
TEST_F(VerifyImageTest, ExtensionsOtherThanTheTwoImageKindsAreRefused) {
  for (const char* name : {"image.img", "image", "folder.hpi/image", "image.hpi.bak"}) {
    SCOPED_TRACE(name);
    displayer.Reset();
    EXPECT_EQ(0x70000041u, Verify(folder.File(name)));
    EXPECT_EQ(1, displayer.finishCalls);
    EXPECT_EQ(0x70000041u, displayer.finishResult);
  }
}

TEST_F(VerifyImageTest, MissingOrGarbageFileFailsWithTheImageTextInTheProgress) {
  const std::string garbage = folder / "garbage.hpi";
  // 0x30000 bytes leave room for a head and a tail region of 0x10000 each, so here the content is
  // wrong rather than the file too short.
  WriteFileBytes(garbage, std::vector<uint8_t>(0x30000, 0x5A));
  for (const std::string& name : {folder / "missing.hpi", garbage}) {
    SCOPED_TRACE(name);
    displayer.Reset();
    const DWORD rc = Verify(Utf8ToWide(name));
    // The two files may fail with different codes, so the test asks only for a failure that Finish
    // was told as well.
    EXPECT_NE(0u, rc);
    EXPECT_EQ(rc, displayer.finishResult);
    EXPECT_NE(std::wstring::npos, displayer.GetMessageText().find(L"Could not initialize image"));
  }
}

// One damaged copy of the head region: the other stands in and the check
// passes, but says which copy is damaged.
TEST_F(VerifyImageTest, ADamagedHeadOrTailCopyIsNamedAndTheCheckPasses) {
  const std::string name = folder / "copies.hpi";
  ASSERT_EQ(0u, WriteImage(folder.File("copies.hpi"), ThreeBlocks(HBX_COMPRESS_LZ4, "")));
  const std::vector<uint8_t> good = ReadFileBytes(name);
  // The head region is the first 0x10000 bytes and the tail region the last 0x10000, each with its
  // meta table 0x8000 bytes in. The tail table is therefore 0x8000 bytes before the end of the
  // file.
  const struct {
    const char* what;
    size_t at;  // a byte of the header or of the meta table
    const wchar_t* message;
  } cases[] = {
      {"head header", 200, L"The head copy of the header of image "},
      {"head meta table", 0x8000 + 40, L"The head copy of the header of image "},
      {"tail header", good.size() - 0x10000 + 200, L"The tail copy of the header of image "},
      {"tail meta table", good.size() - 0x8000 + 40, L"The tail copy of the header of image "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round starts again from the good bytes, so exactly one copy is damaged at a time; with
    // both damaged, none could stand in.
    std::vector<uint8_t> bad = good;
    bad[c.at] ^= 0x20;
    WriteFileBytes(name, bad);
    displayer.Reset();
    EXPECT_EQ(0u, Verify(folder.File("copies.hpi")));
    // Position 0 is required: the message has to begin with the name of the damaged copy.
    EXPECT_EQ(displayer.GetMessageText().find(c.message), 0u) << WideToUtf8(displayer.GetMessageText());
    EXPECT_EQ(DataBytes(ThreeBlocks(HBX_COMPRESS_LZ4, "")), displayer.GetProcessedBytes());
  }
  // With the good bytes back, no message may appear, which ties the messages above to the damage.
  WriteFileBytes(name, good);
  displayer.Reset();
  EXPECT_EQ(0u, Verify(folder.File("copies.hpi")));
  EXPECT_EQ(displayer.GetMessageText(), L"");
}

TEST_F(VerifyImageTest, FlippedByteInAnyExtentGivesCrcError) {
  const std::string name = folder / "flip.hpi";
  ASSERT_EQ(0u, WriteImage(folder.File("flip.hpi"), ThreeBlocks(HBX_COMPRESS_NONE, "")));
  const std::vector<uint8_t> good = ReadFileBytes(name);
  const std::vector<StoredExtent> stored = ListStoredExtents(good);
  // The spec has four extents, so fewer stored ones would mean the list missed some and the loop
  // left data untested.
  ASSERT_GE(stored.size(), 4u);
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "extent " << i << " of " << stored.size());
    std::vector<uint8_t> bad = good;
    // One bit in the middle of the stored bytes. Without codec or key nothing has to be decoded,
    // so only the CRC can notice it; 23 is the Windows code ERROR_CRC.
    bad[stored[i].filePosition + stored[i].storedCount / 2] ^= 0x01;
    WriteFileBytes(name, bad);
    displayer.Reset();
    EXPECT_EQ(23u, Verify(folder.File("flip.hpi")));
    EXPECT_EQ(23u, displayer.finishResult);
    EXPECT_EQ(L"Image " + folder.File("flip.hpi") + L" is damaged: a block of its data does not match its checksum(23)",
              displayer.GetMessageText());
  }
  // A damaged header copy said before the data failed stays, above it.
  std::vector<uint8_t> bad = good;
  bad[stored[0].filePosition + stored[0].storedCount / 2] ^= 0x01;
  // Lies in the header of the tail copy, so the head copy still lets the check get as far as the
  // damaged data.
  bad[good.size() - 0x10000 + 200] ^= 0x20;
  WriteFileBytes(name, bad);
  displayer.Reset();
  EXPECT_EQ(23u, Verify(folder.File("flip.hpi")));
  EXPECT_EQ(L"The tail copy of the header of image " + folder.File("flip.hpi") + L" is damaged\nImage " +
                folder.File("flip.hpi") + L" is damaged: a block of its data does not match its checksum(23)",
            displayer.GetMessageText());
}

TEST_F(VerifyImageTest, BrokenCompressedPayloadWithFixedCrcGivesDecodeError) {
  const std::string name = folder / "broken.hpi";
  ASSERT_EQ(0u, WriteImage(folder.File("broken.hpi"), ThreeBlocks(HBX_COMPRESS_QUICKLZ2, "")));
  const std::vector<uint8_t> good = ReadFileBytes(name);
  std::vector<StoredExtent> compressed;
  // A stored count below the source length shows that the extent really was compressed.
  // Overwriting one stored at full length need not reach the decoder at all.
  for (const StoredExtent& e : ListStoredExtents(good))
    if (e.storedCount < e.sourceBytes) compressed.push_back(e);
  ASSERT_GE(compressed.size(), 2u);
  // The first compressed extent and the last one, which is in the last frame.
  for (const StoredExtent& e : {compressed.front(), compressed.back()}) {
    SCOPED_TRACE(testing::Message() << "stored at " << e.filePosition);
    std::vector<uint8_t> bad = good;
    std::memset(bad.data() + e.filePosition, 0xFF, 9);  // a block header that fits nothing
    // Without new CRCs the check would stop at the checksum with 23, as in the flip test, and the
    // decoder would never see the bytes. The 1879048206 in the message is 0x7000000E in decimal.
    ResealExtent(bad, e);
    WriteFileBytes(name, bad);
    displayer.Reset();
    EXPECT_EQ(0x7000000Eu, Verify(folder.File("broken.hpi")));
    EXPECT_EQ(0x7000000Eu, displayer.finishResult);
    EXPECT_EQ(L"Image " + folder.File("broken.hpi") + L" is damaged: a block of its data could not be decoded(1879048206)",
              displayer.GetMessageText());
  }
}

TEST_F(VerifyImageTest, ManyPartitionsHighNumbersGapsAndTailAreAllVerified) {
  // 20 partitions of 1 MiB with a 1 MiB gap before each, where the extended
  // boot records of the logical ones (4 to 20) live, and data in partitions
  // 15..20, in gaps and in the tail.
  ImageSpec spec;
  spec.size = 48ull << 20;
  // Partitions 1, 2 and 3 start at 2, 4 and 6 MiB.
  for (DWORD n = 1; n <= 3; ++n) spec.partitions.push_back({n, (2ull * n) << 20, 1ull << 20});
  // The extended partition takes the fourth primary slot and runs from 7 MiB to the end of the
  // disk.
  spec.partitions.push_back({0, 7ull << 20, 41ull << 20, 0x0F});
  for (DWORD n = 4; n <= 20; ++n) {
    // Each logical partition adds four slots: itself, a link and two unused ones. Partition 4
    // starts at 8 MiB and its link covers 9 to 11 MiB, which is the next gap and partition 5. The
    // last one has an unused slot instead of a link, so the groups of four stay intact.
    spec.partitions.push_back({n, (2ull * n) << 20, 1ull << 20});
    if (n < 20) spec.partitions.push_back({0, (2ull * n + 1) << 20, 2ull << 20, 0x05});  // link to the next record
    else spec.partitions.push_back({0, 0, 0});
    spec.partitions.push_back({0, 0, 0});
    spec.partitions.push_back({0, 0, 0});
  }
  // The extent at 0 makes WriteImage choose the whole-disk partition set; the one at 3 MiB lies in
  // the gap between partitions 1 and 2.
  spec.data = {{0, 4096}, {3ull << 20, 4096}};
  // Partitions 17 to 20 are beyond the sixteen that the default set without a boot record covers.
  // Partition 15 starts at 30 MiB and 16 at 32 MiB, so the data also spans two 32 MiB chunks.
  for (DWORD n = 15; n <= 20; ++n) spec.data.push_back({((2ull * n) << 20) + 8192, 0x10000});
  spec.data.push_back({(48ull << 20) - 0x8000, 0x8000});  // the GPT tail
  const std::wstring path = folder.File("many.hpi");
  ASSERT_EQ(0u, WriteImage(path, spec));
  EXPECT_EQ(0u, Verify(path));
  // 2 * 4096 + 6 * 65536 + 32768 = 434176 bytes; an extent left out in a gap or in the tail would
  // lower the figure.
  EXPECT_EQ(DataBytes(spec), displayer.GetProcessedBytes());
}

}  // namespace

namespace {

TEST_F(VerifyImageTest, DifferentialExtensionInAnyCaseGoesToTheChainReader) {
  // Not a chain at all: the differential reader refuses it, and nothing leaks.
  for (const char* name : {"chain.hdi", "CHAIN.HDI"}) {
    SCOPED_TRACE(name);
    WriteFileBytes(folder / name, std::vector<uint8_t>(0x20000, 0x33));
    displayer.Reset();
    const DWORD rc = Verify(folder.File(name), "", 1);
    EXPECT_NE(0u, rc);
    // 0x70000041 is the refusal of an unknown extension. Any other failure means the name was
    // accepted and the content was not.
    EXPECT_NE(0x70000041u, rc);
    EXPECT_EQ(rc, displayer.finishResult);
    EXPECT_NE(std::wstring::npos, displayer.GetMessageText().find(L"Could not initialize image"));
  }
}

}  // namespace

namespace {

// Cancels the job as soon as the total is known, before the task runs.
class CancellingDisplayer : public RecordingDisplayer {
 public:
  void SetTotal(UINT64 total) override {
    // The total is stored first, so the displayer holds it as usual when the cancel is requested.
    // Cancelling from this call puts the request at the same point in every run, without a timer.
    RecordingDisplayer::SetTotal(total);
    CancelCurrentTask();
  }
};

TEST(VerifyImageAbort, CancelEndsTheCheckAsUserAbort) {
  TempFolder folder;
  const std::wstring path = folder.File("abort.hpi");
  ImageSpec spec;
  spec.size = 8ull << 20;
  spec.data = {{1ull << 20, 0x40000}};
  ASSERT_EQ(0u, WriteImage(path, spec));
  CancellingDisplayer displayer;
  g_TaskDisplayer = &displayer;
  // Cleared before the check and again after it, so that no cancel request carries over from an
  // earlier test or into a later one.
  ResetCurrentTaskCancel();
  VerifyImageParams params;
  params.imagePath = path;
  // A cancelled check returns a code of its own, and Finish receives the same one, so a caller can
  // tell it from a damaged image.
  EXPECT_EQ(0x70000001u, VerifyImage(params));
  EXPECT_EQ(0x70000001u, displayer.finishResult);
  EXPECT_EQ(L"User abort", displayer.GetMessageText());
  ResetCurrentTaskCancel();
  g_TaskDisplayer = nullptr;
}

}  // namespace
