// Turning a frame of extents as an image stores them (compressed, encrypted)
// into a frame of plain extents, with the calling thread's codec and cipher
// contexts. Every extent is checked against the buffers and the block first:
// frames come from image files, which are outside data.
#pragma once

#include "image/basic_image.h"
#include "platform/types.h"

// Bytes of one block: no extent reaches past it.
constexpr DWORD FRAME_BLOCK_SIZE = 0x100000;
// The result of every rejected or undecodable frame.
constexpr DWORD DECODE_FRAME_FAILED = 0x7000000E;

struct DecodeBuffers {
  DWORD inputCapacity;   // bytes of frame->Buffer
  BYTE* output;          // decoded extents, packed from position 0
  DWORD outputCapacity;
  BYTE* scratch;         // decrypted bytes waiting for the decompressor
  DWORD scratchCapacity;
};

// 0 with *decoded = frame when nothing needs decoding; 0 with *decoded =
// output when the extents were decoded into buffers.output; else
// DECODE_FRAME_FAILED (and *decoded is left alone).
DWORD DecodeFrameExtents(BASIC_FRAME_HEADER* frame, BASIC_FRAME_HEADER* output,
                         const DecodeBuffers& buffers, BASIC_FRAME_HEADER** decoded);

// True when the frame holds only plain extents.
bool FrameIsPlain(const BASIC_FRAME_HEADER& frame);
