// A whole full image (".hpi") from the input, checksums made to agree when
// the first byte asks for it, opened and read through Read and ReadFrame
// block by block as a restore or a check would.
#include <cstring>
#include <string>
#include <vector>

#include "image/hbx_image.h"
#include "image/image_format.h"
#include "platform/memory.h"
#include "support/fuzz_support.h"
#include "support/image_checksums.h"
#include "support/image_reads.h"

namespace {

constexpr char kKey[] = "fuzzing-key-0001";
// Enough blocks for the seeds' disks; larger claimed sizes are read this far.
constexpr UINT64 kMaxReadBytes = 40ull * HBX_BLOCK_SIZE;
constexpr DWORD kMaxBlocks = 3;

void ReadImage(CHbxImage& image, BYTE* frameBuffer, BYTE* readBuffer) {
  HBX_BACKUP_INFO info{};
  if (image.GetBackupInfo(&info) == 0) FreeDriveLayout(info.Layout);
  HBX_SYSTEM_INFO system{};
  (void)image.GetSystemInfo(&system);
  (void)image.GetPartitionStyle();
  for (DWORD n = 0; n < 4; ++n) {
    UINT64 offset = 0, length = 0;
    (void)image.GetPartitionExtent(n, &offset, &length);
  }
  UINT64 bytes = 0;
  (void)image.GetDataBytes(0xFFFFFFFF, &bytes);
  fuzz::ReadImageBlocks(image, kMaxReadBytes, kMaxBlocks, frameBuffer, readBuffer, 5000, 700);
  const UINT64 size = image.GetImageHeader()->SourceSize;
  DWORD done = 0;
  (void)image.Read(size > 100 ? size - 100 : 0, readBuffer, 4096, &done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitImageLibrary();
  if (size < 1 || size > 8 * HBX_BLOCK_SIZE) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) fuzz::FixImageChecksums(file);
  static const std::wstring path = fuzz::ScratchPath("image.hpi");
  if (!fuzz::WriteScratch(path, file.data(), file.size())) return 0;
  static BYTE* frameBuffer = static_cast<BYTE*>(
      VirtualAlloc(nullptr, HBX_FRAME_BUFFER_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  static std::vector<BYTE> readBuffer(5000);

  CHbxImage image(path.c_str(), 0, 1, 0);
  if (image.Initialize(nullptr) != 0) return 0;
  const bool encrypted = image.GetEncryptAlgorithm() != 0;
  if (encrypted && !image.CheckEncryptKey(kKey)) return 0;
  fuzz::UseThreadCodec(image.GetCompressionType(), encrypted);
  ReadImage(image, frameBuffer, readBuffer.data());
  image.Close();
  return 0;
}
