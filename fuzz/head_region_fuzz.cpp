// The head region of an image (header, meta table, its items and property
// lists): the checks, the backup facts read from it, and the same region
// read through a file, head damaged or not.
#include <cstring>
#include <string>
#include <vector>

#include "image/head_region.h"
#include "image/image_format.h"
#include "image/image_info.h"
#include "image/hbx_diff_image.h"
#include "image/hbx_image.h"
#include "image/property_list.h"
#include "platform/memory.h"
#include "support/fuzz_support.h"
#include "support/image_checksums.h"

namespace {

// Every item's bytes looked at as a property list, with the keys the
// image's readers ask for.
void ReadItemsAsPropertyLists(const HBX_META_TABLE& table) {
  static const WCHAR* const kKeys[] = {L"VolumeName", L"BasePath", L"RelativePath", L"ImageId", L""};
  const DWORD count = table.Count < HBX_META_MAX_ITEMS ? table.Count : HBX_META_MAX_ITEMS;
  for (DWORD i = 0; i < count; ++i) {
    const HBX_META_ITEM& item = table.Items[i];
    if (item.Offset > HBX_META_TABLE_SIZE || item.Size > HBX_META_TABLE_SIZE - item.Offset) continue;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&table) + item.Offset;
    std::vector<BYTE> copy(bytes, bytes + item.Size);  // exact size: reads past it are caught
    for (const WCHAR* key : kKeys) {
      std::wstring value;
      (void)PropertyListGet(copy.data(), static_cast<DWORD>(copy.size()), key, &value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitImageLibrary();
  fuzz::InputBytes in(data, size);
  const uint8_t control = in.Take<uint8_t>();
  BYTE* region = static_cast<BYTE*>(VirtualAlloc(nullptr, HBX_HEAD_REGION_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (region == nullptr) return 0;
  in.TakeInto(region, HBX_HEAD_REGION_SIZE);
  if (control & 1) fuzz::FixHeadRegionChecksums(region);
  const auto* header = reinterpret_cast<const HBX_IMAGE_HEADER*>(region);
  const auto* table = reinterpret_cast<const HBX_META_TABLE*>(region + HBX_META_TABLE_OFFSET);
  (void)CheckImageHeader(header);
  (void)CheckMetaTable(table);
  ReadItemsAsPropertyLists(*table);
  HBX_BACKUP_INFO info{};
  if (GetBackupInfoFromHeader(region, &info)) FreeDriveLayout(info.Layout);
  GUID parentId{};
  WCHAR relative[MAX_PATH + 1] = {};
  (void)GetParentLocator(region, &parentId, relative);

  if (control & 2) {
    // Through a file: a damaged head makes the reader take the tail copy,
    // which here is the same region again.
    static const std::wstring path = fuzz::ScratchPath("head.hpi");
    std::vector<uint8_t> file(region, region + HBX_HEAD_REGION_SIZE);
    if (control & 4) file.resize(2 * HBX_HEAD_REGION_SIZE), std::memcpy(file.data() + HBX_HEAD_REGION_SIZE, region, HBX_HEAD_REGION_SIZE);
    if (control & 8) std::memset(file.data(), 0, 512);
    if (fuzz::WriteScratch(path, file.data(), file.size())) {
      BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, HBX_HEAD_REGION_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      if (buffer != nullptr) {
        (void)ReadImageHeaderSection(path.c_str(), buffer);
        HBX_BACKUP_INFO byPath{};
        // Releases buffer whatever the result.
        if (HbxImageGetBackupInfo(path.c_str(), &byPath, buffer) == 0) FreeDriveLayout(byPath.Layout);
      }
      (void)IsValidBaseImage(path.c_str());
    }
  }
  VirtualFree(region, 0, MEM_RELEASE);
  return 0;
}
