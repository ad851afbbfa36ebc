// Streams of the differential store: create, open, close, delete and
// finalize, one stream per version of a differential image.
#include <algorithm>
#include <cstring>
#include <new>

#include "image/diff_store.h"
#include "image/diff_store_meta.h"
#include "image/diff_store_tree_edit.h"
#include "image/diff_store_tree_internal.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "storage/trace_log.h"

namespace {

// Keeps the versions of a store as streams. An item in the store's stream tree gives the location
// of a stream's own tree; that tree holds an optional attribute item and extent items, which point
// at meta blocks whose entries become intervals in memory. Opening follows this chain downwards,
// and deleting follows it again to give the space back. Streams are picked by position in key
// order, so deleting one shifts the indexes behind it. The store lock is held while the trees, the
// counters and the list of open streams are used, and a new or deleted stream is committed before
// the counters change.
const WCHAR kTag[] = L"DiffArea";

// The data comes from VirtualAlloc and the struct from new, so each needs its own kind of release.
// MEM_RELEASE demands a size of 0.
void FreeMeta(DaMetaBlock* meta) {
  if (meta->data != nullptr) VirtualFree(meta->data, 0, MEM_RELEASE);
  delete meta;
}

// Serves live streams as well as ones whose opening or creation failed partway. The caller holds
// the store lock, and the pointer is dead afterwards.
void DestroyStream(DaStream* stream) {
  IntervalClear(&stream->intervals);
  for (DaMetaBlock* meta : stream->metas) FreeMeta(meta);
  stream->metas.clear();
  TreeClose(&stream->tree);
  DeleteCriticalSection(&stream->lock);
  delete stream;
}

// Returns null when memory runs out. The critical section is initialised here and deleted in
// DestroyStream, so a stream made here has to end there and not in a plain delete.
DaStream* NewStream(DaStore* store, UINT64 id, UINT64 rootLocation) {
  auto* stream = new (std::nothrow) DaStream;
  if (stream == nullptr) return nullptr;
  InitializeCriticalSectionAndSpinCount(&stream->lock, 4000);
  stream->store = store;
  stream->id = id;
  stream->rootLocation = rootLocation;
  return stream;
}

// Tells the stream's tree where its root pointer is recorded: in the stream item of the store's
// stream tree, behind the 8-byte id. FindStreamItem reads the location from that same offset, so
// the two must agree.
void SetStreamTree(DaStore* store, DaStream* stream) {
  stream->tree.parentTree = &store->streamTree;
  stream->tree.rootKey = DaKey{stream->id, DA_TYPE_STREAM, 0};
  stream->tree.rootPayloadOffset = 8;
}

// The index-th "StRm" item of the stream tree in key order.
DWORD FindStreamItem(DaStore* store, DWORD index, UINT64* id, UINT64* rootLocation) {
  // Walks from the smallest key and counts matching items, so the cost grows with the index. With
  // stream ids 5, 7 and 9, index 1 gives 7; once 5 is deleted, index 1 gives 9.
  DaPath path;
  DWORD step = TreeSeek(&store->streamTree, DaKey{0, 0, 0}, &path);
  DWORD seen = 0, rc = DA_NO_SUCH_STREAM;
  while (step == 0) {
    const BYTE* leaf = PathLeaf(&path);
    const DWORD i = PathIndex(&path);
    const DaKey key = DaEntryKey(leaf, i);
    // Items of another type or payload size are passed over without being counted, so they do not
    // shift the index.
    if (uint32_t(key.type) == uint32_t(DA_TYPE_STREAM) && DaItemPayloadSize(leaf, i) == 16) {
      if (seen++ == index) {
        const BYTE* payload = leaf + DA_TREE_HEADER + DaItemPayloadOffset(leaf, i);
        *id = key.objectId;
        *rootLocation = DaGet64(payload + 8);
        rc = 0;
        break;
      }
    }
    step = TreeStep(&store->streamTree, &path);
  }
  // After a hit step is still 0 and rc stays 0. Running off the end keeps DA_NO_SUCH_STREAM, while
  // a real read error replaces it.
  if (step != 0 && step != DA_END_OF_TREE) rc = step;
  // The path holds references to cached blocks until this call; id and location were copied out
  // before it.
  PathRelease(store, &path);
  if (rc == DA_NO_SUCH_STREAM) Trace(kTag, TRACE_WARNING, L"Could not find stream with index: %u\n", index);
  return rc;
}

// Fills stream->attr from the attribute item. The tree must be open already, because the lookup
// goes through it.
DWORD ReadAttr(DaStream* stream) {
  BYTE payload[DA_STREAM_ATTR_SIZE] = {};
  DWORD size = 0;
  const DWORD rc = TreeLookup(&stream->tree, DaKey{stream->id, DA_TYPE_ATTR, 0}, payload, sizeof payload, &size);
  if (rc == DA_ITEM_NOT_FOUND) return 0;  // no attributes: they stay zero
  if (rc != 0) return rc;
  // TreeLookup reports the item's full size even when it copies less, so an item that is too long
  // is caught here as well as one that is too short.
  if (size != DA_STREAM_ATTR_SIZE) return DA_CRC_MISMATCH;
  stream->attr.flags = DaGet64(payload);
  stream->attr.creationTime = DaGet64(payload + 8);
  // UTF-16 on disk: a character above U+FFFF is a surrogate pair there.
  CopyWide(stream->attr.name, DA_STREAM_NAME_CHARS, Utf16LeToWide(payload + 16, DA_STREAM_NAME_CHARS - 1));
  return 0;
}

// Reads the meta blocks named by the stream's extent items and turns their entries into intervals.
// On failure the part loaded so far stays in the stream, and DiffAreaOpenStream destroys it.
DWORD LoadExtents(DaStream* stream) {
  DaStore* store = stream->store;
  // A checksum or a compressed run describes its extent as a whole, so extents may be cut only in
  // a store that uses neither.
  const bool allowCut = (store->storeFlags & (DA_FLAG_CHECKSUM | DA_FLAG_COMPRESS)) == 0;
  DaPath path;
  DWORD step = TreeSeek(&stream->tree, DaKey{stream->id, DA_TYPE_EXTENT, 0}, &path);
  DWORD rc = 0;
  while (step == 0) {
    const BYTE* leaf = PathLeaf(&path);
    const DWORD i = PathIndex(&path);
    const DaKey key = DaEntryKey(leaf, i);
    // The extent items of one stream lie side by side in key order, so the first foreign key ends
    // the walk. It is no error: step is 0 and rc stays 0.
    if (key.objectId != stream->id || uint32_t(key.type) != uint32_t(DA_TYPE_EXTENT)) break;
    const BYTE* payload = leaf + DA_TREE_HEADER + DaItemPayloadOffset(leaf, i);
    // The payload holds the block's location in 8 bytes and its size at +8. The buffer below has a
    // fixed DA_META_SIZE, so another size is rejected.
    if (DaItemPayloadSize(leaf, i) != 16 || DaGet32(payload + 8) != DA_META_SIZE) { rc = DA_CRC_MISMATCH; break; }
    auto* meta = new (std::nothrow) DaMetaBlock{};
    if (meta == nullptr) { rc = DA_NO_MEMORY; break; }
    meta->location = DaGet64(payload);
    meta->size = DA_META_SIZE;
    meta->keyOffset = key.offset;
    meta->data = static_cast<BYTE*>(VirtualAlloc(nullptr, DA_META_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (meta->data == nullptr) { delete meta; rc = DA_NO_MEMORY; break; }
    // From here the stream owns the block and DestroyStream frees it, which is why the later error
    // exits do not. Before this point the struct has to be deleted by hand.
    stream->metas.push_back(meta);
    rc = DaReadMetaBlock(store, meta->location, meta->data);
    if (rc != 0) break;
    const DWORD count = DaMetaEntriesInUse(meta->data);
    const bool checksum = (store->storeFlags & DA_FLAG_CHECKSUM) != 0;
    for (DWORD e = 0; e < count && rc == 0; ++e) {
      // Entries are packed behind the header: entry e starts at DA_META_HEADER + e *
      // DA_META_ENTRY_SIZE.
      const DaMetaEntry entry = DaDecodeMetaEntry(meta->data + DA_META_HEADER + size_t(e) * DA_META_ENTRY_SIZE);
      if (!DaMetaEntrySound(entry, store->blockSize)) {
        Trace(kTag, TRACE_ERROR, L"Diff area meta at %I64u is malformed\n", meta->location);
        rc = DA_CRC_MISMATCH;
        break;
      }
      auto* node = new (std::nothrow) DaInterval{};
      if (node == nullptr) { rc = DA_NO_MEMORY; break; }
      node->originalOffset = entry.originalOffset;
      node->storedLocation = entry.storedLocation;
      node->originalLength = entry.originalLength;
      node->storedLength = entry.storedLength;
      node->crc = entry.crc;
      node->checksum = checksum ? 1 : 0;
      // On success the interval set owns the node. On failure it still belongs to this function
      // and is deleted below.
      rc = IntervalInsert(&stream->intervals, node, allowCut);
      if (rc != 0) {
        delete node;
        rc = DA_CRC_MISMATCH;  // overlapping extents: the meta block is not sound
        break;
      }
      // Sums the original lengths, not the stored ones, which may differ.
      stream->dataBytes += entry.originalLength;
    }
    // The breaks in the entry loop leave that loop alone; this test carries the error out of the
    // tree walk.
    if (rc != 0) break;
    step = TreeStep(&stream->tree, &path);
  }
  if (rc == 0 && step != 0 && step != DA_END_OF_TREE) rc = step;
  PathRelease(store, &path);
  return rc;
}

// The block is sealed before it is written, since the stored crc must match the contents that
// reach the disk. It goes back to its old location, so the extent item stays valid.
DWORD SaveMeta(DaStore* store, DaMetaBlock* meta) {
  DaSealBlock(meta->data, DA_META_SIZE, dameta::CRC);
  return DaStoreIo(store, meta->data, meta->location, DA_META_SIZE, true);
}

// Call with the store lock held; the list changes as streams open and close.
bool IsOpen(DaStore* store, UINT64 id) {
  return std::any_of(store->openStreams.begin(), store->openStreams.end(),
                     [id](const DaStream* s) { return s->id == id; });
}

struct BlockList {
  std::vector<UINT64> locations;
};

// Notes the locations during the walk, so that the blocks can be freed after the tree has been
// read for the last time.
DWORD CollectBlock(DaStore*, UINT64 location, DWORD, void* user) {
  static_cast<BlockList*>(user)->locations.push_back(location);
  return 0;
}

// Releases every extent, meta block and tree block of a stream's tree.
DWORD ReleaseStreamSpace(DaStore* store, UINT64 id, UINT64 rootLocation) {
  // A tree object of its own is opened, as no DaStream exists for the stream being deleted.
  DaTree tree;
  DWORD rc = TreeOpen(store, &tree, rootLocation, id);
  if (rc != 0) return rc;
  BlockList blocks;
  // The tree blocks are listed first and freed last, because the extent walk below still reads
  // them. If this walk fails, the extents are skipped but the blocks found so far are still freed.
  rc = TreeForEachBlock(&tree, CollectBlock, &blocks);
  BYTE* meta = static_cast<BYTE*>(VirtualAlloc(nullptr, DA_META_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (meta == nullptr && rc == 0) rc = DA_NO_MEMORY;
  DaPath path;
  DWORD step = rc == 0 ? TreeSeek(&tree, DaKey{id, DA_TYPE_EXTENT, 0}, &path) : DA_END_OF_TREE;
  while (rc == 0 && step == 0) {
    const BYTE* leaf = PathLeaf(&path);
    const DWORD i = PathIndex(&path);
    const DaKey key = DaEntryKey(leaf, i);
    if (key.objectId != id || uint32_t(key.type) != uint32_t(DA_TYPE_EXTENT)) break;
    const UINT64 location = DaGet64(leaf + DA_TREE_HEADER + DaItemPayloadOffset(leaf, i));
    // A meta block that cannot be read gives back only its own space.
    if (DaReadMetaBlock(store, location, meta) == 0) {
      const DWORD count = DaMetaEntriesInUse(meta);
      for (DWORD e = 0; e < count; ++e) {
        const DaMetaEntry entry = DaDecodeMetaEntry(meta + DA_META_HEADER + size_t(e) * DA_META_ENTRY_SIZE);
        // Space is given back in whole blocks: with 4096-byte blocks a stored length of 5000
        // rounds up to 8192 and frees 2. An entry that is not sound is skipped, since its location
        // and length cannot be relied on to name space of this stream.
        if (DaMetaEntrySound(entry, store->blockSize))
          FreeSpace(store, entry.storedLocation, DWORD(DaRoundUp(entry.storedLength, store->blockSize) / store->blockSize));
      }
    }
    // The meta block's own space follows its entries, which had to be read from it first.
    FreeSpace(store, location, DA_META_SIZE / store->blockSize);
    step = TreeStep(&tree, &path);
  }
  PathRelease(store, &path);
  if (meta != nullptr) VirtualFree(meta, 0, MEM_RELEASE);
  TreeClose(&tree);
  for (UINT64 location : blocks.locations) {
    FreeSpace(store, location, 1);
    bool created = false;
    // The location may be handed out again, so its cached block is dropped; otherwise old tree
    // contents could stand in for the new owner's.
    DaBlock* b = CacheGet(&store->cache, location, store->blockSize, &created);
    if (b != nullptr) {
      CacheForget(&store->cache, b);
      CacheRelease(&store->cache, b);
    }
  }
  return rc;
}

}  // namespace

// Formats a block as the root leaf of an empty tree, holding at most the attribute item. With a
// null name there is no such item, and ReadAttr then leaves the attributes as they are.
void DiffAreaInitStreamRoot(DaBlock* block, UINT64 id, const WCHAR* name) {
  std::memset(block->data, 0, block->size);
  DaPut64(block->data + datree::OWN_LOCATION, block->location);
  DaPut64(block->data + datree::OWNER, id);
  DaPut32(block->data + datree::LEVEL, 0);
  if (name != nullptr) {
    // The insert makes room for the payload, and the lines below fill it in the layout ReadAttr
    // expects: flags at 0, creation time at 8, name at 16.
    LeafInsertAt(block->data, block->size, 0, DaKey{id, DA_TYPE_ATTR, 0}, DA_STREAM_ATTR_SIZE);
    BYTE* payload = DaItemPayload(block->data, 0);
    SYSTEMTIME now;
    FILETIME time{};
    GetSystemTime(&now);
    SystemTimeToFileTime(&now, &time);
    DaPut64(payload, 0);
    // Joins the two halves into one 64-bit count of 100 ns units: high 1 and low 2 give
    // 4294967298.
    DaPut64(payload + 8, UINT64(time.dwHighDateTime) << 32 | time.dwLowDateTime);
    WideToUtf16Le(name, payload + 16, DA_STREAM_NAME_CHARS - 1);
  }
  // Nothing is written here; the block waits for the commit in the caller.
  CacheMarkDirty(block);
}

// Opens the index-th stream. Each step runs only while rc is 0, so the first error falls through
// to one clean-up, and *out stays null. The store lock is held throughout, which keeps the index
// valid between the look-up and the reads.
DWORD DiffAreaOpenStream(DaStore* store, DWORD index, DaStream** out) {
  *out = nullptr;
  EnterCriticalSection(&store->lock);
  DWORD rc = index >= store->streamCount ? DA_NO_SUCH_STREAM : 0;
  UINT64 id = 0, rootLocation = 0;
  if (rc == 0) rc = FindStreamItem(store, index, &id, &rootLocation);
  DaStream* stream = nullptr;
  if (rc == 0 && (stream = NewStream(store, id, rootLocation)) == nullptr) rc = DA_NO_MEMORY;
  if (rc == 0) {
    rc = TreeOpen(store, &stream->tree, rootLocation, id);
    if (rc == DA_BAD_SUPER) rc = DA_CRC_MISMATCH;  // a stream root owned by another object
    if (rc == 0) SetStreamTree(store, stream);
  }
  if (rc == 0) rc = ReadAttr(stream);
  if (rc == 0) rc = LoadExtents(stream);
  if (rc == 0) {
    Trace(kTag, TRACE_DEBUG, L"Open diff area, stream id: %I64u, offset: %I64u\n", id, rootLocation);
    // The 1 stands for the opener itself. DiffAreaCloseStream waits until the count is back at
    // this value.
    stream->users = 1;
    store->streamsInUse++;
    store->openStreams.push_back(stream);
    *out = stream;
  } else if (stream != nullptr) {
    DestroyStream(stream);
  }
  LeaveCriticalSection(&store->lock);
  return rc;
}

// Writes changed meta blocks if the store was opened for that, then frees the stream. The stream
// is gone afterwards even when an error is returned, so the caller must not close it a second
// time.
DWORD DiffAreaCloseStream(DaStream* stream) {
  if (stream == nullptr) return DA_INVALID_PARAMETER;
  DaStore* store = stream->store;
  // Readers still inside the stream finish before its extents go.
  while (stream->users.load() > 1) Sleep(1);
  DWORD result = 0;
  EnterCriticalSection(&store->lock);
  for (DaMetaBlock* meta : stream->metas) {
    if ((store->openFlags & DA_OPEN_SAVE_META) != 0 && meta->dirty.load() != 0) {
      const DWORD count = DaGet16(meta->data + dameta::COUNT);
      const DWORD rc = SaveMeta(store, meta);
      if (rc == 0) {
        meta->dirty = 0;
        Trace(kTag, TRACE_INFO, L"Diff area close save diff meta to %I64u - %u, items: %u\n", meta->location,
              meta->size, count);
        // The space map follows once the meta block is on disk.
        result = FlushSpaceMap(store);
      } else {
        Trace(kTag, TRACE_ERROR, L"Diff area close, failed to save diff meta  to %I64u - %u, items: %u(0x%08X)\n",
              meta->location, meta->size, count, rc);
        result = rc;
      }
    }
  }
  // Taking the stream off the list makes IsOpen false for it, so it can be deleted. This and the
  // destruction happen under one hold of the lock, so nobody finds a dead pointer in the list.
  auto& open = store->openStreams;
  open.erase(std::remove(open.begin(), open.end(), stream), open.end());
  store->streamsInUse--;
  DestroyStream(stream);
  LeaveCriticalSection(&store->lock);
  return result;
}

// Makes an empty stream and leaves it open. The counters, the list and *out change only after the
// commit succeeds, so a failure has just the tree item and the block to undo.
DWORD DiffAreaCreateStream(DaStore* store, const WCHAR* name, DaStream** out) {
  *out = nullptr;
  if ((store->openFlags & DA_OPEN_WRITABLE) == 0) {
    Trace(kTag, TRACE_WARNING, L"Create diff area, but SM is read only(0x%016I64X)\n", store->openFlags);
    return DA_READ_ONLY;
  }
  // The field holds 63 UTF-16 units and a terminator.
  if (name != nullptr && WideToUtf16(name).size() > DA_STREAM_NAME_CHARS - 1) return DA_INVALID_PARAMETER;
  EnterCriticalSection(&store->lock);
  // One above the highest id, but at least DA_FIRST_STREAM_ID. Deleting a stream does not lower
  // highestStreamId, and a failed creation does not raise it.
  const UINT64 id = store->highestStreamId < DA_FIRST_STREAM_ID ? DA_FIRST_STREAM_ID : store->highestStreamId + 1;
  UINT64 location = 0;
  DWORD rc = AllocSpace(store, 1, &location);
  DaStream* stream = nullptr;
  if (rc == 0 && (stream = NewStream(store, id, location)) == nullptr) rc = DA_NO_MEMORY;
  DaBlock* root = nullptr;
  if (rc == 0) {
    bool created = false;
    root = CacheGet(&store->cache, location, store->blockSize, &created);
    if (root == nullptr) rc = DA_NO_MEMORY;
  }
  if (rc == 0) {
    DiffAreaInitStreamRoot(root, id, name);
    root->flags.fetch_or(DA_BLOCK_FRESH);
    // The tree is filled in by hand because its root exists only in the cache so far. The tree
    // takes over the reference from CacheGet, and its level keeps the default 0, which matches the
    // new leaf.
    stream->tree.store = store;
    stream->tree.root = root;
    stream->tree.nodeSize = stream->tree.leafSize = store->blockSize;
    stream->tree.ownerId = id;
    stream->tree.rootLocation = location;
    SetStreamTree(store, stream);
    BYTE payload[16];
    DaPut64(payload, id);
    DaPut64(payload + 8, location);
    rc = TreeInsert(&store->streamTree, DaKey{id, DA_TYPE_STREAM, 0}, payload, 16);
    if (rc == DA_NO_SPACE) Trace(kTag, TRACE_WARNING, L"create diff area, no space for stream item\n");
  }
  if (rc == 0) rc = Commit(store, &store->streamTree);
  if (rc == 0) {
    // Takes the attributes back from the block just built, so memory holds the same time and name
    // as the disk.
    ReadAttr(stream);
    stream->users = 1;
    store->streamsInUse++;
    store->streamCount++;
    store->highestStreamId = id;
    store->openStreams.push_back(stream);
    *out = stream;
    Trace(kTag, TRACE_INFO, L"Create diff area successfully, stream id: %I64u, offset: %I64u\n", id, location);
  } else {
    // With a root block in hand, the item may or may not have been inserted, so deleting it may
    // find nothing. Without one, the bare allocation is all there is to return.
    if (root != nullptr) {
      TreeDelete(&store->streamTree, DaKey{id, DA_TYPE_STREAM, 0});
      FreeTreeBlock(store, root);
      Commit(store, &store->streamTree);
    } else if (location != 0) {
      FreeSpace(store, location, 1);
    }
    // Has to come last: the tree in the stream holds the reference that keeps root valid for the
    // calls above.
    if (stream != nullptr) DestroyStream(stream);  // releases the root block
  }
  LeaveCriticalSection(&store->lock);
  return rc;
}

// Deletes the index-th stream: first its item, then its space, then the commit. The other streams
// keep their ids, but those behind it move down one index.
DWORD DiffAreaDeleteStream(DaStore* store, DWORD index) {
  if ((store->openFlags & DA_OPEN_WRITABLE) == 0) {
    Trace(kTag, TRACE_WARNING, L"Delete diff area, but SM is read only(0x%016I64X)\n", store->openFlags);
    return DA_READ_ONLY;
  }
  EnterCriticalSection(&store->lock);
  DWORD rc = index >= store->streamCount ? DA_NO_SUCH_STREAM : 0;
  UINT64 id = 0, rootLocation = 0;
  if (rc == 0) rc = FindStreamItem(store, index, &id, &rootLocation);
  // An open stream would go on using the released blocks.
  if (rc == 0 && IsOpen(store, id)) rc = DA_INVALID_PARAMETER;
  // Worked out before the count drops: with 3 streams, index 2 is the newest. It affects the trace
  // line only.
  const bool newest = rc == 0 && index + 1 == store->streamCount;
  if (rc == 0) rc = TreeDelete(&store->streamTree, DaKey{id, DA_TYPE_STREAM, 0});
  if (rc == 0) {
    // The item is gone: the space goes back even when the tree is damaged.
    ReleaseStreamSpace(store, id, rootLocation);
    rc = Commit(store, &store->streamTree);
  }
  if (rc == 0) {
    store->streamCount--;
    UINT64 end = 0;
    // The end of data can only move down here; a failed computation or a larger result leaves it
    // alone.
    if (DaComputeEndOfData(store, &end) == 0 && end < store->endOfData) store->endOfData = end;
    if (newest) Trace(kTag, TRACE_INFO, L"After delete last stream, end of data: %I64u\n", store->endOfData);
  }
  LeaveCriticalSection(&store->lock);
  return rc;
}

// Sets the stored flags to 1 and leaves creation time and name untouched.
DWORD DiffAreaUpdateAttr(DaStream* stream) {
  DaStore* store = stream->store;
  if ((store->openFlags & DA_OPEN_WRITABLE) == 0) {
    Trace(kTag, TRACE_WARNING, L"Update diff area attr, but SM is read only(0x%016I64X)\n", store->openFlags);
    return DA_READ_ONLY;
  }
  EnterCriticalSection(&store->lock);
  DaPath path;
  DWORD rc = TreeSearch(&stream->tree, DaKey{stream->id, DA_TYPE_ATTR, 0}, &path, 0);
  if (rc == DA_KEY_NOT_FOUND) rc = DA_ITEM_NOT_FOUND;
  if (rc == 0 && DaItemPayloadSize(PathLeaf(&path), PathIndex(&path)) != DA_STREAM_ATTR_SIZE) rc = DA_CRC_MISMATCH;
  if (rc == 0) {
    DaBlock* leaf = path.levels[0].block;
    DaPut64(DaItemPayload(leaf->data, PathIndex(&path)), 1);
    CacheMarkDirty(leaf);
    // The payload keeps its size and the leaf its location, so this one block is written in place
    // without a commit. After a failed write it stays dirty, and the flags in memory keep their
    // old value.
    rc = WriteTreeBlock(store, leaf);
    if (rc == 0) {
      CacheClearDirty(&store->cache, leaf);
      stream->attr.flags = 1;
    }
  }
  PathRelease(store, &path);
  LeaveCriticalSection(&store->lock);
  return rc;
}
