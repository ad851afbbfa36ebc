// The restore-target tests' write-pool worker: one frame through a target's
// ProcessRequest with a worker's wake-up event, then its completion, as the
// pool does it; a write still in flight afterwards fails the test.
#pragma once

#include "engine/storage_target.h"
#include "image/basic_image.h"

DWORD ProcessAsWorker(CStorageTarget& target, BASIC_FRAME_HEADER* frame);
