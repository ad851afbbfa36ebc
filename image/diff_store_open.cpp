// Formatting, opening and closing a differential store, its space (appended
// at the end of data) and the end of data computed from every reachable block.
#include <algorithm>
#include <cstring>

#include "image/diff_store.h"
#include "image/diff_store_meta.h"
#include "image/diff_store_tree_edit.h"
#include "image/diff_store_tree_internal.h"
#include "platform/memory.h"
#include "storage/sha1.h"
#include "storage/trace_log.h"

namespace {

// Builds the first blocks of a store and later walks from the super block to what is reachable
// from it. Formatting prepares the blocks in memory, seals the ones that carry a CRC and writes
// the super block last. Opening checks the super block, opens the root tree, finds the other trees
// through it and then computes the end of data, where AllocSpace appends in stores without a space
// map. Locations are relative to the store's start; here DeviceWrite and DaStoreIo add the file
// offset. DiffAreaClose also serves as the cleanup of a failed open.
const WCHAR kTag[] = L"DiffArea";

// The memory is zeroed, and page aligned as DaReadMetaBlock requires of its buffer; null means
// failure, and PageFree accepts it.
BYTE* PageAlloc(size_t size) {
  return static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
void PageFree(BYTE* p) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

// The zeroed count makes an empty block. Its CRC stays unset, so DaSealBlock has to follow the
// last change.
void InitTreeBlock(BYTE* block, UINT64 location, UINT64 owner) {
  std::memset(block, 0, DA_BLOCK_SIZE);
  DaPut64(block + datree::OWN_LOCATION, location);
  DaPut64(block + datree::OWNER, owner);
}

DWORD DeviceWrite(DaDevice* device, BYTE* block, UINT64 location, DWORD size) {
  DWORD done = 0;
  const DWORD rc = DaDeviceSyncIo(device, block, location + DA_STORE_FILE_OFFSET, size, true, &done);
  if (rc != 0) return rc;
  return done == size ? 0 : DA_SHORT_IO;
}

// The item goes behind those already present with no search for its place, so callers must add
// keys in ascending order. The 16-byte payload is first, then second twice.
void PutSingleItem(BYTE* block, const DaKey& key, UINT64 first, DWORD second) {
  LeafInsertAt(block, DA_BLOCK_SIZE, DaTreeCount(block), key, 16);
  BYTE* payload = DaItemPayload(block, DaTreeCount(block) - 1);
  DaPut64(payload, first);
  DaPut32(payload + 8, second);
  DaPut32(payload + 12, second);
}

// The layout of a store that allocates from a bitmap: root tree with three
// "RoOt" items, extent tree with the chunk-state block, bitmap tree with the
// bitmap run, empty stream tree.
DWORD FormatWithSpaceMap(DaDevice* device, BYTE* const pages[8], BYTE* super) {
  const UINT64 dataLength = DaGet64(super + dasuper::DATA_LENGTH);
  const UINT64 blocks = dataLength / DA_BLOCK_SIZE;
  // One bit per block, rounded up to 64 KiB. For 1 GiB of data, 262144 blocks need 32768 bytes,
  // rounded to 65536, which is 16 blocks; with the six blocks in front of the bitmap usedBlocks is
  // 22.
  const UINT64 bitmapBytes = DaRoundUp((blocks + 7) / 8, 0x10000);
  const UINT64 usedBlocks = 6 + bitmapBytes / DA_BLOCK_SIZE;
  const UINT64 chunkBytes = UINT64(DA_BLOCK_SIZE) * DA_BLOCK_SIZE * 8;
  // The used blocks must leave room for data and be markable in the first bitmap block, the only
  // one written with bits set. The chunk-state block holds four states per byte, so 4096 bytes
  // cover 16384 chunks of 128 MiB, or 2 TiB.
  if (usedBlocks >= blocks || usedBlocks > DA_BLOCK_SIZE * 8 || (dataLength + chunkBytes - 1) / chunkBytes > DA_BLOCK_SIZE * 4)
    return DA_NO_SPACE;
  BYTE* rootBlock = pages[0];
  BYTE* extentLeaf = pages[1];
  BYTE* bitmapLeaf = pages[2];
  BYTE* streamLeaf = pages[3];
  BYTE* bitmap = pages[4];
  BYTE* chunkState = pages[5];
  BYTE* zeros = pages[6];
  InitTreeBlock(rootBlock, 4096, DA_ROOT_TREE_ID);
  PutSingleItem(rootBlock, DaKey{DA_EXTENT_TREE_ID, DA_TYPE_ROOT, 0}, 8192, 0);
  PutSingleItem(rootBlock, DaKey{DA_BITMAP_TREE_ID, DA_TYPE_ROOT, 0}, 12288, 0);
  PutSingleItem(rootBlock, DaKey{DA_STREAM_TREE_ID, DA_TYPE_ROOT, 0}, 16384, 0);
  InitTreeBlock(extentLeaf, 8192, DA_EXTENT_TREE_ID);
  PutSingleItem(extentLeaf, DaKey{DA_EXTENT_TREE_ID, DA_TYPE_EXTENT, 0}, 20480, DA_BLOCK_SIZE);
  InitTreeBlock(bitmapLeaf, 12288, DA_BITMAP_TREE_ID);
  PutSingleItem(bitmapLeaf, DaKey{DA_BITMAP_TREE_ID, DA_TYPE_EXTENT, 0}, 24576, DWORD(bitmapBytes));
  InitTreeBlock(streamLeaf, 16384, DA_STREAM_TREE_ID);
  std::memset(bitmap, 0, DA_BLOCK_SIZE);
  // With 22 used blocks this sets bytes 0 and 1 to 0xFF and byte 2 to 0x3F, so AllocSpace cannot
  // hand out the format's own blocks.
  for (UINT64 i = 0; i < usedBlocks; ++i) bitmap[i / 8] |= BYTE(1 << (i % 8));
  std::memset(chunkState, 0, DA_BLOCK_SIZE);
  // Chunk 0 gets state 1, partly used; the zeros that follow mean wholly free chunks.
  chunkState[0] = 1;
  std::memset(zeros, 0, DA_BLOCK_SIZE);
  for (BYTE* b : {rootBlock, extentLeaf, bitmapLeaf, streamLeaf}) DaSealBlock(b, DA_BLOCK_SIZE, datree::CRC);
  DWORD rc = DeviceWrite(device, extentLeaf, 8192, DA_BLOCK_SIZE);
  if (rc == 0) rc = DeviceWrite(device, bitmapLeaf, 12288, DA_BLOCK_SIZE);
  if (rc == 0) rc = DeviceWrite(device, streamLeaf, 16384, DA_BLOCK_SIZE);
  if (rc == 0) rc = DeviceWrite(device, bitmap, 24576, DA_BLOCK_SIZE);
  for (UINT64 at = DA_BLOCK_SIZE; rc == 0 && at < bitmapBytes; at += DA_BLOCK_SIZE)
    rc = DeviceWrite(device, zeros, 24576 + at, DA_BLOCK_SIZE);
  if (rc == 0) rc = DeviceWrite(device, chunkState, 20480, DA_BLOCK_SIZE);
  if (rc == 0) rc = DeviceWrite(device, rootBlock, 4096, DA_BLOCK_SIZE);
  // The super block goes last and only after the other writes succeeded, so an earlier failure
  // leaves no new super block that points at blocks never written.
  if (rc == 0) rc = DeviceWrite(device, super, 0, DA_SUPER_SIZE);
  return rc;
}

// Builds stream leaf, root and super block in pages 0 to 2, then writes them leaf first. The
// space-map layout needs all eight pages. The ids and keyText are not checked here;
// DiffAreaFormatDevice does that before the call.
DWORD DiffAreaFormat(DaDevice* device, UINT64 storeFlags, DWORD compressionId, DWORD algorithm,
                     const char* keyText, BYTE* const pages[8]) {
  // The stream tree's empty leaf, the root tree with its one item, the super block.
  BYTE* streamLeaf = pages[0];
  BYTE* rootBlock = pages[1];
  BYTE* super = pages[2];
  InitTreeBlock(streamLeaf, 2 * DA_BLOCK_SIZE, DA_STREAM_TREE_ID);
  DaSealBlock(streamLeaf, DA_BLOCK_SIZE, datree::CRC);
  InitTreeBlock(rootBlock, DA_BLOCK_SIZE, DA_ROOT_TREE_ID);
  {
    DaPut32(rootBlock + datree::COUNT, 1);
    DaSetEntryKey(rootBlock, 0, DaKey{DA_STREAM_TREE_ID, DA_TYPE_ROOT, 0});
    // The payload takes the block's last 16 bytes, and its offset counts from the end of the
    // header. In a 4096-byte block it lands at byte 4080, and its last 8 bytes stay zero.
    const DWORD payloadOffset = DA_BLOCK_SIZE - DA_TREE_HEADER - 16;
    DaPut32(DaEntry(rootBlock, 0) + 24, payloadOffset);
    DaPut32(DaEntry(rootBlock, 0) + 28, 16);
    DaPut64(rootBlock + DA_TREE_HEADER + payloadOffset, 2 * DA_BLOCK_SIZE);
  }
  DaSealBlock(rootBlock, DA_BLOCK_SIZE, datree::CRC);
  std::memset(super, 0, DA_SUPER_SIZE);
  DaPut64(super + dasuper::OWN_LOCATION, 0);
  DaPut64(super + dasuper::FLAGS, storeFlags);
  std::memcpy(super + dasuper::MAGIC, DA_MAGIC, 8);
  DaPut32(super + dasuper::VERSION, DA_VERSION);
  DaPut32(super + dasuper::SUPER_SIZE, DA_SUPER_SIZE);
  DaPut32(super + dasuper::BLOCK_SIZE, DA_BLOCK_SIZE);
  DaPut32(super + dasuper::FILE_OFFSET, DWORD(DA_STORE_FILE_OFFSET));
  // Zero for a device no larger than the file offset; FormatWithSpaceMap then finds no blocks and
  // returns DA_NO_SPACE.
  DaPut64(super + dasuper::DATA_LENGTH, device->size > DA_STORE_FILE_OFFSET ? device->size - DA_STORE_FILE_OFFSET : 0);
  DaPut64(super + dasuper::ROOT_LOCATION, DA_BLOCK_SIZE);
  DaPut32(super + dasuper::COMPRESSION, compressionId);
  DaPut32(super + dasuper::ALGORITHM, algorithm);
  if (algorithm != 0) Sha1OfString(keyText, super + dasuper::KEY_DIGEST);
  if ((storeFlags & DA_FLAG_SPACE_MAP) != 0) DaPut64(super + dasuper::ROOT_LOCATION, DA_BLOCK_SIZE);
  DaSealBlock(super, DA_SUPER_SIZE, dasuper::CRC);
  if ((storeFlags & DA_FLAG_SPACE_MAP) != 0) {
    // FormatWithSpaceMap overwrites pages 0 to 6, page 2 with the super block among them, so the
    // sealed copy moves to page 7 first.
    std::memcpy(pages[7], super, DA_SUPER_SIZE);
    return FormatWithSpaceMap(device, pages, pages[7]);
  }
  DWORD rc = DeviceWrite(device, streamLeaf, 2 * DA_BLOCK_SIZE, DA_BLOCK_SIZE);
  if (rc == 0) rc = DeviceWrite(device, rootBlock, DA_BLOCK_SIZE, DA_BLOCK_SIZE);
  if (rc == 0) rc = DeviceWrite(device, super, 0, DA_SUPER_SIZE);
  return rc;
}

DWORD CheckSuper(const BYTE* super) {
  if (std::memcmp(super + dasuper::MAGIC, DA_MAGIC, 8) != 0) {
    // The text shows 32 bits of the magic, as it always has.
    Trace(kTag, TRACE_ERROR, L"Invalid super block magic: 0x%016X\n", DaGet32(super + dasuper::MAGIC));
    return DA_BAD_SUPER;
  }
  if (DaGet32(super + dasuper::VERSION) != DA_VERSION) {
    Trace(kTag, TRACE_ERROR, L"Invalid super block version: %u\n", DaGet32(super + dasuper::VERSION));
    return DA_BAD_SUPER;
  }
  // Magic and version are tested before the CRC so that a foreign or differently versioned block
  // gets its own message; the fields below are looked at only once the CRC matches.
  if (!DaBlockCrcMatches(super, DA_SUPER_SIZE, dasuper::CRC)) {
    Trace(kTag, TRACE_ERROR, L"Invalid super block checksum\n");
    return DA_BAD_SUPER;
  }
  // Sizes and ids the rest of the store relies on.
  const UINT64 root = DaGet64(super + dasuper::ROOT_LOCATION);
  if (DaGet32(super + dasuper::SUPER_SIZE) != DA_SUPER_SIZE || DaGet32(super + dasuper::BLOCK_SIZE) != DA_BLOCK_SIZE ||
      DaGet64(super + dasuper::OWN_LOCATION) != 0 || root == 0 || root % DA_BLOCK_SIZE != 0 ||
      root >= DA_MAX_48BIT || DaGet32(super + dasuper::COMPRESSION) > 5 || DaGet32(super + dasuper::ALGORITHM) > 1)
    return DA_BAD_SUPER;
  return 0;
}

// end is the highest end seen so far, and meta is one scratch block reused for each meta block
// read during the walk.
struct EndWalk {
  UINT64 end;
  BYTE* meta;
};

DWORD VisitBlock(DaStore*, UINT64 location, DWORD size, void* user) {
  auto* walk = static_cast<EndWalk*>(user);
  walk->end = std::max(walk->end, location + size);
  return 0;
}

// Counts the meta block itself and the extents it lists. Unsound entries are skipped so that a
// wild location cannot push the end out. An extent stored at 40960 with 5000 bytes moves the end
// to 49152 if blocks are 4096 bytes.
void AddMetaEnd(DaStore* store, const BYTE* meta, UINT64 location, UINT64* end) {
  *end = std::max(*end, location + DA_META_SIZE);
  const DWORD count = DaMetaEntriesInUse(meta);
  for (DWORD i = 0; i < count; ++i) {
    const DaMetaEntry e = DaDecodeMetaEntry(meta + DA_META_HEADER + size_t(i) * DA_META_ENTRY_SIZE);
    if (DaMetaEntrySound(e, store->blockSize))
      *end = std::max(*end, e.storedLocation + DaRoundUp(e.storedLength, store->blockSize));
  }
}

// The blocks, meta blocks and extents of one stream's tree.
DWORD StreamEnd(DaStore* store, UINT64 id, UINT64 rootLocation, EndWalk* walk) {
  DaTree tree;
  DWORD rc = TreeOpen(store, &tree, rootLocation, id);
  if (rc == DA_BAD_SUPER) rc = DA_CRC_MISMATCH;  // a stream root owned by another object
  if (rc != 0) return rc;
  rc = TreeForEachBlock(&tree, VisitBlock, walk);
  DaPath path;
  // DA_END_OF_TREE stands in when the block walk failed: the loop is skipped and the check behind
  // it leaves rc as it was.
  DWORD step = rc == 0 ? TreeSeek(&tree, DaKey{id, DA_TYPE_EXTENT, 0}, &path) : DA_END_OF_TREE;
  while (rc == 0 && step == 0) {
    const BYTE* leaf = PathLeaf(&path);
    const DWORD index = PathIndex(&path);
    const DaKey key = DaEntryKey(leaf, index);
    if (key.objectId != id || uint32_t(key.type) != uint32_t(DA_TYPE_EXTENT)) break;
    if (DaItemPayloadSize(leaf, index) < 16) { rc = DA_CRC_MISMATCH; break; }
    const UINT64 location = DaGet64(leaf + DA_TREE_HEADER + DaItemPayloadOffset(leaf, index));
    // A damaged meta block fails the opening of its own stream only; its
    // space still counts, the extents it lists are lost with it.
    const DWORD metaRc = DaReadMetaBlock(store, location, walk->meta);
    if (metaRc == 0) AddMetaEnd(store, walk->meta, location, &walk->end);
    else if (metaRc == DA_CRC_MISMATCH) walk->end = std::max(walk->end, location + DA_META_SIZE);
    else { rc = metaRc; break; }
    step = TreeStep(&tree, &path);
  }
  if (rc == 0 && step != 0 && step != DA_END_OF_TREE) rc = step;
  PathRelease(store, &path);
  TreeClose(&tree);
  return rc;
}

// Recounts the streams from the first key on; a null walk counts them without visiting each
// stream's tree. highestStreamId is not reset, so a repeated scan cannot lower it.
DWORD ScanStreams(DaStore* store, EndWalk* walk) {
  store->streamCount = 0;
  DaPath path;
  DWORD step = TreeSeek(&store->streamTree, DaKey{0, 0, 0}, &path);
  DWORD rc = 0;
  while (step == 0) {
    const BYTE* leaf = PathLeaf(&path);
    const DWORD index = PathIndex(&path);
    const DaKey key = DaEntryKey(leaf, index);
    if (uint32_t(key.type) == uint32_t(DA_TYPE_STREAM)) {
      if (DaItemPayloadSize(leaf, index) != 16) { rc = DA_CRC_MISMATCH; break; }
      const BYTE* payload = leaf + DA_TREE_HEADER + DaItemPayloadOffset(leaf, index);
      // The payload repeats the stream's id and then gives its root location, so a mismatch with
      // the key means damage.
      if (DaGet64(payload) != key.objectId) { rc = DA_CRC_MISMATCH; break; }
      store->streamCount++;
      store->highestStreamId = std::max(store->highestStreamId, key.objectId);
      if (walk != nullptr) {
        rc = StreamEnd(store, key.objectId, DaGet64(payload + 8), walk);
        if (rc != 0) break;
      }
    }
    step = TreeStep(&store->streamTree, &path);
  }
  if (rc == 0 && step != DA_END_OF_TREE) rc = step;
  PathRelease(store, &path);
  return rc;
}

}  // namespace

DWORD DaStoreIo(DaStore* store, void* buffer, UINT64 location, DWORD length, bool isWrite) {
  DWORD done = 0;
  const DWORD rc = DaDeviceSyncIo(store->device, buffer, location + store->fileOffset, length, isWrite, &done);
  if (rc != 0) return rc;
  return done == length ? 0 : DA_SHORT_IO;
}

// Takes the maximum over the super block, the root and stream trees, the streams on disk and those
// held open. A freshly formatted store without a space map ends at 12288, behind its third block.
// *end is set only on success.
DWORD DaComputeEndOfData(DaStore* store, UINT64* end) {
  EndWalk walk{DA_SUPER_SIZE, PageAlloc(DA_META_SIZE)};
  if (walk.meta == nullptr) return DA_NO_MEMORY;
  DWORD rc = TreeForEachBlock(&store->rootTree, VisitBlock, &walk);
  if (rc == 0) rc = TreeForEachBlock(&store->streamTree, VisitBlock, &walk);
  if (rc == 0) rc = ScanStreams(store, &walk);
  // Meta blocks and extents of open streams that are not on disk yet.
  for (DaStream* stream : store->openStreams)
    for (DaMetaBlock* meta : stream->metas) AddMetaEnd(store, meta->data, meta->location, &walk.end);
  PageFree(walk.meta);
  if (rc == 0) *end = DaRoundUp(walk.end, store->blockSize);
  return rc;
}

DWORD DiffAreaFormatDevice(DaDevice* device, UINT64 storeFlags, DWORD compressionId, DWORD algorithm,
                           const char* keyText) {
  if (compressionId > 5 || algorithm > 1 || (algorithm != 0 && keyText == nullptr)) return DA_INVALID_PARAMETER;
  BYTE* pages[8] = {};
  DWORD rc = 0;
  // The loop goes on after a failed allocation; the array starts out null and PageFree skips null,
  // so one loop releases whatever was obtained.
  for (BYTE*& page : pages)
    if ((page = PageAlloc(DA_BLOCK_SIZE)) == nullptr) rc = DA_NO_MEMORY;
  if (rc == 0) rc = DiffAreaFormat(device, storeFlags, compressionId, algorithm, keyText, pages);
  for (BYTE* page : pages) PageFree(page);
  return rc;
}

DWORD DiffAreaFormatFile(const WCHAR* path, UINT64 storeFlags, DWORD compressionId, DWORD algorithm,
                         const char* keyText) {
  DaDevice device;
  DWORD rc = FileStoreOpen(&device, path);
  if (rc != 0) return rc;
  rc = DiffAreaFormatDevice(&device, storeFlags, compressionId, algorithm, keyText);
  DaDeviceClose(&device);
  return rc;
}

// The device is borrowed: neither opening nor closing the store closes it. The steps run only
// while rc is 0, and a failure ends in DiffAreaClose, which resets the store before the error is
// returned.
DWORD DiffAreaOpen(DaStore* store, DaDevice* device, UINT64 openFlags) {
  store->device = device;
  store->openFlags = openFlags;
  store->fileOffset = DA_STORE_FILE_OFFSET;
  InitializeCriticalSectionAndSpinCount(&store->lock, 4000);
  store->lockMade = true;
  CacheInit(&store->cache, device, DA_CACHE_LIMIT);
  store->super = PageAlloc(DA_SUPER_SIZE);
  store->page[0] = PageAlloc(DA_BLOCK_SIZE);
  store->page[1] = PageAlloc(DA_BLOCK_SIZE);
  DWORD rc = 0;
  if (store->super == nullptr || store->page[0] == nullptr || store->page[1] == nullptr) rc = DA_NO_MEMORY;
  if (rc == 0) rc = DaStoreIo(store, store->super, 0, DA_SUPER_SIZE, false);
  if (rc == 0) rc = CheckSuper(store->super);
  if (rc == 0) {
    // Taken over only after CheckSuper, because the steps below divide and round by blockSize.
    store->storeFlags = DaGet64(store->super + dasuper::FLAGS);
    store->blockSize = DaGet32(store->super + dasuper::BLOCK_SIZE);
  }
  if (rc == 0) {
    rc = TreeOpen(store, &store->rootTree, DaGet64(store->super + dasuper::ROOT_LOCATION), DA_ROOT_TREE_ID);
  }
  UINT64 streamRoot = 0;
  if (rc == 0) {
    rc = FindRootItem(&store->rootTree, DA_STREAM_TREE_ID, &streamRoot);
    if (rc == DA_ITEM_NOT_FOUND) rc = DA_BAD_SUPER;
  }
  if (rc == 0) rc = TreeOpen(store, &store->streamTree, streamRoot, DA_STREAM_TREE_ID);
  if (rc == 0) {
    // Records where the tree's root location is kept: at payload byte 0 of its item in the root
    // tree.
    store->streamTree.parentTree = &store->rootTree;
    store->streamTree.rootKey = DaKey{DA_STREAM_TREE_ID, DA_TYPE_ROOT, 0};
    store->streamTree.rootPayloadOffset = 0;
    if ((store->storeFlags & DA_FLAG_SPACE_MAP) != 0) rc = DaOpenSpaceMap(store);
  }
  if (rc == 0) {
    UINT64 end = 0;
    rc = DaComputeEndOfData(store, &end);
    // Every block the store reaches was written, so it lies inside the file:
    // one beyond it is damage, and new blocks would be placed past it.
    if (rc == 0 && device->size >= store->fileOffset &&
        end > DaRoundUp(device->size - store->fileOffset, store->blockSize)) {
      Trace(kTag, TRACE_ERROR, L"End of data %I64u beyond the file's %I64u bytes\n", end, device->size);
      rc = DA_BAD_SUPER;
    }
    if (rc == 0) {
      store->endOfData = end;
      Trace(kTag, TRACE_INFO, L"End of data: %I64u\n", end);
    }
  }
  if (rc != 0) {
    DiffAreaClose(store);
    return rc;
  }
  if ((store->storeFlags & DA_FLAG_COMPRESS) != 0)
    Trace(kTag, TRACE_NOTICE, L"COMPRESS Enabled(0x%016X)\n", DWORD(store->storeFlags));
  else
    Trace(kTag, TRACE_NOTICE, L"COMPRESS NOT Enabled(0x%08X)\n", DWORD(store->storeFlags));
  Trace(kTag, TRACE_NOTICE, L"CHECKSUM enabled: %s\n", (store->storeFlags & DA_FLAG_CHECKSUM) ? L"Yes" : L"No");
  return 0;
}

// DaCloseSpaceMap frees its buffers without writing them, so changes to the bitmap must have been
// flushed before this call.
DWORD DiffAreaClose(DaStore* store) {
  DaCloseSpaceMap(store);
  PageFree(store->page[0]);
  PageFree(store->page[1]);
  PageFree(store->super);
  TreeClose(&store->streamTree);
  TreeClose(&store->bitmapTree);
  TreeClose(&store->extentTree);
  TreeClose(&store->rootTree);
  CacheEmpty(&store->cache);
  // lockMade keeps a second close from deleting the critical section again.
  if (store->lockMade) DeleteCriticalSection(&store->lock);
  store->lockMade = false;
  store->device = nullptr;
  store->super = nullptr;
  store->page[0] = store->page[1] = nullptr;
  store->streamTree = store->bitmapTree = store->extentTree = store->rootTree = DaTree{};
  store->streamCount = 0;
  store->highestStreamId = 0;
  store->endOfData = 0;
  store->storeFlags = 0;
  store->openStreams.clear();
  return 0;
}
