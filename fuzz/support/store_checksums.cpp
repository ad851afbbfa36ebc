#include "support/store_checksums.h"

#include "image/diff_store_format.h"
#include "image/image_format.h"
#include "support/image_checksums.h"

namespace fuzz {

void FixStoreChecksums(std::vector<uint8_t>& file) {
  if (file.size() >= HBX_HEAD_REGION_SIZE) FixHeadRegionChecksums(file.data());
  for (uint64_t at = DA_STORE_FILE_OFFSET; at + DA_BLOCK_SIZE <= file.size(); at += DA_BLOCK_SIZE) {
    BYTE* block = file.data() + at;
    const uint64_t location = at - DA_STORE_FILE_OFFSET;
    // Super and tree blocks keep their own location and CRC at the same places.
    if (DaGet64(block + datree::OWN_LOCATION) == location) {
      DaSealBlock(block, DA_BLOCK_SIZE, datree::CRC);
    } else if (DaGet64(block + dameta::OWN_LOCATION) == location && at + DA_META_SIZE <= file.size()) {
      DaSealBlock(block, DA_META_SIZE, dameta::CRC);
    }
  }
}

}  // namespace fuzz
