// The differential store of a ".hdi" file: formatting, opening and closing,
// streams (one per version) with attributes, and the write and read paths of
// their extents. Results are the store's status codes.
#pragma once

#include <atomic>
#include <vector>

#include "image/diff_store_cache.h"
#include "image/diff_store_device.h"
#include "image/diff_store_format.h"
#include "image/diff_store_interval.h"
#include "image/diff_store_tree.h"
#include "platform/sync.h"

struct DaStream;

// The space map of stores that allocate from a bitmap: the chunk-state
// block (2 bits per chunk of block size * block size * 8 bytes) and the
// bitmap block of the current chunk.
struct DaSpaceMap {
  BYTE* chunkState = nullptr;  // page buffer
  UINT64 chunkStateLocation = 0;
  bool chunkStateDirty = false;
  BYTE* bitmap = nullptr;  // page buffer
  UINT64 bitmapLocation = 0;
  bool bitmapDirty = false;
  DWORD chunkCount = 0;
  DWORD current = 0;
  UINT64 chunkBase = 0;
  DWORD chunkBlocks = 0;
  DWORD chunkUsed = 0;
  bool loaded = false;
};

struct DaStore {
  CRITICAL_SECTION lock;
  bool lockMade = false;
  DaDevice* device = nullptr;
  UINT64 fileOffset = DA_STORE_FILE_OFFSET;
  UINT64 openFlags = 0;
  BYTE* super = nullptr;  // page buffer
  UINT64 storeFlags = 0;
  DWORD blockSize = DA_BLOCK_SIZE;
  DaTree rootTree, extentTree, bitmapTree, streamTree;
  DaSpaceMap space;
  DWORD streamCount = 0;
  UINT64 highestStreamId = 0;
  UINT64 endOfData = 0;
  DaBlockCache cache;
  std::atomic<LONG> streamsInUse{0};
  BYTE* page[2] = {nullptr, nullptr};
  std::vector<DaStream*> openStreams;
};

struct DaMetaBlock {
  UINT64 location;
  DWORD size;
  UINT64 keyOffset;
  std::atomic<int> dirty;
  BYTE* data;  // DA_META_SIZE page buffer
};

struct DaStreamAttr {
  UINT64 flags;  // bit 0 finalized
  UINT64 creationTime;
  WCHAR name[DA_STREAM_NAME_CHARS];
};

struct DaStream {
  CRITICAL_SECTION lock;
  std::atomic<LONG> users{0};
  DaStore* store = nullptr;
  UINT64 id = 0;
  UINT64 rootLocation = 0;
  DaStreamAttr attr{};
  DaTree tree;
  UINT64 dataBytes = 0;
  std::vector<DaMetaBlock*> metas;
  DaIntervalTree intervals;
};

DWORD DiffAreaFormatFile(const WCHAR* path, UINT64 storeFlags, DWORD compressionId, DWORD algorithm,
                         const char* keyText);
DWORD DiffAreaFormatDevice(DaDevice* device, UINT64 storeFlags, DWORD compressionId, DWORD algorithm,
                           const char* keyText);

DWORD DiffAreaOpen(DaStore* store, DaDevice* device, UINT64 openFlags);
DWORD DiffAreaClose(DaStore* store);

DWORD DiffAreaOpenStream(DaStore* store, DWORD index, DaStream** stream);
DWORD DiffAreaCloseStream(DaStream* stream);
DWORD DiffAreaCreateStream(DaStore* store, const WCHAR* name, DaStream** stream);
// The stream must be closed first (an open one is refused with
// DA_INVALID_PARAMETER): its blocks are given back.
DWORD DiffAreaDeleteStream(DaStore* store, DWORD index);
DWORD DiffAreaUpdateAttr(DaStream* stream);

// One extent of plain data at original offset: compress, encrypt, allocate,
// write and record it. The calling thread's codec and cipher contexts and
// both work buffers are used; each must hold the codec's bound of the
// extent and the extent rounded up to the block size. An extent that
// overlaps an earlier one of the stream is refused before anything changes.
DWORD DiffAreaWrite(DaStream* stream, UINT64 offset, const void* data, DWORD length);
// Reads from the extent that holds offset, at most length bytes.
DWORD DiffAreaRead(DaStream* stream, UINT64 offset, void* destination, DWORD length, DWORD* done);
// The extent that contains offset, else the first one after it (under the
// stream's lock); false when there is neither.
bool DiffAreaFindExtent(DaStream* stream, UINT64 offset, UINT64* start, DWORD* length, bool* contains);

// Space of the store (under its lock).
DWORD AllocSpace(DaStore* store, DWORD blocks, UINT64* location);
void FreeSpace(DaStore* store, UINT64 location, DWORD blocks);
DWORD FlushSpaceMap(DaStore* store);

// Opens the extent and bitmap trees and loads the space map (flag bit 0).
DWORD DaOpenSpaceMap(DaStore* store);
void DaCloseSpaceMap(DaStore* store);

// Raw block I/O at a store location (the file offset is added).
DWORD DaStoreIo(DaStore* store, void* buffer, UINT64 location, DWORD length, bool isWrite);
// The largest end of every block the store can reach.
DWORD DaComputeEndOfData(DaStore* store, UINT64* end);
