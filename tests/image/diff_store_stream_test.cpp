// Streams of the differential store over a RAM device: extents written and
// read back over every codec with and without encryption, meta block
// rollover, 48-bit offsets, many streams, stream ids and names.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image/codec_table.h"
#include "image/diff_store.h"
#include "image/diff_store_meta.h"
#include "platform/memory.h"

namespace {

// Larger than the longest extent written here, 0x100000 bytes.
constexpr DWORD kWorkBuffer = 0x120000;
// Given to the formatting as it stands and to the contexts after padding, so both sides work from
// the same key text.
const char kKey[] = "store key text";

// Page-aligned bytes, as the image's frame buffers are.
struct PageBuffer {
  explicit PageBuffer(size_t n) : size(n) {
    data = static_cast<BYTE*>(VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~PageBuffer() { VirtualFree(data, 0, MEM_RELEASE); }
  BYTE* data;
  size_t size;
};

// The seed picks the kind of data as well as the bytes: seed % 3 gives noise for 0, a slow ramp
// with runs of 97 equal bytes for 1, and for 2 alternating 256-byte halves of zeros and noise. The
// same seed and length give the same bytes again, so tests rebuild the expected data instead of
// keeping it.
void FillMixed(BYTE* p, size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  const int kind = int(seed % 3);
  for (size_t i = 0; i < n; ++i)
    p[i] = kind == 0 ? BYTE(gen()) : kind == 1 ? BYTE(i / 97) : (i % 512 < 256 ? 0 : BYTE(gen()));
}

// Owns one store at a time and the list of its open streams. A test calls Format, then OpenStore,
// then works with streams from Create or OpenIndex; both enter them in streams_, so a test that
// stops early still has them closed.
class DiffStoreStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  // The order matters: streams go before the store they belong to, and the contexts go last, as
  // closing may still need them.
  void TearDown() override {
    for (DaStream* s : streams_) DiffAreaCloseStream(s);
    streams_.clear();
    CloseStore();
    ImageCtxUninit();
  }
  // Replaces the current contexts, so it may be called again in the middle of a test. Codec 0 and
  // algorithm 0 mean plain storage.
  void Contexts(DWORD codec, DWORD algorithm) {
    ImageCtxUninit();
    IMAGE_CTX_PARAMS p{};
    p.compressionId = codec;
    p.codecFlags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS;
    p.encryptAlgorithm = algorithm;
    std::strcpy(p.encryptKey, kKey);
    std::strcpy(p.decryptKey, kKey);
    // Padding works in place on the copied text, so it has to follow the copy and come before
    // ImageCtxInit.
    PadCipherKey(p.encryptKey, algorithm);
    PadCipherKey(p.decryptKey, algorithm);
    p.cipherFlags = CIPHER_FLAG_ENCRYPT | CIPHER_FLAG_DECRYPT;
    p.workBuffer1Size = kWorkBuffer;
    p.workBuffer2Size = kWorkBuffer;
    ASSERT_EQ(ImageCtxInit(&p), 0u);
  }
  // Builds an empty store of 256 KiB and then contexts that match it. A nonzero codec or algorithm
  // adds its flag: Format(2, 1) gives checksum, compression and encryption, Format() the checksum
  // alone.
  void Format(DWORD codec = 0, DWORD algorithm = 0) {
    disk_.bytes.assign(0x40000, 0);
    RamStoreAttach(&device_, &disk_, true);
    UINT64 flags = DA_FLAG_CHECKSUM | (codec ? DA_FLAG_COMPRESS : 0) | (algorithm ? DA_FLAG_ENCRYPT : 0);
    ASSERT_EQ(DiffAreaFormatDevice(&device_, flags, codec, algorithm, kKey), 0u);
    Contexts(codec, algorithm);
  }
  // Overwrites store_ without looking at it, so an earlier store has to go through CloseStore
  // first.
  void OpenStore(UINT64 flags = DA_OPEN_WRITABLE | DA_OPEN_SAVE_META) {
    store_ = new DaStore;
    ASSERT_EQ(DiffAreaOpen(store_, &device_, flags), 0u);
  }
  // Does nothing when no store is open, so TearDown can call it in any state. Streams have to be
  // closed before.
  void CloseStore() {
    if (store_ == nullptr) return;
    DiffAreaClose(store_);
    delete store_;
    store_ = nullptr;
  }
  // Every DaStream pointer taken earlier is dead after this, so tests fetch their streams again
  // with OpenIndex. The new opening has the default flags, whatever the old one had.
  void Reopen() {
    for (DaStream* s : streams_) ASSERT_EQ(DiffAreaCloseStream(s), 0u);
    streams_.clear();
    CloseStore();
    OpenStore();
  }
  // A failure is recorded without stopping the test and null is returned, so callers check the
  // result before using it.
  DaStream* Create(const WCHAR* name) {
    DaStream* s = nullptr;
    EXPECT_EQ(DiffAreaCreateStream(store_, name, &s), 0u);
    if (s) streams_.push_back(s);
    return s;
  }
  DaStream* OpenIndex(DWORD index) {
    DaStream* s = nullptr;
    EXPECT_EQ(DiffAreaOpenStream(store_, index, &s), 0u);
    if (s) streams_.push_back(s);
    return s;
  }
  // Closes a stream ahead of time and takes it off the list; otherwise TearDown or Reopen would
  // close it again.
  void Forget(DaStream* s) {
    ASSERT_EQ(DiffAreaCloseStream(s), 0u);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
  }
  // Reads [offset, offset + length) and compares it with what the model
  // holds there; gaps must answer "extent not found".
  void ExpectRange(DaStream* s, const std::map<UINT64, std::vector<BYTE>>& model, UINT64 offset, DWORD length) {
    PageBuffer out(0x110000);
    UINT64 at = offset;
    const UINT64 end = offset + length;
    while (at < end) {
      // upper_bound finds the first extent that starts after at, so only the one before it can
      // hold at. With extents [0, 4096) and [8192, 12288) and at = 5000, the one before ends at
      // 4096: this is a gap, and the check goes on at 8192.
      auto it = model.upper_bound(at);
      const std::vector<BYTE>* holder = nullptr;
      UINT64 start = 0;
      if (it != model.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() > at) {
          holder = &prev->second;
          start = prev->first;
        }
      }
      DWORD done = 0;
      const DWORD rc = DiffAreaRead(s, at, out.data, DWORD(end - at), &done);
      if (holder == nullptr) {
        ASSERT_EQ(rc, DA_EXTENT_NOT_FOUND) << at;
        // Past the last extent one refused read is enough, as nothing is stored further on.
        if (it == model.end()) return;
        at = it->first;
        continue;
      }
      ASSERT_EQ(rc, 0u) << at;
      // One read stops at the end of its extent even if more was asked for. With an extent
      // [0x1000, 0x2000), at = 0x1800 and end = 0x4000, it must return 0x800 bytes.
      const UINT64 expect = std::min<UINT64>(start + holder->size(), end) - at;
      ASSERT_EQ(done, expect);
      ASSERT_EQ(std::memcmp(out.data, holder->data() + (at - start), done), 0) << at;
      // done is above zero here, because the extent holds at and at lies below end, so the loop
      // always moves on.
      at += done;
    }
  }

