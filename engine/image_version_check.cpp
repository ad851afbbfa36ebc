/*
 * Compares the version index a differential image object was made for with the number of versions
 * its opened chain holds, and fills why only on a refusal.
 */
#include "engine/image_version_check.h"

#include "image/hbx_diff_image.h"
#include "platform/errors.h"
#include "platform/format.h"

DWORD CheckImageVersion(CBasicImage* image, const WCHAR* path, std::wstring* why) {
  auto* chain = dynamic_cast<CHbxDiffImage*>(image);
  if (chain == nullptr) return 0;
  const int versionIndex = chain->VersionIndex();
  if (versionIndex == HBX_DIFF_VERSION_NEWEST) return 0;
  const DWORD count = chain->OpenedVersionCount();
  // With count 3, indexes 0 to 2 pass and 3 is refused. The sign is tested before the cast, which
  // would turn a negative index into a huge one.
  if (versionIndex >= 0 && (static_cast<DWORD>(versionIndex) < count || (count == 0 && versionIndex == 0))) return 0;
  if (count >= 2)
    *why = FormatString(L"Image %s holds versions 0 to %u; version %d is not in it", path, count - 1, versionIndex);
  else if (count == 1)
    *why = FormatString(L"Image %s holds version 0 only; version %d is not in it", path, versionIndex);
  else
    *why = FormatString(L"Image %s holds no versions besides its base; version %d is not in it", path, versionIndex);
  return ERROR_INVALID_PARAMETER;
}
