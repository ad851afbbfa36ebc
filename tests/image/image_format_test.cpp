// Format records and the structural checks readers run on fields from a file.
#include "image/image_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Tests the arithmetic and bounds rules that decide whether an image's header, metadata table,
// drive layout and chunk extents are accepted. ValidHeader builds a consistent header, taking the
// table size from ComputeBatGeometry and placing the data area right behind that table; Entry
// packs one chunk extent. Refusal cases break a rule in such a record and expect
// HBX_ERROR_INVALID_FORMAT or HBX_ERROR_CHUNK_META, where a sound record gives 0. Each test builds
// its own records, so none depends on another having run.
HBX_IMAGE_HEADER ValidHeader(UINT64 sourceSize) {
  HBX_IMAGE_HEADER h{};
  h.Magic = HBX_IMAGE_MAGIC;
  h.Version = HBX_IMAGE_VERSION;
  h.HeaderSize = HBX_HEADER_SIZE;
  h.SourceSize = sourceSize;
  h.AllocUnit = HBX_ALLOC_UNIT;
  h.BlockSize = HBX_BLOCK_SIZE;
  h.ChunkMetaSize = HBX_CHUNK_META_SIZE;
  h.MetaTableOffset = HBX_META_TABLE_OFFSET;
  h.MetaTableSize = HBX_META_TABLE_SIZE;
  DWORD entries = 0, size = 0;
  EXPECT_TRUE(ComputeBatGeometry(sourceSize, HBX_ALLOC_UNIT, &entries, &size));
  h.BatOffset = HBX_BAT_OFFSET;
  h.BatSize = size;
  h.DataAreaOffset = HBX_BAT_OFFSET + size;
  h.DataLength = 0x20000;
  return h;
}

// Compares the bytes in memory, not the number, so the first letter has to sit in the lowest byte
// of the constant on a little-endian machine.
TEST(ImageFormat, MagicsAreTheAsciiNamesInFileOrder) {
  UINT64 value = HBX_IMAGE_MAGIC;
  EXPECT_EQ(0, std::memcmp(&value, "hbximage", 8));
  value = HBX_META_MAGIC;
  EXPECT_EQ(0, std::memcmp(&value, "metadata", 8));
}

// One entry covers a 32 MiB chunk and takes 16 bytes, and the table is rounded up to whole
// allocation units. 257 entries need 4112 bytes and so get 8192, while 32768 entries fill 0x80000
// exactly.
TEST(ImageFormat, AllocationTableGeometry) {
  struct Case {
    UINT64 sourceSize;
    DWORD entries;
    DWORD size;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 4096},
      {0x2000000, 1, 4096},
      {0x2000001, 2, 4096},          // a partial last chunk still gets an entry
      {33ull << 20, 2, 4096},
      {1ull << 40, 32768, 0x80000},  // 1 TiB: 512 KiB table
      {257ull * 0x2000000, 257, 8192},
  };
  for (const Case& c : cases) {
    // Starting from 99 proves that both outputs are written even for an empty source, where the
    // expected values are zero.
    DWORD entries = 99, size = 99;
    ASSERT_TRUE(ComputeBatGeometry(c.sourceSize, HBX_ALLOC_UNIT, &entries, &size)) << c.sourceSize;
    EXPECT_EQ(c.entries, entries) << c.sourceSize;
    EXPECT_EQ(c.size, size) << c.sourceSize;
  }
  DWORD entries = 0, size = 0;
  // This size would need 2^39 entries, more than a DWORD can count, so the call has to fail rather
  // than return a truncated number.
  EXPECT_FALSE(ComputeBatGeometry(~0ull, HBX_ALLOC_UNIT, &entries, &size));
  EXPECT_FALSE(ComputeBatGeometry(1 << 20, 0, &entries, &size));
}

TEST(ImageFormat, TerabyteSourceStartsItsDataAreaAt0x90000) {
  HBX_IMAGE_HEADER h = ValidHeader(1ull << 40);
  // The table starts at 0x10000 and takes 0x80000 bytes for 32768 entries, which puts the data at
  // 0x90000.
  EXPECT_EQ(0x90000u, h.DataAreaOffset);
  EXPECT_EQ(0u, CheckHeaderLayout(&h, h.DataAreaOffset + h.DataLength + 0x10000));
}

