/*
 * Maps the code of a failed image read to a sentence with the path and the code in it; a code
 * without words of its own gives an empty string.
 */
#include "engine/image_damage.h"

#include "engine/decode_frame.h"
#include "image/image_format.h"
#include "platform/errors.h"
#include "platform/format.h"

std::wstring ImageDamageWords(const WCHAR* path, DWORD rc) {
  switch (rc) {
    case ERROR_CRC:
      return FormatString(L"Image %s is damaged: a block of its data does not match its checksum(%u)", path, rc);
    case DECODE_FRAME_FAILED:
      return FormatString(L"Image %s is damaged: a block of its data could not be decoded(%u)", path, rc);
    case HBX_ERROR_CHUNK_META:
      return FormatString(L"Image %s is damaged: the index of a part of its data is invalid(%u)", path, rc);
    case ERROR_HANDLE_EOF:
      return FormatString(L"Image %s is cut short: a block of its data lies past the end of the file(%u)", path, rc);
    default:
      // Callers test for empty and then use their own text.
      return {};
  }
}
