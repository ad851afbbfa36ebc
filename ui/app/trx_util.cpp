// Which paths name images, and the full image a differential one builds on.
#include "ui/app/trx_util.h"

#include <wx/debug.h>

#include "image/diff_chain.h"
#include "image/image_paths.h"

namespace {
bool HbxIsDiffImagePath(const std::wstring& path) { return ::HbxIsDiffImagePath(path.c_str()); }
}  // namespace

bool HbxIsImagePath(const WCHAR* path) { return HbxIsFullImagePath(path) || ::HbxIsDiffImagePath(path); }

bool TrxDiffPathToParent(std::wstring& DiffPath) {
  wxASSERT(HbxIsDiffImagePath(DiffPath));
  if (!HbxIsDiffImagePath(DiffPath)) return false;
  // Never the sibling of the same name: that file may be another image.
  std::wstring base;
  if (HbxGetDiffImageBasePath(DiffPath.c_str(), &base) != 0) return false;
  DiffPath = std::move(base);
  return true;
}
