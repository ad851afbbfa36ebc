// Damaged and crafted image files: every bad field gets a clear code at open
// or at read, never a crash; a damaged head is recovered from the tail copy.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/head_region.h"
#include "image/support/image_fixture.h"
#include "support/test_support.h"
#include "platform/faults.h"
#include "platform/strings.h"
#include "storage/crc32c.h"

namespace {

using testsupport::TempFolder;

using namespace imagetest;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t MiB = 0x100000;

// These helpers give typed views into the file bytes: the header at 0, the meta table at 0x8000
// and the BAT at 0x10000. They point into the vector's storage, so they are computed anew at each
// use instead of being kept across a resize.
HBX_IMAGE_HEADER* Header(Bytes& f) { return reinterpret_cast<HBX_IMAGE_HEADER*>(f.data()); }
HBX_META_TABLE* Meta(Bytes& f) { return reinterpret_cast<HBX_META_TABLE*>(f.data() + 0x8000); }
HBX_BAT_ENTRY* Bat(Bytes& f) { return reinterpret_cast<HBX_BAT_ENTRY*>(f.data() + 0x10000); }
// A BAT position counts 4096-byte units from DataAreaOffset. Position 16, for example, puts the
// chunk's meta block 65536 bytes into the data area.
HBX_CHUNK_META_ENTRY* Chunk(Bytes& f, int index) {
  return reinterpret_cast<HBX_CHUNK_META_ENTRY*>(f.data() + Header(f)->DataAreaOffset +
                                                  static_cast<uint64_t>(Bat(f)[index].Position) * 4096);
}

// Recomputes the CRCs a crafted change broke, so only the field itself is bad.
void ResealHead(Bytes& f) {
  Header(f)->Crc = HeaderCrc(Header(f));
  Meta(f)->Crc = MetaTableCrc(Meta(f));
  // The copy comes last so that the tail holds the new CRCs as well. With an old tail copy, the
  // reader would still have a good head to fall back on.
  std::memcpy(f.data() + f.size() - 0x10000, f.data(), 0x10000);
}
void ResealBat(Bytes& f) {
  // The BAT's CRC is stored in the header, so it has to be set before ResealHead computes the
  // header's own CRC.
  Header(f)->BatCrc = Crc32c(f.data() + 0x10000, Header(f)->BatSize);
  ResealHead(f);
}
void ResealChunk(Bytes& f, int index) {
  // CRCs are nested: the chunk's meta block is covered by its BAT entry, the BAT by the header,
  // and the header by its own CRC. Resealing therefore runs from the innermost outwards.
  Bat(f)[index].Crc = Crc32c(Chunk(f, index), 0x10000);
  ResealBat(f);
}

// One good image is written for the whole suite and kept in memory. Tests damage copies of it, so
// they do not depend on each other's order.
class Corruption : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(0u, ImageLibInit());
    contexts_ = new ThreadContexts(4, nullptr);
    ASSERT_EQ(0u, contexts_->result);
    folder_ = new TempFolder;
    SparseSource source;
    source.size = 40 * MiB;
    // The first two extents lie in chunk 0 and the one at 33 MiB in chunk 1, so the cases can
    // damage either BAT entry and its chunk.
    source.extents = {{0, 64 * 1024}, {MiB, 200000}, {33 * MiB, 70000}};
    source.Fill(7);
    CHbxImage writer(folder_->File(L"good.hpi").c_str(), 0, 0, 0);
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(source.size, 4, nullptr);
    ASSERT_EQ(0u, writer.Initialize(&params));
    ASSERT_EQ(0u, WriteSource(writer, source));
    *good_ = ReadHostFile(*folder_ / "good.hpi");
  }
  // Undoes the set-up in reverse order, with the thread contexts gone before the library is shut
  // down.
  static void TearDownTestSuite() {
    delete folder_;
    delete contexts_;
    ImageLibUninit();
  }

  // Writes the damaged bytes, opens them and reads every byte.
  static void Run(const Bytes& bytes, DWORD* openCode, DWORD* readCode) {
    // Numbered names give each damage case a file of its own in the shared folder.
    static int serial = 0;
    const std::string name = "case" + std::to_string(++serial) + ".hpi";
    WriteHostFile(*folder_ / name, bytes);
    CHbxImage reader(Utf8ToWide(*folder_ / name).c_str(), 0, 1, 0);
    *openCode = reader.Initialize(nullptr);
    *readCode = ~0u;
    // When the open fails, readCode stays at ~0, which marks that no read took place.
    if (*openCode != 0) return;
    PageBuffer buffer(4 * MiB);
    // Ten reads of 4 MiB cover the 40 MiB disk. The loop ends at the first failure, so readCode
    // holds that error, or 0 if each piece was read.
    for (uint64_t at = 0; at < reader.GetDiskSize(); at += 4 * MiB) {
      DWORD done = 0;
      *readCode = reader.Read(at, buffer.data, static_cast<DWORD>(4 * MiB), &done);
      if (*readCode != 0) return;
    }
  }

  static ThreadContexts* contexts_;
  static TempFolder* folder_;
  static Bytes* good_;
};

