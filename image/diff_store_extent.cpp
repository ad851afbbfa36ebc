// Writing and reading one extent of a stream: compression when it saves a
// block, encryption, the CRC of the bytes as written, the entry in the
// stream's last diff meta block and the interval tree of open extents.
#include <cstdint>
#include <cstring>
#include <new>

#include "image/codec_table.h"
#include "image/diff_store.h"
#include "image/diff_store_meta.h"
#include "platform/memory.h"
#include "storage/crc32c.h"
#include "storage/trace_log.h"

namespace {

// Writes one extent of a stream and reads it back. A write prepares the bytes (compress, pad,
// encrypt, checksum), reserves space and a meta entry under the stream lock, sends the blocks to
// the device after releasing it, and only then puts the extent into the interval tree where reads
// look. A read copies the extent's description out of that tree and undoes the steps in reverse:
// checksum, decrypt, decompress. Both directions transform bytes in the same two work buffers, so
// a prepared extent must reach the device before those buffers are used again.
const WCHAR kTag[] = L"DiffArea";

bool PageAligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 4095) == 0; }

// Owns nothing: buffer points either at the caller's data or into a work buffer, and is good only
// until that memory changes.
struct PreparedExtent {
  const BYTE* buffer;  // what goes to the device, stored length rounded up
  DWORD storedLength;
  // The span the CRC covers. With encryption it is the cipher's padded length, so it can exceed
  // storedLength; the device still gets storedLength rounded up to blocks.
  DWORD writeLength;
  DWORD crc;
};

DWORD DiffAreaPrepareExtent(DaStore* store, const void* data, DWORD length, PreparedExtent* out) {
  const DWORD bs = store->blockSize;
  DWORD size1 = 0, size2 = 0;
  BYTE* work1 = static_cast<BYTE*>(TlsGetWorkBuffer(1, &size1));
  BYTE* work2 = static_cast<BYTE*>(TlsGetWorkBuffer(2, &size2));
  const bool encrypt = (store->storeFlags & DA_FLAG_ENCRYPT) != 0;
  const UINT64 rounded = DaRoundUp(length, bs);
  out->buffer = static_cast<const BYTE*>(data);
  out->storedLength = length;
  bool inWork1 = false;
  if ((store->storeFlags & DA_FLAG_COMPRESS) != 0) {
    // A store with the compress flag fails the write when no codec is there; it does not fall back
    // to plain bytes.
    if (!TlsHasCodec() || work1 == nullptr) {
      Trace(kTag, TRACE_WARNING, L"Diff area write, could not compress buffer(%ld)\n", -1L);
      return CODEC_FAILURE;
    }
    // Goes in as the room in work buffer 1 and comes back as the compressed size.
    DWORD compressed = size1;
    const DWORD rc = TlsCompress(data, length, work1, &compressed);
    if (rc != 0) {
      Trace(kTag, TRACE_WARNING, L"Diff area write, could not compress buffer(%ld)\n", long(rc));
      return rc;
    }
    // Compression is kept only if it saves at least one block's worth of bytes. With 4096-byte
    // blocks, 65536 bytes packed to 61440 are kept, while 61441 are not. A kept result is
    // therefore shorter than the original, and DiffAreaRead relies on that: unequal lengths mean
    // compressed.
    if (UINT64(length) < UINT64(compressed) + bs) {
      Trace(kTag, TRACE_DEBUG, L"Diff area write, compress extent not effective(%u --> %u)\n", length, compressed);
    } else {
      // Zeroes the rest of the last block, so bytes left in the work buffer by earlier use do not
      // reach the store.
      std::memset(work1 + compressed, 0, size_t(DaRoundUp(compressed, bs) - compressed));
      out->buffer = work1;
      out->storedLength = compressed;
      inWork1 = true;
    }
  }
  // Plain bytes go through work buffer 1 unless they can be written as they
  // are: the device needs whole aligned blocks and the cipher pads in place.
  if (!inWork1 && (encrypt || length % bs != 0 || !PageAligned(data))) {
    if (work1 == nullptr || size1 < rounded) return DA_INVALID_PARAMETER;
    std::memcpy(work1, data, length);
    std::memset(work1 + length, 0, size_t(rounded - length));
    out->buffer = work1;
  }
  // Without encryption the CRC stops at the stored bytes and leaves out the zero padding.
  out->writeLength = out->storedLength;
  if (encrypt) {
    const DWORD bound = TlsCipherBound(out->storedLength);
    const UINT64 storedRounded = DaRoundUp(out->storedLength, bs);
    if (!TlsHasCipher() || bound == 0 || work2 == nullptr || size2 < storedRounded) return CODEC_FAILURE;
    // By now buffer is in work buffer 1, through compression or the copy above, so the cast never
    // lets the cipher pad inside the caller's const data.
    const DWORD rc = TlsEncrypt(const_cast<BYTE*>(out->buffer), out->storedLength, work2);
    if (rc != 0) return rc;
    std::memset(work2 + bound, 0, size_t(storedRounded - bound));
    out->buffer = work2;
    out->writeLength = bound;
  }
  // Taken after encryption, so a read can check the bytes before it decrypts them.
  out->crc = (store->storeFlags & DA_FLAG_CHECKSUM) != 0 ? Crc32c(out->buffer, out->writeLength) : 0;
  return 0;
}

