// CHbxImage reading: opening with the head-or-tail rule and the checks of
// every field that sizes something, the chunk meta and extent caches, and the
// decoded (Read) and stored (ReadFrame) views of a block.
#include <cstring>

#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/head_region.h"
#include "image/image_paths.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/memory.h"
#include "storage/crc32c.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"ImageBase";

const CACHE_LOAD_TEXTS kMetaTexts = {L"Meta block %I64u - %u is be loading by others, wait...\n",
                                     L"Could not load meta block %I64u - %u after %u retries\n",
                                     L"Could not allocate %u bytes for meta\n"};
const CACHE_LOAD_TEXTS kExtentTexts = {L"Extent %I64u - %u is be loading by others, wait...\n",
                                       L"Could not load extent %I64u - %u after %u retries\n",
                                       L"Could not allocate %u bytes for extent\n"};

// Releases a cache node when it goes out of scope.
class NodeHold {
 public:
  // Takes over the hold on a node that Acquire handed out. A null node is accepted and releases
  // nothing, so the guard also suits chunks without data.
  NodeHold(CBlockCache& cache, CACHE_NODE* node) : cache_(cache), node_(node) {}
  ~NodeHold() {
    if (node_ != nullptr) cache_.Release(node_, 0);
  }
  // A copy would release the same node twice, so copying is ruled out.
  NodeHold(const NodeHold&) = delete;
  NodeHold& operator=(const NodeHold&) = delete;

 private:
  CBlockCache& cache_;
  CACHE_NODE* node_;
};

}  // namespace

