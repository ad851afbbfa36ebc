// CBasicImage: the shared state of every image class and the defaults of the
// operations that an image kind may leave alone.
#include "image/basic_image.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/strings.h"

// A null path becomes an empty one.
CBasicImage::CBasicImage(const WCHAR* path, DWORD imageType, int async, int readOnly, int flag4)
    : CStorageBase(STORAGE_TYPE_IMAGE), path(path != nullptr ? path : L""), imageType(imageType), async(async),
      flag4(flag4), diskSize(0), geometry{} {
  // Uses the member, since the parameter of the same name may be null.
  SetName(this->path.c_str());
  this->readOnly = readOnly;
  asyncCapable = 1;
}

CBasicImage::~CBasicImage() = default;

DWORD CBasicImage::GetCompressionType() { return 0; }
DWORD CBasicImage::GetEncryptAlgorithm() { return 0; }
bool CBasicImage::CheckEncryptKey(const char*) { return true; }

// Success with a null block means nothing was encoded here; the default PlaceFrame then does all
// the work through PreWriteFrame.
DWORD CBasicImage::EncodeFrame(BASIC_FRAME_HEADER&, HBX_PREPARED_BLOCK** block) {
  *block = nullptr;
  return 0;
}

DWORD CBasicImage::PlaceFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block) {
  return PreWriteFrame(frame, block);
}

void CBasicImage::DiscardPreparedBlock(HBX_PREPARED_BLOCK*) {}

void CBasicImage::SettleInFrameBuffer(BASIC_FRAME_HEADER&, HBX_PREPARED_BLOCK*) {}

DWORD CBasicImage::GetHeldRanges(UINT64, DWORD, std::vector<IMAGE_HELD_RANGE>* ranges) {
  ranges->clear();
  return 0;
}

void JoinHeldRanges(std::vector<IMAGE_HELD_RANGE>* ranges) {
  std::sort(ranges->begin(), ranges->end(),
            [](const IMAGE_HELD_RANGE& a, const IMAGE_HELD_RANGE& b) { return a.Offset < b.Offset; });
  size_t kept = 0;
  // Compacts in place: kept never passes the range being read, so no unread range is overwritten.
  for (const IMAGE_HELD_RANGE& r : *ranges) {
    if (r.Length == 0) continue;
    // Touching counts as joined: offset 0 length 10 and offset 10 length 5 become offset 0 length
    // 15.
    if (kept > 0 && (*ranges)[kept - 1].Offset + (*ranges)[kept - 1].Length >= r.Offset) {
      IMAGE_HELD_RANGE& last = (*ranges)[kept - 1];
      // The larger end wins, so a range lying inside the last one does not shorten it.
      last.Length = std::max(last.Offset + last.Length, r.Offset + r.Length) - last.Offset;
      continue;
    }
    (*ranges)[kept++] = r;
  }
  ranges->resize(kept);
}

DWORD CBasicImage::GetBackupInfo(HBX_BACKUP_INFO* out) {
  // Cleared even though the call fails, so the caller never sees stale fields.
  std::memset(out, 0, sizeof(*out));
  return ERROR_NOT_SUPPORTED;
}
