// Reading an opened image as a restore or a check does: whole frames of the
// first blocks that hold data, and unaligned reads across block ends.
#pragma once

#include "image/basic_image.h"

namespace fuzz {

// frameBuffer holds a frame (0x101000 bytes); readBuffer readLength bytes.
// Reads start readBack bytes before each block's end. Blocks past maxBytes
// of the source are not read.
void ReadImageBlocks(CBasicImage& image, UINT64 maxBytes, DWORD maxBlocks, BYTE* frameBuffer, BYTE* readBuffer,
                     DWORD readLength, DWORD readBack);

}  // namespace fuzz