// Prepares the object for reading in a fixed order: head region, layout check against the real
// file length, geometry, meta table, then the BAT. Each step uses fields the step before has
// checked. initializeProblem is filled where the content of the file is at fault; a failed
// allocation or a refused open returns its code without a text.
DWORD CHbxImage::Open() {
  // VirtualAlloc returns page-aligned memory, which the unbuffered handle chosen below needs as a
  // read target.
  headRegion = static_cast<BYTE*>(VirtualAlloc(nullptr, HBX_HEAD_REGION_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (headRegion == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  fileFlags = async ? FILE_FLAG_OVERLAPPED : 0;
  // Without buffering, file offset, length and memory address must all be sector-aligned. That is
  // why the reads below cover whole units, even where fewer bytes are wanted.
  if (!IsRemotePath(path.c_str())) fileFlags |= FILE_FLAG_NO_BUFFERING;
  Trace(kTag, TRACE_INFO, L"Image create flags: 0x%08X\n", fileFlags);
  // Sharing only for reading makes the open fail while another handle has the file open for
  // writing, and keeps writers out as long as this handle lives.
  file = CreateFileW(LongPathW(path.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     fileFlags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Trace(kTag, TRACE_WARNING, L"Could not create file %s, return: %u\n", path, error);
    return error;
  }
  DWORD rc = ReadHeaderSection(file, async, headRegion);
  if (rc != 0) {
    // Neither copy of the head region is whole: a file cut inside its first
    // unit, or overwritten there; a read the system refused is no damage.
    if (rc == HBX_ERROR_INVALID_FORMAT || rc == HBX_ERROR_VERSION || rc == ERROR_CRC || rc == ERROR_HANDLE_EOF)
      initializeProblem = FormatString(L"Image %s is damaged or cut short: neither copy of its header is whole(%u)",
                                       path, rc);
    return rc;
  }
  // Both pointers are views into headRegion, not copies, so they are valid just as long as that
  // memory is.
  header = reinterpret_cast<HBX_IMAGE_HEADER*>(headRegion);
  metaTable = reinterpret_cast<HBX_META_TABLE*>(headRegion + HBX_META_TABLE_OFFSET);

  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return GetLastError();
  if ((header->ImageType & HBX_IMAGE_TYPE_FULL) == 0 ||
      CheckHeaderLayout(header, static_cast<UINT64>(size.QuadPart)) != 0) {
    Trace(kTag, TRACE_WARNING, L"Invalid image layout of %s\n", path);
    // A header that holds together on a file of any length names the
    // bytes the file should have: the file lost its end.
    const UINT64 needed = header->DataAreaOffset + header->DataLength;
    // The second check passes the largest possible file size, which leaves the header's own
    // consistency as the question. With a data area at 1 MiB and 9 MiB of data the file needs 10
    // MiB: at 6 MiB it is reported as cut short, while a failed check on a file of 10 MiB or more
    // is reported as damage.
    if ((header->ImageType & HBX_IMAGE_TYPE_FULL) != 0 && CheckHeaderLayout(header, ~0ull) == 0 &&
        static_cast<UINT64>(size.QuadPart) < needed)
      initializeProblem = FormatString(L"Image %s is cut short: the file holds %I64u bytes, its header names %I64u",
                                       path, static_cast<UINT64>(size.QuadPart), needed);
    else
      initializeProblem = FormatString(L"Image %s is damaged: its header does not describe a full image(%u)", path,
                                       HBX_ERROR_INVALID_FORMAT);
    return HBX_ERROR_INVALID_FORMAT;
  }
  geometry.TracksPerCylinder = header->TracksPerCylinder;
  geometry.SectorsPerTrack = header->SectorsPerTrack;
  geometry.BytesPerSector = header->BytesPerSector;
  // A zero in one field replaces all three, since the cylinder count below divides by each of
  // them.
  if (geometry.TracksPerCylinder == 0 || geometry.SectorsPerTrack == 0 || geometry.BytesPerSector == 0) {
    Trace(kTag, TRACE_WARNING, L"Invalid geometry(%u/%u/%u) of image %s, set to default\n",
          geometry.TracksPerCylinder, geometry.SectorsPerTrack, geometry.BytesPerSector, path);
    geometry.TracksPerCylinder = 255;
    geometry.SectorsPerTrack = 63;
    geometry.BytesPerSector = 512;
  }
  diskSize = header->SourceSize;
  // The division drops the remainder, so the cylinders can cover less than the disk. With
  // 255/63/512 one cylinder is 8,225,280 bytes. The read methods take their limit from diskSize,
  // not from this geometry.
  geometry.Cylinders.QuadPart = static_cast<LONGLONG>(diskSize / geometry.BytesPerSector /
                                                      geometry.SectorsPerTrack / geometry.TracksPerCylinder);
  geometry.MediaType = static_cast<MEDIA_TYPE>(12);
  Trace(kTag, TRACE_INFO, L"On disk total data: %I64u bytes for %s\n", header->StoredSourceBytes, path);
  rc = ParseMetaTable();
  if (rc == HBX_ERROR_INVALID_FORMAT)
    initializeProblem = FormatString(L"Image %s is damaged: the description of its disk is invalid(%u)", path, rc);
  if (rc != 0) return rc;
  // These must be set before LoadBat, which sizes the table and turns entry positions into bytes
  // with allocUnit. chunkSpan follows from the unit and has to change along with it.
  allocUnit = header->AllocUnit;
  blockSize = header->BlockSize;
  chunkSpan = ChunkSpanFor(allocUnit);
  rc = LoadBat();
  if (rc == HBX_ERROR_BAT_CRC)
    initializeProblem = FormatString(L"Image %s is damaged: its block table does not match its checksum(%u)", path, rc);
  else if (rc == HBX_ERROR_INVALID_FORMAT || rc == ERROR_HANDLE_EOF)
    initializeProblem = FormatString(L"Image %s is damaged: its block table is invalid(%u)", path, rc);
  return rc;
}

// Walks the directory once it has passed its check, because item offsets are turned into pointers
// right away. Unknown items are traced and skipped, so an image that carries additional ones still
// opens.
DWORD CHbxImage::ParseMetaTable() {
  if (CheckMetaDirectory(metaTable) != 0) {
    Trace(kTag, TRACE_WARNING, L"Invalid meta table directory, item count: %u\n", metaTable->Count);
    return HBX_ERROR_INVALID_FORMAT;
  }
  // Partition information and a drive layout are accepted in a disk image only; in another kind of
  // image they make the table invalid.
  const bool disk = (header->ImageType & 0xFFFF) == HBX_IMAGE_KIND_DISK;
  for (DWORD i = 0; i < metaTable->Count; ++i) {
    const HBX_META_ITEM& item = metaTable->Items[i];
    BYTE* data = reinterpret_cast<BYTE*>(metaTable) + item.Offset;
    if (MetaItemNameIs(item, kItemSystemInfo)) {
      if (item.Size < HBX_SYSTEM_INFO_SIZE) return HBX_ERROR_INVALID_FORMAT;
      // The system information is copied into the object, unlike the partition information and the
      // drive layout, which stay pointers into headRegion.
      std::memcpy(systemInfo, data, HBX_SYSTEM_INFO_SIZE);
    } else if (MetaItemNameIs(item, kItemDiskType) || MetaItemNameIs(item, kItemDiskId) ||
               MetaItemNameIs(item, kItemVolumeProperty)) {
      // Read by the information query.
    } else if (MetaItemNameIs(item, kItemBackupPartInfo)) {
      // The size is checked before the cast because the counters are read straight from the item.
      if (item.Size < HBX_BACKUP_PART_INFO_SIZE || !disk) return HBX_ERROR_INVALID_FORMAT;
      backupPartInfo = reinterpret_cast<HBX_BACKUP_PART_INFO*>(data);
      const DWORD partitionSet = backupPartInfo->PartitionSet;
      Trace(kTag, TRACE_DEBUG, L"PartitionSet: 0x%08X\n", partitionSet);
      // Bit n - 1 of the set stands for partition n and Counters[n]. A set of 0x5 therefore traces
      // partitions 1 and 3.
      for (DWORD n = 1; n < HBX_BACKUP_PART_COUNTERS; ++n)
        if (backupPartInfo->PartitionSet & (1u << (n - 1)))
        {
          const UINT64 bytes = backupPartInfo->Counters[n];
          Trace(kTag, TRACE_DEBUG, L"Partition %u, data bytes: %I64u\n", n, bytes);
        }
    } else if (MetaItemNameIs(item, kItemDiskDriveLayout)) {
      DWORD layoutSize = 0;
      if (!DriveLayoutSize(data, item.Size, &layoutSize) || !disk) return HBX_ERROR_INVALID_FORMAT;
      driveLayout = data;
      Trace(kTag, TRACE_DEBUG, L"Partition count: 0x%08X\n", DriveLayoutCount(data));
    } else {
      // The item name fills up to 16 bytes and may lack a terminator; the 17th byte stays zero and
      // ends the string.
      char name[17] = {};
      std::memcpy(name, item.Name, 16);
      Trace(kTag, TRACE_WARNING, L"Unknown meta table item Id: %S\n", name);
    }
  }
  return 0;
}

// Reads the table that maps chunk index to meta block position, and checks it so that
// LoadMetaBlock can use the entries as they are. diskSize and allocUnit must already come from the
// header.
DWORD CHbxImage::LoadBat() {
  DWORD entries = 0;
  if (!ComputeBatGeometry(diskSize, allocUnit, &entries, &batSize)) return HBX_ERROR_INVALID_FORMAT;
  batEntryCount = entries;
  // A table of zero bytes still gets one unit, since VirtualAlloc fails for size zero and a null
  // bat means "not loaded" to LoadMetaBlock.
  bat = static_cast<HBX_BAT_ENTRY*>(VirtualAlloc(nullptr, batSize > 0 ? batSize : allocUnit,
                                                 MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (bat == nullptr) {
    Trace(kTag, TRACE_ERROR, L"Hbx image, Could not initalize BAT with entry count: %u\n", entries);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Trace(kTag, TRACE_INFO, L"Hbx image, BAT initalized with entry count: %u, size: %u\n", entries, batSize);
  // CheckHeaderLayout made the header's table size equal to the computed one.
  if (batSize > 0) {
    // BatOffset counts from the start of the file, whereas the positions inside the entries count
    // from the data area.
    const DWORD rc = FileIo(header->BatOffset, bat, batSize, false);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Could not read BAT at %I64u - %u, for %s(%u)\n", header->BatOffset, batSize, path, rc);
      return rc;
    }
  }
  if (Crc32c(bat, batSize) != header->BatCrc) {
    Trace(kTag, TRACE_ERROR, L"Invalid BAT, CRC not match\n");
    return HBX_ERROR_BAT_CRC;
  }
  // Chunks lie in ascending order, each meta block inside the data area and
  // clear of the one before: then no two meta blocks share a cache range.
  UINT64 nextFree = 0;
  for (DWORD i = 0; i < batEntryCount; ++i) {
    const HBX_BAT_ENTRY& e = bat[i];
    // Both fields zero mark a chunk without data. Position 0 with a count is a real entry: a meta
    // block at the very start of the data area.
    if (e.Position == 0 && e.Count == 0) continue;
    const UINT64 at = static_cast<UINT64>(e.Position) * allocUnit;
    // The comparison with DataLength comes before the subtraction, which would otherwise wrap. As
    // an example, take a 4096-byte unit and an 8192-byte meta block: Position 10 lies at 40960 and
    // moves nextFree to 49152, so a following Position 11 (45056) is refused and 12 is accepted.
    if (e.Count > HBX_CHUNK_META_ENTRIES || at < nextFree || at > header->DataLength ||
        header->DataLength - at < metaBlockSize) {
      Trace(kTag, TRACE_ERROR, L"Invalid BAT entry %u: %u, %u\n", i, e.Position, e.Count);
      return HBX_ERROR_INVALID_FORMAT;
    }
    nextFree = at + metaBlockSize;
  }
  return 0;
}

// Gathers the limits for one chunk, used both to check its entries and to locate its data.
// firstDataByte lies right behind the meta block and, like dataLength, counts from the data area
// offset, not from the start of the file.
HBX_CHUNK_GEOMETRY CHbxImage::ChunkGeometry(UINT64 start, const HBX_BAT_ENTRY& entry) const {
  HBX_CHUNK_GEOMETRY g{};
  g.allocUnit = allocUnit;
  g.blockSize = blockSize;
  g.chunkSpan = chunkSpan;
  g.chunkStart = start;
  g.diskSize = diskSize;
  g.firstDataByte = static_cast<UINT64>(entry.Position) * allocUnit + metaBlockSize;
  g.dataLength = header->DataLength;
  g.encrypted = Encrypted();
  return g;
}

// Has three outcomes: an error, success with a node that the caller must release to metaCache, or
// success with a null node when the chunk has no data, lies past the table, or the table is not
// loaded. Callers must test the node as well as the code.
DWORD CHbxImage::LoadMetaBlock(UINT64 start, CACHE_NODE** out) {
  *out = nullptr;
  const UINT64 index = start / chunkSpan;
  if (bat == nullptr || index >= batEntryCount) return 0;
  // The loader below captures this copy and the other locals by reference, so it may run only
  // while Acquire is still on the stack.
  const HBX_BAT_ENTRY entry = bat[index];
  if (entry.Position == 0 && entry.Count == 0) return 0;
  const UINT64 key = static_cast<UINT64>(entry.Position) * allocUnit;
  return metaCache.Acquire(
      key, metaBlockSize, &metaLoadLock, kMetaTexts,
      [&](CACHE_NODE* node) -> DWORD {
        const UINT64 at = header->DataAreaOffset + key;
        DWORD rc = FileIo(at, node->buffer, metaBlockSize, false);
        if (rc != 0) {
          Trace(kTag, TRACE_ERROR, L"Could not read meta block at %I64u(%u)\n", at, rc);
          return rc;
        }
        // The checksum comes first, so entries are interpreted only when the bytes match what the
        // table recorded. GetBlockExtents and HasData don't check the entries again; both checks
        // have to stay in the loader.
        if (Crc32c(node->buffer, metaBlockSize) != entry.Crc) {
          Trace(kTag, TRACE_ERROR, L"Chunk %u meta block CRC does not matched\n", static_cast<DWORD>(index));
          return HBX_ERROR_CHUNK_META;
        }
        rc = CheckChunkMeta(reinterpret_cast<const HBX_CHUNK_META_ENTRY*>(node->buffer), entry.Count,
                            ChunkGeometry(AlignDown(start, chunkSpan), entry));
        if (rc != 0) Trace(kTag, TRACE_ERROR, L"Chunk %u meta block entries are invalid\n", static_cast<DWORD>(index));
        return rc;
      },
      out);
}

// Success with a count of zero means the block has no stored data. The array must have room for
// BASIC_FRAME_MAX_EXTENTS descriptors. They are filled by value, so they remain usable after the
// meta node is released on return.
DWORD CHbxImage::GetBlockExtents(UINT64 blockStart, HBX_EXTENT_DESC* extents, DWORD* count) {
  *count = 0;
  const UINT64 start = AlignDown(blockStart, chunkSpan);
  CACHE_NODE* node = nullptr;
  const DWORD rc = LoadMetaBlock(start, &node);
  if (rc != 0 || node == nullptr) return rc;
  NodeHold hold(metaCache, node);
  const HBX_BAT_ENTRY& entry = bat[start / chunkSpan];
  // One bit stands for one block of the chunk: a block three block sizes past the chunk start
  // tests mask 0x8. The 32-bit shift limits a chunk to 32 blocks.
  if ((entry.BlockBitmap & (1u << ((blockStart - start) / blockSize))) == 0) return 0;
  const HBX_CHUNK_GEOMETRY g = ChunkGeometry(start, entry);
  const auto* entries = reinterpret_cast<const HBX_CHUNK_META_ENTRY*>(node->buffer);
  for (DWORD i = 0; i < entry.Count; ++i) {
    const UINT64 source = start + static_cast<UINT64>(entries[i].SourceOffset) * allocUnit;
    // An extent belongs to the block in which it starts. The first comparison keeps the unsigned
    // subtraction from wrapping for extents of earlier blocks.
    if (source < blockStart || source - blockStart >= blockSize) continue;
    if (*count == BASIC_FRAME_MAX_EXTENTS) return HBX_ERROR_CHUNK_META;  // CheckChunkMeta prevents it
    HBX_EXTENT_DESC& d = extents[(*count)++];
    d.sourceOffset = source;
    // Still relative to the data area; readers add DataAreaOffset. With firstDataByte 49152, a
    // 4096-byte unit and StoredOffset 3 this gives 61440.
    d.storedPosition = g.firstDataByte + static_cast<UINT64>(entries[i].StoredOffset) * allocUnit;
    d.sourceLength = ChunkEntrySourceUnits(entries[i]) * allocUnit;
    d.storedCount = ChunkEntryStoredCount(entries[i]);
    d.crc = entries[i].Crc;
  }
  return 0;
}

// Delivers a cache node with the plain source bytes of a whole extent, even if the caller wants
// just a few of them. The stored bytes are read, checksummed, decrypted and decompressed in that
// order, and the caller releases the node to extentCache.
DWORD CHbxImage::LoadExtent(const HBX_EXTENT_DESC& d, CACHE_NODE** out) {
  return extentCache.Acquire(
      d.sourceOffset, d.sourceLength, &extentLoadLock, kExtentTexts,
      [&](CACHE_NODE* node) -> DWORD {
        const bool encrypted = Encrypted();
        // Fewer stored than source bytes is the sole mark of compression; equal counts mean the
        // data was stored as it is.
        const bool compressed = d.storedCount < d.sourceLength;
        DWORD size1 = 0, size2 = 0;
        BYTE* work1 = static_cast<BYTE*>(TlsGetWorkBuffer(1, &size1));
        BYTE* work2 = static_cast<BYTE*>(TlsGetWorkBuffer(2, &size2));
        // A compressed extent is read in whole units: 5000 stored bytes with a 4096-byte unit make
        // a read of 8192. An uncompressed one has whole units already.
        const DWORD readLength = compressed ? static_cast<DWORD>(AlignUp(d.storedCount, allocUnit)) : d.sourceLength;
        // The last step has to end in node->buffer, so the read target depends on what follows.
        // Plain data is read straight into the node; compressed data goes through work1; encrypted
        // data goes through work2; data that is both goes from work2 to work1 and then into the
        // node.
        BYTE* target = node->buffer;
        DWORD capacity = node->size;
        if (encrypted) {
          target = work2;
          capacity = size2;
        } else if (compressed) {
          target = work1;
          capacity = size1;
        }
        if (target == nullptr || capacity < readLength) return ERROR_NOT_ENOUGH_MEMORY;
        const UINT64 at = header->DataAreaOffset + d.storedPosition;
        DWORD rc = FileIo(at, target, readLength, false);
        if (rc != 0) {
          Trace(kTag, TRACE_ERROR, L"Could not read from %I64u - %u(%I64u)(%u)\n", d.sourceOffset, d.sourceLength, at, rc);
          return rc;
        }
        // The checksum covers the bytes as they lie in the file, before decryption, and leaves out
        // the fill up to the unit. Damage on disk thus shows as ERROR_CRC and never reaches the
        // cipher or the codec.
        const DWORD checkLength = StoredFileLength(d.storedCount, encrypted);
        if (Crc32c(target, checkLength) != d.crc) {
          Trace(kTag, TRACE_ERROR, L"Extent %I64u - %u CRC mismatch at %I64u\n", d.sourceOffset, d.sourceLength, at);
          return ERROR_CRC;
        }
        Trace(kTag, TRACE_DEBUG, L"Extent %I64u - %u CRC matched at %I64u\n", d.sourceOffset, d.sourceLength, at);
        const BYTE* packed = target;
        if (encrypted) {
          BYTE* plain = compressed ? work1 : node->buffer;
          const DWORD plainRoom = compressed ? size1 : node->size;
          // Compressed data is decrypted over its full length in the file, including cipher
          // padding; the decompressor below then gets storedCount, which excludes that padding.
          const DWORD n = compressed ? checkLength : d.sourceLength;
          if (plain == nullptr || plainRoom < n || TlsDecrypt(target, n, plain) != 0) return HBX_ERROR_COMPRESSION;
          packed = plain;
        }
        if (compressed) {
          // Passes in the room and comes back as the number of bytes produced. A shorter result is
          // an error too, because the rest of the node would not hold source data.
          DWORD produced = d.sourceLength;
          rc = TlsDecompress(packed, d.storedCount, node->buffer, &produced);
          if (rc != 0 || produced != d.sourceLength) {
            Trace(kTag, TRACE_ERROR, L"Could not uncompress extent %I64u - %u(%I64u - %u), rc: %d\n", d.sourceOffset,
                  d.sourceLength, at, d.storedCount, static_cast<int>(rc));
            return HBX_ERROR_COMPRESSION;
          }
        }
        return 0;
      },
      out);
}

// Returns decoded bytes and fills ranges that were not stored with zeros. *done grows with each
// piece, so after an error it tells how much of the buffer is valid. A start at or past the disk
// end is an error, while a length running past it is shortened: offset 900 and length 300 on a
// 1000-byte disk yield 100 bytes.
DWORD CHbxImage::Read(UINT64 offset, void* buffer, DWORD length, DWORD* done) {
  *done = 0;
  if (header == nullptr) return ERROR_INVALID_HANDLE;
  if (offset >= diskSize) {
    Trace(kTag, TRACE_WARNING, L"Read image from %I64u - %u, exceed disk length: %I64u\n", offset, length, diskSize);
    return HBX_ERROR_BEYOND_END;
  }
  if (length > diskSize - offset) length = static_cast<DWORD>(diskSize - offset);
  BYTE* out = static_cast<BYTE*>(buffer);
  HBX_EXTENT_DESC extents[BASIC_FRAME_MAX_EXTENTS];
  while (length > 0) {
    const UINT64 block = AlignDown(offset, blockSize);
    const UINT64 blockEnd = block + blockSize;
    DWORD count = 0;
    DWORD rc = GetBlockExtents(block, extents, &count);
    if (rc != 0) return rc;
    // The whole rest of the block, or of the request if that ends sooner, is one hole.
    if (count == 0) {
      const DWORD n = static_cast<DWORD>(blockEnd - offset < length ? blockEnd - offset : length);
      std::memset(out, 0, n);
      Trace(kTag, TRACE_DEBUG, L"Read %I64u-%u from no data block %I64u(%u)\n", offset, n, block,
            static_cast<DWORD>(block / blockSize));
      out += n, offset += n, length -= n, *done += n;
      continue;
    }
    // Relies on extents in ascending source order: what ends before offset is skipped, and a gap
    // before the next extent is zeroed. Reading 12288 bytes from 0 with one extent at 4096 to 8192
    // gives 4096 zeros, 4096 copied bytes and, after the loop, 4096 zeros.
    for (DWORD i = 0; i < count && length > 0; ++i) {
      const HBX_EXTENT_DESC& d = extents[i];
      const UINT64 end = d.sourceOffset + d.sourceLength;
      if (end <= offset) continue;
      if (d.sourceOffset > offset) {
        const UINT64 gap = d.sourceOffset - offset;
        const DWORD n = static_cast<DWORD>(gap < length ? gap : length);
        std::memset(out, 0, n);
        Trace(kTag, TRACE_DEBUG, L"Read hole %I64u-%u from block %I64u(%u)\n", offset, n, block,
              static_cast<DWORD>(block / blockSize));
        out += n, offset += n, length -= n, *done += n;
        // The gap used up the request, so the extent behind it need not be loaded.
        if (length == 0) break;
      }
      CACHE_NODE* node = nullptr;
      rc = LoadExtent(d, &node);
      if (rc != 0) {
        Trace(kTag, TRACE_ERROR, L"Could not get extent data: %I64u - %u(%I64u - %u)(%u)\n", offset, length,
              d.sourceOffset, d.sourceLength, rc);
        return rc;
      }
      const DWORD n = static_cast<DWORD>(end - offset < length ? end - offset : length);
      std::memcpy(out, node->buffer + (offset - d.sourceOffset), n);
      // The node's buffer may be used only while it is held, so the release follows the copy.
      extentCache.Release(node, 0);
      Trace(kTag, TRACE_DEBUG, L"Read %I64u-%u from block %I64u(%u)\n", offset, n, block,
            static_cast<DWORD>(block / blockSize));
      out += n, offset += n, length -= n, *done += n;
    }
    // Besides zeroing the space after the last extent, this brings offset to the block end or
    // length to zero, without which the outer loop would fetch the same block again.
    if (length > 0 && offset < blockEnd) {
      const DWORD n = static_cast<DWORD>(blockEnd - offset < length ? blockEnd - offset : length);
      std::memset(out, 0, n);
      Trace(kTag, TRACE_DEBUG, L"Read hole %I64u-%u from block %I64u(%u)\n", offset, n, block,
            static_cast<DWORD>(block / blockSize));
      out += n, offset += n, length -= n, *done += n;
    }
  }
  return 0;
}

// Answers from the chunk metas alone, without loading extent data. A start past the disk end gives
// an empty list and success, unlike Read. After an error the list may hold the ranges found so
// far.
DWORD CHbxImage::GetHeldRanges(UINT64 offset, DWORD length, std::vector<IMAGE_HELD_RANGE>* ranges) {
  ranges->clear();
  if (header == nullptr) return ERROR_INVALID_HANDLE;
  if (offset >= diskSize) return 0;
  // The length is limited before it is added, so the sum cannot exceed diskSize or wrap.
  const UINT64 end = offset + (length < diskSize - offset ? length : diskSize - offset);
  HBX_EXTENT_DESC extents[BASIC_FRAME_MAX_EXTENTS];
  for (UINT64 block = AlignDown(offset, blockSize); block < end; block += blockSize) {
    DWORD count = 0;
    const DWORD rc = GetBlockExtents(block, extents, &count);
    if (rc != 0) return rc;
    for (DWORD i = 0; i < count; ++i) {
      const UINT64 s = extents[i].sourceOffset, e = s + extents[i].sourceLength;
      // Clips the extent to the request: one at 4096 to 8192 against a request for 6000 to 10000
      // adds offset 6000 with length 2192.
      const UINT64 from = s > offset ? s : offset, to = e < end ? e : end;
      if (from < to) ranges->push_back({from, to - from});
    }
  }
  // Extents are collected one by one and block by block, so a continuous run arrives here in
  // several pieces.
  JoinHeldRanges(ranges);
  return 0;
}

// Returns 1 if a stored extent touches the range, 0 if none does, and otherwise the error from
// loading the meta block. Just the block containing offset is examined, so the range should not
// reach into the next one.
DWORD CHbxImage::HasData(UINT64 offset, DWORD length) {
  const UINT64 block = AlignDown(offset, blockSize);
  const UINT64 start = AlignDown(block, chunkSpan);
  CACHE_NODE* node = nullptr;
  const DWORD rc = LoadMetaBlock(start, &node);
  if (rc != 0) return rc;
  if (node == nullptr) return 0;
  NodeHold hold(metaCache, node);
  const HBX_BAT_ENTRY& entry = bat[start / chunkSpan];
  if ((entry.BlockBitmap & (1u << ((block - start) / blockSize))) == 0 || entry.Count == 0) return 0;
  const auto* entries = reinterpret_cast<const HBX_CHUNK_META_ENTRY*>(node->buffer);
  for (DWORD i = 0; i < entry.Count; ++i) {
    const UINT64 s = start + static_cast<UINT64>(entries[i].SourceOffset) * allocUnit;
    const UINT64 e = s + static_cast<UINT64>(ChunkEntrySourceUnits(entries[i])) * allocUnit;
    // Both ranges exclude their end: an extent from 4096 to 8192 does not count for a query that
    // starts at 8192.
    if (s < offset + length && offset < e) return 1;
  }
  return 0;
}

// Extents that lie wholly in the range are handed over as stored, still compressed or encrypted;
// one that the range cuts is decoded and handed over as plain bytes. The buffer holds the decoded
// head, then the stored run, then the decoded tail, and must have HBX_FRAME_BUFFER_SIZE bytes.
DWORD CHbxImage::ReadFrame(UINT64 offset, DWORD length, BASIC_FRAME_HEADER* frame) {
  frame->ExtentCount = 0;
  if (header == nullptr) return ERROR_INVALID_HANDLE;
  const UINT64 key = AlignDown(offset, blockSize);
  frame->Key = key;
  if (offset >= diskSize || frame->Buffer == nullptr) return ERROR_INVALID_PARAMETER;
  // A frame stands for one block at most.
  if (length > key + blockSize - offset) length = static_cast<DWORD>(key + blockSize - offset);
  const UINT64 rangeEnd = offset + length;
  HBX_EXTENT_DESC all[BASIC_FRAME_MAX_EXTENTS];
  DWORD total = 0;
  DWORD rc = GetBlockExtents(key, all, &total);
  if (rc != 0) return rc;
  // first == total means "none yet". The extents are in source order, so the hits are neighbours,
  // and first with count describes them fully.
  DWORD first = total, count = 0;
  for (DWORD i = 0; i < total; ++i) {
    if (all[i].sourceOffset < rangeEnd && offset < all[i].sourceOffset + all[i].sourceLength) {
      if (first == total) first = i;
      ++count;
    }
  }
  if (count == 0) return HBX_ERROR_NO_DATA;
  const HBX_EXTENT_DESC* ext = all + first;
  const bool encrypted = Encrypted();
  BYTE* const buffer = frame->Buffer;
  DWORD h = 0;
  DWORD rawFirst = 0, rawCount = count;
  // A part of a compressed or encrypted extent cannot be passed on as stored, so it goes through
  // Read. If the same extent also runs past the range, the smaller end wins: an extent from 0 to
  // 65536 with a request for 4096 to 12288 gives h = 8192, and nothing is left for the two steps
  // below.
  if (ext[0].sourceOffset < offset) {
    const UINT64 end = ext[0].sourceOffset + ext[0].sourceLength;
    h = static_cast<DWORD>((end < rangeEnd ? end : rangeEnd) - offset);
    Trace(kTag, TRACE_INFO, L"Cut head of extent %I64u - %u for %I64u - %u\n", ext[0].sourceOffset,
          ext[0].sourceLength, offset, length);
    DWORD done = 0;
    rc = Read(offset, buffer, h, &done);
    if (rc != 0) return rc;
    // Flags of zero and equal lengths describe plain, uncompressed bytes. The extent's recorded
    // checksum covers other bytes, so a new one is computed.
    frame->Extents[0] = {0, static_cast<DWORD>(offset - key), 0, h, h, Crc32c(buffer, h)};
    rawFirst = 1;
    rawCount -= 1;
  }
  bool tailCut = false;
  // If the head cut took the only extent, looking at the last one would count it twice.
  if (rawCount > 0) {
    const HBX_EXTENT_DESC& last = ext[count - 1];
    if (last.sourceOffset + last.sourceLength > rangeEnd) {
      tailCut = true;
      rawCount -= 1;
    }
  }
  DWORD rawSpan = 0;
  if (rawCount > 0) {
    const HBX_EXTENT_DESC& a = ext[rawFirst];
    const HBX_EXTENT_DESC& z = ext[rawFirst + rawCount - 1];
    // The stored run is fetched with a single read, from the first extent through the last unit of
    // the last one, which needs stored positions to ascend with source offsets. From 49152 to an
    // extent at 61440 with 5000 stored bytes and a 4096-byte unit, the span is 20480.
    const UINT64 span = z.storedPosition + AlignUp(StoredFileLength(z.storedCount, encrypted), allocUnit) -
                        a.storedPosition;
    // Unbuffered reads land on a page boundary; the bytes move down after.
    const UINT64 place = AlignUp(h, 4096);
    // The rounded place can lie up to a page behind h, for example 8192 for h = 6144, so the limit
    // is tested with place and not with h.
    if (place + span > HBX_FRAME_BUFFER_SIZE) return HBX_ERROR_CHUNK_META;
    rawSpan = static_cast<DWORD>(span);
    const UINT64 at = header->DataAreaOffset + a.storedPosition;
    rc = FileIo(at, buffer + place, rawSpan, false);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Block %I64u, read at %I64u - %u failed(%u)\n", key, at, rawSpan, rc);
      return rc;
    }
    // Source and target may overlap, hence memmove.
    if (place != h) std::memmove(buffer + h, buffer + place, rawSpan);
    for (DWORD i = 0; i < rawCount; ++i) {
      const HBX_EXTENT_DESC& d = ext[rawFirst + i];
      BASIC_FRAME_EXTENT& e = frame->Extents[rawFirst + i];
      e.Flags = encrypted ? BASIC_FRAME_FLAG_ENCRYPTED : 0;
      e.Offset = static_cast<DWORD>(d.sourceOffset - key);
      // The distances between extents stay as they are in the file, including the fill up to whole
      // units; the run as a whole just starts at h.
      e.Position = h + static_cast<DWORD>(d.storedPosition - a.storedPosition);
      e.SourceLength = d.sourceLength;
      e.StoredLength = d.storedCount;
      e.Crc = d.crc;
      const DWORD n = StoredFileLength(d.storedCount, encrypted);
      // Checked on the stored bytes at their final place, so the frame's receiver gets extents
      // that match their checksums without decoding them here.
      const DWORD crc = Crc32c(buffer + e.Position, n);
      Trace(kTag, TRACE_DEBUG, L"Extent %I64u - %u(%u) checksum: 0x%08X\n", d.sourceOffset, d.sourceLength,
            d.storedCount, crc);
      if (crc != d.crc) {
        Trace(kTag, TRACE_ERROR, L"Extent %I64u - %u CRC mismatch\n", d.sourceOffset, d.sourceLength);
        return ERROR_CRC;
      }
      Trace(kTag, TRACE_DEBUG, L"Extent %I64u - %u CRC matched\n", d.sourceOffset, d.sourceLength);
    }
  }
  // The cut tail follows the stored run, or starts at h or 0 if there is none. With an extent
  // starting at 8192 and a range ending at 12288, t is 4096.
  if (tailCut) {
    const HBX_EXTENT_DESC& last = ext[count - 1];
    const DWORD t = static_cast<DWORD>(rangeEnd - last.sourceOffset);
    const DWORD position = h + rawSpan;
    if (position + static_cast<UINT64>(t) > HBX_FRAME_BUFFER_SIZE) return HBX_ERROR_CHUNK_META;
    Trace(kTag, TRACE_INFO, L"Cut tail of extent %I64u - %u for %I64u - %u\n", last.sourceOffset,
          last.sourceLength, offset, length);
    DWORD done = 0;
    rc = Read(last.sourceOffset, buffer + position, t, &done);
    if (rc != 0) return rc;
    frame->Extents[count - 1] = {0, static_cast<DWORD>(last.sourceOffset - key), position, t, t,
                                 Crc32c(buffer + position, t)};
  }
  // Set last, so a call that fails leaves a frame with zero extents even if some entries were
  // already filled.
  frame->ExtentCount = count;
  return 0;
}