TEST(ImageFormat, HeaderLayoutRefusesFieldsThatWouldSizeBuffersWrongly) {
  // Matches a 1 GiB source: 32 entries fit one 4096-byte table, so data runs from 0x11000 to
  // 0x31000 and 0x10000 bytes follow it, 0x41000 in all.
  const UINT64 fileSize = 0x10000 + 4096 + 0x20000 + 0x10000;
  // Each case changes one field. "data past file" ends at 0x51000, beyond 0x41000. "data wraps"
  // adds 0xFFFFFFFFFFFFF000 to 0x11000 and lands on 0x10000, which a plain sum would take as
  // inside the file.
  struct Case {
    const char* what;
    std::function<void(HBX_IMAGE_HEADER&)> damage;
  } cases[] = {
      {"header size", [](HBX_IMAGE_HEADER& h) { h.HeaderSize = 8192; }},
      {"zero unit", [](HBX_IMAGE_HEADER& h) { h.AllocUnit = 0; }},
      {"odd unit", [](HBX_IMAGE_HEADER& h) { h.AllocUnit = 4095; }},
      {"large unit", [](HBX_IMAGE_HEADER& h) { h.AllocUnit = 8192; }},
      {"zero block", [](HBX_IMAGE_HEADER& h) { h.BlockSize = 0; }},
      {"large block", [](HBX_IMAGE_HEADER& h) { h.BlockSize = 0x200000; }},
      {"small block", [](HBX_IMAGE_HEADER& h) { h.BlockSize = 0x10000; }},
      {"meta offset", [](HBX_IMAGE_HEADER& h) { h.MetaTableOffset = 0; }},
      {"meta size", [](HBX_IMAGE_HEADER& h) { h.MetaTableSize = 0x10000; }},
      {"bat offset", [](HBX_IMAGE_HEADER& h) { h.BatOffset = 0x20000; }},
      {"bat larger", [](HBX_IMAGE_HEADER& h) { h.BatSize += 4096; }},
      {"bat smaller", [](HBX_IMAGE_HEADER& h) { h.BatSize = 0; }},
      {"huge source", [](HBX_IMAGE_HEADER& h) { h.SourceSize = ~0ull; }},
      {"data offset", [](HBX_IMAGE_HEADER& h) { h.DataAreaOffset += 4096; }},
      {"data unaligned", [](HBX_IMAGE_HEADER& h) { h.DataLength += 1; }},
      {"data past file", [](HBX_IMAGE_HEADER& h) { h.DataLength = 0x40000; }},
      {"data wraps", [](HBX_IMAGE_HEADER& h) { h.DataLength = ~0ull << 12; }},
  };
  HBX_IMAGE_HEADER good = ValidHeader(1 << 30);
  // Without this baseline the refusals below would prove nothing, since a header already refused
  // for another reason would satisfy them all.
  ASSERT_EQ(0u, CheckHeaderLayout(&good, fileSize));
  for (const Case& c : cases) {
    // A fresh copy per case keeps one damaged field from hiding the effect of the next.
    HBX_IMAGE_HEADER h = good;
    c.damage(h);
    EXPECT_EQ(HBX_ERROR_INVALID_FORMAT, CheckHeaderLayout(&h, fileSize)) << c.what;
  }
}

