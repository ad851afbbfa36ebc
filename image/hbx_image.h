// CHbxImage: the full image file (".hpi"). Created and written frame by frame
// by the backup's image target, or opened and read by several threads at once
// (image source, verify, restore, information queries).
#pragma once

#include <vector>

#include "image/basic_image.h"
#include "image/block_cache.h"
#include "image/image_format.h"
#include "platform/sync.h"

// One stored extent of an encoded frame, before it has its place.
struct HBX_ENCODED_EXTENT {
  UINT64 start;   // source offset, unit-aligned
  DWORD aligned;  // source bytes it stands for, whole units
  DWORD stored;   // bytes as stored, before cipher padding
  DWORD space;    // bytes it takes in the output, whole units
  DWORD crc;
};

// A source range counted into the image's per-partition byte counters;
// align marks the zeros added to fill whole units.
struct HBX_COUNTED_RANGE {
  UINT64 offset;
  UINT64 length;
  bool align;
};

// One frame between EncodeFrame and FlushFrame: its stored bytes in a buffer
// of its own, and, once placed, where they go.
struct HBX_PREPARED_BLOCK {
  BYTE* output;         // the block's own buffer, or the frame's bytes when borrowed
  bool borrowed;        // output lies in the frame buffer: written from there, never kept
  DWORD outputSize;
  DWORD outputUsed;
  UINT64 key;
  UINT64 firstSource;   // source offset of the frame's first extent (~0 none)
  UINT64 dataPosition;  // where output goes, from the data area offset
  BYTE* gather;         // the encoding thread's block buffer; null when gathered in output
  UINT64 gatheredStart; // ~0 none
  DWORD gatheredLength;
  std::vector<HBX_ENCODED_EXTENT> extents;
  std::vector<HBX_COUNTED_RANGE> counted;
};

// One stored extent of a block, from a checked chunk meta entry.
struct HBX_EXTENT_DESC {
  UINT64 sourceOffset;
  UINT64 storedPosition;  // from the data area offset
  DWORD sourceLength;
  DWORD storedCount;
  DWORD crc;
};

// Size of the engine's frame buffers: one block and one page.
constexpr DWORD HBX_FRAME_BUFFER_SIZE = 0x101000;

class CHbxImage : public CBasicImage {
 public:
  CHbxImage(const WCHAR* path, int async, int readOnly, int flag4);
  ~CHbxImage() override;