  DaRamDisk disk_;
  DaDevice device_;
  DaStore* store_ = nullptr;
  std::vector<DaStream*> streams_;
};

struct Mode {
  DWORD codec;
  DWORD algorithm;
};

class DiffStoreModeTest : public DiffStoreStreamTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(DiffStoreModeTest, RandomExtentsReadBackBeforeAndAfterReopen) {
  Format(GetParam().codec, GetParam().algorithm);
  OpenStore();
  DaStream* s = Create(L"model");
  ASSERT_NE(s, nullptr);
  std::map<UINT64, std::vector<BYTE>> model;
  // Each mode has its own fixed seed, so the modes see different extents while a failure can be
  // repeated exactly.
  std::mt19937 gen(GetParam().codec * 7 + GetParam().algorithm);
  PageBuffer data(0x101000);
  for (int i = 0; i < 40; ++i) {
    // One extent per 2 MiB slot, so extents never overlap.
    const UINT64 offset = UINT64(i) * 0x200000 + (gen() % 64) * 512;
    // Every eighth extent is a full 1 MiB. Even at the highest start in its slot, 63 * 512 =
    // 0x7E00, it ends well before the next slot at 0x200000.
    const DWORD length = i % 8 == 0 ? 0x100000 : 512 + gen() % 70000;
    FillMixed(data.data, length, gen());
    ASSERT_EQ(DiffAreaWrite(s, offset, data.data, length), 0u) << i;
    model[offset] = std::vector<BYTE>(data.data, data.data + length);
  }
  for (int r = 0; r < 60; ++r) {
    // Offsets are random to the byte and lengths reach 1 MiB, so reads start inside extents, in
    // gaps and across slot borders.
    const UINT64 offset = gen() % (40 * 0x200000ull);
    ExpectRange(s, model, offset, 1 + gen() % 0x100000);
    // An ASSERT inside ExpectRange ends only that helper, so the loop has to stop by itself.
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(DiffAreaUpdateAttr(s), 0u);
  Reopen();
  s = OpenIndex(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->attr.flags, 1u);
  EXPECT_STREQ(s->attr.name, L"model");
  // dataBytes counts the original lengths, so the sum has to hold for compressed stores as well.
  UINT64 total = 0;
  for (const auto& [o, bytes] : model) total += bytes.size();
  EXPECT_EQ(s->dataBytes, total);
  for (const auto& [o, bytes] : model) {
    ExpectRange(s, model, o, DWORD(bytes.size()));
    if (HasFatalFailure()) return;
  }
}

// Six codec values, each with and without the cipher, 12 runs in all.
INSTANTIATE_TEST_SUITE_P(CodecsAndCipher, DiffStoreModeTest,
                         ::testing::Values(Mode{0, 0}, Mode{1, 0}, Mode{2, 0}, Mode{3, 0}, Mode{4, 0}, Mode{5, 0},
                                           Mode{0, 1}, Mode{1, 1}, Mode{2, 1}, Mode{3, 1}, Mode{4, 1}, Mode{5, 1}));

TEST_F(DiffStoreStreamTest, FullMetaBlockRollsOverToTheNextKeyOffset) {
  Format();
  OpenStore();
  DaStream* s = Create(L"many");
  PageBuffer data(4096);
  // One extent more than a meta block holds, so the last one has to open a second block. The step
  // of 8192 leaves a 4096-byte gap after each extent.
  for (DWORD i = 0; i < DA_META_CAPACITY + 1; ++i) {
    // The index in the first four bytes tells the extents apart when they are read back.
    DaPut32(data.data, i);
    ASSERT_EQ(DiffAreaWrite(s, UINT64(i) * 8192, data.data, 4096), 0u) << i;
  }
  ASSERT_EQ(s->metas.size(), 2u);
  EXPECT_EQ(DaGet16(s->metas[0]->data + dameta::COUNT), DA_META_CAPACITY);
  EXPECT_EQ(DaGet16(s->metas[1]->data + dameta::COUNT), 1u);
  EXPECT_EQ(s->metas[1]->keyOffset, 0x10000u);
  Reopen();
  s = OpenIndex(0);
  BYTE payload[16];
  DWORD size = 0;
  // The key offset 0x10000 was seen on the block in memory; after the reopen the stream's tree has
  // to find the block under the same key.
  EXPECT_EQ(TreeLookup(&s->tree, DaKey{s->id, DA_TYPE_EXTENT, 0x10000}, payload, 16, &size), 0u);
  PageBuffer out(4096);
  // Both edges of the roll-over are covered: the last extent of the first block and the only one
  // of the second.
  for (DWORD i : {DWORD{0}, DWORD{1}, DA_META_CAPACITY - 1, DA_META_CAPACITY}) {
    DWORD done = 0;
    ASSERT_EQ(DiffAreaRead(s, UINT64(i) * 8192, out.data, 4096, &done), 0u);
    EXPECT_EQ(DaGet32(out.data), i);
  }
}

TEST_F(DiffStoreStreamTest, OffsetsAboveFourGibSplitIntoLowWordAndHighHalf) {
  Format();
  OpenStore();
  DaStream* s = Create(L"far");
  PageBuffer data(4096);
  const UINT64 high = 0x123456789000ull;
  // The highest start at which 4096 bytes still end within the 48-bit range.
  const UINT64 last = DA_MAX_48BIT - 4096;
  FillMixed(data.data, 4096, 5);
  ASSERT_EQ(DiffAreaWrite(s, high, data.data, 4096), 0u);
  ASSERT_EQ(DiffAreaWrite(s, last, data.data, 4096), 0u);
  EXPECT_EQ(DiffAreaWrite(s, DA_MAX_48BIT, data.data, 4096), DA_INVALID_PARAMETER);
  // The start is in range but the end is 2048 bytes past the limit, so start plus length has to be
  // checked and not the start alone.
  EXPECT_EQ(DiffAreaWrite(s, DA_MAX_48BIT - 2048, data.data, 4096), DA_INVALID_PARAMETER);
  // The first entry follows the block header. For 0x123456789000 the low 32 bits, 0x56789000, and
  // the high 16 bits, 0x1234, lie in separate fields.
  const BYTE* entry = s->metas[0]->data + DA_META_HEADER;
  EXPECT_EQ(DaGet32(entry + 4), 0x56789000u);
  EXPECT_EQ(DaGet16(entry + 10), 0x1234u);
  Reopen();
  s = OpenIndex(0);
  PageBuffer out(4096);
  for (UINT64 o : {high, last}) {
    DWORD done = 0;
    ASSERT_EQ(DiffAreaRead(s, o, out.data, 4096, &done), 0u);
    EXPECT_EQ(std::memcmp(out.data, data.data, 4096), 0);
  }
}

TEST_F(DiffStoreStreamTest, NinetyStreamsSplitTheStreamTreeAndDeletingTheNewestKeepsTheOthers) {
  Format();
  OpenStore();
  PageBuffer data(8192);
  for (int i = 0; i < 90; ++i) {
    DaStream* s = Create((L"v" + std::to_wstring(i)).c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id, DA_FIRST_STREAM_ID + UINT64(i));
    FillMixed(data.data, 8192, 1000 + i);
    ASSERT_EQ(DiffAreaWrite(s, 0, data.data, 8192), 0u);
    ASSERT_EQ(DiffAreaUpdateAttr(s), 0u);
    // Each stream is closed before the next is made, so only one of the ninety is open at a time.
    Forget(s);
  }
  // A root level of at least 1 means the tree no longer fits in a single node, the case this test
  // is after.
  EXPECT_GE(store_->streamTree.rootLevel, 1u);
  Reopen();
  ASSERT_EQ(store_->streamCount, 90u);
  const UINT64 endBefore = store_->endOfData;
  // Index 89 is the newest stream. Its blocks lie at the end of the data, so deleting it lowers
  // endOfData.
  ASSERT_EQ(DiffAreaDeleteStream(store_, 89), 0u);
  EXPECT_EQ(store_->streamCount, 89u);
  EXPECT_LT(store_->endOfData, endBefore);
  // The next id follows the highest one made in this opening.
  DaStream* s = Create(L"again");
  EXPECT_EQ(s->id, DA_FIRST_STREAM_ID + 90);
  FillMixed(data.data, 8192, 4242);
  // No DiffAreaUpdateAttr follows this write, yet the data has to be there after the reopen.
  ASSERT_EQ(DiffAreaWrite(s, 0, data.data, 8192), 0u);
  Reopen();
  ASSERT_EQ(store_->streamCount, 90u);
  PageBuffer out(8192);
  for (int i = 0; i < 90; ++i) {
    DaStream* v = OpenIndex(DWORD(i));
    ASSERT_NE(v, nullptr);
    DWORD done = 0;
    ASSERT_EQ(DiffAreaRead(v, 0, out.data, 8192, &done), 0u) << i;
    // Index 89 now belongs to the stream made after the delete, so it is compared with seed 4242;
    // the others keep 1000 + i.
    FillMixed(data.data, 8192, i < 89 ? 1000 + i : 4242);
    EXPECT_EQ(std::memcmp(out.data, data.data, 8192), 0) << i;
    Forget(v);
  }
  s = Create(L"next");
  EXPECT_EQ(s->id, DA_FIRST_STREAM_ID + 91) << "after a reopen the id follows the highest existing one";
}

TEST_F(DiffStoreStreamTest, StreamNamesIdsAndReadOnlyRefusals) {
  Format();
  OpenStore();
  // The name field holds 63 units and a closing zero, so 63 is the longest name accepted and 64
  // the shortest refused.
  const std::wstring name63(63, L'n');
  const std::wstring name64(64, L'n');
  DaStream* refused = nullptr;
  EXPECT_EQ(DiffAreaCreateStream(store_, name64.c_str(), &refused), DA_INVALID_PARAMETER);
  DaStream* s = Create(name63.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 256u);
  EXPECT_EQ(Create(L"second")->id, 257u);
  EXPECT_EQ(std::wstring(s->attr.name), name63);
  EXPECT_EQ(s->attr.name[63], 0);
  EXPECT_EQ(DiffAreaDeleteStream(store_, 7), DA_NO_SUCH_STREAM);
  EXPECT_EQ(DiffAreaDeleteStream(store_, 0), DA_INVALID_PARAMETER) << "an open stream stays";
  Reopen();
  DaStream* none = nullptr;
  // Two streams exist, with indexes 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(DiffAreaOpenStream(store_, 2, &none), DA_NO_SUCH_STREAM);
  s = OpenIndex(0);
  EXPECT_EQ(std::wstring(s->attr.name), name63);
  Forget(s);
  // Names are UTF-16: a character above U+FFFF is stored as a surrogate pair
  // and read back whole, and counts two units of the 63.
  const std::wstring smile = L"version \U0001F600 \u00E9";
  EXPECT_EQ(std::wstring(Create(smile.c_str())->attr.name), smile);
  std::wstring pairs32;  // a string, not a character: two units where wchar_t is UTF-16
  // 32 pairs make 64 units, one over the limit, though they are only 32 characters.
  for (int i = 0; i < 32; ++i) pairs32 += L"\U0001F600";
  EXPECT_EQ(DiffAreaCreateStream(store_, pairs32.c_str(), &refused), DA_INVALID_PARAMETER);
  Reopen();
  s = OpenIndex(2);
  EXPECT_EQ(std::wstring(s->attr.name), smile);
  Forget(s);
  CloseStore();
  // Opened without the writable flag while the device still allows writing, so the refusals below
  // come from the store.
  OpenStore(0);
  EXPECT_EQ(DiffAreaCreateStream(store_, L"x", &refused), DA_READ_ONLY);
  EXPECT_EQ(DiffAreaDeleteStream(store_, 0), DA_READ_ONLY);
  s = OpenIndex(0);
  PageBuffer data(4096);
  EXPECT_EQ(DiffAreaWrite(s, 0, data.data, 4096), DA_READ_ONLY);
  EXPECT_EQ(DiffAreaUpdateAttr(s), DA_READ_ONLY);
  // A device without the writable flag refuses before any transfer.
  DaDevice readOnly;
  RamStoreAttach(&readOnly, &disk_, false);
  DWORD done = 0;
  EXPECT_EQ(DaDeviceSyncIo(&readOnly, data.data, 0x10000, 4096, true, &done), DA_READ_ONLY);
}

TEST_F(DiffStoreStreamTest, OverlappingWriteIsRefusedBeforeAnySpaceIsTaken) {
  Format();
  OpenStore();
  DaStream* s = Create(L"o");
  PageBuffer data(8192);
  ASSERT_EQ(DiffAreaWrite(s, 4096, data.data, 8192), 0u);
  const UINT64 end = store_->endOfData;
  const WORD count = DaGet16(s->metas[0]->data + dameta::COUNT);
  // The stored extent is [4096, 12288). The three writes overlap its head, its inside and its very
  // last byte.
  for (UINT64 o : {2048ull, 8192ull, 12287ull}) EXPECT_EQ(DiffAreaWrite(s, o, data.data, 4096), DA_INVALID_PARAMETER) << o;
  EXPECT_EQ(store_->endOfData, end);
  EXPECT_EQ(DaGet16(s->metas[0]->data + dameta::COUNT), count);
  // Starting exactly at the extent's end is no overlap, so this write goes through.
  EXPECT_EQ(DiffAreaWrite(s, 12288, data.data, 4096), 0u);
}

TEST_F(DiffStoreStreamTest, CompressionIsKeptOnlyWhenItSavesABlock) {
  Format(HBX_COMPRESS_LZ4, 0);
  OpenStore();
  DaStream* s = Create(L"c");
  PageBuffer data(8192);
  std::memset(data.data, 0, 8192);
  ASSERT_EQ(DiffAreaWrite(s, 0, data.data, 8192), 0u);
  FillMixed(data.data, 8192, 3);  // random: does not compress
  ASSERT_EQ(DiffAreaWrite(s, 8192, data.data, 8192), 0u);
  const DaMetaEntry zeros = DaDecodeMetaEntry(s->metas[0]->data + DA_META_HEADER);
  // Entries follow one another in the order written, so the second one describes the noise.
  const DaMetaEntry noise = DaDecodeMetaEntry(s->metas[0]->data + DA_META_HEADER + DA_META_ENTRY_SIZE);
  EXPECT_LT(zeros.storedLength, 4096u);
  EXPECT_EQ(noise.storedLength, 8192u);
  // Space is counted in whole blocks: the compressed zeros use part of one block, and the next
  // extent starts at the following one.
  EXPECT_EQ(noise.storedLocation, zeros.storedLocation + 4096) << "the compressed extent takes one block";
  // Its tail up to the block boundary is zero on disk.
  const BYTE* stored = disk_.bytes.data() + DA_STORE_FILE_OFFSET + zeros.storedLocation;
  for (DWORD i = zeros.storedLength; i < 4096; ++i) ASSERT_EQ(stored[i], 0) << i;
}

TEST_F(DiffStoreStreamTest, WholePlainExtentIsReadStraightIntoTheCallersBuffer) {
  Format();
  OpenStore();
  DaStream* s = Create(L"d");
  PageBuffer data(4096);
  FillMixed(data.data, 4096, 11);
  ASSERT_EQ(DiffAreaWrite(s, 0, data.data, 4096), 0u);
  // Without work buffers only the direct path can succeed.
  ImageCtxUninit();
  PageBuffer out(4096);
  DWORD done = 0;
  ASSERT_EQ(DiffAreaRead(s, 0, out.data, 4096, &done), 0u);
  EXPECT_EQ(done, 4096u);
  EXPECT_EQ(std::memcmp(out.data, data.data, 4096), 0);
  // Half an extent cannot go straight to the caller, so without contexts this read is refused.
  EXPECT_EQ(DiffAreaRead(s, 2048, out.data, 2048, &done), DA_INVALID_PARAMETER) << "the second half needs a work buffer";
  // With the work buffers back, the same read succeeds on the stream that stayed open throughout.
  Contexts(0, 0);
  ASSERT_EQ(DiffAreaRead(s, 2048, out.data, 2048, &done), 0u);
  EXPECT_EQ(std::memcmp(out.data, data.data + 2048, 2048), 0);
}

}  // namespace
