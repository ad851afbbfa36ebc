// The check of one version of a differential image chain.
#include <new>

#include "engine/verify_image.h"
#include "image/hbx_diff_image.h"

DWORD VerifyDiffImage(const WCHAR* path, int versionIndex, char* key) {
  return VerifyImageObject(
      new (std::nothrow) CHbxDiffImage(path, versionIndex, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0), path, key);
}
