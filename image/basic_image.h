// CBasicImage: the one interface through which the engine creates, writes,
// reads and closes image files (full and differential), and the frame that
// carries the extents of one 1 MiB block across it.
#pragma once

#include <string>
#include <vector>

#include "image/image_records.h"
#include "platform/devices.h"
#include "platform/types.h"
#include "storage/storage_base.h"

constexpr DWORD BASIC_FRAME_MAX_EXTENTS = 128;
constexpr DWORD BASIC_FRAME_FLAG_ENCRYPTED = 1;

// One extent of a frame.
struct BASIC_FRAME_EXTENT {
  DWORD Flags;         // bit 0: the stored bytes are encrypted
  DWORD Offset;        // first source byte, from the frame key
  DWORD Position;      // where the bytes lie in the frame buffer
  DWORD SourceLength;  // source bytes the extent stands for
  DWORD StoredLength;  // bytes as stored (smaller when compressed), before cipher padding
  DWORD Crc;           // CRC-32C of the bytes as they lie in the buffer
};
static_assert(sizeof(BASIC_FRAME_EXTENT) == 24);

// The unit of data between sources, targets and images: data of one block.
struct BASIC_FRAME_HEADER {
  UINT64 Key;          // block-aligned source offset of the frame's block
  UINT64 Offset;       // first source byte the frame stands for
  DWORD Length;        // range length in bytes
  DWORD ExtentCount;   // 0..128
  BASIC_FRAME_EXTENT Extents[BASIC_FRAME_MAX_EXTENTS];
  BYTE* Buffer;        // owned by the request (0x101000 bytes in the engine)
};
static_assert(offsetof(BASIC_FRAME_HEADER, Extents) == 24);
static_assert(offsetof(BASIC_FRAME_HEADER, Buffer) == 3096);
using PBASIC_FRAME_HEADER = BASIC_FRAME_HEADER*;

// A source range an image holds.
struct IMAGE_HELD_RANGE {
  UINT64 Offset;
  UINT64 Length;
};

// Sorts the ranges and joins those that overlap or touch.
void JoinHeldRanges(std::vector<IMAGE_HELD_RANGE>* ranges);

struct HBX_IMAGE_HEADER;     // image/image_format.h
struct HBX_PREPARED_BLOCK;   // made by PreWriteFrame, consumed by FlushFrame

// Image type codes of the implementations.
constexpr DWORD BASIC_IMAGE_TYPE_FULL = 9;
constexpr DWORD BASIC_IMAGE_TYPE_DIFF = 5;

class CBasicImage : public CStorageBase {
 public:
  // readOnly 1 opens an existing image, 0 creates a new one.
  CBasicImage(const WCHAR* path, DWORD imageType, int async, int readOnly, int flag4);
  ~CBasicImage() override;

  virtual DWORD GetCompressionType();
  virtual DWORD GetEncryptAlgorithm();
  virtual bool CheckEncryptKey(const char* keyText);
  // Creates the file (params given) or opens it (null).
  virtual DWORD Initialize(const HBX_IMAGE_CREATE_PARAMS* params) = 0;
  virtual const HBX_IMAGE_HEADER* GetImageHeader() = 0;
  virtual bool IsDiskImage() = 0;
  virtual DWORD GetBlockSize() = 0;
  virtual DWORD GetSystemInfo(HBX_SYSTEM_INFO* out) = 0;
  virtual DWORD GetPartitionStyle() = 0;
  virtual DWORD GetPartitionExtent(DWORD number, UINT64* offset, UINT64* length) = 0;
  virtual bool GetDataBytes(DWORD partitionSet, UINT64* bytes) = 0;
  // Nonzero when stored data overlaps [offset, offset + length).
  virtual DWORD HasData(UINT64 offset, DWORD length) = 0;
  virtual DWORD PrepareFrameReadContext(void** context, BYTE* buffer) = 0;
  // Fills frame with the extents of [offset, offset + length) of one block.
  virtual DWORD ReadFrame(UINT64 offset, DWORD length, BASIC_FRAME_HEADER* frame) = 0;
  virtual DWORD ReadFrame(UINT64 offset, DWORD length, BASIC_FRAME_HEADER* frame,
                          void* context) = 0;
  virtual DWORD StartWrite() = 0;
  virtual DWORD WriteFrame(BASIC_FRAME_HEADER& frame) = 0;
  virtual DWORD WriteFrame(PBASIC_FRAME_HEADER frame) = 0;
  virtual DWORD GetFrameReadContextSize(bool async) = 0;
  virtual DWORD AsyncIoPreWrite(BASIC_FRAME_HEADER& frame, void** context) = 0;
  virtual DWORD AsyncIo(BASIC_FRAME_HEADER& frame, void* context) = 0;
  virtual DWORD PreWriteFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block) = 0;
  virtual DWORD FlushFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block) = 0;
  // PreWriteFrame in two steps, so that frames are encoded on several
  // threads at once and still placed in the order they come: EncodeFrame
  // (any thread, concurrently) makes the stored bytes, PlaceFrame (one frame
  // at a time, in frame order) gives them their place in the file. An image
  // that cannot encode apart does all of it in PlaceFrame. A block that is
  // not flushed is given back with DiscardPreparedBlock.
  virtual DWORD EncodeFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block);
  virtual DWORD PlaceFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block);
  virtual void DiscardPreparedBlock(HBX_PREPARED_BLOCK* block);
  // After EncodeFrame, when the frame's own bytes are no longer needed:
  // the stored bytes move into the frame buffer, so a block that waits for
  // its place or its write holds no memory of its own. Nothing happens
  // where they do not fit or lie there already.
  virtual void SettleInFrameBuffer(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block);
  // The handle the image's file is read and written through, for cancelling
  // a transfer stuck on it; INVALID_HANDLE_VALUE when there is none.
  virtual HANDLE GetTransferHandle() const { return INVALID_HANDLE_VALUE; }
  // Decoded bytes; holes read as zeros. buffer must be page-aligned.
  virtual DWORD Read(UINT64 offset, void* buffer, DWORD length, DWORD* done) = 0;
  // The parts of [offset, offset + length) that the image stores, joined
  // (HasData only says whether any part is stored). A hole reads as zeros
  // but a restore does not write it, so it must not pass for zeros held.
  // An image kind that cannot tell holds nothing.
  virtual DWORD GetHeldRanges(UINT64 offset, DWORD length, std::vector<IMAGE_HELD_RANGE>* ranges);
  virtual DWORD Flush() = 0;
  // Flush in two steps, for a writer that must decide between them whether
  // the new image may replace what is at its path: Seal completes the file
  // (nothing more is written to it), Publish makes it the image at the path.
  // An image without that distinction seals by flushing.
  virtual DWORD Seal() { return Flush(); }
  virtual DWORD Publish() { return 0; }
  virtual DWORD Close() = 0;
  virtual bool Delete() = 0;
  virtual DWORD GetBackupInfo(HBX_BACKUP_INFO* out);
  // Why the last Initialize failed, in words a user can act on, when the
  // code alone does not say it; empty otherwise.
  virtual std::wstring GetInitializeProblem() const { return {}; }

  const WCHAR* GetPath() const { return path.c_str(); }
  UINT64 GetDiskSize() const { return diskSize; }
  const DISK_GEOMETRY& GetGeometry() const { return geometry; }

 protected:
  // Whole, whatever its length: a path cut to fit would name another file.
  std::wstring path;
  DWORD imageType;
  int async;
  int flag4;
  UINT64 diskSize;
  DISK_GEOMETRY geometry;
};
