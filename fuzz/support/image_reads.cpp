/*
 * Walks the source range block by block and, where data is stored, reads the frame and then a
 * stretch from just before the block's end, ignoring errors because a damaged image may well fail.
 */
#include "support/image_reads.h"

#include "image/image_format.h"

namespace fuzz {

void ReadImageBlocks(CBasicImage& image, UINT64 maxBytes, DWORD maxBlocks, BYTE* frameBuffer, BYTE* readBuffer,
                     DWORD readLength, DWORD readBack) {
  const UINT64 size = image.GetImageHeader()->SourceSize;
  const UINT64 end = size < maxBytes ? size : maxBytes;
  // Decoding whole blocks is what costs, and a few reach every path.
  DWORD decoded = 0;
  for (UINT64 at = 0; at < end && decoded < maxBlocks; at += HBX_BLOCK_SIZE) {
    // Holes do not count towards maxBlocks.
    if (image.HasData(at, HBX_BLOCK_SIZE) == 0) continue;
    ++decoded;
    BASIC_FRAME_HEADER frame{};
    frame.Buffer = frameBuffer;
    (void)image.ReadFrame(at, HBX_BLOCK_SIZE, &frame);
    DWORD done = 0;
    (void)image.Read(at + HBX_BLOCK_SIZE - readBack, readBuffer, readLength, &done);
  }
}

}  // namespace fuzz
