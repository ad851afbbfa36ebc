/*
 * Recomputes checksums from the inside out, because outer ones cover inner ones: extents, then the
 * meta block that lists them, then the BAT, then the header. Offsets come from mutated bytes, so
 * each is checked against the file before use, and what does not fit is skipped.
 */
#include "support/image_checksums.h"

#include <cstring>

#include "image/head_region.h"
#include "image/image_format.h"
#include "storage/crc32c.h"

namespace fuzz {

namespace {

// Subtracts only after the first test, so huge values cannot wrap around and pass.
bool Inside(const std::vector<uint8_t>& file, uint64_t at, uint64_t length) {
  return at <= file.size() && length <= file.size() - at;
}

void FixExtents(std::vector<uint8_t>& file, const HBX_IMAGE_HEADER& h, uint8_t* metaBlock, uint64_t metaAt,
                uint32_t count) {
  auto* entries = reinterpret_cast<HBX_CHUNK_META_ENTRY*>(metaBlock);
  const bool encrypted = h.EncryptAlgorithm != 0;
  for (uint32_t i = 0; i < count && i < HBX_CHUNK_META_ENTRIES; ++i) {
    // Extents lie behind their meta block, counted in allocation units: with a unit of 512,
    // StoredOffset 3 means 1536 bytes past the block's end.
    const uint64_t at = h.DataAreaOffset + metaAt + HBX_CHUNK_META_SIZE +
                        static_cast<uint64_t>(entries[i].StoredOffset) * h.AllocUnit;
    const uint32_t length = StoredFileLength(ChunkEntryStoredCount(entries[i]), encrypted);
    if (Inside(file, at, length)) entries[i].Crc = Crc32c(file.data() + at, length);
  }
}

}  // namespace

void FixHeadRegionChecksums(uint8_t* region) {
  auto* header = reinterpret_cast<HBX_IMAGE_HEADER*>(region);
  auto* table = reinterpret_cast<HBX_META_TABLE*>(region + HBX_META_TABLE_OFFSET);
  header->Crc = HeaderCrc(header);
  table->Crc = MetaTableCrc(table);
}

void FixImageChecksums(std::vector<uint8_t>& file) {
  if (file.size() < HBX_HEAD_REGION_SIZE) return;
  HBX_IMAGE_HEADER h;
  std::memcpy(&h, file.data(), sizeof(h));
  // Structures at unaligned offsets are left alone: the harness must not
  // make misaligned accesses of its own.
  if (h.AllocUnit != 0 && h.AllocUnit <= HBX_BLOCK_SIZE && h.BatOffset % 16 == 0 && h.DataAreaOffset % 16 == 0 &&
      Inside(file, h.BatOffset, h.BatSize)) {
    auto* bat = reinterpret_cast<HBX_BAT_ENTRY*>(file.data() + h.BatOffset);
    for (uint32_t i = 0; i < h.BatSize / sizeof(HBX_BAT_ENTRY); ++i) {
      const uint64_t metaAt = static_cast<uint64_t>(bat[i].Position) * h.AllocUnit;
      if (metaAt % 16 != 0 || !Inside(file, h.DataAreaOffset + metaAt, HBX_CHUNK_META_SIZE)) continue;
      uint8_t* block = file.data() + h.DataAreaOffset + metaAt;
      // Must precede the block's own CRC, which covers the extent CRCs written here.
      FixExtents(file, h, block, metaAt, bat[i].Count);
      bat[i].Crc = Crc32c(block, HBX_CHUNK_META_SIZE);
    }
    h.BatCrc = Crc32c(file.data() + h.BatOffset, h.BatSize);
    reinterpret_cast<HBX_IMAGE_HEADER*>(file.data())->BatCrc = h.BatCrc;
  }
  FixHeadRegionChecksums(file.data());
  // Two whole regions are needed, or the tail would overlap the head just sealed. The size test
  // keeps the tail aligned.
  if (file.size() >= 2 * HBX_HEAD_REGION_SIZE && file.size() % 16 == 0) {
    uint8_t* tail = file.data() + file.size() - HBX_HEAD_REGION_SIZE;
    // Carries the new BAT CRC, or the head's old one when the BAT was skipped.
    reinterpret_cast<HBX_IMAGE_HEADER*>(tail)->BatCrc = h.BatCrc;
    FixHeadRegionChecksums(tail);
  }
}

}  // namespace fuzz