DWORD SaveMeta(DaStore* store, DaMetaBlock* meta) {
  DaSealBlock(meta->data, DA_META_SIZE, dameta::CRC);
  return DaStoreIo(store, meta->data, meta->location, DA_META_SIZE, true);
}

// Adds an empty meta block to the stream. DiffAreaWrite reaches this with the stream lock held and
// the store lock is taken inside, so code needing both must take them in that order.
DWORD DiffAreaAllocMeta(DaStream* stream, DaMetaBlock** out) {
  DaStore* store = stream->store;
  UINT64 location = 0;
  DWORD rc = AllocSpace(store, DA_META_SIZE / store->blockSize, &location);
  if (rc != 0) return rc;
  auto* meta = new (std::nothrow) DaMetaBlock{};
  if (meta != nullptr)
    meta->data = static_cast<BYTE*>(VirtualAlloc(nullptr, DA_META_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (meta == nullptr || meta->data == nullptr) {
    delete meta;
    FreeSpace(store, location, DA_META_SIZE / store->blockSize);
    return DA_NO_MEMORY;
  }
  meta->location = location;
  meta->size = DA_META_SIZE;
  // Keys advance by the block size, 0, 65536, 131072 and so on, which keeps each block's tree item
  // distinct within the stream.
  meta->keyOffset = stream->metas.empty() ? 0 : stream->metas.back()->keyOffset + DA_META_SIZE;
  DaPut64(meta->data + dameta::OWN_LOCATION, location);
  DaPut16(meta->data + dameta::CAPACITY, WORD(DA_META_CAPACITY));
  // The empty block goes to disk before the tree refers to it, so with this flag a committed item
  // does not point at an unwritten block.
  if ((store->openFlags & DA_OPEN_SAVE_META) != 0) {
    rc = SaveMeta(store, meta);
    if (rc == 0)
      Trace(kTag, TRACE_INFO, L"Diff area alloc meta and initialize at %I64u - %u, items: %u\n", location,
            DA_META_SIZE, 0u);
  }
  if (rc == 0) {
    BYTE payload[16];
    DaPut64(payload, location);
    DaPut32(payload + 8, DA_META_SIZE);
    DaPut32(payload + 12, DA_META_SIZE);
    EnterCriticalSection(&store->lock);
    rc = TreeInsert(&stream->tree, DaKey{stream->id, DA_TYPE_EXTENT, meta->keyOffset}, payload, 16);
    if (rc == 0) rc = Commit(store, &stream->tree);
    LeaveCriticalSection(&store->lock);
  }
  if (rc != 0) {
    FreeSpace(store, location, DA_META_SIZE / store->blockSize);
    VirtualFree(meta->data, 0, MEM_RELEASE);
    delete meta;
    return rc;
  }
  // The block joins the stream only after the commit succeeded; from here on the list holds the
  // pointer and later extents fill this block.
  stream->metas.push_back(meta);
  *out = meta;
  return 0;
}

// Reserves blocks for the data and records the extent in the last meta block, adding a new one
// when there is none or it holds 2730 entries. The caller holds the stream lock, since two writers
// reading the same count would fill the same entry.
DWORD DiffAreaAllocExtent(DaStream* stream, UINT64 offset, DWORD length, const PreparedExtent& extent,
                          UINT64* location, DaMetaBlock** metaOut) {
  DaStore* store = stream->store;
  DaMetaBlock* meta = stream->metas.empty() ? nullptr : stream->metas.back();
  if (meta == nullptr || DaGet16(meta->data + dameta::COUNT) >= DA_META_CAPACITY) {
    const DWORD rc = DiffAreaAllocMeta(stream, &meta);
    if (rc != 0) return rc;
  }
  // A stored length of 5000 with 4096-byte blocks takes two blocks.
  const DWORD blocks = DWORD(DaRoundUp(extent.storedLength, store->blockSize) / store->blockSize);
  // Space comes first, so a failure here leaves the meta block's entries and count as they were.
  DWORD rc = AllocSpace(store, blocks, location);
  if (rc != 0) return rc;
  const WORD count = DaGet16(meta->data + dameta::COUNT);
  DaMetaEntry entry{*location, offset, extent.storedLength, length, extent.crc};
  // Entries follow the 16-byte header at 24 bytes each: with a count of 2 the new one starts at
  // byte 64.
  DaEncodeMetaEntry(meta->data + DA_META_HEADER + size_t(count) * DA_META_ENTRY_SIZE, entry);
  DaPut16(meta->data + dameta::COUNT, WORD(count + 1));
  meta->dirty = 1;
  *metaOut = meta;
  return 0;
}

// Runs after the data is on the device. It publishes the extent to readers and saves the meta
// block once it is full. A failed insert does not skip the save, and the first error met is the
// one returned.
DWORD DiffAreaCompleteWrite(DaStream* stream, DaMetaBlock* meta, UINT64 offset, DWORD length, UINT64 location,
                            const PreparedExtent& extent) {
  DaStore* store = stream->store;
  stream->dataBytes += length;
  auto* node = new (std::nothrow) DaInterval{};
  DWORD rc = node == nullptr ? DA_NO_MEMORY : 0;
  if (rc == 0) {
    node->originalOffset = offset;
    node->storedLocation = location;
    node->originalLength = length;
    node->storedLength = extent.storedLength;
    node->crc = extent.crc;
    node->checksum = (store->storeFlags & DA_FLAG_CHECKSUM) != 0 ? 1 : 0;
    EnterCriticalSection(&stream->lock);
    // Cutting older extents is allowed only without checksum and compression, because a CRC or a
    // compressed stream covers an extent as a whole and a piece of it could not be checked or
    // decoded.
    rc = IntervalInsert(&stream->intervals, node, (store->storeFlags & (DA_FLAG_CHECKSUM | DA_FLAG_COMPRESS)) == 0);
    LeaveCriticalSection(&stream->lock);
    // The tree takes the node over only on success.
    if (rc != 0) delete node;
  }
  if (rc != 0)
    Trace(kTag, TRACE_ERROR,
          L"Diff area complete write, failed to insert %I64u - %u(original: %I64u - %u) into meta tree(0x%08X)\n",
          location, extent.storedLength, offset, length, rc);
  const DWORD count = DaGet16(meta->data + dameta::COUNT);
  // A block that still has room is not written here; it just stays marked dirty.
  if (count >= DA_META_CAPACITY && (store->openFlags & DA_OPEN_SAVE_META) != 0) {
    // The block stays dirty until it is on disk, so a close can try again.
    const DWORD saved = SaveMeta(store, meta);
    if (saved == 0) {
      meta->dirty = 0;
      Trace(kTag, TRACE_INFO, L"Diff area complete write, save diff meta to %I64u - %u, items: %u\n", meta->location,
            meta->size, count);
      const DWORD flushed = FlushSpaceMap(store);
      if (rc == 0) rc = flushed;
    } else {
      Trace(kTag, TRACE_ERROR,
            L"Diff area complete write, failed to save diff meta to %I64u - %u, items: %u(0x%08X)\n",
            meta->location, meta->size, count, saved);
      if (rc == 0) rc = saved;
    }
  }
  return rc;
}

}  // namespace

DWORD DiffAreaWrite(DaStream* stream, UINT64 offset, const void* data, DWORD length) {
  DaStore* store = stream->store;
  if ((store->openFlags & DA_OPEN_WRITABLE) == 0) return DA_READ_ONLY;
  // The end is limited to 2^48 because a meta entry keeps only 48 bits of an offset.
  if (length == 0 || length > DA_MAX_EXTENT || offset + length > DA_MAX_48BIT) return DA_INVALID_PARAMETER;
  const bool refuseOverlap = (store->storeFlags & (DA_FLAG_CHECKSUM | DA_FLAG_COMPRESS)) != 0;
  // Refuses an overlap before any space or meta entry is spent on it. IntervalInsert tests again
  // later, as the lock is released in between.
  if (refuseOverlap) {
    EnterCriticalSection(&stream->lock);
    const bool overlaps = IntervalOverlaps(&stream->intervals, offset, length);
    LeaveCriticalSection(&stream->lock);
    if (overlaps) return DA_INVALID_PARAMETER;
  }
  PreparedExtent extent{};
  DWORD rc = DiffAreaPrepareExtent(store, data, length, &extent);
  if (rc != 0) return rc;
  UINT64 location = 0;
  DaMetaBlock* meta = nullptr;
  EnterCriticalSection(&stream->lock);
  rc = DiffAreaAllocExtent(stream, offset, length, extent, &location, &meta);
  LeaveCriticalSection(&stream->lock);
  if (rc != 0) return rc;
  rc = DaStoreIo(store, const_cast<BYTE*>(extent.buffer), location,
                 DWORD(DaRoundUp(extent.storedLength, store->blockSize)), true);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Diff area write, %I64u - %u(original: %I64u) failed(0x%08X)\n", location,
          extent.storedLength, offset, rc);
    return rc;
  }
  return DiffAreaCompleteWrite(stream, meta, offset, length, location, extent);
}

