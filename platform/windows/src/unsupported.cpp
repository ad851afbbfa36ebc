// The layer's extensions that the Windows build answers as unsupported, each
// with the answer that keeps the program safe: a folder whose rights are not
// judged is never trusted with the program's own files.
#include "platform/files.h"

BOOL IsFolderClosedToOthersW(LPCWSTR folder) {
  SetLastError(folder == nullptr || *folder == 0 ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
  return FALSE;
}
