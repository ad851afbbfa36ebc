// Files under the root of a volume that the machine description backs with a
// host folder ("hostRoot"): "C:\mbr" or "\\?\Volume{...}\x" open that folder's
// files. Dot components are folded the way Windows folds them at a drive root,
// so no path of the program leaves the folder.
#include <vector>

#include "kernel_object.h"
#include "platform/strings.h"
#include "volume_table.h"

namespace {

bool MapToHostRoot(const std::wstring& path, std::string& hostPath) {
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  std::wstring rest;
  const VolumeEntry* v = FindVolumeOfPath(*list, path, &rest);
  if (v == nullptr || v->hostRoot.empty()) return false;
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = rest.size();
    std::wstring part = rest.substr(start, end - start);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  hostPath = v->hostRoot;
  for (const std::wstring& part : parts) hostPath += "/" + WideToUtf8(part);
  return true;
}

}  // namespace

extern "C" {
int TrovexVolumeHostRoots = RegisterPathTranslator(MapToHostRoot);
}
