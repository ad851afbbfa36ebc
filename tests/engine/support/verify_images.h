// Small disk images for the verify and image-source tests: a drive layout of
// chosen partitions, data extents anywhere on the disk, written through
// CHbxImage frame by frame, and helpers that damage the written file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/task_displayer.h"
#include "platform/types.h"

namespace verifytest {

struct Partition {
  DWORD number;  // 0 for an extended partition or a link
  uint64_t offset;
  uint64_t length;
  BYTE type = 0x07;  // MBR partition type
};

struct DataExtent {
  uint64_t offset;
  uint32_t length;  // a multiple of 4096
};

struct ImageSpec {
  uint64_t size = 64ull << 20;
  // Empty: one partition from 1 MiB to the end of the disk.
  std::vector<Partition> partitions;
  std::vector<DataExtent> data;
  DWORD compressionId = 0;
  std::string key;  // empty: not encrypted
  // 0: the whole disk (0x8000FFFF) when the data holds the boot record in
  // sector 0, as every image of a whole disk does; else partitions 1 to 16.
  DWORD partitionSet = 0;
};

// The MBR drive-layout record (48-byte head, 144 bytes per entry) of
// partitions, in the order given (Windows' order: four primary slots, then
// four slots per extended boot record).
std::vector<BYTE> MakeLayout(const std::vector<Partition>& partitions);

// Writes the image; 0 or the first failing code. Content alternates
// compressible text and random bytes per 64 KiB.
DWORD WriteImage(const std::wstring& path, const ImageSpec& spec);

uint64_t DataBytes(const ImageSpec& spec);

// Adds a finalized version to the ".hdi" at diffPath: every extent filled
// with the fill byte. 0 or the first failing code.
DWORD AddDiffVersion(const std::wstring& diffPath, const std::vector<DataExtent>& extents, BYTE fill = 0x6B);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The stored extents of a finalized image, in file order: where each one's
// stored bytes lie in the file, how many, and its source length.
struct StoredExtent {
  uint64_t filePosition;
  uint32_t storedCount;
  uint32_t sourceBytes;
  size_t metaEntryPosition;  // file position of its chunk meta entry
  size_t chunkIndex;
};
std::vector<StoredExtent> ListStoredExtents(const std::vector<uint8_t>& file);

// Rewrites the CRCs over a changed stored extent (its meta entry, the chunk
// meta block, the allocation table, head and tail headers), so only the
// decoder can notice the change.
void ResealExtent(std::vector<uint8_t>& file, const StoredExtent& extent);

class RecordingDisplayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64 total) override { totalBytes.store(total); }
  void SetProgress(const WCHAR*, UINT64 processed) override { processedBytes.store(processed); }
  void Finish(DWORD result) override {
    finishResult = result;
    ++finishCalls;
  }
  void Reset() {
    totalBytes.store(0);
    processedBytes.store(0);
    SetMessageText(L"");
    finishResult = 0;
    finishCalls = 0;
  }
  DWORD finishResult = 0;
  int finishCalls = 0;
};

}  // namespace verifytest