// Finds the extent holding offset or, failing that, the next one after it; contains tells which.
// The outputs are set only when true is returned. Values are copied under the lock because a node
// may be freed once it is released.
bool DiffAreaFindExtent(DaStream* stream, UINT64 offset, UINT64* start, DWORD* length, bool* contains) {
  EnterCriticalSection(&stream->lock);
  DaInterval* next = nullptr;
  DaInterval* node = IntervalFind(&stream->intervals, offset, &next);
  DaInterval* found = node != nullptr ? node : next;
  if (found != nullptr) {
    *start = found->originalOffset;
    *length = found->originalLength;
    *contains = node != nullptr;
  }
  LeaveCriticalSection(&stream->lock);
  return found != nullptr;
}

DWORD DiffAreaRead(DaStream* stream, UINT64 offset, void* destination, DWORD length, DWORD* done) {
  *done = 0;
  DaStore* store = stream->store;
  const DWORD bs = store->blockSize;
  stream->users++;
  EnterCriticalSection(&stream->lock);
  DaInterval* node = IntervalFind(&stream->intervals, offset, nullptr);
  DaInterval extent{};
  // The copy lets the transfer run without the lock, while a write may cut or delete the node.
  // Afterwards the pointer is only compared with null.
  if (node != nullptr) extent = *node;
  LeaveCriticalSection(&stream->lock);
  DWORD rc = 0;
  if (node == nullptr) rc = DA_EXTENT_NOT_FOUND;
  const bool encrypt = (store->storeFlags & DA_FLAG_ENCRYPT) != 0;
  const bool compressed = extent.storedLength != extent.originalLength;
  const UINT64 end = extent.originalOffset + extent.originalLength;
  // A read ends with its extent. For an extent from 4096 to 8192, asking for 4096 bytes at 6000
  // yields 2192, and the caller needs another call for the rest. If nothing was found the value is
  // meaningless, but rc keeps it from being used.
  const DWORD part = DWORD(end - offset < length ? end - offset : length);
  const DWORD rounded = DWORD(DaRoundUp(extent.storedLength, bs));
  const DWORD checked = encrypt ? TlsCipherBound(extent.storedLength) : extent.storedLength;
  if (rc == 0 && encrypt && checked == 0) rc = CODEC_FAILURE;
  // Reads straight into the destination. It must hold the rounded length because the device
  // transfers whole blocks: an extent of 5000 bytes needs room for 8192, though done reports 5000.
  if (rc == 0 && !encrypt && !compressed && offset == extent.originalOffset && length >= rounded &&
      PageAligned(destination)) {
    rc = DaStoreIo(store, destination, extent.storedLocation, rounded, false);
    if (rc == 0 && extent.checksum && Crc32c(destination, checked) != extent.crc) {
      Trace(kTag, TRACE_ERROR, L"Mismatched crc for extent %I64u - %u(%I64u)\n", extent.originalOffset,
            extent.originalLength, extent.storedLocation);
      rc = DA_CRC_MISMATCH;
    }
    if (rc == 0) *done = part;
    stream->users--;
    return rc;
  }
  DWORD size1 = 0, size2 = 0;
  BYTE* work1 = static_cast<BYTE*>(TlsGetWorkBuffer(1, &size1));
  BYTE* work2 = static_cast<BYTE*>(TlsGetWorkBuffer(2, &size2));
  // Both work buffers must hold the stored blocks and the decoded extent.
  const DWORD need = rounded > extent.originalLength ? rounded : extent.originalLength;
  if (rc == 0 && (work1 == nullptr || size1 < need)) rc = DA_INVALID_PARAMETER;
  if (rc == 0 && (encrypt || compressed) && (work2 == nullptr || size2 < need)) rc = DA_INVALID_PARAMETER;
  if (rc == 0 && compressed)
    Trace(kTag, TRACE_DEBUG, L"Read %I64u - %u, compressed, extent: %I64u - %u, on store: %I64u - %u\n", offset,
          length, extent.originalOffset, extent.originalLength, extent.storedLocation, extent.storedLength);
  if (rc == 0) rc = DaStoreIo(store, work1, extent.storedLocation, rounded, false);
  if (rc == 0 && extent.checksum && Crc32c(work1, checked) != extent.crc) {
    Trace(kTag, TRACE_ERROR, L"Mismatched crc for extent %I64u - %u(%I64u)\n", extent.originalOffset,
          extent.originalLength, extent.storedLocation);
    rc = DA_CRC_MISMATCH;
  }
  BYTE* plain = work1;
  BYTE* spare = work2;
  if (rc == 0 && encrypt) {
    // Takes the padded cipher length, whereas decompression below takes storedLength, the size
    // before that padding.
    rc = TlsDecrypt(work1, checked, work2);
    plain = work2;
    spare = work1;
  }
  if (rc == 0 && compressed) {
    DWORD produced = extent.originalLength;
    rc = TlsDecompress(plain, extent.storedLength, spare, &produced);
    if (rc == 0 && produced != extent.originalLength) rc = CODEC_FAILURE;
    // The buffers swap roles at each step: an encrypted, compressed extent goes from work buffer 1
    // to 2 and back to 1, a merely compressed one from 1 to 2.
    plain = spare;
  }
  if (rc == 0) {
    std::memcpy(destination, plain + (offset - extent.originalOffset), part);
    *done = part;
  }
  stream->users--;
  return rc;
}