ThreadContexts* Corruption::contexts_ = nullptr;
TempFolder* Corruption::folder_ = nullptr;
Bytes* Corruption::good_ = new Bytes;

// Damage to the head alone must still open, because the tail copy replaces it; damage to both
// copies must fail. For the tail's meta table the byte at size - 0x7000 is used, which is offset
// 0x9000 inside the last 0x10000 bytes. Cases that reseal leave the CRCs matching, so the field
// check itself has to refuse the value.
TEST_F(Corruption, TableOfDamage) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    // The expected result of the open. The read code beside it counts only when this is 0.
    DWORD open;
    DWORD read;
  } cases[] = {
      {"intact", [](Bytes&) {}, 0, 0},
      {"head magic", [](Bytes& f) { f[0] ^= 1; }, 0, 0},
      {"head header CRC", [](Bytes& f) { f[300] ^= 1; }, 0, 0},
      {"head meta table", [](Bytes& f) { f[0x8000 + 5000] ^= 1; }, 0, 0},
      {"head header and meta table", [](Bytes& f) { f[300] ^= 1; f[0x9000] ^= 1; }, 0, 0},
      {"head and tail headers", [](Bytes& f) { f[300] ^= 1; f[f.size() - 0x10000 + 300] ^= 1; },
       HBX_ERROR_INVALID_FORMAT, 0},
      {"head and tail meta tables", [](Bytes& f) { f[0x9000] ^= 1; f[f.size() - 0x7000] ^= 1; },
       HBX_ERROR_INVALID_FORMAT, 0},
      {"version everywhere", [](Bytes& f) { Header(f)->Version = 3; ResealHead(f); }, HBX_ERROR_INVALID_FORMAT, 0},
      // Without its tail copy the data is still whole; without its last data it is not.
      {"tail copy cut off", [](Bytes& f) { f.resize(f.size() - 0x10000); }, 0, 0},
      {"data cut off", [](Bytes& f) { f.resize(f.size() - 0x20000); }, HBX_ERROR_INVALID_FORMAT, 0},
      {"short and damaged", [](Bytes& f) { f.resize(0x18000); f[300] ^= 1; }, HBX_ERROR_INVALID_FORMAT, 0},
      {"a hundred bytes", [](Bytes& f) { f.resize(100); }, HBX_ERROR_INVALID_FORMAT, 0},
      {"BAT byte", [](Bytes& f) { f[0x10000 + 3] ^= 1; }, HBX_ERROR_BAT_CRC, 0},
      {"BAT entry count", [](Bytes& f) { Bat(f)[0].Count = 5000; ResealBat(f); }, HBX_ERROR_INVALID_FORMAT, 0},
      {"BAT position past data", [](Bytes& f) { Bat(f)[1].Position = 0x7FFFFFFF; ResealBat(f); },
       HBX_ERROR_INVALID_FORMAT, 0},
      {"BAT chunks share a meta block", [](Bytes& f) { Bat(f)[1].Position = Bat(f)[0].Position; ResealBat(f); },
       HBX_ERROR_INVALID_FORMAT, 0},
      {"BAT size", [](Bytes& f) { Header(f)->BatSize += 4096; ResealHead(f); }, HBX_ERROR_INVALID_FORMAT, 0},
      {"allocation unit", [](Bytes& f) { Header(f)->AllocUnit = 8192; ResealHead(f); }, HBX_ERROR_INVALID_FORMAT, 0},
      {"block size", [](Bytes& f) { Header(f)->BlockSize = 0; ResealHead(f); }, HBX_ERROR_INVALID_FORMAT, 0},
      {"source size", [](Bytes& f) { Header(f)->SourceSize = ~0ull; ResealHead(f); }, HBX_ERROR_INVALID_FORMAT, 0},
      {"data length", [](Bytes& f) { Header(f)->DataLength += 0x100000; ResealHead(f); },
       HBX_ERROR_INVALID_FORMAT, 0},
      {"meta item count", [](Bytes& f) { Meta(f)->Count = 200; ResealHead(f); }, HBX_ERROR_INVALID_FORMAT, 0},
      {"meta item offset", [](Bytes& f) { Meta(f)->Items[2].Offset = 0x7FF0; ResealHead(f); },
       HBX_ERROR_INVALID_FORMAT, 0},
      {"layout partition count",
       [](Bytes& f) {
         DWORD size = 0;
         BYTE* layout = const_cast<BYTE*>(FindMetaItem(Meta(f), "DiskDriveLayout", &size));
         // A layout takes 48 bytes plus 144 per entry, so 1000 entries would need 144048 bytes,
         // far more than the whole head region holds. The reader must compare the count with the
         // item's size before it walks the entries.
         const DWORD count = 1000;
         std::memcpy(layout + 4, &count, 4);
         ResealHead(f);
       },
       HBX_ERROR_INVALID_FORMAT, 0},
      {"chunk meta byte", [](Bytes& f) { reinterpret_cast<BYTE*>(Chunk(f, 0))[7] ^= 1; }, 0, HBX_ERROR_CHUNK_META},
      {"chunk entry length", [](Bytes& f) { Chunk(f, 0)[0].Lengths &= ~0x3FFu; ResealChunk(f, 0); }, 0,
       HBX_ERROR_CHUNK_META},
      {"chunk entry stored offset", [](Bytes& f) { Chunk(f, 0)[1].StoredOffset = 0xFFF0; ResealChunk(f, 0); }, 0,
       HBX_ERROR_CHUNK_META},
      {"chunk entry stored count", [](Bytes& f) { Chunk(f, 1)[0].Lengths |= 0xFFFFFu << 10; ResealChunk(f, 1); },
       0, HBX_ERROR_CHUNK_META},
      {"chunk entries out of order",
       [](Bytes& f) { std::swap(Chunk(f, 0)[0], Chunk(f, 0)[1]); ResealChunk(f, 0); }, 0, HBX_ERROR_CHUNK_META},
      {"extent byte",
       [](Bytes& f) {
         // Extent data starts 0x10000 bytes into the chunk, right behind its meta block. Nothing
         // is resealed, so the extent's own CRC catches the flipped bit at read time.
         const uint64_t first = Header(f)->DataAreaOffset + Bat(f)[0].Position * 4096ull + 0x10000;
         f[first + 10] ^= 1;
       },
       0, ERROR_CRC},
      {"compressed stream cut short",
       [](Bytes& f) {
         HBX_CHUNK_META_ENTRY& e = Chunk(f, 0)[0];
         const DWORD stored = ChunkEntryStoredCount(e);
         // An extent stored as it is would have nothing to cut short for the decompressor. This
         // one covers 64 KiB, or 16 units, so its stored count must be below 65536.
         ASSERT_LT(stored, ChunkEntrySourceUnits(e) * 4096u) << "the first extent is compressed";
         const DWORD cut = stored / 2;
         // Lengths holds the source units in its low 10 bits and the stored byte count above them;
         // only the count is replaced.
         e.Lengths = (e.Lengths & 0x3FF) | (cut << 10);
         const uint64_t first = Header(f)->DataAreaOffset + Bat(f)[0].Position * 4096ull + 0x10000;
         // The CRC is taken over the shortened bytes, so the extent check passes and the failure
         // comes from the decompressor.
         e.Crc = Crc32c(f.data() + first, cut);
         ResealChunk(f, 0);
       },
       0, HBX_ERROR_COMPRESSION},
  };
  for (const Case& c : cases) {
    Bytes bytes = *good_;
    c.damage(bytes);
    DWORD open = 0, read = 0;
    Run(bytes, &open, &read);
    EXPECT_EQ(c.open, open) << c.what;
    // A read code means something only for an image that was expected to open.
    if (c.open == 0) { EXPECT_EQ(c.read, read) << c.what; }
  }
}