TEST(ImageFormat, MetaItemsPackFromTheDataRoomAndStopWhenFull) {
  auto table = std::make_unique<HBX_META_TABLE>();
  std::memset(table.get(), 0, sizeof(*table));
  BYTE* a = AddMetaItem(table.get(), "SystemInfo", 8);
  BYTE* b = AddMetaItem(table.get(), "DiskType", 4);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // Item data begins after the 4096-byte directory, and each item follows the previous one without
  // padding: 4096 + 8 = 4104.
  EXPECT_EQ(4096u, table->Items[0].Offset);
  EXPECT_EQ(4104u, table->Items[1].Offset);
  EXPECT_EQ(0u, CheckMetaDirectory(table.get()));
  DWORD size = 0;
  EXPECT_EQ(b, FindMetaItem(table.get(), "DiskType", &size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(nullptr, FindMetaItem(table.get(), "DiskId", &size));
  // The rest of the room fits exactly; one byte more does not.
  const DWORD left = HBX_META_TABLE_SIZE - 4108;
  EXPECT_EQ(nullptr, AddMetaItem(table.get(), "DiskDriveLayout", left + 1));
  // A refused add must leave the directory as it was, so the exact fit that follows can still
  // succeed.
  EXPECT_EQ(2u, table->Count);
  EXPECT_NE(nullptr, AddMetaItem(table.get(), "DiskDriveLayout", left));
  EXPECT_EQ(nullptr, AddMetaItem(table.get(), "X", 1));
  EXPECT_EQ(nullptr, AddMetaItem(table.get(), "NameLongerThan16", 1));
}

// An item must lie wholly between the directory and the table's end. In "size wraps", 4096 +
// 0xFFFFFFFF is 4095 in 32 bits, so the end cannot be judged by a 32-bit sum. An offset past the
// end is refused even with size 0.
TEST(ImageFormat, MetaDirectoryRefusesItemsOutsideTheTable) {
  struct Case {
    const char* what;
    DWORD count, offset, size;
  } cases[] = {
      {"too many items", HBX_META_MAX_ITEMS + 1, 4096, 8},
      {"inside directory", 1, 40, 8},
      {"past the end", 1, 0x8000 - 4, 8},
      {"offset past end", 1, 0x9000, 0},
      {"size wraps", 1, 4096, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    auto table = std::make_unique<HBX_META_TABLE>();
    std::memset(table.get(), 0, sizeof(*table));
    table->Count = c.count;
    table->Items[0].Offset = c.offset;
    table->Items[0].Size = c.size;
    std::memcpy(table->Items[0].Name, "SystemInfo", 10);
    EXPECT_EQ(HBX_ERROR_INVALID_FORMAT, CheckMetaDirectory(table.get())) << c.what;
    // Lookup is expected to fail by itself only for the last three cases; the excessive count and
    // the offset of 40 are left to CheckMetaDirectory.
    if (c.count <= HBX_META_MAX_ITEMS && c.offset >= 32 * 2) {
      EXPECT_EQ(nullptr, FindMetaItem(table.get(), "SystemInfo", nullptr)) << c.what;
    }
  }
}

TEST(ImageFormat, DriveLayoutCountMustFitItsBytes) {
  // A 48-byte header, with the partition count at byte 4, is followed by 144 bytes per partition.
  std::vector<BYTE> layout(48 + 144 * 4);
  DWORD count = 4;
  std::memcpy(layout.data() + 4, &count, 4);
  DWORD size = 0;
  EXPECT_TRUE(DriveLayoutSize(layout.data(), static_cast<DWORD>(layout.size()), &size));
  EXPECT_EQ(48u + 144 * 4, size);
  EXPECT_FALSE(DriveLayoutSize(layout.data(), static_cast<DWORD>(layout.size()) - 1, &size));
  EXPECT_FALSE(DriveLayoutSize(layout.data(), 40, &size));
  // The product is exactly 36 x 2^32, so its low 32 bits are zero and the 48-byte header alone
  // would seem to be enough.
  count = 0x40000000;  // 144 x count would wrap a 32-bit product
  std::memcpy(layout.data() + 4, &count, 4);
  EXPECT_FALSE(DriveLayoutSize(layout.data(), static_cast<DWORD>(layout.size()), &size));
}

// Offsets and units count allocation units, while count is the stored length in bytes. Units take
// the low 10 bits of Lengths and count the rest; nothing is masked, so units must stay below 1024.
HBX_CHUNK_META_ENTRY Entry(WORD stored, WORD source, DWORD units, DWORD count) {
  HBX_CHUNK_META_ENTRY e{};
  e.StoredOffset = stored;
  e.SourceOffset = source;
  e.Lengths = units | (count << 10);
  return e;
}

TEST(ImageFormat, ChunkMetaChecks) {
  // Describes the second 32 MiB chunk of a 64 MiB disk, so the chunk is full: 8192 units in blocks
  // of 256. The data area also has room for 0x2000 stored units after firstDataByte, which is why
  // an extent at 0x1FFF with two units runs over.
  HBX_CHUNK_GEOMETRY g{};
  g.allocUnit = 4096;
  g.blockSize = 0x100000;
  g.chunkSpan = 0x2000000;
  g.chunkStart = 0x2000000;
  g.diskSize = 0x4000000;
  g.firstDataByte = 0x10000;
  g.dataLength = 0x10000 + 0x2000000;
  struct Case {
    const char* what;
    std::vector<HBX_CHUNK_META_ENTRY> entries;
    DWORD expected;
  } cases[] = {
      {"two extents", {Entry(0, 0, 2, 8192), Entry(2, 256, 256, 5000)}, 0},
      {"zero length", {Entry(0, 0, 0, 1)}, HBX_ERROR_CHUNK_META},
      {"zero stored", {Entry(0, 0, 1, 0)}, HBX_ERROR_CHUNK_META},
      {"longer than a block", {Entry(0, 0, 257, 4096)}, HBX_ERROR_CHUNK_META},
      {"crosses a block", {Entry(0, 255, 2, 8192)}, HBX_ERROR_CHUNK_META},
      {"past the chunk", {Entry(0, 8191, 2, 8192)}, HBX_ERROR_CHUNK_META},
      {"stored above source", {Entry(0, 0, 1, 4097)}, HBX_ERROR_CHUNK_META},
      {"source overlap", {Entry(0, 0, 2, 8192), Entry(2, 1, 1, 4096)}, HBX_ERROR_CHUNK_META},
      {"source descending", {Entry(0, 4, 1, 4096), Entry(1, 0, 1, 4096)}, HBX_ERROR_CHUNK_META},
      {"stored overlap", {Entry(0, 0, 2, 8192), Entry(1, 2, 1, 4096)}, HBX_ERROR_CHUNK_META},
      {"stored past data", {Entry(0x1FFF, 0, 2, 8192)}, HBX_ERROR_CHUNK_META},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, CheckChunkMeta(c.entries.data(), static_cast<DWORD>(c.entries.size()), g))
        << c.what;

  // Start beyond the source (the chunk is the last, partial one).
  g.diskSize = 0x2000000 + 0x100000;
  // The shortened disk leaves 256 units in this chunk, numbered 0 to 255, so an extent starting at
  // 256 lies just past the end.
  HBX_CHUNK_META_ENTRY beyond = Entry(0, 256, 1, 4096);
  EXPECT_EQ(HBX_ERROR_CHUNK_META, CheckChunkMeta(&beyond, 1, g));
  // With the full size back, this extent is valid by itself, so the next refusal can come only
  // from the count. That count far exceeds the one entry passed, so it must be checked before the
  // entries are read.
  g.diskSize = 0x4000000;

  // More entries than a meta block holds.
  EXPECT_EQ(HBX_ERROR_CHUNK_META, CheckChunkMeta(&beyond, HBX_CHUNK_META_ENTRIES + 1, g));

  // 128 extents in one block pass, 129 do not.
  std::vector<HBX_CHUNK_META_ENTRY> many;
  // Every extent is one unit long and lies in the first block, in order and without overlap, so
  // only the number of extents per block separates the two results.
  for (WORD i = 0; i < 129; ++i) many.push_back(Entry(i, i, 1, 4096));
  EXPECT_EQ(0u, CheckChunkMeta(many.data(), 128, g));
  EXPECT_EQ(HBX_ERROR_CHUNK_META, CheckChunkMeta(many.data(), 129, g));
}

// Sizes are compared after rounding up to whole units: 4097 bytes occupy 8192, the same as the
// source, and a one-unit source can never shrink.
TEST(ImageFormat, CompressedOnlyWhenItSavesAUnit) {
  EXPECT_TRUE(KeepCompressed(8192, 4096, 4096));
  EXPECT_FALSE(KeepCompressed(8192, 4097, 4096));
  EXPECT_FALSE(KeepCompressed(4096, 1, 4096));
  EXPECT_TRUE(KeepCompressed(0x100000, 0x100000 - 4096, 4096));
}

TEST(ImageFormat, EncryptedExtentOccupiesItsPaddedLength) {
  // 5000 is padded to the next multiple of 16, 313 x 16 = 5008; the unencrypted length stays as it
  // is.
  EXPECT_EQ(5008u, StoredFileLength(5000, true));
  EXPECT_EQ(5000u, StoredFileLength(5000, false));
  EXPECT_EQ(8192u, AlignUp(StoredFileLength(5000, true), HBX_ALLOC_UNIT));
}

}  // namespace
