// Failing writes at every index of a small store scenario, and a table of
// damaged super blocks, tree blocks, meta blocks and extents.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/codec_table.h"
#include "image/diff_store.h"
#include "image/diff_store_meta.h"
#include "platform/memory.h"

namespace {

// Owns whole pages from VirtualAlloc, so the buffer is page-aligned and starts zeroed. The
// destructor returns them on every exit from the scope, including the early return of a failing
// ASSERT. Don't copy one: both copies would release the same address.
struct PageBuffer {
  explicit PageBuffer(size_t n) {
    data = static_cast<BYTE*>(VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  // MEM_RELEASE demands a size of 0 and the base address that VirtualAlloc returned.
  ~PageBuffer() { VirtualFree(data, 0, MEM_RELEASE); }
  BYTE* data;
};

class DiffStoreFaultTest : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp; the per-test context below is set up afterwards.
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  void SetUp() override {
    IMAGE_CTX_PARAMS p{};
    p.workBuffer1Size = 0x120000;
    p.workBuffer2Size = 0x120000;
    ASSERT_EQ(ImageCtxInit(&p), 0u);
    // Zeroed bytes give each test the same starting image to format.
    disk_.bytes.assign(0x40000, 0);
    DaDevice device;
    RamStoreAttach(&device, &disk_, true);
    // Checksums are switched on for the whole store; the damage table relies on this when it flips
    // a byte and leaves the CRC alone.
    ASSERT_EQ(DiffAreaFormatDevice(&device, DA_FLAG_CHECKSUM, 0, 0, nullptr), 0u);
  }
  void TearDown() override { ImageCtxUninit(); }

  // Creates, fills, finalizes and deletes streams; the first failure ends it.
  DWORD Scenario(DaDevice* device) {
    // From here rc holds the first error, and each later step runs only while it is 0. Once the
    // store is open, all paths reach DiffAreaClose.
    DaStore store;
    DWORD rc = DiffAreaOpen(&store, device, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META);
    if (rc != 0) return rc;
    PageBuffer data(8192);
    std::memset(data.data, 0x3C, 8192);
    DaStream* a = nullptr;
    DaStream* b = nullptr;
    rc = DiffAreaCreateStream(&store, L"a", &a);
    // The three writes leave gaps between them: bytes 0 to 4095, then 65536 to 73727, then 1000
    // bytes at 1 MiB, which is less than a page.
    if (rc == 0) rc = DiffAreaWrite(a, 0, data.data, 4096);
    if (rc == 0) rc = DiffAreaWrite(a, 65536, data.data, 8192);
    if (rc == 0) rc = DiffAreaWrite(a, 1 << 20, data.data, 1000);
    if (rc == 0) rc = DiffAreaUpdateAttr(a);
    // An open stream is closed even after a failed step. The result of the close counts only if
    // nothing failed earlier, so the first error is the one returned.
    if (a != nullptr) {
      const DWORD closed = DiffAreaCloseStream(a);
      if (rc == 0) rc = closed;
    }
    if (rc == 0) rc = DiffAreaCreateStream(&store, L"b", &b);
    if (rc == 0) rc = DiffAreaWrite(b, 4096, data.data, 4096);
    if (b != nullptr) {
      const DWORD closed = DiffAreaCloseStream(b);
      if (rc == 0) rc = closed;
    }
    // Index 1 needs two streams in the store, which rc == 0 guarantees at this point.
    if (rc == 0) rc = DiffAreaDeleteStream(&store, 1);
    DiffAreaClose(&store);
    return rc;
  }

  DaRamDisk disk_;
};

TEST_F(DiffStoreFaultTest, EveryFailingWriteIsReportedAndTheStoreReopens) {
  // Taken before any scenario runs, so each round can start from the same freshly formatted image.
  const std::vector<BYTE> formatted = disk_.bytes;
  DaDevice ram;
  RamStoreAttach(&ram, &disk_, true);
  // This plan sets no failure and serves to count the writes of a run that succeeds. That count
  // bounds k below.
  DaFaultPlan counting;
  counting.inner = &ram;
  DaDevice device;
  FaultStoreAttach(&device, &counting);
  ASSERT_EQ(Scenario(&device), 0u);
  const long writes = counting.writes;
  // Keeps the loop from passing with little or nothing to inject.
  ASSERT_GT(writes, 8);
  for (long k = 0; k < writes; ++k) {
    // Each index is tried twice: once failing on its own, once with the device failing from there
    // on. With 12 writes that would make 24 runs.
    for (bool failAll : {false, true}) {
      disk_.bytes = formatted;
      RamStoreAttach(&ram, &disk_, true);
      // A new plan each round restarts the write count, so k means the same write as in the
      // counting run.
      DaFaultPlan plan;
      plan.inner = &ram;
      plan.failAtWrite = k;
      plan.failAll = failAll;
      plan.failCode = 0xC0000185;  // an I/O device error
      FaultStoreAttach(&device, &plan);
      // EXPECT rather than ASSERT, so the reopening below is still checked when an error goes
      // unreported.
      EXPECT_NE(Scenario(&device), 0u) << "write " << k << (failAll ? " and all after it" : "");
      // Whatever was lost, the store still opens and its streams answer.
      DaStore store;
      // Opens through the plain RAM device, past the fault layer, so only damage already on the
      // disk can matter.
      ASSERT_EQ(DiffAreaOpen(&store, &ram, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META), 0u) << k;
      for (DWORD i = 0; i < store.streamCount; ++i) {
        DaStream* s = nullptr;
        // A stream may refuse to open after a lost write; that is accepted, and only opened ones
        // are closed.
        if (DiffAreaOpenStream(&store, i, &s) == 0) DiffAreaCloseStream(s);
      }
      DiffAreaClose(&store);
    }
  }
}

// Where the blocks of a one-stream store lie.
struct Layout {
  // All three are relative to DA_STORE_FILE_OFFSET, which is added when a block is looked up.
  UINT64 streamRoot = 0;
  UINT64 meta = 0;
  UINT64 extent = 0;
};

struct CorruptionCase {
  const char* name;
  // A pointer to member lets a row name a block whose place is known only once the store is built;
  // location is then ignored.
  UINT64 Layout::*where;  // null: a fixed location
  UINT64 location;
  size_t blockSize;
  size_t crcOffset;  // reseal there after the change; SIZE_MAX leaves the CRC stale
  std::function<void(BYTE*)> change;
  int stage;  // 0 opening the store, 1 opening the stream, 2 reading
  DWORD code;
};

// Builds one sound store, notes where its blocks lie, then applies each row to a fresh copy and
// checks which stage refuses it.
TEST_F(DiffStoreFaultTest, DamagedBlocksAreRefusedWithTheirCodes) {
  DaDevice ram;
  RamStoreAttach(&ram, &disk_, true);
  Layout layout;
  {
    DaStore store;
    ASSERT_EQ(DiffAreaOpen(&store, &ram, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META), 0u);
    DaStream* s = nullptr;
    ASSERT_EQ(DiffAreaCreateStream(&store, L"v", &s), 0u);
    PageBuffer data(8192);
    std::memset(data.data, 0x77, 8192);
    ASSERT_EQ(DiffAreaWrite(s, 0, data.data, 8192), 0u);
    ASSERT_EQ(DiffAreaUpdateAttr(s), 0u);
    // Read after the write and attribute update, and while the stream is still open, because s
    // must not be used once closed.
    layout.streamRoot = s->rootLocation;
    layout.meta = s->metas[0]->location;
    // The first entry sits directly behind the meta header and leads to the first stored extent.
    layout.extent = DaDecodeMetaEntry(s->metas[0]->data + DA_META_HEADER).storedLocation;
    ASSERT_EQ(DiffAreaCloseStream(s), 0u);
    DiffAreaClose(&store);
  }
  // Copied after both closes, so it includes whatever they write.
  const std::vector<BYTE> sound = disk_.bytes;
  const size_t kStale = SIZE_MAX;
  // Rows with a CRC offset are resealed, so the checksum matches and the field itself must be
  // rejected; kStale rows test the checksum. Fixed locations are 0 for the super block, 4096 for
  // the root tree and 8192 for the stream tree.
  const std::vector<CorruptionCase> cases = {
      {"super magic", nullptr, 0, 4096, dasuper::CRC, [](BYTE* b) { b[dasuper::MAGIC] = 'X'; }, 0, DA_BAD_SUPER},
      {"super version 2", nullptr, 0, 4096, dasuper::CRC, [](BYTE* b) { DaPut32(b + dasuper::VERSION, 2); }, 0,
       DA_BAD_SUPER},
      {"super checksum", nullptr, 0, 4096, kStale, [](BYTE* b) { b[200] ^= 1; }, 0, DA_BAD_SUPER},
      {"super block size", nullptr, 0, 4096, dasuper::CRC, [](BYTE* b) { DaPut32(b + dasuper::BLOCK_SIZE, 8192); },
       0, DA_BAD_SUPER},
      {"super root unaligned", nullptr, 0, 4096, dasuper::CRC,
       [](BYTE* b) { DaPut64(b + dasuper::ROOT_LOCATION, 4097); }, 0, DA_BAD_SUPER},
      {"root tree checksum", nullptr, 4096, 4096, kStale, [](BYTE* b) { b[100] ^= 1; }, 0, DA_CRC_MISMATCH},
      {"root tree owner", nullptr, 4096, 4096, datree::CRC, [](BYTE* b) { DaPut64(b + datree::OWNER, 7); }, 0,
       DA_BAD_SUPER},
      {"root tree without stream tree item", nullptr, 4096, 4096, datree::CRC,
       [](BYTE* b) { DaPut64(DaEntry(b, 0), 9); }, 0, DA_BAD_SUPER},
      {"stream tree entry count", nullptr, 8192, 4096, datree::CRC,
       [](BYTE* b) { DaPut32(b + datree::COUNT, 5000); }, 0, DA_CRC_MISMATCH},
      {"stream tree payload offset", nullptr, 8192, 4096, datree::CRC,
       [](BYTE* b) { DaPut32(DaEntry(b, 0) + 24, 0xFFFFFF00); }, 0, DA_CRC_MISMATCH},
      {"stream tree level beyond the path", nullptr, 8192, 4096, datree::CRC,
       [](BYTE* b) { DaPut32(b + datree::LEVEL, 9); }, 0, DA_CRC_MISMATCH},
      {"stream root owner", &Layout::streamRoot, 0, 4096, datree::CRC, [](BYTE* b) { DaPut64(b + datree::OWNER, 3); },
       0, DA_CRC_MISMATCH},
      {"stream root checksum", &Layout::streamRoot, 0, 4096, kStale, [](BYTE* b) { b[4000] ^= 1; }, 0,
       DA_CRC_MISMATCH},
      {"meta checksum", &Layout::meta, 0, DA_META_SIZE, kStale, [](BYTE* b) { b[20] ^= 1; }, 1, DA_CRC_MISMATCH},
      {"meta count above capacity", &Layout::meta, 0, DA_META_SIZE, dameta::CRC,
       [](BYTE* b) { DaPut16(b + dameta::COUNT, 2731); }, 1, DA_CRC_MISMATCH},
      {"meta capacity", &Layout::meta, 0, DA_META_SIZE, dameta::CRC, [](BYTE* b) { DaPut16(b + dameta::CAPACITY, 9); },
       1, DA_CRC_MISMATCH},
      {"meta stored length above original", &Layout::meta, 0, DA_META_SIZE, dameta::CRC,
       [](BYTE* b) { DaPut32(b + DA_META_HEADER + 12, 9000); }, 1, DA_CRC_MISMATCH},
      {"meta original length beyond the work buffers", &Layout::meta, 0, DA_META_SIZE, dameta::CRC,
       [](BYTE* b) { DaPut32(b + DA_META_HEADER + 16, 0x7FFFFFFF); }, 1, DA_CRC_MISMATCH},
      {"meta stored location unaligned", &Layout::meta, 0, DA_META_SIZE, dameta::CRC,
       [](BYTE* b) { DaPut32(b + DA_META_HEADER, 4095); }, 1, DA_CRC_MISMATCH},
      {"extent byte", &Layout::extent, 0, 4096, kStale, [](BYTE* b) { b[10] ^= 0x80; }, 2, DA_CRC_MISMATCH},
  };
  for (const CorruptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.bytes = sound;
    const UINT64 location = c.where != nullptr ? layout.*c.where : c.location;
    BYTE* block = disk_.bytes.data() + DA_STORE_FILE_OFFSET + location;
    c.change(block);
    // Sealing must follow the change, or the new CRC would not cover it.
    if (c.crcOffset != kStale) DaSealBlock(block, c.blockSize, c.crcOffset);
    RamStoreAttach(&ram, &disk_, true);
    DaStore store;
    const DWORD opened = DiffAreaOpen(&store, &ram, DA_OPEN_WRITABLE);
    if (c.stage == 0) {
      EXPECT_EQ(opened, c.code);
      continue;
    }
    // Damage meant for stage 1 or 2 must not stop the store from opening.
    ASSERT_EQ(opened, 0u);
    DaStream* s = nullptr;
    const DWORD streamRc = DiffAreaOpenStream(&store, 0, &s);
    if (c.stage == 1) {
      EXPECT_EQ(streamRc, c.code);
    } else {
      ASSERT_EQ(streamRc, 0u);
      PageBuffer out(8192);
      DWORD done = 0;
      EXPECT_EQ(DiffAreaRead(s, 0, out.data, 8192, &done), c.code);
      // Reads bytes 100 to 149 although the damaged byte is number 10, so the error has to come
      // from checking more of the extent than was asked for.
      EXPECT_EQ(DiffAreaRead(s, 100, out.data, 50, &done), c.code) << "through the work buffer too";
      DiffAreaCloseStream(s);
    }
    DiffAreaClose(&store);
  }
}

}  // namespace