// A zero in the header's geometry is not treated as damage: the image opens, and the reader
// answers with a usable value of 255 tracks.
TEST_F(Corruption, ZeroGeometryOpensWithTheDefault) {
  Bytes bytes = *good_;
  Header(bytes)->TracksPerCylinder = 0;
  ResealHead(bytes);
  WriteHostFile(*folder_ / "geometry.hpi", bytes);
  CHbxImage reader(folder_->File(L"geometry.hpi").c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  EXPECT_EQ(255u, reader.GetGeometry().TracksPerCylinder);
  EXPECT_EQ(63u, reader.GetGeometry().SectorsPerTrack);
  EXPECT_EQ(512u, reader.GetGeometry().BytesPerSector);
}

TEST_F(Corruption, DamagedExtentFailsReadFrameToo) {
  Bytes bytes = *good_;
  const uint64_t first = Header(bytes)->DataAreaOffset + Bat(bytes)[0].Position * 4096ull + 0x10000;
  // The header, BAT and chunk meta stay valid, so the open succeeds and the error first appears
  // when the extent is fetched.
  bytes[first + 10] ^= 1;
  WriteHostFile(*folder_ / "frame.hpi", bytes);
  CHbxImage reader(folder_->File(L"frame.hpi").c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  // Room for one 1 MiB block and 4096 bytes more.
  PageBuffer buffer(0x101000);
  BASIC_FRAME_HEADER frame{};
  frame.Buffer = buffer.data;
  EXPECT_EQ(ERROR_CRC, reader.ReadFrame(0, static_cast<DWORD>(MiB), &frame));
  // The intact block next to it still reads.
  EXPECT_EQ(0u, reader.ReadFrame(MiB, static_cast<DWORD>(MiB), &frame));
}

TEST_F(Corruption, FailedReadLeavesTheCachesUsable) {
  const std::wstring path = folder_->File(L"good.hpi");
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  Bytes bytes = *good_;
  const uint64_t chunk1 = Header(bytes)->DataAreaOffset + Bat(bytes)[1].Position * 4096ull;
  // The fault sits at the start of chunk 1's meta block and fails a read there. The open below
  // succeeds with the fault armed, since that block is first needed when data of the chunk is
  // read.
  ArmFaultOnPath(path, IoFault::FailAt(chunk1, ERROR_IO_DEVICE).Reads());
  CHbxImage faulty(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, faulty.Initialize(nullptr));
  PageBuffer buffer(MiB);
  DWORD done = 0;
  EXPECT_EQ(ERROR_IO_DEVICE, faulty.Read(33 * MiB, buffer.data, static_cast<DWORD>(MiB), &done));
  // The same read works the second time, so the failed attempt must not have left an empty or
  // half-filled cache entry for chunk 1.
  EXPECT_EQ(0u, faulty.Read(33 * MiB, buffer.data, static_cast<DWORD>(MiB), &done));
  EXPECT_EQ(MiB, done);
  // Armed faults are global state and would otherwise reach the tests that follow.
  ClearFaults();
}

}  // namespace
