// CBasicImage: the shared state of every image class and the defaults of the
// operations that an image kind may leave alone.
#include "image/basic_image.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/strings.h"

CBasicImage::CBasicImage(const WCHAR* path, DWORD imageType, int async, int readOnly, int flag4)
    : CStorageBase(STORAGE_TYPE_IMAGE), imageType(imageType), async(async), flag4(flag4),
      diskSize(0), geometry{} {
  SetName(path != nullptr ? path : L"");
  CopyWide(this->path, MAX_PATH, path != nullptr ? path : L"");
  this->readOnly = readOnly;
  asyncCapable = 1;
}

CBasicImage::~CBasicImage() = default;

DWORD CBasicImage::GetCompressionType() { return 0; }
DWORD CBasicImage::GetEncryptAlgorithm() { return 0; }
bool CBasicImage::CheckEncryptKey(const char*) { return true; }

DWORD CBasicImage::GetBackupInfo(HBX_BACKUP_INFO* out) {
  std::memset(out, 0, sizeof(*out));
  return ERROR_NOT_SUPPORTED;
}
