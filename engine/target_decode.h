// Decoding a frame on the thread that writes it: the restore targets turn
// stored extents into plain ones in the calling thread's work buffer 1
// before a byte goes to the disk or volume.
#pragma once

#include "engine/storage_target.h"
#include "image/basic_image.h"
#include "platform/types.h"

// *decoded ends as the frame itself (all extents plain) or as output, whose
// buffer is the thread's work buffer. 8 when the thread has no contexts,
// else the result of the target's DecodeFrame.
DWORD DecodeIntoWorkBuffer(CStorageTarget& target, BASIC_FRAME_HEADER* frame, BASIC_FRAME_HEADER* output,
                           BASIC_FRAME_HEADER** decoded);
