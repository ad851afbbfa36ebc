// Helpers of the full-image tests: a sparse source with its extents, writing
// it into an image through frames as the engine's target does, thread
// contexts for a codec and key, and an independent check of the file layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/basic_image.h"
#include "image/image_format.h"

namespace imagetest {

struct SourceExtent {
  uint64_t offset;
  uint32_t length;
};

// A source of size bytes whose content outside the extents is never stored.
struct SparseSource {
  uint64_t size = 0;
  std::vector<SourceExtent> extents;  // ascending, non-overlapping
  std::vector<uint8_t> bytes;         // size bytes: what a reader must give back
  void Fill(uint32_t seed);           // mixed compressible and random content
  std::vector<uint8_t> Expected() const;  // bytes inside extents, zeros elsewhere
};

// Makes the calling thread's codec, cipher and work buffers for an image of
// this codec and key (both directions); undone by the destructor. Work
// buffers of workBufferBytes, or by default of the codec's bound (1 MiB at least).
class ThreadContexts {
 public:
  ThreadContexts(DWORD compressionId, const char* key, DWORD workBufferBytes = 0);
  ~ThreadContexts();
  DWORD result = 0;
};

HBX_IMAGE_CREATE_PARAMS DiskParams(uint64_t sourceSize, DWORD compressionId, const char* key);

// Frames of one block each, as the disk source hands them over, written with
// WriteFrame; then Flush and Close. Returns the first failing code.
DWORD WriteSource(CBasicImage& image, const SparseSource& source);

// Reads the finalized file at path and checks every layout rule a reader
// relies on; failures are reported through gtest.
void CheckLayout(const std::string& path, DWORD compressionId, bool encrypted);

// A page-aligned buffer.
struct PageBuffer {
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* data;
  size_t size;
};

std::vector<uint8_t> ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace imagetest