  DWORD GetCompressionType() override;
  DWORD GetEncryptAlgorithm() override;
  bool CheckEncryptKey(const char* keyText) override;
  DWORD Initialize(const HBX_IMAGE_CREATE_PARAMS* params) override;
  std::wstring GetInitializeProblem() const override { return initializeProblem; }
  const HBX_IMAGE_HEADER* GetImageHeader() override;
  bool IsDiskImage() override;
  DWORD GetBlockSize() override;
  DWORD GetSystemInfo(HBX_SYSTEM_INFO* out) override;
  DWORD GetPartitionStyle() override;
  DWORD GetPartitionExtent(DWORD number, UINT64* offset, UINT64* length) override;
  bool GetDataBytes(DWORD partitionSet, UINT64* bytes) override;
  DWORD HasData(UINT64 offset, DWORD length) override;
  DWORD PrepareFrameReadContext(void** context, BYTE* buffer) override;
  DWORD ReadFrame(UINT64 offset, DWORD length, BASIC_FRAME_HEADER* frame) override;
  DWORD ReadFrame(UINT64 offset, DWORD length, BASIC_FRAME_HEADER* frame, void* context) override;
  DWORD StartWrite() override;
  DWORD WriteFrame(BASIC_FRAME_HEADER& frame) override;
  DWORD WriteFrame(PBASIC_FRAME_HEADER frame) override;
  DWORD GetFrameReadContextSize(bool async) override;
  DWORD AsyncIoPreWrite(BASIC_FRAME_HEADER& frame, void** context) override;
  DWORD AsyncIo(BASIC_FRAME_HEADER& frame, void* context) override;
  DWORD PreWriteFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block) override;
  DWORD FlushFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block) override;
  DWORD EncodeFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block) override;
  DWORD PlaceFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block) override;
  void DiscardPreparedBlock(HBX_PREPARED_BLOCK* block) override;
  void SettleInFrameBuffer(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block) override;
  HANDLE GetTransferHandle() const override { return file; }
  DWORD Read(UINT64 offset, void* buffer, DWORD length, DWORD* done) override;
  DWORD GetHeldRanges(UINT64 offset, DWORD length, std::vector<IMAGE_HELD_RANGE>* ranges) override;
  // Seal, then Publish.
  DWORD Flush() override;
  // Writes the chunk meta, the allocation table and both headers and closes
  // the temporary file.
  DWORD Seal() override;
  // Moves the sealed temporary file over the path.
  DWORD Publish() override;
  DWORD Close() override;
  bool Delete() override;
  DWORD GetBackupInfo(HBX_BACKUP_INFO* out) override;

  // The extents stored for the block that starts at blockStart (at most 128).
  DWORD GetBlockExtents(UINT64 blockStart, HBX_EXTENT_DESC* extents, DWORD* count);
  const BYTE* GetHeadRegion() const { return headRegion; }
  // The name the file has while it is written; renamed to the path by Publish.
  const WCHAR* GetWritingPath() const { return writingPath.c_str(); }

 private:
  DWORD Create(const HBX_IMAGE_CREATE_PARAMS& params);
  DWORD Open();
  DWORD InitHeader(const HBX_IMAGE_CREATE_PARAMS& params);
  DWORD ParseMetaTable();
  DWORD LoadBat();
  DWORD SwitchChunk(UINT64 offset);
  DWORD EncodeExtent(HBX_PREPARED_BLOCK* block);
  DWORD PlaceExtent(const HBX_ENCODED_EXTENT& extent);
  BYTE* TakeOutputBuffer(DWORD size);
  bool EncodeInPlace(const BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block);
  DWORD FlushChunkMeta();
  DWORD FlushBat();
  DWORD WriteHeaders();
  void ReserveThrough(UINT64 end);
  DWORD TrimReserve();
  void AccountExtent(UINT64 offset, UINT64 length);
  void FreePreparedBlock(HBX_PREPARED_BLOCK* block);
  // Keeps an emptied output buffer for the next frame.
  void KeepOutputBuffer(BYTE* output, DWORD size);
  DWORD FileIo(UINT64 offset, void* buffer, DWORD length, bool write);
  DWORD LoadMetaBlock(UINT64 chunkStart, CACHE_NODE** node);
  DWORD LoadExtent(const HBX_EXTENT_DESC& extent, CACHE_NODE** node);
  HBX_CHUNK_GEOMETRY ChunkGeometry(UINT64 chunkStart, const HBX_BAT_ENTRY& entry) const;
  bool Encrypted() const;

  DWORD allocUnit = HBX_ALLOC_UNIT;
  DWORD blockSize = HBX_BLOCK_SIZE;
  DWORD metaBlockSize = HBX_CHUNK_META_SIZE;
  UINT64 chunkSpan = ChunkSpanFor(HBX_ALLOC_UNIT);
  DWORD fileFlags = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  UINT64 dataPosition = 0;
  // File end made ahead of the data while writing (0: none), and whether
  // making it failed (the writes then grow the file themselves).
  UINT64 reservedEnd = 0;
  bool reserveFailed = false;
  BYTE* headRegion = nullptr;
  HBX_IMAGE_HEADER* header = nullptr;
  HBX_META_TABLE* metaTable = nullptr;
  BYTE systemInfo[HBX_SYSTEM_INFO_SIZE] = {};
  HBX_BACKUP_PART_INFO* backupPartInfo = nullptr;
  BYTE* driveLayout = nullptr;
  DWORD batEntryCount = 0;
  HBX_BAT_ENTRY* bat = nullptr;
  DWORD batSize = 0;
  LONG pendingPreWrites = 0;
  UINT64 chunkStart = ~0ull;
  UINT64 chunkMetaPosition = ~0ull;
  UINT64 chunkDataStart = ~0ull;
  DWORD chunkBlockBitmap = 0;
  DWORD chunkEntryCount = 0;
  BYTE* chunkMeta = nullptr;
  CBlockCache metaCache;
  CBlockCache extentCache;
  UINT64 totalAlignBytes = 0;
  // Source end of the last stored extent: frames must come in ascending order.
  UINT64 storedSourceEnd = 0;
  // The block of the last stored extent and how many extents it holds.
  UINT64 storedBlock = ~0ull;
  DWORD storedInBlock = 0;
  std::wstring writingPath;
  // Why opening the file failed when the file itself is at fault: damaged
  // or cut short, said with the image's name.
  std::wstring initializeProblem;
  bool sealed = false;
  bool renamed = false;
  CRITICAL_SECTION chunkLock;
  CRITICAL_SECTION metaLoadLock;
  CRITICAL_SECTION extentLoadLock;
  // A synchronous positioned transfer is a seek and a transfer on the shared
  // handle: readers on several threads must not interleave them.
  CRITICAL_SECTION ioLock;
  // Output buffers of flushed blocks, kept for the next ones (a fresh buffer
  // a block costs page faults on every megabyte).
  std::vector<BYTE*> spareOutputs;
  DWORD spareOutputSize = 0;
  CRITICAL_SECTION spareLock;
};

// Drive-layout helpers over an extended drive-layout record.
struct PARTITION_EXTENT_RECORD {
  DWORD number;
  UINT64 offset;
  UINT64 length;
};
// A heap copy (new BYTE[]) of 48 + 144 x count bytes, freed with FreeDriveLayout.
BYTE* CloneDriveLayout(const void* layout);
void FreeDriveLayout(void* layout);
bool GetPartitionExtentsBySet(const void* layout, UINT64 sourceSize, DWORD partitionSet,
                              PARTITION_EXTENT_RECORD* records, DWORD* count);
