#include "engine/target_decode.h"

#include "image/codec_table.h"
#include "platform/errors.h"

DWORD DecodeIntoWorkBuffer(CStorageTarget& target, BASIC_FRAME_HEADER* frame, BASIC_FRAME_HEADER* output,
                           BASIC_FRAME_HEADER** decoded) {
  DWORD size = 0;
  *output = BASIC_FRAME_HEADER{};
  output->Buffer = static_cast<BYTE*>(TlsGetWorkBuffer(1, &size));
  // A thread whose contexts could not be made has no place to decode into.
  if (output->Buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *decoded = output;
  return target.DecodeFrame(frame, decoded);
}
